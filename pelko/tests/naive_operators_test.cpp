/*
 * Checks the naive STL evaluator against hand-worked results, against a second evaluator written
 * as plain recursion, and against a bound on the work of one update. The table-driven cases go
 * through StlFormula, which buffers steps and appends outputs as windows fill, once with double
 * and once with bool values. Window edge cases skip that buffering and call robustness_naive on a
 * history built by hand. The random test fills one table per value type from the same history and
 * compares the root values with reference().
 */
#include "naive_operators.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cross_check.hpp"
#include "formula_definition.hpp"
#include "operators/domain.hpp"

namespace pelko::naive_operators {
namespace {

namespace fd = formula_definition;
using core::Outputs;
using core::RobustnessInterval;
using fd::interval_secs;

// The value a min over no steps yields; a max over none yields its negative.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Sample {
  const char* signal;
  double value;
  double secs;
};

// Requires a time that Duration can represent, since the conversion result is dereferenced
// unchecked.
Step<double> input(const Sample& s) {
  return {Name::intern(s.signal), s.value, *Duration::from_secs_f64(s.secs)};
}

// Keeps the steps in the order given and prunes nothing, so a test decides exactly what the
// evaluator sees.
RingBuffer<double> history(const std::vector<Sample>& samples) {
  RingBuffer<double> buffer;
  for (const auto& s : samples) buffer.push_back(input(s));
  return buffer;
}

// A failed build is recorded as a test failure and replaced by the constant false, so callers
// always get a usable operator. The error text is read only when the expectation fails, which is
// the only time it exists.
StlOperator naive(const fd::FormulaDefinition& f) {
  auto op = build_naive_formula(f);
  EXPECT_TRUE(op.has_value()) << op.error();
  return op ? std::move(*op) : *build_naive_formula(fd::false_());
}

// One output the evaluator must produce, in output order. The time is the one being judged, not
// that of the step that completed its window.
template <class T>
struct Expected {
  double secs;
  T value;
};

// Feeds every sample to a fresh evaluator and collects all outputs.
template <class T>
Outputs<T> feed(const fd::FormulaDefinition& f, const std::vector<Sample>& samples) {
  // A new formula for each call, so no history or last evaluated time leaks from one case or value
  // type into another.
  StlFormula<T> formula(naive(f));
  Outputs<T> out;
  // Outputs from successive updates pile up in the same container, so the result is the whole
  // sequence and not just what the last step produced.
  for (const auto& s : samples) EXPECT_TRUE(formula.update(input(s), out).has_value());
  return out;
}

template <class T>
void expect_outputs(const Outputs<T>& actual, const std::vector<Expected<T>>& expected) {
  // Stops this helper before the loop could index past the shorter list. The assertion returns
  // only from here, not from the calling test.
  ASSERT_EQ(actual.size(), expected.size()) << core::format_debug_value(actual);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].signal, Name::output());
    EXPECT_EQ(actual[i].timestamp, *Duration::from_secs_f64(expected[i].secs));
    if constexpr (std::is_same_v<T, double>) {
      // NaN compares unequal to itself, so an expected NaN needs its own check and must skip the
      // equality below.
      if (std::isnan(expected[i].value)) {
        EXPECT_TRUE(std::isnan(actual[i].value));
        continue;
      }
    }
    EXPECT_EQ(actual[i].value, expected[i].value);
  }
}

