#include "operators/binary_operators.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "operators/atomic_operators.hpp"
#include "operators/not_operator.hpp"
#include "scripted_operator.hpp"

namespace {

using pelko::core::Duration;
using pelko::core::Name;
using pelko::core::NameSet;
using pelko::core::OperatorPtr;
using pelko::core::Outputs;
using pelko::core::RobustnessInterval;
using pelko::core::Step;
using pelko::core::Variables;
using pelko::operators::Variant;
using pelko::operators::atomic_operators::Atomic;
using pelko::operators::binary_operators::And;
using pelko::operators::binary_operators::Or;
using pelko::operators::not_operator::Not;
using pelko::testing::Scripted;

constexpr double kInf = std::numeric_limits<double>::infinity();

Name n(const char* text) { return Name::intern(text); }
Duration secs(std::uint64_t s) { return Duration::from_secs(s); }
Step<double> step(const char* signal, double value, std::uint64_t t) {
  return {n(signal), value, secs(t)};
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }
bool same(bool a, bool b) { return a == b; }
bool same(const RobustnessInterval& a, const RobustnessInterval& b) {
  return same(a.lower, b.lower) && same(a.upper, b.upper);
}

// One expected output: the update that produced it, its time point, its value.
template <class T>
struct Out {
  std::size_t update;
  std::uint64_t t;
  T value;
};

template <class T>
std::string describe(const std::vector<Out<T>>& outs) {
  std::string text;
  for (const auto& o : outs) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "#" + string.
    text += '#';
    text += std::to_string(o.update);
    text += " t=";
    text += std::to_string(o.t);
    text += ' ';
    pelko::core::append_debug(text, o.value);
    text += "; ";
  }
  return text;
}

// Feeds the steps one by one and checks every output, in order.
template <class T>
void expect_run(pelko::core::StlOperatorAndSignalIdentifier<T>& op,
                const std::vector<Step<double>>& steps, const std::vector<Out<T>>& expected) {
  std::vector<Out<T>> got;
  Outputs<T> out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    out.clear();
    ASSERT_TRUE(op.update(steps[i], out).has_value()) << "update " << i;
    for (const auto& o : out) {
      EXPECT_EQ(o.signal, Name::output());
      ASSERT_EQ(o.timestamp.nanos, 0u);
      got.push_back({i, o.timestamp.secs, o.value});
    }
  }
  bool equal = got.size() == expected.size();
  for (std::size_t i = 0; equal && i < got.size(); ++i) {
    equal = got[i].update == expected[i].update && got[i].t == expected[i].t &&
            same(got[i].value, expected[i].value);
  }
  EXPECT_TRUE(equal) << "got:      " << describe(got) << "\nexpected: " << describe(expected);
}

template <class T>
OperatorPtr<T> gt0(const char* signal) {
  return Atomic<T>::greater_than(n(signal), 0);
}

// A child that emits, for every step of `signal`, the outputs `script` lists
// for that step's value (as the step number) -- several, late or refined ones.
template <class T>
OperatorPtr<T> scripted(const char* signal,
                        std::function<std::vector<Step<T>>(std::uint64_t)> script,
                        Duration lookahead = {}) {
  const Name name = n(signal);
  return std::make_unique<Scripted<T>>(
      [name, script](const Step<double>& s, Outputs<T>& out) {
        if (!(s.signal == name)) return;
        for (const auto& o : script(static_cast<std::uint64_t>(s.value))) out.push_back(o);
      },
      NameSet{name}, lookahead);
}

template <class T>
Step<T> at(std::uint64_t t, T value) {
  return {n("output"), value, secs(t)};
}

// ---------------------------------------------------------------------------
// Delayed variant, for both domains that use it.

template <class T>
class DelayedTest : public ::testing::Test {};
using DelayedDomains = ::testing::Types<bool, double>;
TYPED_TEST_SUITE(DelayedTest, DelayedDomains);

// bool verdict or robustness from one robustness number.
template <class T>
T val(double robustness) {
  if constexpr (std::is_same_v<T, bool>) {
    return robustness > 0;
  } else {
    return robustness;
  }
}

