#include "operators/until_operator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "operators/atomic_operators.hpp"
#include "operators/domain.hpp"
#include "scripted_operator.hpp"

namespace {

using pelko::core::Duration;
using pelko::core::Name;
using pelko::core::NameSet;
using pelko::core::OperatorPtr;
using pelko::core::Outputs;
using pelko::core::RobustnessInterval;
using pelko::core::Step;
using pelko::core::StlOperatorAndSignalIdentifier;
using pelko::core::Variables;
using pelko::formula_definition::TimeInterval;
using pelko::operators::Variant;
using pelko::operators::atomic_operators::Atomic;
using pelko::operators::until_operator::Until;
using pelko::testing::Scripted;
using RI = RobustnessInterval;

constexpr double kInf = std::numeric_limits<double>::infinity();

Name n(const char* text) { return Name::intern(text); }
Duration secs(double s) { return Duration::from_secs_f64(s).value(); }

Step<double> at(const char* signal, double value, double t) { return {n(signal), value, secs(t)}; }
using Trace = std::vector<Step<double>>;

template <class T>
OperatorPtr<T> gt(const char* signal, double k) {
  return Atomic<T>::greater_than(n(signal), k);
}

// As the monitor builds it: the signal sets are filled right after the build.
template <class T>
std::unique_ptr<Until<T>> make_until(TimeInterval interval, OperatorPtr<T> left,
                                     OperatorPtr<T> right, Variant variant) {
  auto op = std::make_unique<Until<T>>(interval, std::move(left), std::move(right), variant);
  op->get_signal_identifiers();
  return op;
}
template <class T>
std::unique_ptr<Until<T>> make_until(double a, double b, OperatorPtr<T> left,
                                     OperatorPtr<T> right, Variant variant) {
  return make_until<T>(TimeInterval{secs(a), secs(b)}, std::move(left), std::move(right),
                       variant);
}

// The outputs of every update, one list per input step.
template <class T>
std::vector<Outputs<T>> run(StlOperatorAndSignalIdentifier<T>& op, const Trace& trace) {
  std::vector<Outputs<T>> result;
  for (const auto& s : trace) {
    Outputs<T> out;
    auto r = op.update(s, out);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    result.push_back(std::move(out));
  }
  return result;
}

template <class T>
using Listing = std::vector<std::vector<std::pair<double, T>>>;

template <class T>
std::vector<Outputs<T>> outputs(const Listing<T>& listing) {
  std::vector<Outputs<T>> result;
  for (const auto& per_step : listing) {
    Outputs<T> out;
    for (const auto& [t, v] : per_step) out.push_back({Name::output(), v, secs(t)});
    result.push_back(std::move(out));
  }
  return result;
}

template <class T>
std::string show(const T& value) {
  return pelko::core::format_debug_value(value);
}

// A right operand with a lookahead: it reports ψ(t) one `lag` after t, for
// every step of x, from a fixed table of verdicts.
template <class T>
std::unique_ptr<Scripted<T>> lagging(std::map<double, T> table, double lag) {
  return std::make_unique<Scripted<T>>(
      [table, lag](const Step<double>& s, Outputs<T>& out) {
        if (s.signal != n("x")) return;
        const double when = s.timestamp.as_secs_f64() - lag;
        if (auto it = table.find(when); it != table.end()) {
          out.push_back({Name::output(), it->second, secs(when)});
        }
      },
      NameSet{n("x")}, secs(lag));
}

// ---------------------------------------------------------------------------
// Delayed variant: bool and robustness side by side.

struct DelayedCase {
  const char* label;
  double a, b;
  double left_k, right_k;  // (x > left_k) U[a, b] (x > right_k)
  Trace trace;
  // Per step: (time point, verdict, robustness).
  std::vector<std::vector<std::tuple<double, bool, double>>> expected;
};

std::vector<DelayedCase> delayed_cases() {
  return {
      {"psi at 2 with phi through it; time point 1 waits for now >= 3",
       0, 2, 0, 5,
       {at("x", 1, 0), at("x", 2, 1), at("x", 6, 2), at("x", 7, 3)},
       // Time point 0: phi-run 1, 1, 1; candidates -4, -3, 1.
       {{}, {}, {{0, true, 1}}, {{1, true, 2}}}},
      {"phi-run broken at 1 hides psi at 2",
       0, 2, 0, 5,
       {at("x", 1, 0), at("x", -1, 1), at("x", 6, 2)},
       {{}, {}, {{0, false, -1}}}},
      {"start a > 0: psi before t + a is no candidate",
       1, 2, 0, 5,
       {at("x", 1, 0), at("x", 6, 0.5), at("x", 2, 1), at("x", 3, 2), at("x", 1, 3)},
       {{}, {}, {}, {{0, false, -2}}, {{0.5, false, -2}, {1, false, -2}}}},
      {"start a > 0: the phi-run starts at t, not at t + a",
       1, 2, 0, 5,
       {at("x", 1, 0), at("x", -1, 0.5), at("x", 6, 1), at("x", 6, 2)},
       {{}, {}, {}, {{0, false, -1}}}},
      {"sparse samples with a > 0: bottom, and the pass goes on",
       1, 1, 0, 0,
       {at("x", 1, 0), at("x", 1, 2), at("x", 1, 3)},
       {{}, {{0, false, -kInf}}, {{2, true, 1}}}},
      {"start after end: always bottom",
       2, 1, 0, 5,
       {at("x", 6, 0), at("x", 6, 1)},
       {{}, {{0, false, -kInf}}}},
  };
}

TEST(UntilDelayed, VerdictsAndRobustness) {
  for (const auto& c : delayed_cases()) {
    SCOPED_TRACE(c.label);
    Listing<bool> want_bool;
    Listing<double> want_rob;
    for (const auto& per_step : c.expected) {
      want_bool.emplace_back();
      want_rob.emplace_back();
      for (const auto& [t, verdict, rob] : per_step) {
        want_bool.back().emplace_back(t, verdict);
        want_rob.back().emplace_back(t, rob);
      }
    }
    auto q = make_until<bool>(c.a, c.b, gt<bool>("x", c.left_k), gt<bool>("x", c.right_k),
                              Variant::Delayed);
    EXPECT_EQ(show(run(*q, c.trace)), show(outputs(want_bool)));
    auto r = make_until<double>(c.a, c.b, gt<double>("x", c.left_k), gt<double>("x", c.right_k),
                                Variant::Delayed);
    EXPECT_EQ(show(run(*r, c.trace)), show(outputs(want_rob)));
  }
}

// ---------------------------------------------------------------------------
// Eager variant

TEST(UntilEager, DecidesAsSoonAsTheDataAllow) {
  struct Case {
    const char* label;
    double a, b;
    Trace trace;
    Listing<bool> expected;
  };
  const std::vector<Case> cases = {
      {"psi now: true in the same update", 0, 2, {at("x", 6, 0)}, {{{0, true}}}},
      {"phi fails now: false in the same update", 0, 2, {at("x", -1, 0)}, {{{0, false}}}},
      {"neither: waits until the window is complete",
       0, 2,
       {at("x", 1, 0), at("x", 2, 1), at("x", 3, 2)},
       {{}, {}, {{0, false}}}},
      {"psi arrives later: true for both waiting points",
       0, 2,
       {at("x", 1, 0), at("x", 6, 1)},
       {{}, {{0, true}, {1, true}}}},
      {"phi fails later: false for both waiting points",
       0, 2,
       {at("x", 1, 0), at("x", -1, 1)},
       {{}, {{0, false}, {1, false}}}},
      {"phi fails before t + a: decided without a candidate",
       1, 2,
       {at("x", 1, 0), at("x", -1, 0.5)},
       {{}, {{0, false}, {0.5, false}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto op = make_until<bool>(c.a, c.b, gt<bool>("x", 0), gt<bool>("x", 5), Variant::Eager);
    EXPECT_EQ(show(run(*op, c.trace)), show(outputs(c.expected)));
  }
}

TEST(UntilEager, BrokenPhiRunWaitsForPsiTheRightOperandStillOwes) {
  // ψ comes two seconds late. At 2 s the φ-run of time point 0 breaks, but ψ
  // at 1 s is not in yet, and it turns out true: 0 must not be called false.
  auto op = make_until<bool>(0, 2, gt<bool>("x", 0),
                             lagging<bool>({{0, false}, {1, true}, {2, false}}, 2),
                             Variant::Eager);
  // At 4 s ψ(2) comes in after 2 was decided: it is not reported a second time.
  const Trace trace = {at("x", 1, 0), at("x", 1, 1), at("x", -1, 2), at("x", 1, 3),
                       at("x", 1, 4)};
  EXPECT_EQ(show(run(*op, trace)),
            show(outputs<bool>({{}, {}, {}, {{0, true}, {1, true}, {2, false}}, {}})));
}

// ---------------------------------------------------------------------------
// Interval variant

TEST(UntilInterval, ProvisionalLowerBoundsThenFinalValues) {
  auto op = make_until<RI>(0, 2, gt<RI>("x", 0), gt<RI>("x", 5), Variant::Interval);
  const Trace trace = {at("x", 1, 0), at("x", 2, 1), at("x", 6, 2), at("x", -1, 3)};
  const Listing<RI> want = {
      {{0, {-4, kInf}}},
      {{0, {-3, kInf}}, {1, {-3, kInf}}},
      {{0, {1, 1}}, {1, {1, kInf}}, {2, {1, kInf}}},
      {{1, {1, 1}}, {2, {1, kInf}}, {3, {-6, kInf}}},
  };
  EXPECT_EQ(show(run(*op, trace)), show(outputs(want)));
}

TEST(UntilInterval, RefinedOperandIntervalReplacesTheCachedOne) {
  // ψ first reports [-1, 3] for each time point, then refines it to [2, 3]
  // one step later.
  auto right = std::make_unique<Scripted<RI>>(
      [](const Step<double>& s, Outputs<RI>& out) {
        if (s.timestamp > Duration::zero()) {
          out.push_back({Name::output(), {2, 3}, s.timestamp.saturating_sub(secs(1))});
        }
        out.push_back({Name::output(), {-1, 3}, s.timestamp});
      },
      NameSet{n("x")});
  auto left = Scripted<RI>::mapping(n("x"), [](double) { return RI{1, 1}; });
  auto op = make_until<RI>(0, 5, std::move(left), std::move(right), Variant::Interval);
  const Listing<RI> want = {{{0, {-1, kInf}}}, {{0, {1, kInf}}, {1, {-1, kInf}}}};
  EXPECT_EQ(show(run(*op, {at("x", 0, 0), at("x", 0, 1)})), show(outputs(want)));
  EXPECT_EQ(op->right_cache().len(), 2u);
}

TEST(UntilInterval, FinishedTimePointReportedAgainIsNotEvaluatedAnew) {
  // The left operand repeats time point 0 two steps later, as an interval
  // conjunction re-reports what it still holds; ψ at 0 is pruned by then, so
  // taken in anew, 0 would get a final [-inf, -inf] instead of [1, 1].
  auto left = std::make_unique<Scripted<RI>>(
      [](const Step<double>& s, Outputs<RI>& out) {
        if (s.timestamp == secs(2)) out.push_back({Name::output(), {1, 1}, secs(0)});
        out.push_back({Name::output(), {1, 1}, s.timestamp});
      },
      NameSet{n("x")});
  auto right = Scripted<RI>::mapping(n("x"), [](double) { return RI{2, 2}; });
  auto op = make_until<RI>(0, 0, std::move(left), std::move(right), Variant::Interval);
  const Listing<RI> want = {{{0, {1, 1}}}, {{1, {1, 1}}}, {{2, {1, 1}}}};
  EXPECT_EQ(show(run(*op, {at("x", 0, 0), at("x", 0, 1), at("x", 0, 2)})), show(outputs(want)));
}

TEST(UntilInterval, WindowNotStartedYetIsFullyOpen) {
  auto op = make_until<RI>(1, 2, gt<RI>("x", 0), gt<RI>("x", 5), Variant::Interval);
  const Listing<RI> want = {{{0, {-kInf, kInf}}}, {{0, {1, kInf}}, {1, {-kInf, kInf}}}};
  EXPECT_EQ(show(run(*op, {at("x", 6, 0), at("x", 6, 1)})), show(outputs(want)));
}

TEST(UntilInterval, DroppedTimePointBetweenOpenOnes) {
  // y reports 0.5 after x has passed it: 0.5 leaves the pending set from its
  // middle, while 0 and 1 stay open.
  auto op = make_until<RI>(0, 2, gt<RI>("x", 0), gt<RI>("y", 5), Variant::Interval);
  const Trace trace = {at("x", 1, 0), at("x", 1, 1), at("y", 6, 0.5), at("y", 6, 1)};
  const Listing<RI> want = {{},
                            {},
                            {{0, {-kInf, kInf}}, {1, {-kInf, kInf}}},
                            {{0, {-kInf, kInf}}, {1, {1, kInf}}}};
  EXPECT_EQ(show(run(*op, trace)), show(outputs(want)));
  EXPECT_EQ(std::vector<Duration>(op->pending().begin(), op->pending().end()),
            (std::vector<Duration>{secs(0), secs(1)}));
}

// ---------------------------------------------------------------------------
// Pairing the operands by timestamp

TEST(UntilPairing, OperandsOverDifferentSignalsPairByTimestamp) {
  // ψ (signal y) has a value at 2 s and 3 s only. Read by position, the value
  // at 2 s would land on time point 0 and make it true. A time point is final
  // once both signals have reached the end of its window: 1 waits for y at 3.
  const Trace trace = {at("x", 1, 0), at("x", -1, 1), at("x", 1, 2), at("y", 6, 2),
                       at("x", 1, 3), at("y", 0, 3)};
  auto q = make_until<bool>(0, 2, gt<bool>("x", 0), gt<bool>("y", 5), Variant::Delayed);
  EXPECT_EQ(show(run(*q, trace)),
            show(outputs<bool>({{}, {}, {}, {{0, false}}, {}, {{1, false}}})));
  // A missing ψ is -inf, so the robustness keeps the sign of the verdict.
  auto r = make_until<double>(0, 2, gt<double>("x", 0), gt<double>("y", 5), Variant::Delayed);
  EXPECT_EQ(show(run(*r, trace)),
            show(outputs<double>({{}, {}, {}, {{0, -1}}, {}, {{1, -1}}})));
}

TEST(UntilPairing, MissingPsiWitnessesNothingInEveryDomain) {
  // ψ is missing at 0 and negative at 1, while φ holds: read as NaN, the
  // missing ψ would turn into the φ-run (3) and a positive robustness.
  const Trace trace = {at("x", 3, 0), at("x", 3, 1), at("y", -1, 1)};
  auto r = make_until<double>(0, 1, gt<double>("x", 0), gt<double>("y", 5), Variant::Delayed);
  EXPECT_EQ(show(run(*r, trace)), show(outputs<double>({{}, {}, {{0, -6}}})));
  auto i = make_until<RI>(0, 1, gt<RI>("x", 0), gt<RI>("y", 5), Variant::Interval);
  EXPECT_EQ(show(run(*i, trace)),
            show(outputs<RI>({{}, {}, {{0, {-6, -6}}, {1, {-6, kInf}}}})));
}

TEST(UntilPairing, RightOperandWithLookaheadStaysAligned) {
  // ψ reports each time point one second late, so the two caches are pruned
  // at different points; φ holds throughout, so until(t) = ψ(t) or ψ(t + 1).
  const std::map<double, bool> psi = {{0, false}, {1, true}, {2, false},
                                      {3, false}, {4, true}, {5, false}};
  auto op = make_until<bool>(0, 1, gt<bool>("x", 0), lagging<bool>(psi, 1), Variant::Delayed);
  EXPECT_EQ(op->get_max_lookahead(), secs(2));
  Trace trace;
  for (int t = 0; t <= 6; ++t) trace.push_back(at("x", 1, t));
  EXPECT_EQ(show(run(*op, trace)),
            show(outputs<bool>(
                {{}, {}, {{0, true}}, {{1, true}}, {{2, false}}, {{3, true}}, {{4, true}}})));
}

TEST(UntilPairing, TimePointTheLeftOperandSkippedIsDroppedNotBlocking) {
  // y reports 0.5, which x never does. φ is unknown there, so the φ-run of
  // time point 0 stops at 0.5 and ψ at 1 does not count for it. Once x has
  // moved past 0.5, 0.5 is no time point of the until, and later ones are
  // still reported. Each is final once both signals have reached the end of
  // its window (0 with y at 2, 1 with y at 3).
  const Trace trace = {at("x", 1, 0), at("y", 0, 0), at("y", 6, 0.5), at("y", 6, 1),
                       at("x", 1, 1), at("x", 1, 2), at("y", 0, 2), at("x", 1, 3),
                       at("y", 0, 3)};
  auto op = make_until<bool>(0, 2, gt<bool>("x", 0), gt<bool>("y", 5), Variant::Delayed);
  EXPECT_EQ(show(run(*op, trace)),
            show(outputs<bool>({{}, {}, {}, {}, {}, {}, {{0, false}}, {}, {{1, true}}})));
  EXPECT_EQ(op->pending().len(), 2u);  // 2 s and 3 s are left
}

// ---------------------------------------------------------------------------
// Routing, caches and lookahead

TEST(UntilRouting, UnrelatedSignalLeavesOperandsAloneAndCompletesNothing) {
  // The y step at 2 s says nothing of x at 2 s, which holds the only ψ of
  // the window of 0: closed on the y step, 0 would come out false.
  auto left = Scripted<bool>::mapping(n("x"), [](double v) { return v > 0; });
  auto right = Scripted<bool>::mapping(n("x"), [](double v) { return v > 5; });
  auto* l = left.get();
  auto* r = right.get();
  auto op = make_until<bool>(0, 2, std::move(left), std::move(right), Variant::Delayed);
  const Trace trace = {at("x", 1, 0), at("x", 1, 1), at("y", 0, 2), at("x", 6, 2), at("x", 1, 3)};
  EXPECT_EQ(show(run(*op, trace)),
            show(outputs<bool>({{}, {}, {}, {{0, true}}, {{1, true}}})));
  EXPECT_EQ(l->calls, 4);
  EXPECT_EQ(r->calls, 4);
}

TEST(UntilRouting, ConstantOperandIsUpdatedByEveryStep) {
  // True reads no signal and is updated by every step, but it reports at
  // the time points of x, the signal around it, only: a step of y, which the
  // formula does not read, is no time point of the until.
  auto op = make_until<bool>(0, 1, Atomic<bool>::true_(), gt<bool>("x", 5), Variant::Delayed);
  const Trace trace = {at("x", 1, 0), at("y", 0, 0.5), at("x", 6, 1), at("y", 0, 2),
                       at("x", 0, 2)};
  EXPECT_EQ(show(run(*op, trace)), show(outputs<bool>({{}, {}, {{0, true}}, {}, {{1, true}}})));
}

TEST(UntilRouting, NothingUntilBothOperandsHaveReported) {
  auto op = make_until<bool>(0, 1, gt<bool>("x", 0), gt<bool>("y", 5), Variant::Delayed);
  const Trace trace = {at("x", 1, 0), at("x", 1, 1), at("x", 1, 2), at("y", 6, 2)};
  EXPECT_EQ(show(run(*op, trace)), show(outputs<bool>({{}, {}, {}, {{0, false}, {1, true}}})));
}

TEST(UntilRouting, SignalIdentifiersAreTheUnionOfBothOperands) {
  Until<bool> op(TimeInterval{secs(0), secs(1)}, gt<bool>("a", 1), gt<bool>("b", 2),
                 Variant::Delayed);
  EXPECT_EQ(op.get_signal_identifiers(), (NameSet{n("a"), n("b")}));
  EXPECT_EQ(op.get_signal_identifiers(), (NameSet{n("a"), n("b")}));
  Until<bool> constants(TimeInterval{secs(0), secs(1)}, Atomic<bool>::true_(),
                        Atomic<bool>::false_(), Variant::Delayed);
  EXPECT_TRUE(constants.get_signal_identifiers().empty());
}

TEST(UntilCaches, StayShortOnALongRun) {
  auto op = make_until<double>(0, 2, gt<double>("x", 0), gt<double>("x", 5), Variant::Delayed);
  Outputs<double> out;
  for (int t = 0; t < 1000; ++t) ASSERT_TRUE(op->update(at("x", t % 7, t), out).has_value());
  EXPECT_EQ(out.size(), 998u);
  EXPECT_LE(op->left_cache().len(), 4u);
  EXPECT_LE(op->right_cache().len(), 4u);
  EXPECT_LE(op->pending().len(), 3u);
}

TEST(UntilLookahead, EndPlusTheLargerOperandLookaheadSaturating) {
  auto with_lookahead = [](double lookahead) {
    return std::make_unique<Scripted<bool>>([](const Step<double>&, Outputs<bool>&) {},
                                            NameSet{n("x")}, secs(lookahead));
  };
  Until<bool> op(TimeInterval{secs(0), secs(2)}, gt<bool>("x", 0), with_lookahead(3),
                 Variant::Delayed);
  EXPECT_EQ(op.get_max_lookahead(), secs(5));
  const Duration huge = Duration::from_secs(UINT64_MAX);
  Until<bool> saturated(TimeInterval{secs(0), huge}, with_lookahead(4), gt<bool>("x", 0),
                        Variant::Delayed);
  EXPECT_EQ(saturated.get_max_lookahead(), Duration::max());
}

TEST(UntilLookahead, BoundsNearTheEndOfTimeNeverAbort) {
  const Duration huge = Duration::from_secs(UINT64_MAX);
  const Trace trace = {at("x", 1, 0), at("x", 6, 1), at("x", 1, 1e19)};
  // Delayed: t + b is never reached, so nothing is final.
  auto delayed = make_until<bool>(TimeInterval{secs(0), huge}, gt<bool>("x", 0),
                                  gt<bool>("x", 5), Variant::Delayed);
  EXPECT_EQ(show(run(*delayed, trace)), show(outputs<bool>({{}, {}, {}})));
  // Eager: a true candidate needs no complete window.
  auto eager = make_until<bool>(TimeInterval{secs(0), huge}, gt<bool>("x", 0),
                                gt<bool>("x", 5), Variant::Eager);
  EXPECT_EQ(show(run(*eager, trace)), show(outputs<bool>({{}, {{0, true}, {1, true}}, {}})));
  // A window that starts at the end of time has no candidate yet.
  auto late = make_until<RI>(TimeInterval{huge, huge}, gt<RI>("x", 0), gt<RI>("x", 5),
                             Variant::Interval);
  EXPECT_EQ(show(run(*late, {at("x", 1, 0)})), show(outputs<RI>({{{0, {-kInf, kInf}}}})));
  EXPECT_EQ(late->to_string(), "(x > 0) U[18446744073709552000, 18446744073709552000] (x > 5)");
}

// ---------------------------------------------------------------------------
// Text, copy, failures

TEST(UntilText, LeftBoundsRight) {
  Until<double> op(TimeInterval{secs(0.25), secs(1)}, gt<double>("a", 1),
                   Atomic<double>::less_than(n("b"), 2), Variant::Delayed);
  EXPECT_EQ(op.to_string(), "(a > 1) U[0.25, 1] (b < 2)");
}

TEST(UntilCopy, CloneCarriesTheStateAndIsIndependent) {
  const Trace head = {at("x", 1, 0), at("x", 2, 1)};
  const Trace tail = {at("x", 6, 2), at("x", -1, 3), at("x", 6, 4)};
  Trace whole = head;
  whole.insert(whole.end(), tail.begin(), tail.end());

  auto reference = make_until<RI>(0, 2, gt<RI>("x", 0), gt<RI>("x", 5), Variant::Interval);
  auto expected = run(*reference, whole);
  expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(head.size()));

  auto original = make_until<RI>(0, 2, gt<RI>("x", 0), gt<RI>("x", 5), Variant::Interval);
  run(*original, head);
  auto copy = original->clone();
  EXPECT_EQ(copy->to_string(), original->to_string());
  // Feeding the copy first must not disturb the original.
  EXPECT_EQ(show(run(*copy, tail)), show(expected));
  EXPECT_EQ(show(run(*original, tail)), show(expected));
}

TEST(UntilFailure, MissingVariablePassesThroughAndNothingIsLost) {
  Variables vars;
  // The right operand fails at 0 s. The left output for 0 s is kept: the left
  // operand will not report it again.
  auto op = make_until<bool>(0, 1, gt<bool>("x", 0),
                             Atomic<bool>::greater_than_var(n("x"), n("th"), vars),
                             Variant::Delayed);
  Outputs<bool> out;
  auto failed = op->update(at("x", 1, 0), out);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Variable 'th' not found in context");
  vars.set(n("th"), 5);
  EXPECT_EQ(show(run(*op, {at("x", 6, 1), at("x", 1, 2)})),
            show(outputs<bool>({{{0, true}}, {{1, true}}})));

  // A failing left operand: nothing of the step is taken in.
  Variables empty;
  auto left_fails = make_until<bool>(0, 1, Atomic<bool>::greater_than_var(n("x"), n("th"), empty),
                                     gt<bool>("x", 5), Variant::Delayed);
  failed = left_fails->update(at("x", 6, 0), out);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Variable 'th' not found in context");
  EXPECT_EQ(left_fails->pending().len(), 0u);
  EXPECT_EQ(left_fails->right_cache().len(), 0u);
}

// ---------------------------------------------------------------------------
// Randomized cross-check against a direct evaluation of the definition:
// candidates t' among the time points in [t + a, t + b], φ holding at every
// time point from t through t'.

struct Sample {
  Duration t;
  double phi;  // robustness of the left predicate
  double psi;  // robustness of the right predicate
};

double brute_robustness(const std::vector<Sample>& s, std::size_t i, Duration a, Duration b) {
  double best = -kInf;
  double run = kInf;
  for (std::size_t j = i; j < s.size() && s[j].t <= s[i].t.saturating_add(b); ++j) {
    run = std::min(run, s[j].phi);
    if (s[j].t >= s[i].t.saturating_add(a)) best = std::max(best, std::min(s[j].psi, run));
  }
  return best;
}

bool brute_verdict(const std::vector<Sample>& s, std::size_t i, Duration a, Duration b) {
  bool run = true;
  for (std::size_t j = i; j < s.size() && s[j].t <= s[i].t.saturating_add(b); ++j) {
    run = run && s[j].phi > 0;
    if (s[j].t >= s[i].t.saturating_add(a) && run && s[j].psi > 0) return true;
  }
  return false;
}

// Real-valued operands with NaN, signed zeros and ties, straight from scripted
// children: the scan may stop as soon as the rest of a window cannot change a
// value, and must still give the definition's value to the last bit, in the
// robustness and the interval domain (the final report of each time point).
template <class T>
T brute_until(const std::vector<T>& phi, const std::vector<T>& psi, std::size_t i,
              std::size_t a, std::size_t b) {
  using Dom = pelko::operators::Domain<T>;
  T best = Dom::bottom();
  T run = Dom::top();
  for (std::size_t j = i; j < phi.size() && j <= i + b; ++j) {
    run = Dom::conj(run, phi[j]);
    if (j >= i + a) best = Dom::disj(best, Dom::conj(psi[j], run));
  }
  return best;
}

template <class T>
void check_real_valued_until(Variant variant, const std::function<T(std::mt19937&)>& draw) {
  std::mt19937 rng(99);
  for (int round = 0; round < 200; ++round) {
    const std::size_t a = rng() % 3;
    const std::size_t b = a + rng() % 6;
    std::vector<T> phi;
    std::vector<T> psi;
    Trace trace;
    for (std::size_t k = 0; k < 40; ++k) {
      phi.push_back(draw(rng));
      psi.push_back(draw(rng));
      trace.push_back(at("x", static_cast<double>(k), static_cast<double>(k)));
    }
    auto from = [](const std::vector<T>& table) {
      return [&table](const Step<double>& s, Outputs<T>& out) {
        out.push_back({Name::output(), table[static_cast<std::size_t>(s.value)], s.timestamp});
      };
    };
    auto op = make_until<T>(TimeInterval{secs(static_cast<double>(a)), secs(static_cast<double>(b))},
                            std::make_unique<Scripted<T>>(from(phi), NameSet{n("x")}),
                            std::make_unique<Scripted<T>>(from(psi), NameSet{n("x")}), variant);
    std::map<std::size_t, T> last_report;
    for (const auto& per_step : run(*op, trace)) {
      for (const auto& o : per_step) {
        last_report[static_cast<std::size_t>(o.timestamp.as_secs_f64())] = o.value;
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    for (std::size_t i = 0; i + b < trace.size(); ++i) {
      ASSERT_TRUE(last_report.contains(i)) << "time point " << i;
      EXPECT_EQ(show(last_report[i]), show(brute_until(phi, psi, i, a, b))) << "time point " << i;
    }
  }
}

double draw_value(std::mt19937& rng) {
  switch (rng() % 10) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return 0.0;
    case 2: return -0.0;
    case 3: return 0.5;  // a repeated value, for ties
    default: return std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
  }
}

TEST(UntilRandomized, RealValuedOperandsKeepTheDefinitionsValue) {
  check_real_valued_until<double>(Variant::Delayed, draw_value);
  check_real_valued_until<RI>(Variant::Interval, [](std::mt19937& rng) {
    double lo = draw_value(rng);
    double hi = draw_value(rng);
    if (hi < lo) std::swap(lo, hi);
    return RI{lo, hi};
  });
}

TEST(UntilRandomized, AgreesWithTheDefinitionInEverySemantics) {
  std::mt19937 rng(20240611);
  const std::vector<std::uint64_t> bounds_ms = {0, 250, 500, 1000, 1500, 3000};
  auto pick = [&](const auto& items) {
    return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng)];
  };
  std::uniform_int_distribution<int> value(-3, 3);
  std::uniform_int_distribution<std::uint64_t> gap_ms(1, 4);

  for (int round = 0; round < 300; ++round) {
    Duration a = Duration::from_nanos(pick(bounds_ms) * 1'000'000);
    Duration b = Duration::from_nanos(pick(bounds_ms) * 1'000'000);
    if (round % 10 != 0 && b < a) std::swap(a, b);  // now and then an empty window
    const double left_k = value(rng);
    const double right_k = value(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ": (x > " + std::to_string(left_k) +
                 ") U[" + std::to_string(a.as_secs_f64()) + ", " +
                 std::to_string(b.as_secs_f64()) + "] (x > " + std::to_string(right_k) + ")");

    Trace trace;
    std::vector<Sample> samples;
    std::uint64_t ms = 0;
    for (int k = 0; k < 25; ++k) {
      ms += gap_ms(rng) * 250;
      const double x = value(rng);
      trace.push_back({n("x"), x, Duration::from_nanos(ms * 1'000'000)});
      samples.push_back({trace.back().timestamp, x - left_k, x - right_k});
    }
    const TimeInterval interval{a, b};

    // Delayed: time point i is due in the first update whose time reaches t + b.
    std::vector<Outputs<bool>> want_bool(trace.size());
    std::vector<Outputs<double>> want_rob(trace.size());
    std::vector<std::size_t> due(samples.size(), trace.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      for (std::size_t k = i; k < trace.size(); ++k) {
        if (trace[k].timestamp >= samples[i].t.saturating_add(b)) {
          due[i] = k;
          break;
        }
      }
      if (due[i] == trace.size()) continue;
      want_bool[due[i]].push_back({Name::output(), brute_verdict(samples, i, a, b), samples[i].t});
      want_rob[due[i]].push_back(
          {Name::output(), brute_robustness(samples, i, a, b), samples[i].t});
    }
    auto q = make_until<bool>(interval, gt<bool>("x", left_k), gt<bool>("x", right_k),
                              Variant::Delayed);
    ASSERT_EQ(show(run(*q, trace)), show(want_bool));
    auto r = make_until<double>(interval, gt<double>("x", left_k), gt<double>("x", right_k),
                                Variant::Delayed);
    ASSERT_EQ(show(run(*r, trace)), show(want_rob));

    // Eager: every time point once, in order, with the true verdict, and no
    // later than the delayed variant.
    auto e = make_until<bool>(interval, gt<bool>("x", left_k), gt<bool>("x", right_k),
                              Variant::Eager);
    const auto eager = run(*e, trace);
    std::size_t next = 0;
    for (std::size_t k = 0; k < eager.size(); ++k) {
      for (const auto& o : eager[k]) {
        ASSERT_LT(next, samples.size());
        EXPECT_EQ(o.timestamp, samples[next].t);
        EXPECT_EQ(o.value, brute_verdict(samples, next, a, b)) << "time point " << next;
        EXPECT_LE(k, due[next]) << "time point " << next;
        ++next;
      }
    }
    for (std::size_t i = next; i < samples.size(); ++i) EXPECT_EQ(due[i], trace.size());

    // Interval: the final value is the robustness, emitted when it is due;
    // before that, lower bounds that never overshoot it and never shrink.
    auto iv = make_until<RI>(interval, gt<RI>("x", left_k), gt<RI>("x", right_k),
                             Variant::Interval);
    const auto intervals = run(*iv, trace);
    std::vector<double> last_lower(samples.size(), -kInf);
    std::size_t finals = 0;
    for (std::size_t k = 0; k < intervals.size(); ++k) {
      for (const auto& o : intervals[k]) {
        const auto i = static_cast<std::size_t>(
            std::find_if(samples.begin(), samples.end(),
                         [&](const Sample& s) { return s.t == o.timestamp; }) -
            samples.begin());
        ASSERT_LT(i, samples.size());
        const double rho = brute_robustness(samples, i, a, b);
        if (k >= due[i]) {
          EXPECT_EQ(k, due[i]) << "time point " << i << " reported after its final value";
          EXPECT_EQ(o.value, (RI{rho, rho})) << "time point " << i;
          ++finals;
        } else {
          EXPECT_EQ(o.value.upper, kInf);
          EXPECT_LE(o.value.lower, rho) << "time point " << i;
          EXPECT_GE(o.value.lower, last_lower[i]) << "time point " << i;
          last_lower[i] = o.value.lower;
        }
      }
    }
    const auto is_due = [&](std::size_t d) { return d < trace.size(); };
    EXPECT_EQ(finals, static_cast<std::size_t>(std::count_if(due.begin(), due.end(), is_due)));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The delayed variant slides one window along the time points; the scan of
// each window is the reference. Both must agree to the bit on whatever the
// operands report: monotone, constant, NaN and signed-zero stretches, time
// points only one operand reports, operands that lag (some later than the
// lookahead they declare, so that reports land inside windows already
// evaluated) or report out of order, uniform and irregular spacing, a > 0.

namespace window_vs_scan {

// What one operand reports: its value per time point, `lag` after it, for
// steps of the signals it reads.
template <class T>
struct Source {
  std::map<Duration, T> values;
  Duration lag;
  Duration declared_lag;  // the lookahead it claims: less than lag for a late operand
  NameSet signals;
  bool shuffle = false;  // now and then reports two time points newest first
};

template <class T>
OperatorPtr<T> source_operator(const Source<T>& source) {
  auto queue = std::make_shared<std::vector<Duration>>();
  auto script = [source, queue](const Step<double>& s, Outputs<T>& out) {
    if (auto it = source.values.find(s.timestamp); it != source.values.end()) {
      if (queue->empty() || queue->back() < s.timestamp) queue->push_back(s.timestamp);
    }
    std::size_t ready = 0;
    while (ready < queue->size() && (*queue)[ready].saturating_add(source.lag) <= s.timestamp) {
      ++ready;
    }
    const std::size_t first = out.size();
    for (std::size_t i = 0; i < ready; ++i) {
      out.push_back({Name::output(), source.values.at((*queue)[i]), (*queue)[i]});
    }
    const std::uint64_t ms = s.timestamp.secs * 1000 + s.timestamp.nanos / 1'000'000;
    if (source.shuffle && ready >= 2 && ms % 3 == 0) {
      std::swap(out[first], out[first + 1]);
    }
    queue->erase(queue->begin(), queue->begin() + static_cast<std::ptrdiff_t>(ready));
  };
  return std::make_unique<Scripted<T>>(script, source.signals, source.declared_lag);
}

// Values in stretches: monotone rising or falling, constant, NaN, zeros of
// either sign, few distinct values (ties), or uniform noise.
double stretch_value(std::mt19937& rng, int kind, int k, double base) {
  switch (kind) {
    case 0: return base + 0.01 * k;
    case 1: return base - 0.01 * k;
    case 2: return base;
    case 3: return std::numeric_limits<double>::quiet_NaN();
    case 4: return (rng() % 2) ? 0.0 : -0.0;
    case 5: return static_cast<double>(static_cast<int>(rng() % 3) - 1) * 0.5;
    default: return std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
  }
}

template <class T>
T to_domain(double v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v > 0;
  } else {
    return v;
  }
}

template <class T>
bool same_bits(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  } else {
    return a == b;
  }
}

// Returns how many outputs were compared.
template <class T>
std::size_t compare_window_with_scan(unsigned seed, int rounds) {
  std::mt19937 rng(seed);
  std::size_t reported = 0;
  for (int round = 0; round < rounds; ++round) {
    // Spacing: one second, or irregular gaps in milliseconds.
    const bool uniform = rng() % 2 == 0;
    const bool two_signals = rng() % 3 == 0;
    const int length = 60 + static_cast<int>(rng() % 200);
    Trace trace;
    std::uint64_t ms = 0;
    for (int k = 0; k < length; ++k) {
      ms += uniform ? 1000 : 1 + rng() % 1500;
      const char* signal = two_signals && rng() % 2 ? "y" : "x";
      trace.push_back(at(signal, 0.0, static_cast<double>(ms) / 1000.0));
      if (two_signals && rng() % 4 == 0) {
        trace.push_back(at(signal[0] == 'x' ? "y" : "x", 0.0, static_cast<double>(ms) / 1000.0));
      }
    }
    auto make_source = [&](bool left) {
      Source<T> source;
      const char* own = two_signals && !left ? "y" : "x";
      source.signals = two_signals && rng() % 3 == 0 ? NameSet{n("x"), n("y")} : NameSet{n(own)};
      source.lag = rng() % 3 == 0 ? Duration::from_nanos((rng() % 4000) * 1'000'000) : Duration{};
      source.declared_lag = rng() % 4 == 0 ? Duration{} : source.lag;
      source.shuffle = !left && rng() % 5 == 0;
      int kind = 0;
      int k = 0;
      double base = 0.0;
      for (const auto& s : trace) {
        if (!source.signals.contains(s.signal)) continue;
        if (k == 0 || rng() % 25 == 0) {
          kind = static_cast<int>(rng() % 7);
          k = 0;
          base = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
        }
        ++k;
        // Now and then a time point this operand does not report.
        if (rng() % 12 == 0) continue;
        source.values[s.timestamp] = to_domain<T>(stretch_value(rng, kind, k, base));
      }
      return source;
    };
    const Source<T> left = make_source(true);
    const Source<T> right = make_source(false);
    const std::uint64_t span_ms = uniform ? 1000 : 700;
    const std::uint64_t b = span_ms * (rng() % 2 ? rng() % 8 : rng() % 40);
    const std::uint64_t a = rng() % 3 == 0 ? span_ms * (rng() % 4) : 0;
    const TimeInterval interval{Duration::from_nanos(a * 1'000'000),
                                Duration::from_nanos(b * 1'000'000)};
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ", [" +
                 std::to_string(a) + " ms, " + std::to_string(b) + " ms]");

    auto window = make_until<T>(interval, source_operator(left), source_operator(right),
                                Variant::Delayed);
    auto scan = make_until<T>(interval, source_operator(left), source_operator(right),
                              Variant::Delayed);
    scan->use_scan(true);
    for (std::size_t i = 0; i < trace.size(); ++i) {
      Outputs<T> got;
      Outputs<T> want;
      EXPECT_TRUE(window->update(trace[i], got).has_value());
      EXPECT_TRUE(scan->update(trace[i], want).has_value());
      EXPECT_EQ(got.size(), want.size()) << "step " << i;
      for (std::size_t j = 0; j < std::min(got.size(), want.size()); ++j) {
        EXPECT_EQ(got[j].timestamp, want[j].timestamp) << "step " << i;
        EXPECT_TRUE(same_bits(got[j].value, want[j].value))
            << "step " << i << " time point " << got[j].timestamp.as_secs_f64() << ": "
            << show(got[j].value) << " against " << show(want[j].value);
      }
      reported += got.size();
      // Now and then the operator is copied mid-run and the copy goes on.
      if (rng() % 97 == 0) window = std::make_unique<Until<T>>(*window);
    }
    EXPECT_EQ(window->pending(), scan->pending());
  }
  return reported;
}

}  // namespace window_vs_scan

TEST(UntilWindow, AgreesWithTheScanToTheBit) {
  // Most time points of most rounds are reported: the comparison is not
  // vacuous.
  EXPECT_GT(window_vs_scan::compare_window_with_scan<double>(1, 400), 20'000u);
  EXPECT_GT(window_vs_scan::compare_window_with_scan<bool>(2, 400), 20'000u);
}

// On monotone input every window is scanned to its end; the sliding window
// gives the same values while the window grows far past the samples' count.
TEST(UntilWindow, MonotoneInputOverALongWindow) {
  for (const double b : {5.0, 50.0, 500.0}) {
    auto window = make_until<double>(0, b, gt<double>("x", 0.5),
                                     Atomic<double>::less_than(n("x"), 0.2), Variant::Delayed);
    auto scan = make_until<double>(0, b, gt<double>("x", 0.5),
                                   Atomic<double>::less_than(n("x"), 0.2), Variant::Delayed);
    scan->use_scan(true);
    Trace trace;
    for (int k = 0; k < 1500; ++k) trace.push_back(at("x", k / 1500.0, k));
    ASSERT_EQ(show(run(*window, trace)), show(run(*scan, trace))) << "b = " << b;
  }
}