// One history with the results wanted in both domains. The two lists are written out separately
// because a verdict is not always the sign of the robustness: in GloballyIgnoresNaN the minimum is
// 2.0 while the verdict is false.
struct Case {
  const char* name;
  fd::FormulaDefinition formula;
  std::vector<Sample> samples;
  std::vector<Expected<double>> robustness;
  std::vector<Expected<bool>> verdicts;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Evaluation : public ::testing::TestWithParam<Case> {};

TEST_P(Evaluation, Robustness) {
  const auto& c = GetParam();
  expect_outputs(feed<double>(c.formula, c.samples), c.robustness);
}

TEST_P(Evaluation, Verdicts) {
  const auto& c = GetParam();
  expect_outputs(feed<bool>(c.formula, c.samples), c.verdicts);
}

// Both ends are included, one step per second. For example, x_ramp(0, 3, -1.5) gives -1.5, -0.5,
// 0.5 and 1.5 at 0, 1, 2 and 3 s.
std::vector<Sample> x_ramp(int from, int to, double value) {
  std::vector<Sample> out;
  for (int i = from; i <= to; ++i) out.push_back({"x", value + i, static_cast<double>(i)});
  return out;
}

// Case names become part of the test names, so they must be unique and made of letters and digits.
// To trace one, take AndOrNot at x = 1: the or with true is +inf, the negated x > 3 is -(1 - 3) =
// 2, and the and keeps min(+inf, 2) = 2. In NestedWindows, time 0 takes max(min(-1.5, -0.5),
// min(-0.5, 0.5)) = -0.5.
INSTANTIATE_TEST_SUITE_P(
    Naive, Evaluation,
    ::testing::Values(
        // Lookahead zero: each x step judges its own time; a y step at a new
        // time finds no x there, and a later x step at that time retries it.
        Case{"Comparison",
             fd::gt("x", 0.5),
             {{"x", 1, 1}, {"y", 9, 2}, {"x", 0, 2}},
             {{1, 0.5}, {2, -0.5}},
             {{1, true}, {2, false}}},
        Case{"LessThanAndNaN",
             fd::lt("x", 0.5),
             {{"x", 1, 1}, {"x", kNaN, 2}},
             {{1, -0.5}, {2, kNaN}},
             {{1, false}, {2, false}}},
        // A time point is output once: the y step at 1 s changes nothing.
        Case{"RepeatedTimePointOutputOnce",
             fd::gt("x", 0),
             {{"x", 1, 1}, {"y", 1, 1}},
             {{1, 1.0}},
             {{1, true}}},
        // Nothing before 5 s; then time 0 (min over 0..5) and time 1.
        Case{"GloballyWindow",
             fd::globally(interval_secs(0, 5), fd::gt("x", 0)),
             {{"x", 3, 0}, {"x", 1, 1}, {"x", 4, 2}, {"x", 5, 3}, {"x", 6, 4}, {"x", 2, 5},
              {"x", 7, 6}},
             {{0, 1.0}, {1, 1.0}},
             {{0, true}, {1, true}}},
        // A y step at 3 s with no x there leaves time 0 without a value.
        Case{"GloballyMissingSample",
             fd::globally(interval_secs(0, 5), fd::gt("x", 0)),
             {{"x", 1, 0}, {"x", 1, 1}, {"x", 1, 2}, {"y", 1, 3}, {"x", 1, 4}, {"x", 1, 5},
              {"x", 1, 6}},
             {},
             {}},
        // All negative: the largest (least negative) value, false.
        Case{"EventuallyAllNegative",
             fd::eventually(interval_secs(0, 2), fd::gt("x", 0)),
             {{"x", -5, 0}, {"x", -2, 1}, {"x", -3, 2}},
             {{0, -2.0}},
             {{0, false}}},
        // A NaN sample is ignored by min; its comparison is false.
        Case{"GloballyIgnoresNaN",
             fd::globally(interval_secs(0, 1), fd::gt("x", 0)),
             {{"x", kNaN, 0}, {"x", 2, 1}},
             {{0, 2.0}},
             {{0, false}}},
        // The window starts at t + a: the step at t itself does not count.
        Case{"WindowStartOffset",
             fd::eventually(interval_secs(1, 2), fd::gt("x", 0)),
             {{"x", 9, 0}, {"x", -1, 1}, {"x", -3, 2}, {"x", 4, 3}},
             {{0, -1.0}, {1, 4.0}},
             {{0, false}, {1, true}}},
        // x = -1, y = -2: max(1, -2) = 1; an implication stays an implication.
        Case{"Implies",
             fd::implies(fd::gt("x", 0), fd::gt("y", 0)),
             {{"x", -1, 1}, {"y", -2, 1}, {"x", 1, 2}, {"y", -2, 2}},
             {{1, 1.0}, {2, -1.0}},
             {{1, true}, {2, false}}},
        Case{"AndOrNot",
             fd::and_(fd::or_(fd::gt("x", 0), fd::true_()), fd::not_(fd::gt("x", 3))),
             {{"x", 1, 0}, {"x", 5, 1}},
             {{0, 2.0}, {1, -2.0}},
             {{0, true}, {1, false}}},
        // The evaluation of time 0 is first tried when x(2) arrives and y(2)
        // is still missing, then again when y(2) arrives at the same time.
        // At t' = 2 the right side holds (5) and the left held on [0, 2).
        Case{"UntilRetriesOnSameTimestamp",
             fd::until(interval_secs(0, 2), fd::gt("x", 0), fd::gt("y", 0)),
             {{"x", 1, 0}, {"y", -1, 0}, {"x", 2, 1}, {"y", -1, 1}, {"x", 3, 2}, {"y", 5, 2}},
             {{0, 1.0}},
             {{0, true}}},
        // The left side fails at 1 before the right side holds at 2.
        Case{"UntilLeftBreaks",
             fd::until(interval_secs(0, 2), fd::gt("x", 0), fd::gt("y", 0)),
             {{"x", 1, 0}, {"y", -1, 0}, {"x", -4, 1}, {"y", -1, 1}, {"y", 5, 2}, {"x", 3, 2}},
             {{0, -1.0}},
             {{0, false}}},
        // The left side is needed on [t + a, t'), not at t' itself...
        Case{"UntilInnerWindowExcludesItsEnd",
             fd::until(interval_secs(0, 1), fd::gt("x", 0), fd::gt("y", 0)),
             {{"x", 1, 0}, {"y", -1, 0}, {"x", -3, 1}, {"y", 2, 1}},
             {{0, 1.0}},
             {{0, true}}},
        // ... and not before t + a.
        Case{"UntilInnerWindowStartsAtOffset",
             fd::until(interval_secs(1, 2), fd::gt("x", 0), fd::gt("y", 0)),
             {{"x", -5, 0}, {"y", -1, 0}, {"x", 1, 1}, {"y", 3, 1}, {"x", 1, 2}, {"y", -1, 2}},
             {{0, 3.0}},
             {{0, true}}},
        // A nested window: F[0,1] of G[0,1] needs two seconds of history.
        Case{"NestedWindows",
             fd::eventually(interval_secs(0, 1), fd::globally(interval_secs(0, 1), fd::gt("x", 0))),
             x_ramp(0, 3, -1.5),
             {{0, -0.5}, {1, 0.5}},
             {{0, false}, {1, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NaiveWindows, UntilOverAnEmptyWindowIsBottom) {
  // Complete (the history reaches 10 s) but no step in [1, 2].
  const auto op = naive(fd::until(interval_secs(1, 2), fd::gt("x", 0), fd::gt("y", 0)));
  const auto buffer = history({{"x", 1, 0}, {"y", 1, 0}, {"x", 1, 10}});
  // With no candidate time in the window the max over candidates keeps its starting value, so
  // there is a result and it is -inf. That differs from an incomplete window, which gives no
  // result.
  auto robustness = op.robustness_naive<double>(buffer, Duration::zero());
  ASSERT_TRUE(robustness);
  EXPECT_EQ(robustness->value, -kInf);
  EXPECT_EQ(robustness->signal, Name::output());
  auto verdict = op.robustness_naive<bool>(buffer, Duration::zero());
  ASSERT_TRUE(verdict);
  EXPECT_FALSE(verdict->value);
  // One second short of the window end: not complete yet.
  EXPECT_FALSE(op.robustness_naive<double>(history({{"x", 1, 0}, {"x", 1, 1.5}}),
                                           Duration::zero()));
  // An empty history has no newest step to compare with the window end, so it counts as incomplete
  // rather than as an empty window.
  EXPECT_FALSE(op.robustness_naive<double>(RingBuffer<double>{}, Duration::zero()));
}

TEST(NaiveWindows, ReversedIntervalGivesEmptyWindows) {
  // Builders accept start > end: the window is empty but complete.
  fd::TimeInterval reversed{Duration::from_secs(3), Duration::from_secs(1)};
  // The history reaches 3 s, past the window end at 1 s, so the window is complete, yet no time is
  // both at least 3 s and at most 1 s.
  const auto buffer = history({{"x", 1, 0}, {"x", 1, 1}, {"x", 1, 2}, {"x", 1, 3}});
  // A min over no steps is +inf, so globally holds vacuously.
  EXPECT_EQ(naive(fd::globally(reversed, fd::gt("x", 0)))
                .robustness_naive<double>(buffer, Duration::zero())
                ->value,
            kInf);
  // A max over no steps is -inf, so eventually fails on the same window.
  EXPECT_EQ(naive(fd::eventually(reversed, fd::gt("x", 0)))
                .robustness_naive<double>(buffer, Duration::zero())
                ->value,
            -kInf);
}

TEST(NaiveWindows, IntervalDomainWorksBoundByBound) {
  const auto op = naive(fd::globally(interval_secs(0, 1), fd::not_(fd::gt("x", 0))));
  // Each sample is known exactly, so both bounds coincide: x = 2 negates to -2, x = 5 to -5, and
  // the min taken per bound is -5 for both.
  auto r = op.robustness_naive<RobustnessInterval>(history({{"x", 2, 0}, {"x", 5, 1}}),
                                                  Duration::zero());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, (RobustnessInterval{-5, -5}));
}

TEST(NaiveWindows, WindowEndsPastTheDurationRangeNeverComplete) {
  // Near 2^64 seconds t + b cannot be represented: no value, no abort.
  const Duration late{UINT64_MAX - 1, 0};
  RingBuffer<double> buffer;
  buffer.push_back({Name::intern("x"), 1.0, late});
  buffer.push_back({Name::intern("x"), 1.0, Duration{UINT64_MAX, 0}});
  const auto op = naive(fd::globally(interval_secs(0, 5), fd::gt("x", 0)));
  // The end would be (2^64 - 2) + 5 = 2^64 + 3 seconds. The window counts as incomplete although
  // the buffer holds a step at the largest whole second.
  EXPECT_FALSE(op.robustness_naive<double>(buffer, late));

  // Lookaheads saturate; such a formula never outputs.
  const std::uint64_t half = std::uint64_t{1} << 63;
  // Two nested windows of 2^63 seconds add up to 2^64, one more than the seconds field can hold,
  // so the sum is clamped to Duration::max().
  auto huge = fd::TimeInterval{Duration::from_secs(0), Duration::from_secs(half)};
  StlFormula<double> formula(
      naive(fd::globally(huge, fd::eventually(huge, fd::gt("x", 0)))));
  EXPECT_EQ(formula.get_max_lookahead(), Duration::max());
  Outputs<double> out;
  for (auto ts : {Duration::zero(), Duration{half, 0}, Duration{UINT64_MAX, 0}}) {
    EXPECT_TRUE(formula.update({Name::intern("x"), 1.0, ts}, out).has_value());
  }
  // Even time 0 stays open: its outer window includes the step at 2^63 s, whose inner window would
  // end at 2^64 s. The updates themselves still succeed.
  EXPECT_TRUE(out.empty());
}

TEST(NaiveFormula, PrunesHistoryToTheLookahead) {
  StlFormula<double> formula(naive(fd::globally(interval_secs(0, 5), fd::gt("x", 0))));
  Outputs<double> out;
  for (const auto& s : x_ramp(0, 20, 1.0)) ASSERT_TRUE(formula.update(input(s), out));
  // Time t is ready once the step at t + 5 arrives, so steps 0..20 settle times 0..15, which is 16
  // outputs.
  EXPECT_EQ(out.size(), 16u);
  // Steps 15..20: exactly the steps from the last evaluated time point on.
  EXPECT_EQ(formula.buffer().len(), 6u);
  EXPECT_EQ(formula.buffer().front()->timestamp, Duration::from_secs(15));
  EXPECT_EQ(formula.last_evaluated(), Duration::from_secs(15));
}

TEST(NaiveFormula, CloneCarriesHistoryAndLastEvaluated) {
  StlFormula<double> formula(naive(fd::globally(interval_secs(0, 2), fd::gt("x", 0))));
  Outputs<double> out;
  for (const auto& s : x_ramp(0, 2, 1.0)) ASSERT_TRUE(formula.update(input(s), out));
  // Taken after time 0 was output and while steps 1 and 2 are still needed. A copy without that
  // history could not give the value for time 1 below.
  auto copy = formula.clone();
  Outputs<double> a;
  Outputs<double> b;
  ASSERT_TRUE(formula.update(input({"x", 1, 3}), a));
  ASSERT_TRUE(copy->update(input({"x", 1, 3}), b));
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].timestamp, Duration::from_secs(1));  // min(2, 3, 1)
  EXPECT_EQ(a[0].value, 1.0);
  // The same time again yields nothing in either.
  a.clear();
  // Time 1 was already output and time 2 would need a step at 4 s, so the copy must have its own
  // record of what it has evaluated.
  ASSERT_TRUE(copy->update(input({"y", 1, 3}), a));
  EXPECT_TRUE(a.empty());
}

// The refusal comes when the formula is built, before any step is fed, and must be found below
// other operators too: under and, globally, until and not.
TEST(NaiveBuild, RefusesVariablePredicatesAnywhere) {
  const std::string message =
      "Variable predicates are not supported in the naive algorithm. Use "
      "Algorithm::Incremental instead.";
  for (const auto& f :
       {fd::gt_var("x", "th"), fd::lt_var("x", "th"),
        fd::and_(fd::gt("y", 1), fd::globally(interval_secs(0, 1), fd::lt_var("x", "th"))),
        fd::until(interval_secs(0, 1), fd::true_(), fd::not_(fd::gt_var("x", "th")))}) {
    auto op = build_naive_formula(f);
    ASSERT_FALSE(op.has_value()) << f.to_string();
    EXPECT_EQ(op.error(), message);
  }
}

TEST(NaiveBuild, PrintsLikeTheDefinitionAndReadsItsSignals) {
  // A bound below one second, to show that fractions are printed as 0.25 while whole seconds print
  // without decimals.
  const fd::TimeInterval quarter{Duration::from_nanos(250'000'000), Duration::from_secs(1)};
  const auto f = fd::and_(
      fd::implies(fd::gt("a", 1), fd::lt("b", 2)),
      fd::or_(fd::until(quarter, fd::gt("a", 1), fd::lt("b", 2)),
              fd::not_(fd::eventually(interval_secs(0, 5),
                                      fd::globally(interval_secs(1, 2), fd::false_())))));
  StlFormula<bool> formula(naive(f));
  EXPECT_EQ(formula.to_string(), f.to_string());
  // Comparing with the definition's text alone would miss a change made to both printers, so the
  // exact text is pinned as well.
  EXPECT_EQ(formula.to_string(),
            "((a > 1) \u2192 (b < 2)) \u2227 (((a > 1) U[0.25, 1] (b < 2)) v "
            "(\u00ac(F[0, 5](G[1, 2](False)))))");
  // Both signals occur twice in the formula but are reported once each; constants contribute none.
  EXPECT_EQ(formula.get_signal_identifiers(), (NameSet{Name::intern("a"), Name::intern("b")}));
  EXPECT_TRUE(naive(fd::or_(fd::true_(), fd::false_())).get_signal_identifiers().empty());
}

// Lookahead is how far past a time point the history must reach before that point can be judged.
TEST(NaiveBuild, Lookahead) {
  struct Row {
    fd::FormulaDefinition formula;
    double secs;
  };
  // A window adds its end to the lookahead of its operand, and a two-sided operator takes the
  // larger side. So the third row is 5 + 2 = 7 and the implication is max(4, 1) = 4. The reversed
  // until gives 1 + max(2, 3) = 4, because the window start plays no part.
  const std::vector<Row> rows = {
      {fd::gt("x", 0), 0},
      {fd::not_(fd::globally(interval_secs(2, 3), fd::gt("x", 0))), 3},
      {fd::globally(interval_secs(1, 5), fd::eventually(interval_secs(0, 2), fd::gt("x", 0))), 7},
      {fd::implies(fd::eventually(interval_secs(0, 4), fd::gt("x", 0)),
                   fd::globally(interval_secs(0, 1), fd::gt("x", 0))),
       4},
      {fd::until(interval_secs(9, 1), fd::globally(interval_secs(0, 2), fd::gt("x", 0)),
                 fd::eventually(interval_secs(0, 3), fd::gt("x", 0))),
       4},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(naive(row.formula).get_max_lookahead(), *Duration::from_secs_f64(row.secs))
        << row.formula.to_string();
  }
}

// ---------------------------------------------------------------------------
// Each (node, time point) once per update

// The evaluation by direct recursion over the history, exactly as the naive
// evaluator's definition reads: the reference the table must match bit for
// bit.
template <class T>
std::optional<T> reference(const fd::FormulaDefinition& f, const RingBuffer<double>& buffer,
                           Duration t) {
  using D = operators::Domain<T>;
  using R = std::optional<T>;
  // Gives the absolute bounds of the window at t, or nothing if the history is empty, if t + end
  // overflows, or if the last buffered step lies before that end. It looks at the last step in
  // buffer order, which in a shuffled history need not be the latest in time.
  auto complete = [&](const fd::TimeInterval& i) -> std::optional<std::pair<Duration, Duration>> {
    if (buffer.is_empty()) return std::nullopt;
    const auto hi = t.checked_add(i.end);
    if (!hi || buffer.back_ref().timestamp < *hi) return std::nullopt;
    // The start can overflow even when the end fits, because start may exceed end; saturating
    // keeps it from wrapping round to an early time.
    return std::pair{t.saturating_add(i.start), *hi};
  };
  // Combines the child's values over the window, starting from the neutral value. One step in the
  // window at which the child has no value leaves the whole window without one, rather than being
  // passed over.
  auto fold = [&](const fd::FormulaDefinition& child, const fd::TimeInterval& i, T acc,
                  auto combine) -> R {
    const auto w = complete(i);
    if (!w) return std::nullopt;
    for (const auto& s : buffer) {
      // Skips instead of stopping at the first step past the end, since the history may be out of
      // time order.
      if (s.timestamp < w->first || w->second < s.timestamp) continue;
      auto v = reference<T>(child, buffer, s.timestamp);
      if (!v) return std::nullopt;
      acc = combine(acc, *v);
    }
    return acc;
  };
  return std::visit(
      [&](const auto& n) -> R {
        using K = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<K, fd::GreaterThan> || std::is_same_v<K, fd::LessThan>) {
          // The first match in buffer order wins when a signal has several steps at the same time,
          // so the table has to choose the same one.
          for (const auto& s : buffer) {
            if (s.signal == n.signal && s.timestamp == t) {
              return std::is_same_v<K, fd::GreaterThan> ? D::greater(s.value, n.value)
                                                        : D::less(s.value, n.value);
            }
          }
          // No sample at exactly t means unknown, which is kept apart from false and passed up
          // through the enclosing operators.
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, fd::True>) {
          return D::top();
        } else if constexpr (std::is_same_v<K, fd::False>) {
          return D::bottom();
        } else if constexpr (std::is_same_v<K, fd::Not>) {
          auto v = reference<T>(*n.child, buffer, t);
          return v ? R(D::negate(*v)) : std::nullopt;
        } else if constexpr (std::is_same_v<K, fd::Globally>) {
          return fold(*n.child, n.interval, D::top(), D::conj);
        } else if constexpr (std::is_same_v<K, fd::Eventually>) {
          return fold(*n.child, n.interval, D::bottom(), D::disj);
        } else if constexpr (std::is_same_v<K, fd::Until>) {
          // Until is the best, over candidate times t' in the window, of min(right at t', left
          // over [t + a, t')). With x = 1, -3 and y = -1, 2 at 0 and 1 s and window [0, 1], t' = 0
          // gives min(-1, +inf) = -1 and t' = 1 gives min(2, 1) = 1, so the result is 1.
          const auto w = complete(n.interval);
          if (!w) return std::nullopt;
          T best = D::bottom();
          for (const auto& s : buffer) {
            if (s.timestamp < w->first || w->second < s.timestamp) continue;
            auto right = reference<T>(*n.right, buffer, s.timestamp);
            if (!right) return std::nullopt;
            // Starts again for each candidate; at the first one no left value is needed, so the
            // right side alone decides.
            T left_min = D::top();
            for (const auto& inner : buffer) {
              // The strict comparison leaves out the candidate's own time, including other steps
              // that share its timestamp.
              if (inner.timestamp < w->first || !(inner.timestamp < s.timestamp)) continue;
              auto left = reference<T>(*n.left, buffer, inner.timestamp);
              if (!left) return std::nullopt;
              left_min = D::conj(left_min, *left);
            }
            best = D::disj(best, D::conj(*right, left_min));
          }
          return best;
        } else if constexpr (requires { n.left; }) {
          // Reached by and, or and implies. Until also has a left operand, so its branch must stay
          // ahead of this one.
          auto l = reference<T>(*n.left, buffer, t);
          auto r = reference<T>(*n.right, buffer, t);
          // There is no short circuit: false and a missing operand gives no value, although the
          // left side alone would settle it.
          if (!l || !r) return std::nullopt;
          if constexpr (std::is_same_v<K, fd::And>) return D::conj(*l, *r);
          if constexpr (std::is_same_v<K, fd::Or>) return D::disj(*l, *r);
          return D::disj(D::negate(*l), *r);
        } else {
          return std::nullopt;  // variables: refused before evaluation
        }
      },
      f.node());
}

// Stricter than == for zeros, since 0.0 and -0.0 differ here, and looser for NaN, where any two
// match whatever their payload.
template <class T>
bool same_bits(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
           (std::isnan(a) && std::isnan(b));
  } else if constexpr (std::is_same_v<T, RobustnessInterval>) {
    return same_bits(a.lower, b.lower) && same_bits(a.upper, b.upper);
  } else {
    return a == b;
  }
}