TYPED_TEST(DelayedTest, PairsEqualTimestampsOnly) {
  using T = TypeParam;
  struct Case {
    const char* label;
    std::vector<Step<double>> steps;
    std::vector<Out<T>> expected;
  };
  const std::vector<Case> cases = {
      {"second report emits", {step("x", 2, 1), step("y", 3, 1)}, {{1, 1, val<T>(2)}}},
      {"false waits for the other side", {step("x", -1, 1), step("y", 3, 1)},
       {{1, 1, val<T>(-1)}}},
      {"unpaired time point discarded",
       {step("x", 2, 1), step("y", 3, 2), step("x", 5, 2), step("y", 1, 1)},
       {{2, 2, val<T>(3)}}},
      {"unrelated signal gives nothing",
       {step("x", 2, 1), step("z", 1, 1), step("y", 3, 1), step("z", 1, 2)},
       {{2, 1, val<T>(2)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    And<T> op(gt0<T>("x"), gt0<T>("y"), Variant::Delayed);
    (void)op.get_signal_identifiers();
    expect_run<T>(op, c.steps, c.expected);
  }
}

TYPED_TEST(DelayedTest, SameSignalOnBothSidesEmitsInThatUpdate) {
  using T = TypeParam;
  And<T> op(gt0<T>("x"), Atomic<T>::less_than(n("x"), 5), Variant::Delayed);
  (void)op.get_signal_identifiers();
  expect_run<T>(op, {step("x", 1, 1), step("x", 7, 2)}, {{0, 1, val<T>(1)}, {1, 2, val<T>(-2)}});
  Or<T> either(gt0<T>("x"), Atomic<T>::less_than(n("x"), 5), Variant::Delayed);
  expect_run<T>(either, {step("x", 7, 1)}, {{0, 1, val<T>(7)}});
}

TYPED_TEST(DelayedTest, ConstantChildSeesEveryStep) {
  using T = TypeParam;
  // True has no signal, so it gets every step even once routing is set up;
  // its report at z's time point never pairs and is discarded.
  And<T> op(Atomic<T>::true_(), gt0<T>("x"), Variant::Delayed);
  (void)op.get_signal_identifiers();
  expect_run<T>(op, {step("z", 0, 1), step("x", 4, 2), step("z", 0, 3)}, {{1, 2, val<T>(4)}});
  EXPECT_TRUE(op.left_cache().len() <= 1);
}

TYPED_TEST(DelayedTest, RoutingSkipsChildrenThatDoNotReadTheSignal) {
  using T = TypeParam;
  auto left = std::make_unique<Scripted<T>>([](const Step<double>&, Outputs<T>&) {},
                                            NameSet{n("x")});
  auto right = std::make_unique<Scripted<T>>([](const Step<double>&, Outputs<T>&) {},
                                             NameSet{n("y")});
  auto* l = left.get();
  auto* r = right.get();
  And<T> op(std::move(left), std::move(right), Variant::Delayed);
  Outputs<T> out;
  // Before the routing sets are filled every step reaches both children.
  ASSERT_TRUE(op.update(step("z", 0, 1), out).has_value());
  EXPECT_EQ(l->calls, 1);
  EXPECT_EQ(r->calls, 1);
  EXPECT_EQ(op.get_signal_identifiers(), (NameSet{n("x"), n("y")}));
  ASSERT_TRUE(op.update(step("z", 0, 2), out).has_value());
  ASSERT_TRUE(op.update(step("x", 0, 3), out).has_value());
  ASSERT_TRUE(op.update(step("y", 0, 4), out).has_value());
  EXPECT_EQ(l->calls, 2);
  EXPECT_EQ(r->calls, 2);
  // Asking again adds nothing and changes no routing.
  EXPECT_EQ(op.get_signal_identifiers(), (NameSet{n("x"), n("y")}));
}

TYPED_TEST(DelayedTest, RepeatedAndLateChildReportsAreFiledInOrder) {
  using T = TypeParam;
  // Left: step 1 reports t=1 and t=3; step 2 reports t=2 (late) and t=1
  // again (a replacement). Right reports t=1 and then t=2.
  auto left = scripted<T>("x", [](std::uint64_t k) -> std::vector<Step<T>> {
    if (k == 1) return {at<T>(1, val<T>(5)), at<T>(3, val<T>(6))};
    return {at<T>(2, val<T>(7)), at<T>(1, val<T>(-4))};
  });
  auto right = scripted<T>("y", [](std::uint64_t k) -> std::vector<Step<T>> {
    return {at<T>(k, val<T>(10))};
  });
  And<T> op(std::move(left), std::move(right), Variant::Delayed);
  (void)op.get_signal_identifiers();
  expect_run<T>(op, {step("x", 1, 1), step("x", 2, 2), step("y", 1, 3), step("y", 2, 4)},
                {{2, 1, val<T>(-4)}, {3, 2, val<T>(7)}});
  // t=3 waits for the right child; the right cache is drained.
  ASSERT_EQ(op.left_cache().len(), 1u);
  EXPECT_EQ(op.left_cache()[0].timestamp, secs(3));
  EXPECT_TRUE(op.right_cache().is_empty());
}

TYPED_TEST(DelayedTest, ChildrenInStepNeverReportATimePointTwice) {
  using T = TypeParam;
  // Both children read x and report the same time points in the same
  // update: step k brings t=k, except that step 3 repeats t=2 and step 4
  // brings t=1 late. Reported time points stay reported.
  auto script = [](std::uint64_t k) -> std::vector<Step<T>> {
    const std::uint64_t t = k == 3 ? 2 : k == 4 ? 1 : k;
    return {at<T>(t, val<T>(static_cast<double>(k)))};
  };
  for (const Variant variant : {Variant::Delayed, Variant::Eager}) {
    And<T> op(scripted<T>("x", script), scripted<T>("x", script), variant);
    (void)op.get_signal_identifiers();
    expect_run<T>(op, {step("x", 1, 1), step("x", 2, 2), step("x", 3, 3), step("x", 4, 4),
                       step("x", 5, 5)},
                  {{0, 1, val<T>(1)}, {1, 2, val<T>(2)}, {4, 5, val<T>(5)}});
    EXPECT_TRUE(op.left_cache().is_empty());
    EXPECT_TRUE(op.right_cache().is_empty());
  }
}

TYPED_TEST(DelayedTest, CachesStayShortOverALongTrace) {
  using T = TypeParam;
  And<T> op(gt0<T>("x"), gt0<T>("y"), Variant::Delayed);
  (void)op.get_signal_identifiers();
  Outputs<T> out;
  std::size_t emitted = 0;
  for (std::uint64_t t = 1; t <= 500; ++t) {
    out.clear();
    // y skips every third time point: those x reports must not pile up.
    ASSERT_TRUE(op.update(step("x", 1, t), out).has_value());
    if (t % 3 != 0) {
      ASSERT_TRUE(op.update(step("y", 1, t), out).has_value());
    }
    emitted += out.size();
    EXPECT_LE(op.left_cache().len() + op.right_cache().len(), 2u);
  }
  EXPECT_EQ(emitted, 500u - 500u / 3);
}

// ---------------------------------------------------------------------------
// Eager variant.

TEST(EagerTest, AbsorbingValueDecidesAtOnce) {
  struct Case {
    const char* label;
    bool conjunction;
    std::vector<Step<double>> steps;
    std::vector<Out<bool>> expected;
  };
  const std::vector<Case> cases = {
      {"and: false at once, later report dropped", true,
       {step("x", -1, 1), step("y", 3, 1)}, {{0, 1, false}}},
      {"and: true waits for the other side", true, {step("x", 2, 1), step("y", 3, 1)},
       {{1, 1, true}}},
      {"and: right side false at once", true, {step("y", -1, 1), step("x", 2, 1)},
       {{0, 1, false}}},
      {"or: true at once, later report dropped", false, {step("x", 2, 1), step("y", -1, 1)},
       {{0, 1, true}}},
      {"or: false waits", false, {step("x", -2, 1), step("y", -1, 1)}, {{1, 1, false}}},
      {"and: unpaired time point still discarded", true,
       {step("x", 2, 1), step("y", 2, 2), step("x", 2, 2)}, {{2, 2, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OperatorPtr<bool> op;
    if (c.conjunction) {
      op = std::make_unique<And<bool>>(gt0<bool>("x"), gt0<bool>("y"), Variant::Eager);
    } else {
      op = std::make_unique<Or<bool>>(gt0<bool>("x"), gt0<bool>("y"), Variant::Eager);
    }
    (void)op->get_signal_identifiers();
    expect_run<bool>(*op, c.steps, c.expected);
  }
}

// Below a window or until, x's absorbing value does not decide a time point
// that y may never report: the connective waits for y there, as the delayed
// variant does. A copy keeps that.
TEST(EagerTest, BelowAWindowAbsorbingValueWaitsForTheOtherSignal) {
  struct Case {
    const char* label;
    bool conjunction;
    std::vector<Step<double>> steps;
    std::vector<Out<bool>> expected;
  };
  const std::vector<Case> cases = {
      {"and: false waits for y", true, {step("x", -1, 1), step("y", 3, 1)}, {{1, 1, false}}},
      {"or: true waits for y", false, {step("x", 2, 1), step("y", -1, 1)}, {{1, 1, true}}},
      {"and: y skips the time point",
       true,
       {step("x", -1, 1), step("y", 3, 2), step("x", 1, 2)},
       {{2, 2, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OperatorPtr<bool> op;
    if (c.conjunction) {
      auto a = std::make_unique<And<bool>>(gt0<bool>("x"), gt0<bool>("y"), Variant::Eager);
      a->mark_aggregated();
      op = a->clone();
    } else {
      auto o = std::make_unique<Or<bool>>(gt0<bool>("x"), gt0<bool>("y"), Variant::Eager);
      o->mark_aggregated();
      op = o->clone();
    }
    (void)op->get_signal_identifiers();
    expect_run<bool>(*op, c.steps, c.expected);
  }
}

TEST(EagerTest, ReportsForDecidedTimePointsAreNotCached) {
  Or<bool> op(gt0<bool>("x"), gt0<bool>("y"), Variant::Eager);
  (void)op.get_signal_identifiers();
  expect_run<bool>(op, {step("x", 1, 1), step("y", -1, 1)}, {{0, 1, true}});
  EXPECT_TRUE(op.left_cache().is_empty());
  EXPECT_TRUE(op.right_cache().is_empty());
}

TEST(EagerTest, AbsorbingValueBehindAnOpenFrontWaits) {
  auto left = scripted<bool>("x", [](std::uint64_t) -> std::vector<Step<bool>> {
    return {at(1, true), at(2, false)};
  });
  And<bool> op(std::move(left), gt0<bool>("y"), Variant::Eager);
  (void)op.get_signal_identifiers();
  expect_run<bool>(op, {step("x", 0, 9), step("y", 1, 1), step("y", 1, 2)},
                   {{1, 1, true}, {1, 2, false}});
}

TEST(EagerTest, IntervalAbsorbsOnlyWhenBothBoundsMatch) {
  // Not a pairing of the monitor, but the variant is written for every domain.
  auto left = scripted<RobustnessInterval>("x", [](std::uint64_t k) {
    const RobustnessInterval value = k == 1 ? RobustnessInterval{-kInf, 0}  // open
                                            : RobustnessInterval{-kInf, -kInf};
    return std::vector<Step<RobustnessInterval>>{at<RobustnessInterval>(k, value)};
  });
  And<RobustnessInterval> op(std::move(left), gt0<RobustnessInterval>("y"), Variant::Eager);
  (void)op.get_signal_identifiers();
  // t=1 is not decided and waits; t=2 is behind it, so it waits too until y
  // pairs t=1.
  expect_run<RobustnessInterval>(
      op, {step("x", 1, 1), step("x", 2, 2), step("y", 3, 1)},
      {{2, 1, RobustnessInterval{-kInf, 0}}, {2, 2, RobustnessInterval{-kInf, -kInf}}});
}

// ---------------------------------------------------------------------------
// Interval variant.

using I = RobustnessInterval;

TEST(IntervalTest, PairedTimePointsAreReportedAgainUntilPruned) {
  And<I> op(gt0<I>("x"), gt0<I>("y"), Variant::Interval);
  (void)op.get_signal_identifiers();
  expect_run<I>(op,
                {step("x", 2, 1), step("y", 3, 1), step("x", 1, 2), step("z", 0, 2),
                 step("y", -1, 2), step("z", 0, 3)},
                {{1, 1, I{2, 2}},
                 {2, 1, I{2, 2}},
                 {3, 1, I{2, 2}},
                 {4, 1, I{2, 2}},
                 {4, 2, I{-1, -1}},
                 {5, 2, I{-1, -1}}});
}

TEST(IntervalTest, RefinedReportsReplaceCachedIntervals) {
  // The left child narrows its interval for t=1 at each of its steps, as a
  // temporal child does; the disjunction reports the refinement each time.
  auto left = scripted<I>("x", [](std::uint64_t k) {
    const I refined[] = {{-kInf, kInf}, {-1, 4}, {2, 2}};
    return std::vector<Step<I>>{at<I>(1, refined[k])};
  });
  Or<I> op(std::move(left), gt0<I>("y"), Variant::Interval);
  (void)op.get_signal_identifiers();
  expect_run<I>(op, {step("x", 0, 1), step("y", 1, 1), step("x", 1, 2), step("x", 2, 3)},
                {{1, 1, I{1, kInf}}, {2, 1, I{1, 4}}, {3, 1, I{2, 2}}});
}

TEST(IntervalTest, LateReportsAndRefinementsAroundTheOldestReported) {
  // The right child looks 5 s ahead, so entries it may still refine stay.
  const auto right_lookahead = secs(5);
  {
    auto left = scripted<I>("x", [](std::uint64_t k) {
      switch (k) {
        case 1: return std::vector<Step<I>>{at<I>(1, I{-kInf, kInf})};
        case 2: return std::vector<Step<I>>{at<I>(2, I{0, 0})};
        case 3: return std::vector<Step<I>>{at<I>(1, I{5, 5})};  // refines the oldest
        default: return std::vector<Step<I>>{at<I>(10, I{3, 3})};  // runs ahead
      }
    });
    auto right = scripted<I>("y", [](std::uint64_t k) {
      const double v = static_cast<double>(k);
      return std::vector<Step<I>>{at<I>(k, I{v, v})};
    }, right_lookahead);
    And<I> op(std::move(left), std::move(right), Variant::Interval);
    (void)op.get_signal_identifiers();
    expect_run<I>(op,
                  {step("x", 1, 1), step("y", 1, 1), step("x", 2, 2), step("y", 2, 2),
                   step("x", 3, 3), step("x", 4, 4), step("y", 3, 5)},
                  {{1, 1, I{-kInf, 1}},
                   {2, 1, I{-kInf, 1}},
                   {3, 1, I{-kInf, 1}}, {3, 2, I{0, 0}},
                   {4, 1, I{1, 1}}, {4, 2, I{0, 0}},
                   {5, 1, I{1, 1}}, {5, 2, I{0, 0}},
                   // The left child ran ahead to t=10; t=1 is still within
                   // the right child's lookahead and stays.
                   {6, 1, I{1, 1}}, {6, 2, I{0, 0}}});
  }
  {
    // A report older than the oldest time point reported is dropped.
    auto left = scripted<I>("x", [](std::uint64_t k) {
      return std::vector<Step<I>>{k == 1 ? at<I>(2, I{0, 0}) : at<I>(1, I{4, 4})};
    });
    auto right = scripted<I>("y", [](std::uint64_t) {
      return std::vector<Step<I>>{at<I>(1, I{1, 1}), at<I>(2, I{2, 2})};
    }, right_lookahead);
    And<I> op(std::move(left), std::move(right), Variant::Interval);
    (void)op.get_signal_identifiers();
    expect_run<I>(op, {step("y", 1, 1), step("x", 1, 1), step("x", 2, 2)},
                  {{1, 2, I{0, 0}}, {2, 2, I{0, 0}}});
  }
}

TEST(IntervalTest, CachesKeepTheChildrensLookahead) {
  // The right child looks 5 s ahead: cached entries that recent must stay.
  auto right = scripted<I>("y", [](std::uint64_t k) {
    return std::vector<Step<I>>{at<I>(k, I{1, 1})};
  }, secs(5));
  And<I> op(gt0<I>("x"), std::move(right), Variant::Interval);
  (void)op.get_signal_identifiers();
  EXPECT_EQ(op.get_max_lookahead(), secs(5));
  Outputs<I> out;
  for (std::uint64_t t = 1; t <= 200; ++t) {
    ASSERT_TRUE(op.update(step("x", 3, t), out).has_value());
    ASSERT_TRUE(op.update(step("y", static_cast<double>(t), t), out).has_value());
    EXPECT_LE(op.left_cache().len(), 7u);
    EXPECT_LE(op.right_cache().len(), 7u);
  }
  // The last update reports every pair still inside the window, oldest first.
  out.clear();
  ASSERT_TRUE(op.update(step("z", 0, 201), out).has_value());
  ASSERT_FALSE(out.empty());
  EXPECT_LE(out.front().timestamp, secs(195));
  EXPECT_EQ(out.back().timestamp, secs(200));
  EXPECT_EQ(out.back().value, (I{1, 1}));
}

// ---------------------------------------------------------------------------
// Failures, text, lookahead, copies.

TEST(BinaryFailure, RightFailureKeepsTheLeftReportAndTheTreeUsable) {
  Variables vars;
  And<double> op(gt0<double>("x"), Atomic<double>::greater_than_var(n("x"), n("th"), vars),
                 Variant::Delayed);
  (void)op.get_signal_identifiers();
  Outputs<double> out{{n("before"), 9.0, secs(0)}};
  auto failed = op.update(step("x", 2, 1), out);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Variable 'th' not found in context");
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(op.left_cache().len(), 1u);
  EXPECT_EQ(op.left_cache()[0].timestamp, secs(1));

  vars.set(n("th"), 1);
  out.clear();
  ASSERT_TRUE(op.update(step("x", 3, 2), out).has_value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].timestamp, secs(2));
  EXPECT_EQ(out[0].value, 2.0);
}

TEST(BinaryText, FormsAndImplication) {
  And<bool> both(gt0<bool>("x"), gt0<bool>("y"), Variant::Delayed);
  EXPECT_EQ(both.to_string(), "(x > 0) \u2227 (y > 0)");
  Or<bool> either(gt0<bool>("x"), Atomic<bool>::false_(), Variant::Eager);
  EXPECT_EQ(either.to_string(), "(x > 0) v (False)");
  Or<bool> implication(std::make_unique<Not<bool>>(gt0<bool>("x")), gt0<bool>("y"),
                       Variant::Delayed);
  EXPECT_EQ(implication.to_string(), "(\u00AC(x > 0)) v (y > 0)");
  (void)implication.get_signal_identifiers();
  // x -> y fails only where x holds and y does not.
  expect_run<bool>(implication,
                   {step("x", 1, 1), step("y", -1, 1), step("x", -1, 2), step("y", -1, 2),
                    step("x", 1, 3), step("y", 1, 3)},
                   {{1, 1, false}, {3, 2, true}, {5, 3, true}});
}

TEST(BinaryLookahead, LargerOfTheChildren) {
  auto with = [](std::uint64_t s) {
    return std::make_unique<Scripted<double>>([](const Step<double>&, Outputs<double>&) {},
                                              NameSet{}, secs(s));
  };
  EXPECT_EQ(And<double>(with(7), with(5), Variant::Delayed).get_max_lookahead(), secs(7));
  EXPECT_EQ(Or<double>(with(0), with(5), Variant::Delayed).get_max_lookahead(), secs(5));
  EXPECT_EQ(And<double>(gt0<double>("x"), gt0<double>("y"), Variant::Delayed).get_max_lookahead(),
            Duration::zero());
}

TEST(BinaryCopy, CloneCarriesStateAndIsIndependent) {
  And<bool> original(gt0<bool>("x"), gt0<bool>("y"), Variant::Eager);
  (void)original.get_signal_identifiers();
  Outputs<bool> out;
  ASSERT_TRUE(original.update(step("x", -1, 1), out).has_value());  // false at 1, emitted
  ASSERT_TRUE(original.update(step("x", 1, 2), out).has_value());   // true at 2, cached
  ASSERT_EQ(out.size(), 1u);

  OperatorPtr<bool> copy = original.clone();
  EXPECT_EQ(copy->to_string(), original.to_string());
  // Both carry the cached t=2 and the memory that t=1 was reported.
  for (auto* op : {static_cast<pelko::core::StlOperatorAndSignalIdentifier<bool>*>(&original),
                   copy.get()}) {
    expect_run<bool>(*op, {step("y", 1, 1), step("y", 1, 2)}, {{1, 2, true}});
  }
}

}  // namespace
