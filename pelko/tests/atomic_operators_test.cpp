/*
 * Checks the comparison and constant operators, alone and under Not, in the boolean, robustness
 * and interval domains. A table of cases holds one expected triple per input, from which each
 * typed test picks the value of its own domain. Further tests cover thresholds read from a shared
 * Variables store, failures, cloning, text forms and signal sets. The last one feeds a constant
 * from several signals and checks when each time point comes out. Updates append to the caller's
 * Outputs, so several tests let results build up before checking them.
 */
#include "operators/atomic_operators.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "operators/not_operator.hpp"
#include "scripted_operator.hpp"

// GCC 12 speculatively devirtualizes clone() calls here to the test double's
// clone and then warns about array bounds inside the inlined std::function
// and unordered_set copies of an object it never builds: a false positive.
#pragma GCC diagnostic ignored "-Warray-bounds"

namespace {

using pelko::core::Duration;
using pelko::core::Name;
using pelko::core::NameSet;
using pelko::core::OperatorPtr;
using pelko::core::Outputs;
using pelko::core::RobustnessInterval;
using pelko::core::Step;
using pelko::core::Variables;
using pelko::operators::atomic_operators::Atomic;
using pelko::operators::not_operator::Not;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Name n(const char* text) { return Name::intern(text); }

Step<double> step(const char* signal, double value, std::uint64_t secs) {
  return {n(signal), value, Duration::from_secs(secs)};
}

// Equality under which NaN matches NaN (a NaN robustness is an expected value).
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }
bool same(bool a, bool b) { return a == b; }
// Compares bound by bound so that NaN bounds match too. Plain == also makes 0.0 and -0.0 equal, so
// the sign of a zero bound is not checked.
bool same(const RobustnessInterval& a, const RobustnessInterval& b) {
  return same(a.lower, b.lower) && same(a.upper, b.upper);
}

// The expected value of one output in each of the three domains.
struct Expected {
  bool qualitative;
  double robustness;
  // Lower bound, then upper. A predicate that has seen its sample leaves nothing open, so the
  // cases below give both bounds the robustness value.
  RobustnessInterval interval;
};

// The branches return different types, so they must be chosen with if constexpr: in a plain if,
// every branch would have to convert to T.
template <class T>
T pick(const Expected& e) {
  if constexpr (std::is_same_v<T, bool>) {
    return e.qualitative;
  } else if constexpr (std::is_same_v<T, double>) {
    return e.robustness;
  } else {
    return e.interval;
  }
}

template <class T>
std::string show(const T& value) {
  return pelko::core::format_debug_value(value);
}

template <class T>
class AtomicTest : public ::testing::Test {};
using Domains = ::testing::Types<bool, double, RobustnessInterval>;
// Runs each TYPED_TEST of this fixture once per domain, with TypeParam set to that domain.
TYPED_TEST_SUITE(AtomicTest, Domains);

template <class T>
struct Case {
  const char* label;
  // A factory instead of a finished operator: the vector is filled from an initializer list, which
  // copies its elements, and a std::function can be copied. Each call also builds a fresh
  // operator.
  std::function<OperatorPtr<T>()> make;
  Step<double> input;
  std::optional<Expected> expected;  // none: no output at all
};

