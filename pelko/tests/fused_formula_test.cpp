#include "operators/fused_formula.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core.hpp"
#include "formula_definition.hpp"
#include "monitor.hpp"
#include "operators/construction.hpp"
#include "operators/until_operator.hpp"
#include "parser.hpp"
#include "snapshot.hpp"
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

// The operator tree of `f` alone, or with its flat subprograms, set up as
// the monitor sets it up.
template <class T>
core::OperatorPtr<T> tree_of(const fd::FormulaDefinition& f, Semantics semantics,
                             const core::Variables& variables = {}, bool fast = false) {
  core::OperatorPtr<T> tree = build_incremental_operator<T>(f, semantics, variables, fast);
  (void)tree->get_signal_identifiers();
  return tree;
}

template <class T>
core::OperatorPtr<T> fused_of(const fd::FormulaDefinition& f, Semantics semantics) {
  return FusedFormula<T>::fuse(f, semantics, core::Variables{}, tree_of<T>(f, semantics)->to_string());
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
    // Windows twice as likely as each connective and until.
    const int choice = pick(0, 8);
    return testing::random_node(
        choice < 4 ? choice : choice < 8 ? 4 + (choice - 4) / 2 : 6,
        [&] { return formula(depth - 1); }, [&] { return interval(); });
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

TYPED_TEST(FusedAgainstTree, CopyOverSeveralSignalsCarriesOn) {
  // Synchronized rows of x and y (y from the fifth on), each in name order.
  using T = TypeParam;
  const Semantics semantics =
      std::is_same_v<T, bool> ? Semantics::DelayedQualitative : Semantics::DelayedQuantitative;
  const fd::FormulaDefinition f = parse("G[0, 2](x > 0 || F[1, 3](y < 1)) && F[0, 1](x < 1)");
  auto fused = build_incremental_operator<T>(f, semantics, core::Variables{}, true, true);
  (void)fused->get_signal_identifiers();
  ASSERT_NE(dynamic_cast<FusedLanes<T>*>(fused.get()), nullptr);
  auto tree = tree_of<T>(f, semantics);
  std::mt19937 rng(11);
  static constexpr double kValues[] = {-1.0, -0.0, 0.0, 0.5, 1.0, 2.0, kNaN};
  std::vector<Step<double>> steps;
  for (std::uint64_t i = 0; i < 200; ++i) {
    const Duration at = Duration::from_nanos(i * 500'000'000);
    steps.push_back({Name::intern("x"), kValues[rng() % 7], at});
    if (i >= 4) steps.push_back({Name::intern("y"), kValues[rng() % 7], at});
  }
  const std::vector<Step<double>> first(steps.begin(), steps.begin() + 150);
  const std::vector<Step<double>> rest(steps.begin() + 150, steps.end());
  expect_same_outputs(*fused, *tree, first, "before the copy");
  auto copy = fused->clone();
  auto tree_copy = tree->clone();
  expect_same_outputs(*copy, *tree_copy, rest, "the copy");
  expect_same_outputs(*fused, *tree, rest, "the original");
  EXPECT_EQ(copy->to_string(), tree->to_string());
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
      {"G[0, 5](F[0, 1](x > $k))", Semantics::DelayedQuantitative, true},
      {"G[0, 5](F[0, 1](x > 0.5 && true))", Semantics::DelayedQuantitative, true},
      {"G[0, 5](true)", Semantics::DelayedQuantitative, false},  // no signal
      {"G[0, 5](F[0, 1]((x > 0.5) U[0, 2] (x < 0)))", Semantics::DelayedQuantitative, true},
      {"(x > 0.5) U[0, 2] (x < 0)", Semantics::DelayedQualitative, true},
      {"(x > 0.5) U[0, 2] F[0, 1](x < $k)", Semantics::DelayedQuantitative, false},
      {"G[0, 1](x > $k) || (x > 0.5) U[0, 2] (x < 0)", Semantics::DelayedQuantitative, false},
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


// Values in stretches: rising, falling, constant, NaN, zeros of either sign,
// a few tied values, or noise.
double stretch_value(std::mt19937& rng, int kind, int k, double base) {
  switch (kind) {
    case 0: return base + 0.01 * k;
    case 1: return base - 0.01 * k;
    case 2: return base;
    case 3: return kNaN;
    case 4: return rng() % 2 ? 0.0 : -0.0;
    case 5: return 0.5 * (static_cast<int>(rng() % 3) - 1);
    default: return std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
  }
}

template <class T>
bool same_bits(T a, T b) {
  if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  } else {
    return a == b;
  }
}

// An until over comparisons as a flat program and as the tree's Until that
// scans each window from its time point: the same outputs to the bit, a
// zero's sign included. Some traces cross 2^63 ns, where the program moves
// to 128-bit time, or end on the never-reached instant Duration::max().
// Midway the flat program carries on as a copy, or as a fresh one that
// loaded its saved state. Returns the outputs compared.
template <class T>
std::size_t compare_flat_until_with_scan(unsigned seed) {
  using until_operator::Until;
  std::mt19937 rng(seed);
  const Semantics semantics =
      std::is_same_v<T, bool> ? Semantics::DelayedQualitative : Semantics::DelayedQuantitative;
  auto comparison = [&] {
    const double k = 0.5 * (static_cast<int>(rng() % 3) - 1);
    switch (rng() % 3) {
      case 0: return fd::gt("x", k);
      case 1: return fd::lt("x", k);
      default: return fd::not_(fd::gt("x", k));
    }
  };
  const bool uniform = rng() % 2 == 0;
  const std::uint64_t span_ms = uniform ? 1000 : 700;
  auto ms = [](std::uint64_t count) { return Duration::from_nanos(count * 1'000'000); };
  const std::uint64_t b = span_ms * (rng() % 2 ? rng() % 8 : rng() % 40);
  const std::uint64_t a = rng() % 3 == 0 ? span_ms * (rng() % 4) : 0;  // a > b: empty
  const fd::FormulaDefinition f = fd::until({ms(a), ms(b)}, comparison(), comparison());

  auto fused = fused_of<T>(f, semantics);
  EXPECT_NE(fused, nullptr) << f.to_string();
  if (!fused) return 0;
  auto scan = tree_of<T>(f, semantics);
  dynamic_cast<Until<T>&>(*scan).use_scan(true);

  const Name x = Name::intern("x");
  std::vector<Step<double>> trace;
  Duration now = Duration::zero();
  const int start = static_cast<int>(rng() % 8);
  if (start == 0) now = Duration::max().saturating_sub(ms(span_ms * (60 + rng() % 200)));
  if (start == 1) now = Duration::from_nanos((std::uint64_t{1} << 63) - std::uint64_t{100'000'000'000});
  int kind = 0;
  int k = 0;
  double base = 0.0;
  for (int i = 0; i < 300; ++i) {
    if (k == 0 || rng() % 25 == 0) {
      kind = static_cast<int>(rng() % 7);
      k = 0;
      base = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
    }
    ++k;
    now = now.saturating_add(ms(uniform ? 1000 : 1 + rng() % 1500));
    trace.push_back({x, stretch_value(rng, kind, k, base), now});
    if (now == Duration::max()) break;
  }
  const std::size_t swap_at = 50 + rng() % 200;
  const std::string label = "seed " + std::to_string(seed) + ": " + f.to_string();
  std::size_t compared = 0;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (i == swap_at) {
      if (rng() % 2 == 0) {
        fused = fused->clone();
      } else {
        snapshot::Writer writer;
        fused->save_state(writer);
        const std::string bytes = writer.finish();
        auto reader = snapshot::Reader::open(bytes);
        EXPECT_TRUE(reader.has_value()) << label;
        if (!reader) return compared;
        fused = fused_of<T>(f, semantics);
        fused->load_state(*reader);
        EXPECT_TRUE(reader->ok() && reader->at_end()) << label << "\n" << reader->error();
      }
    }
    core::Outputs<T> got;
    core::Outputs<T> want;
    EXPECT_TRUE(fused->update(trace[i], got).has_value());
    EXPECT_TRUE(scan->update(trace[i], want).has_value());
    bool same = got.size() == want.size();
    for (std::size_t j = 0; same && j < got.size(); ++j) {
      same = got[j].timestamp == want[j].timestamp && same_bits(got[j].value, want[j].value);
    }
    EXPECT_TRUE(same) << label << "\nstep " << i << " " << core::format_debug_value(trace[i])
                      << "\nflat: " << describe(got) << "\nscan: " << describe(want);
    if (!same) return compared;
    compared += got.size();
  }
  // A program that handed over at the end of time saves and loads that too.
  auto save = [](const core::StlOperatorAndSignalIdentifier<T>& op) {
    snapshot::Writer writer;
    op.save_state(writer);
    return writer.finish();
  };
  const std::string bytes = save(*fused);
  auto reader = snapshot::Reader::open(bytes);
  auto restored = fused_of<T>(f, semantics);
  restored->load_state(*reader);
  EXPECT_TRUE(reader->ok() && reader->at_end()) << label << "\n" << reader->error();
  EXPECT_EQ(save(*restored), bytes) << label;
  return compared;
}

TYPED_TEST(FusedAgainstTree, UntilAgreesWithTheScanToTheBit) {
  std::size_t compared = 0;
  for (unsigned seed = 0; seed < 300; ++seed) {
    compared += compare_flat_until_with_scan<TypeParam>(seed);
    if (::testing::Test::HasFailure()) return;
  }
  // Most time points are reported: the comparison is not vacuous.
  EXPECT_GT(compared, 60'000U);
}

// Whether `f` has a node of kind K anywhere.
template <class... K>
bool has_node(const fd::FormulaDefinition& f) {
  return std::visit(
      [](const auto& kind) -> bool {
        using Own = std::decay_t<decltype(kind)>;
        if ((std::is_same_v<Own, K> || ...)) return true;
        if constexpr (requires { kind.left; }) {
          return has_node<K...>(*kind.left) || has_node<K...>(*kind.right);
        } else if constexpr (requires { kind.child; }) {
          return has_node<K...>(*kind.child);
        } else {
          return false;
        }
      },
      f.node());
}

// Formulas over x, y and z: one-signal parts that the flat program takes
// (windows over comparisons with constants and variables, and constants),
// joined by connectives, windows and until over several signals. The
// signals arrive interleaved, each at its own times, and the variables are
// set and removed as the trace goes on, so that some steps fail part way.
class MultiSignalGenerator {
 public:
  explicit MultiSignalGenerator(unsigned seed) : rng_(seed) {}

  /// A window over a subtree of `signal`.
  fd::FormulaDefinition part(const std::string& signal, int depth) {
    auto sub = [&](auto& self, int level) -> fd::FormulaDefinition {
      if (level == 0 || pick(0, 4) == 0) return leaf(signal);
      return testing::random_node(pick(0, 6), [&] { return self(self, level - 1); },
                                  [&] { return interval(); });
    };
    for (;;) {
      fd::FormulaDefinition f = testing::random_node(
          pick(4, 5), [&] { return sub(sub, depth); }, [&] { return interval(); });
      if (f.get_signal_identifiers().size() == 1) return f;
    }
  }

  fd::FormulaDefinition formula(int depth) {
    static const char* const kSignals[] = {"x", "y", "z"};
    if (depth == 0 || pick(0, 3) == 0) {
      fd::FormulaDefinition f = part(kSignals[pick(0, 2)], pick(0, 2));
      parts_.push_back(f);
      return f;
    }
    return testing::random_node(pick(0, 6), [&] { return formula(depth - 1); },
                                [&] { return interval(); });
  }
  const std::vector<fd::FormulaDefinition>& parts() const { return parts_; }

  struct Event {
    Step<double> step;
    int variable;  // -1: none; else which variable to change before the step
    bool remove;
    double value;
  };

  std::vector<Event> trace(int length) {
    static constexpr double kValues[] = {-1.0, -0.0, 0.0, 0.5, 1.0, 2.0, kNaN, kInf, -kInf};
    const Name signals[] = {Name::intern("x"), Name::intern("y"), Name::intern("z")};
    Duration t = Duration::zero();
    if (pick(0, 7) == 0) {
      // Across 2^63 ns, where the flat program moves to 128-bit time.
      t = Duration::from_nanos((std::uint64_t{1} << 63) - kSecond * pick(5, 40));
    }
    Duration last[3] = {};
    bool seen[3] = {};
    std::vector<Event> out;
    for (int i = 0; i < length; ++i) {
      int which = pick(0, 2);
      // Now and then the same time for another signal.
      if (seen[which] && !(last[which] < t)) t = t.saturating_add(half_seconds(1));
      last[which] = t;
      seen[which] = true;
      Event e{{signals[which], kValues[pick(0, 8)], t}, -1, false, 0.0};
      if (pick(0, 9) == 0) {
        e.variable = pick(0, 1);
        e.remove = pick(0, 2) == 0;
        e.value = 0.5 * pick(-2, 3);
      }
      out.push_back(e);
      const int gap = pick(0, 9);
      if (gap > 2) t = t.saturating_add(gap == 9 ? Duration::from_secs(pick(5, 30))
                                                 : half_seconds(pick(1, 2)));
    }
    return out;
  }

 private:
  static constexpr std::uint64_t kSecond = 1'000'000'000;
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  static Duration half_seconds(int count) {
    return Duration::from_nanos(kSecond / 2 * static_cast<std::uint64_t>(count));
  }
  fd::FormulaDefinition leaf(const std::string& signal) {
    const double k = 0.5 * pick(-2, 3);
    switch (pick(0, 9)) {
      case 0: return fd::gt_var(signal, "a");
      case 1: return fd::lt_var(signal, "b");
      case 2: return pick(0, 1) == 0 ? fd::true_() : fd::false_();
      default: return pick(0, 1) == 0 ? fd::gt(signal, k) : fd::lt(signal, k);
    }
  }
  fd::TimeInterval interval() {
    if (pick(0, 19) == 0) return {Duration::from_secs(2), Duration::from_secs(1)};  // empty
    const Duration a = half_seconds(pick(0, 3));
    return {a, a.saturating_add(half_seconds(pick(0, 6)))};
  }

  std::mt19937 rng_;
  std::vector<fd::FormulaDefinition> parts_;
};

TYPED_TEST(FusedAgainstTree, SubprogramsInsideMultiSignalFormulas) {
  using T = TypeParam;
  const Semantics semantics =
      std::is_same_v<T, bool> ? Semantics::DelayedQualitative : Semantics::DelayedQuantitative;
  const Name a = Name::intern("a");
  const Name b = Name::intern("b");
  int parts = 0;
  int failures = 0;
  for (unsigned seed = 0; seed < 600; ++seed) {
    MultiSignalGenerator gen(seed);
    const fd::FormulaDefinition f = gen.formula(1 + static_cast<int>(seed % 3));
    for (const fd::FormulaDefinition& part : gen.parts()) {
      // An until and a variable are never in one program.
      const bool until_and_variable =
          has_node<fd::Until>(part) && has_node<fd::GreaterThanVar, fd::LessThanVar>(part);
      ASSERT_EQ(FusedFormula<T>::fuse(part, semantics, core::Variables{}, "") != nullptr,
                !until_and_variable)
          << part.to_string();
    }
    parts += static_cast<int>(flat_subtrees(f, semantics).size());
    core::Variables variables;
    variables.set(a, 0.5);
    if (seed % 2 == 0) variables.set(b, 0.0);  // else missing until set
    auto fast = tree_of<T>(f, semantics, variables, true);
    auto tree = tree_of<T>(f, semantics, variables, false);
    ASSERT_EQ(fast->to_string(), tree->to_string());
    ASSERT_EQ(fast->get_max_lookahead(), tree->get_max_lookahead());
    const std::string label = "seed " + std::to_string(seed) + ": " + f.to_string();
    core::Outputs<T> by_fast;
    core::Outputs<T> by_tree;
    const auto events = gen.trace(150);
    const core::NameSet read = f.get_signal_identifiers();
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto& e = events[i];
      // As the monitor feeds it: after a failed step the tree's connectives
      // pair what they hold at the next step of any signal, and the flat
      // program at the next step of its own, so the two may report at
      // different steps when a signal no part reads comes between.
      if (e.variable >= 0) {
        const Name name = e.variable == 0 ? a : b;
        if (e.remove) {
          (void)variables.remove(name);
        } else {
          variables.set(name, e.value);
        }
      }
      if (!read.contains(e.step.signal)) continue;
      by_fast.clear();
      by_tree.clear();
      const auto fast_result = fast->update(e.step, by_fast);
      const auto tree_result = tree->update(e.step, by_tree);
      ASSERT_EQ(fast_result.has_value(), tree_result.has_value()) << label << "\nstep " << i;
      if (!tree_result) {
        ASSERT_EQ(fast_result.error().message, tree_result.error().message) << label;
        ++failures;
        continue;  // what a failed update appended is discarded
      }
      bool same = by_fast.size() == by_tree.size();
      for (std::size_t k = 0; same && k < by_fast.size(); ++k) {
        same = by_fast[k].timestamp == by_tree[k].timestamp &&
               testing::same_value(by_fast[k].value, by_tree[k].value);
      }
      ASSERT_TRUE(same) << label << "\nstep " << i << " " << core::format_debug_value(e.step)
                        << "\nfast: " << describe(by_fast) << "\ntree: " << describe(by_tree);
    }
  }
  EXPECT_GT(parts, 600) << "flat subprograms in the trees compared";
  EXPECT_GT(failures, 100) << "steps failed on a missing variable";
}

TEST(FusedFormula, MissingVariableFailsAtTheTreesFirstMissingComparison) {
  // x > $a is updated before x < $b: with both missing, the tree names a;
  // the window on the left has taken the step before $b fails it, so its
  // later values still see that sample (checked against the tree).
  const fd::FormulaDefinition f = parse("F[0, 2](x > $a) && G[0, 1](x < $b)");
  core::Variables variables;
  auto fast = tree_of<double>(f, Semantics::DelayedQuantitative, variables, true);
  auto tree = tree_of<double>(f, Semantics::DelayedQuantitative, variables, false);
  const Name x = Name::intern("x");
  core::Outputs<double> by_fast;
  core::Outputs<double> by_tree;
  auto step = [&](double value, std::uint64_t secs) {
    by_fast.clear();
    by_tree.clear();
    const auto r1 = fast->update({x, value, Duration::from_secs(secs)}, by_fast);
    const auto r2 = tree->update({x, value, Duration::from_secs(secs)}, by_tree);
    EXPECT_EQ(r1.has_value(), r2.has_value());
    return r1.has_value() ? std::string() : r1.error().message;
  };
  EXPECT_EQ(step(1.0, 0), "Variable 'a' not found in context");
  variables.set(Name::intern("a"), 0.0);
  EXPECT_EQ(step(5.0, 1), "Variable 'b' not found in context");
  variables.set(Name::intern("b"), 10.0);
  for (std::uint64_t t = 2; t < 8; ++t) {
    EXPECT_EQ(step(static_cast<double>(t % 3), t), "");
    EXPECT_EQ(describe(by_fast), describe(by_tree)) << "at " << t;
  }
}

// Formulas over x, y and z for a whole monitor that synchronizes them: one
// flat program over several signals where the subtree has a window and only
// comparisons with constants, and now and then a constant, a variable or an
// until that keeps its part in the tree. The rows carry each signal at its
// own rate, one of them starting late, some now and then missing one.
class AlignedGenerator {
 public:
  explicit AlignedGenerator(unsigned seed) : rng_(seed) {}

  fd::FormulaDefinition formula(int depth) {
    if (depth == 0 || pick(0, 5) == 0) return leaf();
    // Windows twice as likely as each connective; until rare.
    const int choice = pick(0, 16);
    const int node = choice < 4 ? choice : choice < 16 ? 4 + (choice - 4) / 6 : 6;
    return testing::random_node(node, [&] { return formula(depth - 1); },
                                [&] { return interval(); });
  }

  std::vector<Step<double>> rows(int count) {
    static constexpr double kValues[] = {-1.0, -0.0, 0.0, 0.5, 1.0, 2.0, kNaN, kInf, -kInf};
    const Name names[] = {Name::intern("x"), Name::intern("y"), Name::intern("z")};
    int period[3];
    int first[3];
    bool drops[3];  // now and then missing a row: whole rows stop and resume
    for (int s = 0; s < 3; ++s) {
      period[s] = pick(0, 2) == 0 ? pick(2, 3) : 1;
      first[s] = pick(0, 3) == 0 ? pick(1, 25) : 0;  // a late first sample
      drops[s] = pick(0, 3) == 0;
    }
    Duration t = Duration::zero();
    const int start = pick(0, 9);
    if (start == 0) {
      // Across 2^63 ns, where the flat program moves to 128-bit time.
      t = Duration::from_nanos((std::uint64_t{1} << 63) - kSecond * pick(5, 40));
    } else if (start == 1) {
      // Up to the never-reached instant Duration::max().
      t = Duration::max().saturating_sub(Duration::from_secs(pick(5, 40)));
    }
    std::vector<Step<double>> out;
    for (int row = 0; row < count; ++row) {
      int order[3] = {0, 1, 2};
      std::shuffle(order, order + 3, rng_);  // the synchronizer sorts them
      for (const int s : order) {
        if (row >= first[s] && (row - first[s]) % period[s] == 0 &&
            !(drops[s] && pick(0, 7) == 0)) {
          out.push_back({names[s], kValues[pick(0, 8)], t});
        }
      }
      if (t == Duration::max()) break;
      const int gap = pick(0, 19);
      Duration step = half_seconds(pick(1, 2));
      if (gap == 0) step = Duration::from_nanos(1);
      if (gap == 1) step = Duration::from_secs(pick(5, 30));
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
  fd::FormulaDefinition leaf() {
    static const char* const kSignals[] = {"x", "y", "z"};
    const std::string signal = kSignals[pick(0, 5) / 2];
    const double k = 0.5 * pick(-2, 3);
    switch (pick(0, 29)) {
      case 0: return fd::gt_var(signal, "a");
      case 1: return fd::true_();
      default: return pick(0, 1) == 0 ? fd::gt(signal, k) : fd::lt(signal, k);
    }
  }
  fd::TimeInterval interval() {
    const int kind = pick(0, 29);
    if (kind == 0) return {Duration::from_secs(2), Duration::from_secs(1)};  // always empty
    if (kind == 1) return {Duration::zero(), Duration::max()};             // never complete
    const Duration a = half_seconds(pick(0, 3));
    return {a, a.saturating_add(half_seconds(pick(0, 6)))};
  }

  std::mt19937 rng_;
};

// Whether the two records of one update hold the same synchronized steps
// and outputs (a zero's sign aside, as above).
template <class T>
bool same_record(const monitor::MonitorOutput<T>& a, const monitor::MonitorOutput<T>& b) {
  if (a.evaluations.size() != b.evaluations.size()) return false;
  for (std::size_t i = 0; i < a.evaluations.size(); ++i) {
    const auto& x = a.evaluations[i];
    const auto& y = b.evaluations[i];
    if (!(x.sync_step.signal == y.sync_step.signal) ||
        x.sync_step.timestamp != y.sync_step.timestamp ||
        x.outputs.size() != y.outputs.size()) {
      return false;
    }
    for (std::size_t k = 0; k < x.outputs.size(); ++k) {
      if (x.outputs[k].timestamp != y.outputs[k].timestamp ||
          !testing::same_value(x.outputs[k].value, y.outputs[k].value)) {
        return false;
      }
    }
  }
  return true;
}

// The whole monitor under zero-order hold and linear interpolation, with and
// without its flat subprograms, fed the same rows: the same outputs from
// every update. Midway the fast monitor is replaced by one restored from
// its snapshot, whose own snapshot must be the same bytes.
TYPED_TEST(FusedAgainstTree, SynchronizedSignalsThroughTheMonitor) {
  using T = TypeParam;
  using monitor::StlMonitor;
  using synchronizer::SynchronizationStrategy;
  const Semantics semantics =
      std::is_same_v<T, bool> ? Semantics::DelayedQualitative : Semantics::DelayedQuantitative;
  int programs = 0;
  int restores = 0;
  std::size_t outputs = 0;
  for (unsigned seed = 0; seed < 6000; ++seed) {
    AlignedGenerator gen(seed);
    const fd::FormulaDefinition f = gen.formula(1 + static_cast<int>(seed % 4));
    if (f.get_signal_identifiers().size() < 2) continue;
    const auto strategy =
        seed % 2 == 0 ? SynchronizationStrategy::ZeroOrderHold : SynchronizationStrategy::Linear;
    for (const auto* part : flat_subtrees(f, semantics, true)) {
      programs += part->get_signal_identifiers().size() > 1 ? 1 : 0;
    }
    core::Variables variables;
    variables.set(Name::intern("a"), 0.5);
    auto build = [&](bool fast) {
      auto built = StlMonitor<T>::builder()
                       .formula(f)
                       .semantics(semantics)
                       .synchronization_strategy(strategy)
                       .variables(variables)
                       .fast_subprograms(fast)
                       .build();
      EXPECT_TRUE(built.has_value()) << f.to_string();
      return std::move(*built);
    };
    StlMonitor<T> fast = build(true);
    StlMonitor<T> tree = build(false);
    ASSERT_EQ(fast.to_string(), tree.to_string());
    const std::vector<Step<double>> steps = gen.rows(90);
    const std::size_t restore_at = steps.size() / 2;
    const std::string label = "seed " + std::to_string(seed) + " " +
                              std::string(synchronizer::to_string(strategy)) + ": " +
                              f.to_string();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (i == restore_at) {
        const auto bytes = fast.snapshot();
        ASSERT_TRUE(bytes.has_value()) << label << "\n" << bytes.error();
        auto restored = StlMonitor<T>::restore(*bytes);
        ASSERT_TRUE(restored.has_value()) << label << "\n" << restored.error();
        ASSERT_EQ(restored->snapshot().value_or(""), *bytes) << label;
        fast = std::move(*restored);
        ++restores;
      }
      const auto a = fast.process_step(steps[i]);
      const auto b = tree.process_step(steps[i]);
      ASSERT_TRUE(a.has_value() && b.has_value()) << label;
      ASSERT_TRUE(same_record(*a, *b)) << label << "\nstep " << i << " "
                                       << core::format_debug_value(steps[i]) << "\nfast: "
                                       << a->to_debug_string() << "\ntree: "
                                       << b->to_debug_string();
      for (const auto& e : a->evaluations) outputs += e.outputs.size();
    }
  }
  EXPECT_GT(programs, 400) << "flat programs over several signals compared";
  EXPECT_GT(outputs, 50000U) << "outputs compared";
  EXPECT_GT(restores, 800) << "monitors restored midway";
}

}  // namespace
}  // namespace pelko::operators::fused_formula
