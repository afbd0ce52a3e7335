// Formulas at the nesting limit on threads with little stack: every walk
// over a formula either works or fails with a message, never overflows.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "formula_definition.hpp"
#include "monitor.hpp"
#include "naive_operators.hpp"
#include "operators/construction.hpp"
#include "parser.hpp"
#include "stack_guard.hpp"
#include "stack_probe.hpp"

namespace pelko {
namespace {

namespace fd = formula_definition;
namespace sg = core::stack_guard;
using core::Duration;
using core::Name;
using core::Semantics;
using core::Step;
using testing::run_on_stack;

constexpr std::size_t kSmallStack = 128 * 1024;
// Enough for every operation on a formula at the limit: 2 MiB in an
// optimized build, more where frames are larger (sanitizers, no -O).
constexpr std::size_t kLargeStack = 2 * 1024 * 1024 * (sg::kBytesPerLevel / 512);
constexpr std::uint32_t kLimit = fd::kMaxNestingDepth;

// The shapes a deep formula takes: every kind of node on the deep path.
enum class Shape { Globally, Negation, Until, Implication, Conjunction, Mixed };

struct ShapeCase {
  const char* name;
  Shape shape;
};

const std::vector<ShapeCase> kShapes = {
    {"Globally", Shape::Globally},
    {"Negation", Shape::Negation},
    {"Until", Shape::Until},
    {"Implication", Shape::Implication},
    {"Conjunction", Shape::Conjunction},
    {"Mixed", Shape::Mixed},
};

// A formula `depth` levels deep, nested on the left where a chain can be.
fd::FormulaDefinition deep(Shape shape, std::uint32_t depth) {
  const auto one = fd::interval_secs(0, 1);
  fd::FormulaDefinition f = fd::gt("x", 0);
  for (std::uint32_t level = 2; level <= depth; ++level) {
    const auto leaf = level % 2 == 0 ? fd::lt("y", 1) : fd::gt("x", 0.5);
    switch (shape) {
      case Shape::Globally:
        f = fd::globally(one, std::move(f));
        break;
      case Shape::Negation:
        f = fd::not_(std::move(f));
        break;
      case Shape::Until:
        f = fd::until(one, std::move(f), leaf);
        break;
      case Shape::Implication:
        f = fd::implies(std::move(f), leaf);
        break;
      case Shape::Conjunction:
        f = fd::and_(std::move(f), leaf);
        break;
      case Shape::Mixed:
        switch (level % 5) {
          case 0:
            f = fd::eventually(one, std::move(f));
            break;
          case 1:
            f = fd::or_(leaf, std::move(f));
            break;
          case 2:
            f = fd::not_(std::move(f));
            break;
          case 3:
            f = fd::until(one, leaf, std::move(f));
            break;
          default:
            f = fd::implies(leaf, std::move(f));
            break;
        }
        break;
    }
  }
  return f;
}

// The same formula as text, for the parser.
std::string deep_text(Shape shape, std::uint32_t depth) {
  std::string open;
  std::string close;
  for (std::uint32_t level = 2; level <= depth; ++level) {
    const std::string leaf = level % 2 == 0 ? "y < 1" : "x > 0.5";
    switch (shape) {
      case Shape::Globally:
        open += "G[0, 1](";
        close += ")";
        break;
      case Shape::Negation:
        open += "!";
        break;
      case Shape::Until:
        open += "(";
        close = ") U[0, 1] (" + leaf + ")" + close;
        break;
      case Shape::Implication:
        open += "(";
        close = ") -> " + leaf + close;
        break;
      case Shape::Conjunction:
        close += " && " + leaf;
        break;
      case Shape::Mixed:
        open += "not (";
        close += ")";
        break;
    }
  }
  return open + "x > 0" + close;
}

template <class T>
std::expected<monitor::StlMonitor<T>, std::string> build(const fd::FormulaDefinition& f,
                                                         Semantics semantics,
                                                         core::Algorithm algorithm) {
  return monitor::StlMonitor<T>::builder()
      .formula(f)
      .semantics(semantics)
      .algorithm(algorithm)
      .build();
}

// Feeds a few samples of x and y; every call must succeed.
template <class T>
void feed(monitor::StlMonitor<T>& m) {
  for (int i = 0; i < 4; ++i) {
    for (const char* signal : {"x", "y"}) {
      auto out = m.process_step({Name::intern(signal), 0.25 * i, Duration::from_secs(i)});
      ASSERT_TRUE(out.has_value()) << out.error().message;
    }
  }
}

class DeepFormula : public ::testing::TestWithParam<ShapeCase> {};

// The formula definition and the naive evaluator walk in loops: at the
// limit they work on a small stack, whatever the shape.
TEST_P(DeepFormula, DefinitionAndNaiveWorkOnASmallStack) {
  const Shape shape = GetParam().shape;
  run_on_stack(kSmallStack, [&] {
    std::optional<fd::FormulaDefinition> f = deep(shape, kLimit);
    ASSERT_EQ(f->depth(), kLimit);
    const fd::FormulaDefinition copy = *f;
    EXPECT_TRUE(copy == *f);
    const std::string text = f->to_string();
    EXPECT_EQ(copy.to_string(), text);
    EXPECT_EQ(f->get_signal_identifiers().size(),
              shape == Shape::Negation || shape == Shape::Globally ? 1u : 2u);
    fd::FormulaDefinition assigned = fd::true_();
    assigned = copy;
    EXPECT_TRUE(assigned == copy);
    f.reset();

    if (shape != Shape::Globally && shape != Shape::Until && shape != Shape::Mixed) {
      auto naive = build<bool>(copy, Semantics::DelayedQualitative, core::Algorithm::Naive);
      ASSERT_TRUE(naive.has_value()) << naive.error();
      EXPECT_EQ(naive->specification().size(), text.size());
      feed(*naive);
    }
  });
}

// The parser and the operator tree recurse once per level; on a small stack
// they either work or refuse with the stack's message.
TEST_P(DeepFormula, ParserAndOperatorTreeWorkOrRefuseOnASmallStack) {
  const Shape shape = GetParam().shape;
  const std::string text = deep_text(shape, kLimit);
  const fd::FormulaDefinition f = deep(shape, kLimit);
  run_on_stack(kSmallStack, [&] {
    auto parsed = parser::parse_stl(text);
    if (!parsed) {
      EXPECT_EQ(parsed.error().message, sg::kTooDeep);
    }
    for (const auto semantics : {Semantics::DelayedQualitative, Semantics::EagerQualitative}) {
      auto m = build<bool>(f, semantics, core::Algorithm::Incremental);
      if (!m) {
        EXPECT_EQ(m.error(), sg::kTooDeep);
        continue;
      }
      feed(*m);
    }
  });
}

// The same operations on a large stack (2 MiB in an optimized build): all
// of them fit (the parser takes about 1.3 KiB a level, an operator tree up
// to 384 bytes).
TEST_P(DeepFormula, EverythingWorksOnALargeStack) {
  const Shape shape = GetParam().shape;
  const std::string text = deep_text(shape, kLimit);
  run_on_stack(kLargeStack, [&] {
    auto parsed = parser::parse_stl(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    for (const auto semantics : {Semantics::DelayedQualitative, Semantics::EagerQualitative}) {
      auto m = build<bool>(*parsed, semantics, core::Algorithm::Incremental);
      ASSERT_TRUE(m.has_value()) << m.error();
      feed(*m);
    }
    auto r = build<core::RobustnessInterval>(*parsed, Semantics::RobustnessInterval,
                                             core::Algorithm::Incremental);
    ASSERT_TRUE(r.has_value()) << r.error();
    feed(*r);
  });
}

INSTANTIATE_TEST_SUITE_P(Shapes, DeepFormula, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// A monitor built on a large stack, at the limit.
std::optional<monitor::StlMonitor<double>> built_on_a_large_stack(Shape shape) {
  std::optional<monitor::StlMonitor<double>> held;
  run_on_stack(kLargeStack, [&] {
    auto m = build<double>(deep(shape, kLimit), Semantics::DelayedQuantitative,
                           core::Algorithm::Incremental);
    ASSERT_TRUE(m.has_value()) << m.error();
    feed(*m);
    held.emplace(std::move(*m));
  });
  return held;
}

TEST(DeepFormulaGuard, MonitorBuiltOnALargeStackRefusesUpdatesOnASmallOne) {
  // Fed on a small stack, the update is refused with the message, and the
  // monitor stays usable where it fits.
  auto m = built_on_a_large_stack(Shape::Mixed);
  ASSERT_TRUE(m.has_value());
  run_on_stack(kSmallStack, [&] {
    auto out = m->process_step({Name::intern("x"), 1.0, Duration::from_secs(5)});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, sg::kTooDeep);
    auto batch = m->update_batch({{Name::intern("x"), 1.0, Duration::from_secs(5)}});
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().message, sg::kTooDeep);
  });
  run_on_stack(kLargeStack, [&] {
    auto out = m->process_step({Name::intern("x"), 1.0, Duration::from_secs(5)});
    EXPECT_TRUE(out.has_value());
    m.reset();
  });
}

TEST(DeepFormulaGuard, MonitorBuiltOnALargeStackIsDestroyedOnASmallOne) {
  // As when the last reference goes on another thread: the tree's
  // destruction must not need the stack its build had.
  for (const auto& shape : kShapes) {
    auto held = built_on_a_large_stack(shape.shape);
    ASSERT_TRUE(held.has_value());
    run_on_stack(kSmallStack, [&] { held.reset(); });
    EXPECT_FALSE(held.has_value());
  }
}

TEST(DeepFormulaGuard, ModeratelyDeepTreesStillRunOnASmallStack) {
  // The guard costs no depth a real formula has: 64 levels (an implication
  // counts twice) in an optimized build.
  const auto depth = static_cast<std::uint32_t>((kSmallStack - sg::kMargin - 32 * 1024) /
                                                sg::kBytesPerLevel / 2);
  run_on_stack(kSmallStack, [&] {
    for (const auto& shape : kShapes) {
      auto m = build<bool>(deep(shape.shape, depth), Semantics::EagerQualitative,
                           core::Algorithm::Incremental);
      ASSERT_TRUE(m.has_value()) << shape.name << ": " << m.error();
      feed(*m);
    }
  });
}

// Stack bytes one level of a walk takes: the difference between two depths.
std::size_t per_level(const std::function<void(std::uint32_t)>& walk) {
  constexpr std::size_t kLarge = 32 * 1024 * 1024;
  const std::size_t shallow = run_on_stack(kLarge, [&] { walk(500); });
  const std::size_t deeper = run_on_stack(kLarge, [&] { walk(1000); });
  return deeper > shallow ? (deeper - shallow) / 500 : 0;
}

// The guard's per-level figure holds for every recursive walk of every
// operator kind; the loops take no stack per level.
TEST(DeepFormulaStack, PerLevelUseStaysWithinTheGuardsFigure) {
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const std::size_t parse = per_level([&](std::uint32_t d) {
      ASSERT_TRUE(parser::parse_stl(deep_text(shape.shape, d)).has_value());
    });
    const std::size_t definition = per_level([&](std::uint32_t d) {
      std::optional<fd::FormulaDefinition> f = deep(shape.shape, d);
      const fd::FormulaDefinition copy = *f;
      EXPECT_TRUE(copy == *f);
      (void)f->to_string();
      (void)f->get_signal_identifiers();
      f.reset();
    });
    const std::size_t naive = per_level([&](std::uint32_t d) {
      if (shape.shape == Shape::Globally || shape.shape == Shape::Until ||
          shape.shape == Shape::Mixed) {
        return;  // windows 1000 deep need 1000 s of history
      }
      auto m = build<double>(deep(shape.shape, d), Semantics::DelayedQuantitative,
                             core::Algorithm::Naive);
      ASSERT_TRUE(m.has_value());
      feed(*m);
    });
    std::size_t tree = 0;
    for (const auto semantics : {Semantics::DelayedQualitative, Semantics::EagerQualitative,
                                 Semantics::DelayedQuantitative, Semantics::RobustnessInterval}) {
      const auto levels = [&](std::uint32_t d) {
        return operators::operator_tree_depth(deep(shape.shape, d));
      };
      const std::size_t used = per_level([&](std::uint32_t d) {
        auto walk = [&](auto m) {
          ASSERT_TRUE(m.has_value()) << m.error();
          feed(*m);
          (void)m->signal_identifiers();
        };
        const auto f = deep(shape.shape, d);
        if (semantics == Semantics::RobustnessInterval) {
          walk(build<core::RobustnessInterval>(f, semantics, core::Algorithm::Incremental));
        } else if (semantics == Semantics::DelayedQuantitative) {
          walk(build<double>(f, semantics, core::Algorithm::Incremental));
        } else {
          walk(build<bool>(f, semantics, core::Algorithm::Incremental));
        }
      });
      // Per operator level: an implication is two.
      tree = std::max(tree, used * (1000 - 500) / (levels(1000) - levels(500)));
    }
    std::cout << "[ stack/level ] " << shape.name << ": parser " << parse << " B, definition "
              << definition << " B, naive " << naive << " B, operator tree " << tree
              << " B (guard assumes " << sg::kBytesPerLevel << " B)\n";
    EXPECT_LE(definition, 8u);
    EXPECT_LE(naive, 8u);
    EXPECT_LE(tree, sg::kBytesPerLevel);
  }
}

}  // namespace
}  // namespace pelko