template <class T>
std::vector<Case<T>> value_cases() {
  using A = Atomic<T>;
  // The factories below capture this by copy because they run after value_cases has returned.
  auto neg = [](OperatorPtr<T> child) { return std::make_unique<Not<T>>(std::move(child)); };
  // Robustness is value minus threshold for greater_than and threshold minus value for less_than:
  // x = 7 against 5 gives 2 and -2. At x = 5 both give 0 yet the verdict is false, so the verdict
  // cannot be read off as robustness >= 0. With NaN the comparison is false and the robustness
  // NaN; Not then turns the verdict to true while the robustness stays NaN.
  return {
      {"x>5 at 7", [] { return A::greater_than(n("x"), 5); }, step("x", 7, 1),
       Expected{true, 2, {2, 2}}},
      {"x>5 at 5 is strict", [] { return A::greater_than(n("x"), 5); }, step("x", 5, 1),
       Expected{false, 0, {0, 0}}},
      {"x<5 at 5 is strict", [] { return A::less_than(n("x"), 5); }, step("x", 5, 1),
       Expected{false, 0, {0, 0}}},
      {"x<5 at 7", [] { return A::less_than(n("x"), 5); }, step("x", 7, 1),
       Expected{false, -2, {-2, -2}}},
      {"x<5 at 3", [] { return A::less_than(n("x"), 5); }, step("x", 3, 1),
       Expected{true, 2, {2, 2}}},
      {"other signal ignored", [] { return A::greater_than(n("x"), 5); }, step("y", 7, 1),
       std::nullopt},
      {"x>5 NaN sample", [] { return A::greater_than(n("x"), 5); }, step("x", kNaN, 1),
       Expected{false, kNaN, {kNaN, kNaN}}},
      {"x<5 NaN sample", [] { return A::less_than(n("x"), 5); }, step("x", kNaN, 1),
       Expected{false, kNaN, {kNaN, kNaN}}},
      {"NaN threshold", [] { return A::greater_than(n("x"), kNaN); }, step("x", 1, 1),
       Expected{false, kNaN, {kNaN, kNaN}}},
      {"infinite threshold", [] { return A::greater_than(n("x"), kInf); }, step("x", 1, 1),
       Expected{false, -kInf, {-kInf, -kInf}}},
      {"True on any signal", [] { return A::true_(); }, step("y", 0, 1),
       Expected{true, kInf, {kInf, kInf}}},
      {"False on any signal", [] { return A::false_(); }, step("x", 0, 1),
       Expected{false, -kInf, {-kInf, -kInf}}},
      {"not x>5 at 7", [neg] { return neg(A::greater_than(n("x"), 5)); }, step("x", 7, 1),
       Expected{false, -2, {-2, -2}}},
      {"not x>5 NaN", [neg] { return neg(A::greater_than(n("x"), 5)); }, step("x", kNaN, 1),
       Expected{true, kNaN, {kNaN, kNaN}}},
      {"not True", [neg] { return neg(A::true_()); }, step("z", 0, 1),
       Expected{false, -kInf, {-kInf, -kInf}}},
      {"not not x<5", [neg] { return neg(neg(A::less_than(n("x"), 5))); }, step("x", 7, 1),
       Expected{false, -2, {-2, -2}}},
      {"not over other signal", [neg] { return neg(A::greater_than(n("x"), 5)); },
       step("y", 7, 1), std::nullopt},
  };
}

TYPED_TEST(AtomicTest, ValuesPerKindAndDomain) {
  using T = TypeParam;
  for (const auto& c : value_cases<T>()) {
    SCOPED_TRACE(c.label);
    auto op = c.make();
    Outputs<T> out;
    // An ignored signal must still be a successful update, so success is asserted before looking
    // at whether there is output.
    ASSERT_TRUE(op->update(c.input, out).has_value());
    if (!c.expected) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    // Outputs carry the common output name instead of the input's signal, but keep the input's
    // time point.
    EXPECT_EQ(out[0].signal, Name::output());
    EXPECT_EQ(out[0].timestamp, c.input.timestamp);
    const T want = pick<T>(*c.expected);
    EXPECT_TRUE(same(out[0].value, want)) << show(out[0].value) << " != " << show(want);
  }
}

TYPED_TEST(AtomicTest, VariablePredicateReadsTheStoreAtEachStep) {
  using T = TypeParam;
  // Left empty while the operators are built: a missing variable is no error at construction, only
  // when a step of x needs it.
  Variables vars;
  auto gt = Atomic<T>::greater_than_var(n("x"), n("th"), vars);
  auto lt = Atomic<T>::less_than_var(n("x"), n("th"), vars);
  Outputs<T> out;

  // A step of another signal does not look the variable up, so no failure.
  ASSERT_TRUE(gt->update(step("y", 3, 1), out).has_value());
  EXPECT_TRUE(out.empty());

  // The failed update must leave no partial output behind, which the check on out below confirms.
  auto failed = gt->update(step("x", 3, 1), out);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Variable 'th' not found in context");
  EXPECT_TRUE(out.empty());

  // Set through another handle to the same store: seen from the next step on.
  Variables other = vars;
  other.set(n("th"), 1);
  ASSERT_TRUE(gt->update(step("x", 3, 2), out).has_value());
  ASSERT_TRUE(lt->update(step("x", 3, 2), out).has_value());
  // Changed between two steps of the same operator, so a threshold remembered from the step before
  // would show up as 2 instead of -1.
  other.set(n("th"), 4);
  ASSERT_TRUE(gt->update(step("x", 3, 3), out).has_value());
  // out was never cleared, so it holds the three successful updates in order: 3 against 1 gives 2
  // for gt and -2 for lt, then 3 against 4 gives -1 for gt.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(same(out[0].value, pick<T>({true, 2, {2, 2}})));
  EXPECT_TRUE(same(out[1].value, pick<T>({false, -2, {-2, -2}})));
  EXPECT_TRUE(same(out[2].value, pick<T>({false, -1, {-1, -1}})));
  EXPECT_EQ(out[2].timestamp, Duration::from_secs(3));
}

