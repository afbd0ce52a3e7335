#include "operators/fused_formula.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core.hpp"
#include "formula_definition.hpp"
#include "operators/construction.hpp"
#include "parser.hpp"
#include "cross_check.hpp"

namespace pelko::operators::fused_formula {
namespace {

namespace fd = formula_definition;
using core::Duration;
using core::Name;
using core::Semantics;
using core::Step;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

fd::FormulaDefinition parse(const std::string& text) {
  auto parsed = parser::parse_stl(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

// The operator tree of `f`, set up as the monitor sets it up.
template <class T>
core::OperatorPtr<T> tree_of(const fd::FormulaDefinition& f, Semantics semantics) {
  core::OperatorPtr<T> tree = build_incremental_operator<T>(f, semantics, core::Variables{});
  (void)tree->get_signal_identifiers();
  return tree;
}

template <class T>
core::OperatorPtr<T> fused_of(const fd::FormulaDefinition& f, Semantics semantics) {
  core::OperatorPtr<T> tree = tree_of<T>(f, semantics);
  return FusedFormula<T>::fuse(f, semantics, tree);
}

template <class T>
std::string describe(const core::Outputs<T>& outputs) {
  std::string text;
  for (const auto& o : outputs) {
    text += core::format_duration(o.timestamp) + "=" + core::format_debug_value(o.value) + " ";
  }
  return text;
}

// Feeds both evaluators the same steps and requires the same outputs from
// every step: the same time points in the same order, with the same values,
// except that a zero's sign may differ: among equal values the tree keeps
// the earlier or the later one depending on which evictions its safety
// check refused.
template <class T>
void expect_same_outputs(core::StlOperatorAndSignalIdentifier<T>& fused,
                         core::StlOperatorAndSignalIdentifier<T>& tree,
                         const std::vector<Step<double>>& steps, const std::string& label) {
  core::Outputs<T> by_fused;
  core::Outputs<T> by_tree;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    by_fused.clear();
    by_tree.clear();
    ASSERT_TRUE(fused.update(steps[i], by_fused).has_value());
    ASSERT_TRUE(tree.update(steps[i], by_tree).has_value());
    bool same = by_fused.size() == by_tree.size();
    for (std::size_t k = 0; same && k < by_fused.size(); ++k) {
      same = by_fused[k].timestamp == by_tree[k].timestamp &&
             testing::same_value(by_fused[k].value, by_tree[k].value) &&
             by_fused[k].signal == Name::output();
    }
    ASSERT_TRUE(same) << label << "\nstep " << i << " "
                      << core::format_debug_value(steps[i]) << "\nfused: " << describe(by_fused)
                      << "\ntree:  " << describe(by_tree);
  }
}

// Formulas over x with windows everywhere, and traces built to hit the
// corners: ties and signed zeros, NaN and infinities, gaps longer than every
// window, nanosecond steps, a signal the formula does not read, times next
// to the never-reached instant Duration::max(), and times that cross 2^63 ns.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  fd::FormulaDefinition formula(int depth) {
    if (depth == 0 || pick(0, 5) == 0) {
      const double k = 0.5 * pick(-4, 4);
      return pick(0, 1) == 0 ? fd::gt("x", k) : fd::lt("x", k);
    }
    // Windows twice as likely as each connective; no until.
    const int choice = pick(0, 7);
    return testing::random_node(
        choice < 4 ? choice : 4 + (choice - 4) / 2, [&] { return formula(depth - 1); },
        [&] { return interval(); });
  }

  std::vector<Step<double>> trace(int length) {
    static constexpr double kValues[] = {-1.0, -0.0, 0.0, 0.5, 1.0, 2.0, kNaN, kInf, -kInf};
    const Name x = Name::intern("x");
    const Name y = Name::intern("y");
    // Mostly from zero; now and then from just before Duration::max(),
    // sometimes ending on it, or from just before 2^63 ns, where the
    // evaluator moves from 64-bit to 128-bit time in the middle of a trace.
    const int start = pick(0, 7);
    Duration t = Duration::zero();
    if (start == 0) t = Duration::max().saturating_sub(Duration::from_secs(pick(5, 40)));
    if (start == 1) {
      const auto before = kSecond * static_cast<std::uint64_t>(pick(5, 40));
      t = Duration::from_nanos((std::uint64_t{1} << 63) - before);
    }
    std::vector<Step<double>> out;
    for (int i = 0; i < length; ++i) {
      const double value = kValues[pick(0, 8)];
      out.push_back({pick(0, 6) == 0 ? y : x, value, t});
      const int gap = pick(0, 19);
      Duration step = half_seconds(pick(1, 3));
      if (gap == 0) step = Duration::from_nanos(1);
      if (gap == 1) step = Duration::from_secs(pick(5, 30));
      if (t == Duration::max()) break;
      t = t.saturating_add(step);
    }
    return out;
  }