// Random formulas over random histories: two signals, repeated and missing
// time points, NaN, signed zeros, and histories out of time order. The
// table gives the reference's value at every time point, to the bit.
TEST(NaiveTable, MatchesDirectRecursionToTheBit) {
  // The fixed seed makes a failure repeatable with the same standard library; the distribution's
  // mapping may differ between libraries.
  std::mt19937 rng(7);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto secs = [](double s) { return *Duration::from_secs_f64(s); };
  // Held in a std::function so that it can call itself. Depth bounds the nesting, and above depth
  // 0 one draw in five ends the branch early with a leaf.
  std::function<fd::FormulaDefinition(int)> formula = [&](int depth) -> fd::FormulaDefinition {
    if (depth == 0 || pick(0, 4) == 0) {
      const char* signal = pick(0, 1) == 0 ? "x" : "y";
      switch (pick(0, 5)) {
        case 0: return fd::true_();
        case 1: return fd::false_();
        case 2:
        // Thresholds run from -1 to 1 in halves, so samples such as 0.5 can hit one exactly and
        // produce a zero robustness.
        case 3: return fd::gt(signal, 0.5 * pick(-2, 2));
        default: return fd::lt(signal, 0.5 * pick(-2, 2));
      }
    }
    return testing::random_node(
        pick(0, 6), [&] { return formula(depth - 1); },
        [&] {
          // Starts are 0, 0.5 or 1 s and lengths 0 to 1.5 s, so single-instant windows occur but
          // reversed ones do not.
          const double a = 0.5 * pick(0, 2);
          return fd::TimeInterval{secs(a), secs(a + 0.5 * pick(0, 3))};
        });
  };
  int compared = 0;
  for (int round = 0; round < 300; ++round) {
    const auto f = formula(4);
    RingBuffer<double> buffer;
    const bool shuffled = round % 4 == 0;
    for (int i = 0; i < 24; ++i) {
      // Integer division puts two steps on each time, from 0 to 5.5 s. When both draw the same
      // signal, that time has a repeated sample and lacks the other signal.
      double t = 0.5 * (shuffled ? pick(0, 12) : i / 2);
      const double values[] = {-1.0, -0.0, 0.0, 0.5, 1.5, std::nan("")};
      // The braces fix the order of the two draws, signal first and then value, which a plain
      // function call would leave open.
      buffer.push_back(input({pick(0, 2) == 0 ? "y" : "x", values[pick(0, 5)], t}));
    }
    auto op = build_naive_formula(f);
    ASSERT_TRUE(op.has_value());
    std::vector<Duration> points;
    // Runs to 7 s, past the last possible step at 6 s, so times without samples or with incomplete
    // windows are asked for too.
    for (int k = 0; k <= 14; ++k) points.push_back(secs(0.5 * k));
    detail::Table<double> table;
    table.fill(*op, buffer, points);
    detail::Table<bool> verdicts;
    verdicts.fill(*op, buffer, points);
    detail::Table<RobustnessInterval> intervals;
    intervals.fill(*op, buffer, points);
    for (const Duration t : points) {
      SCOPED_TRACE(::testing::Message() << f.to_string() << " at " << core::format_duration(t));
      const auto expected = reference<double>(f, buffer, t);
      const auto actual = table.root_at(t);
      // Whether a value exists is compared before the value itself, so a table that answers too
      // early fails as surely as one that answers wrongly.
      ASSERT_EQ(actual.has_value(), expected.has_value());
      if (!expected) continue;
      ++compared;
      EXPECT_TRUE(same_bits(*actual, *expected)) << *actual << " vs " << *expected;
      EXPECT_EQ(verdicts.root_at(t), reference<bool>(f, buffer, t));
      const auto interval = intervals.root_at(t);
      const auto interval_expected = reference<RobustnessInterval>(f, buffer, t);
      // A value is missing only because of the times and signals in the history, not because of
      // the numbers, so the interval result must exist wherever the double one does.
      ASSERT_TRUE(interval && interval_expected);
      EXPECT_TRUE(same_bits(*interval, *interval_expected));
    }
  }
  // Guards against a test that passes by comparing nothing: of the 300 * 15 = 4500 points, more
  // than 1000 must have had a value.
  EXPECT_GT(compared, 1000);
}