TYPED_TEST(AtomicTest, FailurePassesThroughNotUnchanged) {
  using T = TypeParam;
  Variables vars;
  Not<T> op(Atomic<T>::less_than_var(n("x"), n("limit"), vars));
  Outputs<T> out;
  auto failed = op.update(step("x", 1, 1), out);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Variable 'limit' not found in context");
  vars.set(n("limit"), 3);
  // The same operator works again after its failure. The child yields 3 - 1 = 2 and true, which
  // Not turns into -2 and false.
  ASSERT_TRUE(op.update(step("x", 1, 2), out).has_value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(same(out[0].value, pick<T>({false, -2, {-2, -2}})));
}

TYPED_TEST(AtomicTest, NotRewritesOnlyItsOwnOutputsKeepingOrder) {
  using T = TypeParam;
  // A child that emits two outputs per step, at t and t + 1.
  auto child = std::make_unique<pelko::testing::Scripted<T>>(
      [](const Step<double>& s, Outputs<T>& out) {
        // Negating an interval also swaps its bounds: {-1, 3} must become {-3, 1}, and {-kInf, 0}
        // must become {-0.0, kInf}. Bounds that differ are needed to notice a missing swap.
        out.push_back({n("child"), pick<T>({true, 1, {-1, 3}}), s.timestamp});
        out.push_back({n("child"), pick<T>({false, -kInf, {-kInf, 0}}),
                       s.timestamp.saturating_add(Duration::from_secs(1))});
      },
      NameSet{n("x")}, Duration::from_secs(7));
  Not<T> op(std::move(child));
  // Scripted was given 7 s, so Not has to pass on its child's lookahead without adding to it.
  EXPECT_EQ(op.get_max_lookahead(), Duration::from_secs(7));

  // Later than both new outputs, at 4 s and 5 s, so sorting out by time would move it. Its value
  // is not its own negation, so negating it by mistake would show as well.
  const Step<T> earlier{n("earlier"), pick<T>({true, 5, {5, 6}}), Duration::from_secs(9)};
  Outputs<T> out{earlier};
  ASSERT_TRUE(op.update(step("x", 0, 4), out).has_value());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], earlier);  // what the caller had stays untouched
  EXPECT_EQ(out[1].signal, Name::output());
  EXPECT_EQ(out[1].timestamp, Duration::from_secs(4));
  EXPECT_TRUE(same(out[1].value, pick<T>({false, -1, {-3, 1}})));
  EXPECT_EQ(out[2].signal, Name::output());
  EXPECT_EQ(out[2].timestamp, Duration::from_secs(5));
  EXPECT_TRUE(same(out[2].value, pick<T>({true, kInf, {-0.0, kInf}})));
}