 private:
  static constexpr std::uint64_t kSecond = 1'000'000'000;
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  static Duration half_seconds(int count) {
    return Duration::from_nanos(kSecond / 2 * static_cast<std::uint64_t>(count));
  }
  fd::TimeInterval interval() {
    const int kind = pick(0, 19);
    if (kind == 0) return {Duration::zero(), Duration::max()};  // never complete
    if (kind == 1) return {Duration::from_secs(1), Duration::from_secs(1)};
    if (kind == 2) return {Duration::from_secs(3), Duration::from_secs(1)};  // always empty
    const Duration a = half_seconds(pick(0, 4));
    return {a, a.saturating_add(half_seconds(pick(0, 8)))};
  }

  std::mt19937 rng_;
};

template <class T>
class FusedAgainstTree : public ::testing::Test {};
using Domains = ::testing::Types<bool, double>;
TYPED_TEST_SUITE(FusedAgainstTree, Domains);

TYPED_TEST(FusedAgainstTree, SameOutputsAtEveryStep) {
  using T = TypeParam;
  const Semantics semantics =
      std::is_same_v<T, bool> ? Semantics::DelayedQualitative : Semantics::DelayedQuantitative;
  int fused_count = 0;
  for (unsigned seed = 0; seed < 2000; ++seed) {
    Generator gen(seed);
    const fd::FormulaDefinition f = gen.formula(1 + static_cast<int>(seed % 4));
    auto fused = fused_of<T>(f, semantics);
    if (!fused) continue;  // no window
    ++fused_count;
    auto tree = tree_of<T>(f, semantics);
    expect_same_outputs(*fused, *tree, gen.trace(120),
                        "seed " + std::to_string(seed) + ": " + f.to_string());
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(fused_count, 1000) << "formulas fused";
}

TYPED_TEST(FusedAgainstTree, ChainsOfConnectives) {
  // A chain of one connective folds into one node; mixed chains, chains on
  // the right and implications must keep their grouping.
  using T = TypeParam;
  const Semantics semantics =
      std::is_same_v<T, bool> ? Semantics::DelayedQualitative : Semantics::DelayedQuantitative;
  const char* const formulas[] = {
      "G[0, 1](x > 0) && x < 1 && F[0, 2](x > 0.5) && G[1, 2](x < 2)",
      "F[0, 1](x > 0) || x < -1 || G[0, 2](x > 0.5)",
      "G[0, 1](x > 0) && x < 1 || F[0, 2](x > 0.5) && x > -1 || x > 1.5",
      "x > 0 && (G[0, 1](x < 1) && (F[0, 2](x > 0.5) && x > -1))",
      "F[0, 1](x > 0) -> x < 1 -> G[0, 2](x > 0.5) || x > 1",
      "G[0, 3](F[0, 1](x > 0) && F[0, 1](x < 1) && F[0, 1](x > 0.5))",
  };
  for (const char* text : formulas) {
    const fd::FormulaDefinition f = parse(text);
    for (unsigned seed = 0; seed < 50; ++seed) {
      auto fused = fused_of<T>(f, semantics);
      ASSERT_NE(fused, nullptr) << text;
      auto tree = tree_of<T>(f, semantics);
      expect_same_outputs(*fused, *tree, Generator(seed).trace(120),
                          std::string(text) + ", trace " + std::to_string(seed));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TYPED_TEST(FusedAgainstTree, CopyCarriesOnFromTheSameState) {
  using T = TypeParam;
  const Semantics semantics =
      std::is_same_v<T, bool> ? Semantics::DelayedQualitative : Semantics::DelayedQuantitative;
  const fd::FormulaDefinition f = parse("G[0, 2](F[1, 3](x > 0) && x < 1)");
  auto fused = fused_of<T>(f, semantics);
  ASSERT_NE(fused, nullptr);
  auto tree = tree_of<T>(f, semantics);
  std::vector<Step<double>> steps;
  for (unsigned seed = 1; steps.size() < 200; ++seed) steps = Generator(seed).trace(200);
  const std::vector<Step<double>> first(steps.begin(), steps.begin() + 100);
  const std::vector<Step<double>> rest(steps.begin() + 100, steps.end());
  expect_same_outputs(*fused, *tree, first, "before the copy");
  auto copy = fused->clone();
  auto tree_copy = tree->clone();
  expect_same_outputs(*copy, *tree_copy, rest, "the copy");
  expect_same_outputs(*fused, *tree, rest, "the original");
  EXPECT_EQ(copy->to_string(), tree->to_string());
  EXPECT_EQ(copy->get_max_lookahead(), tree->get_max_lookahead());
}

TEST(FusedFormula, AppliesOnlyWhereItsShortcutsHold) {
  struct Case {
    const char* formula;
    Semantics semantics;
    bool fused;
  };
  const Case cases[] = {
      {"G[0, 5](F[0, 1](x > 0.5))", Semantics::DelayedQuantitative, true},
      {"!(F[0, 1](x < 0) -> G[2, 3](x > 1)) || x > 2", Semantics::DelayedQualitative, true},
      {"G[0, 5](x > 0.5)", Semantics::DelayedQuantitative, true},
      {"G[0, 5](x > 0.5) && x < 2", Semantics::DelayedQualitative, true},
      {"x > 0.5", Semantics::DelayedQuantitative, false},  // no window
      {"G[0, 5](F[0, 1](x > 0.5))", Semantics::EagerQualitative, false},
      {"G[0, 5](F[0, 1](x > 0.5 && y > 0.5))", Semantics::DelayedQuantitative, false},
      {"G[0, 5](F[0, 1](x > $k))", Semantics::DelayedQuantitative, false},
      {"G[0, 5](F[0, 1](x > 0.5 && true))", Semantics::DelayedQuantitative, false},
      {"G[0, 5](F[0, 1]((x > 0.5) U[0, 2] (x < 0)))", Semantics::DelayedQuantitative, false},
  };
  for (const Case& c : cases) {
    const fd::FormulaDefinition f = parse(c.formula);
    bool fused = false;
    if (c.semantics == Semantics::DelayedQuantitative) {
      fused = fused_of<double>(f, c.semantics) != nullptr;
    } else {
      fused = fused_of<bool>(f, c.semantics) != nullptr;
    }
    EXPECT_EQ(fused, c.fused) << c.formula;
  }
}

TEST(FusedFormula, ReportsAfterAGapLongerThanTheWindow) {
  // Both pending outer windows close when the sample at 10 s arrives;
  // neither may see it, nor lose the 0 s sample to its eviction. The inner
  // window holds one time point: it passes the samples through.
  const fd::FormulaDefinition f = parse("G[0, 2](G[0, 0](x > 0))");
  auto fused = fused_of<double>(f, Semantics::DelayedQuantitative);
  ASSERT_NE(fused, nullptr);
  const Name x = Name::intern("x");
  core::Outputs<double> out;
  for (const auto& [value, secs] : {std::pair{-1.0, 0}, {3.0, 1}, {-5.0, 10}}) {
    out.clear();
    ASSERT_TRUE(fused->update({x, value, Duration::from_secs(secs)}, out).has_value());
  }
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].timestamp, Duration::from_secs(0));
  EXPECT_EQ(out[0].value, -1.0);
  EXPECT_EQ(out[1].timestamp, Duration::from_secs(1));
  EXPECT_EQ(out[1].value, 3.0);
}

TEST(FusedFormula, StaysExactPast2To63Nanoseconds) {
  // The window of 0 s ends after 9.3e9 s, beyond 2^63 ns (about 9.22e9 s):
  // a sample just past 2^63 ns leaves it open.
  const fd::FormulaDefinition f = parse("F[0, 9300000000](x > 0)");
  auto fused = fused_of<double>(f, Semantics::DelayedQuantitative);
  ASSERT_NE(fused, nullptr);
  auto tree = tree_of<double>(f, Semantics::DelayedQuantitative);
  const Name x = Name::intern("x");
  const std::vector<Step<double>> steps = {
      {x, 1.0, Duration::from_secs(0)},
      {x, 2.0, Duration::from_secs(9'223'372'040)},
      {x, 3.0, Duration::from_secs(9'300'000'001)},
  };
  core::Outputs<double> out;
  ASSERT_TRUE(fused->update(steps[0], out).has_value());
  ASSERT_TRUE(fused->update(steps[1], out).has_value());
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(fused->update(steps[2], out).has_value());
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].timestamp, Duration::zero());
  EXPECT_EQ(out[0].value, 2.0);
  expect_same_outputs(*fused_of<double>(f, Semantics::DelayedQuantitative), *tree, steps,
                      "against the tree");
}

}  // namespace
}  // namespace pelko::operators::fused_formula