// Nested windows used to be re-evaluated once per enclosing time point: one
// update of this formula read the history about 10^9 times with 300 samples
// buffered. Now each node reads each window once per time point.
TEST(NaiveTable, OneUpdateReadsEachWindowOncePerTimePoint) {
  const auto f = fd::globally(
      interval_secs(0, 3),
      fd::until(interval_secs(0, 2), fd::eventually(interval_secs(0, 1), fd::gt("x", 0)),
                fd::lt("x", 1)));
  StlFormula<bool> formula(naive(f));
  Outputs<bool> out;
  // 300 samples 20 ms apart: the whole lookahead of 6 s.
  const std::size_t samples = 300;
  const Duration step = Duration::from_nanos(20'000'000);
  Duration t;
  // The loop feeds 306 steps, the last at 6.1 s, so several time points pass the 6 s lookahead and
  // pruning has begun.
  for (std::size_t i = 0; i <= samples + 5; ++i, t = t.saturating_add(step)) {
    ASSERT_TRUE(formula.update({Name::intern("x"), (i % 7) - 3.0, t}, out).has_value());
  }
  // Without an output the read count below could be low simply because no window was ever
  // complete.
  ASSERT_FALSE(out.empty());
  // Three windows; the longest covers 151 samples, until reads its window
  // twice (candidates and the left operand's run).
  const std::size_t buffered = formula.buffer().len();
  EXPECT_GE(buffered, samples);
  // A 3 s window at 20 ms spacing covers 3 / 0.02 + 1 = 151 steps. With 301 steps buffered the
  // limit is 3 * 302 * 151 * 2 = 273,612 reads, which grows with the number of windows and not
  // with their product.
  EXPECT_LE(formula.table().visits(), 3 * (buffered + 1) * 151 * 2);
}

}  // namespace
}  // namespace pelko::naive_operators