TYPED_TEST(AtomicTest, CloneSharesTheVariablesStore) {
  using T = TypeParam;
  Variables vars;
  OperatorPtr<T> original =
      std::make_unique<Not<T>>(Atomic<T>::greater_than_var(n("x"), n("th"), vars));
  OperatorPtr<T> copy = original->clone();
  original.reset();  // the copy must not depend on the original
  // Set only after the copy was made and the original destroyed, so the copy can see it only
  // through the shared store. Then 4 - 10 = -6 is false, which Not turns into 6 and true.
  vars.set(n("th"), 10);
  Outputs<T> out;
  ASSERT_TRUE(copy->update(step("x", 4, 1), out).has_value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(same(out[0].value, pick<T>({true, 6, {6, 6}})));
  EXPECT_EQ(copy->to_string(), "\u00AC(x > $th)");
  EXPECT_EQ(copy->get_max_lookahead(), Duration::zero());
}

TEST(AtomicText, Forms) {
  using A = Atomic<double>;
  Variables vars;
  struct Row {
    OperatorPtr<double> op;
    const char* text;
  };
  // Numbers are written without an exponent, as the -1e-7 row shows, and a variable is marked with
  // $ to tell it from a signal. Not puts parentheses around its child, so nesting stays readable.
  Row rows[] = {
      {A::greater_than(n("x"), 5), "x > 5"},
      {A::less_than(n("x"), 0.5), "x < 0.5"},
      {A::greater_than(n("x"), -1e-7), "x > -0.0000001"},
      {A::less_than(n("x"), -kInf), "x < -inf"},
      {A::greater_than(n("x"), kNaN), "x > NaN"},
      {A::greater_than_var(n("x"), n("th"), vars), "x > $th"},
      {A::less_than_var(n("x"), n("th"), vars), "x < $th"},
      {A::true_(), "True"},
      {A::false_(), "False"},
      {std::make_unique<Not<double>>(A::greater_than(n("x"), 5)), "\u00AC(x > 5)"},
      {std::make_unique<Not<double>>(std::make_unique<Not<double>>(A::true_())),
       "\u00AC(\u00AC(True))"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.op->to_string(), row.text);
}

TEST(AtomicSignals, VariablesAreNotSignals) {
  Variables vars;
  Not<bool> negated(Atomic<bool>::greater_than_var(n("x"), n("th"), vars));
  // Only x is listed: th names an entry of the store, and no step is expected to carry it.
  EXPECT_EQ(negated.get_signal_identifiers(), NameSet{n("x")});
  EXPECT_TRUE(Atomic<bool>::true_()->get_signal_identifiers().empty());
  EXPECT_TRUE(Atomic<bool>::false_()->get_signal_identifiers().empty());
  EXPECT_EQ(Atomic<bool>::less_than(n("y"), 1)->get_signal_identifiers(), NameSet{n("y")});
}

// Among signals that arrive out of step, a constant reports each time point
// once and in ascending order, when every signal has got that far.
TEST(AtomicConstant, AmongSeveralSignalsReportsInOrder) {
  auto t = Atomic<bool>::true_();
  // Names the signals whose progress the constant has to follow; without this call, as in the
  // value cases above, it answers a step of any signal at once.
  t->track_context(NameSet{n("x"), n("y")});
  std::vector<std::vector<std::uint64_t>> got;
  // z is no signal of the context: its time points are none of the constant's.
  for (const auto& s : {step("y", 0, 2), step("x", 0, 1), step("z", 0, 2), step("x", 0, 3),
                        step("y", 0, 3), step("z", 0, 4), step("y", 0, 5), step("x", 0, 6)}) {
    Outputs<bool> out;
    ASSERT_TRUE(t->update(s, out).has_value());
    // Added even when the step yields nothing, so that entry i of got belongs to step i.
    got.emplace_back();
    for (const auto& o : out) {
      EXPECT_TRUE(o.value);
      got.back().push_back(o.timestamp.secs);
    }
  }
  using V = std::vector<std::uint64_t>;
  // A time point is held until both x and y have reached it. y at 2 waits; x at 1 releases 1; x at
  // 3 releases 2, since y is only at 2; y at 3 releases 3. y at 5 waits for x, whose step at 6
  // releases 5, while 6 itself stays held because y has not got there.
  EXPECT_EQ(got, (std::vector<V>{{}, {1}, {}, {2}, {3}, {}, {}, {5}}));

  // With one signal there is nothing to wait for, but a step of another
  // signal is no time point.
  auto f = Atomic<double>::false_();
  f->track_context(NameSet{n("x")});
  Outputs<double> out;
  ASSERT_TRUE(f->update(step("y", 0, 3), out).has_value());
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(f->update(step("x", 0, 4), out).has_value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].timestamp, Duration::from_secs(4));
  // Nor does a copy take one.
  auto copy = f->clone();
  // Drops the output at 4 s, which would otherwise make the emptiness check below fail.
  out.clear();
  ASSERT_TRUE(copy->update(step("y", 0, 5), out).has_value());
  EXPECT_TRUE(out.empty());
}

}  // namespace
