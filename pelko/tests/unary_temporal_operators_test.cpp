/*
 * Checks the sliding-window operators Globally and Eventually over bool, double and interval
 * values, from hand-computed traces up to randomised comparison with a brute-force model. Samples
 * go through update one at a time; the child operator turns them into values, the operator caches
 * these, keeps the time points still to be answered in a pending set, and appends its verdicts to
 * an output buffer. Scripted children replace real formulas where a test must control when a value
 * arrives, whether it is late or repeated, and what lookahead is declared. Because operators carry
 * state from one update to the next, the order of updates is part of each expectation, and
 * operators that are compared get children with separate state.
 */
#include "operators/unary_temporal_operators.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "operators/atomic_operators.hpp"
#include "scripted_operator.hpp"

#include "allocation_counter.hpp"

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
using pelko::formula_definition::interval_secs;
using pelko::formula_definition::TimeInterval;
using pelko::operators::Variant;
using pelko::operators::atomic_operators::Atomic;
using pelko::operators::unary_temporal_operators::Eventually;
using pelko::operators::unary_temporal_operators::Globally;
using pelko::operators::unary_temporal_operators::is_lemire_eviction_safe;
using pelko::operators::TimePointSet;
using pelko::testing::Scripted;
using RI = RobustnessInterval;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const Name kX = Name::intern("x");

// The checked value() throws when the number cannot be converted, so a bad literal in a table
// stops the test rather than yielding a meaningless time.
Duration secs(double s) { return Duration::from_secs_f64(s).value(); }
// The bounds are taken as given, without sorting, so a > b stays a reversed interval.
TimeInterval window(double a, double b) { return {secs(a), secs(b)}; }

template <class T>
using Timeline = std::vector<std::pair<double, T>>;  // (seconds, value)

// Outputs compared in their debug text: readable failures, and NaN equals NaN.
template <class T>
std::string show(const Outputs<T>& steps) {
  return pelko::core::format_debug_value(steps);
}
// Converts the expected pairs to real output steps under the name Name::output(), so that both
// sides of a comparison pass through the same formatter.
template <class T>
std::string show(const Timeline<T>& expected) {
  Outputs<T> steps;
  for (const auto& [t, v] : expected) steps.push_back({Name::output(), v, secs(t)});
  return show(steps);
}

// Feeds x = value at each (seconds, value) and returns each update's output.
template <class T>
std::vector<Outputs<T>> feed(StlOperatorAndSignalIdentifier<T>& op,
                             const std::vector<std::pair<double, double>>& samples) {
  // One inner entry per sample, kept even when the update produced nothing; expect_updates relies
  // on this to check when a verdict came out as well as its value.
  std::vector<Outputs<T>> all;
  for (const auto& [t, x] : samples) {
    Outputs<T> out;
    auto result = op.update({kX, x, secs(t)}, out);
    // EXPECT rather than ASSERT, because the fatal form can only be used in functions returning
    // void.
    EXPECT_TRUE(result.has_value()) << "update at " << t;
    all.push_back(std::move(out));
  }
  return all;
}

template <class T>
void expect_updates(const std::vector<Outputs<T>>& actual,
                    const std::vector<Timeline<T>>& expected) {
  // The sizes must agree before the loop, which indexes expected by positions of actual. A failure
  // here returns from this helper only, not from the test that called it.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(show(actual[i]), show(expected[i])) << "update #" << i;
  }
}

// A child that emits the k-th batch on its k-th update, whatever the step.
template <class T>
OperatorPtr<T> batches(std::vector<Timeline<T>> script, Duration lookahead = {}) {
  // Held through a shared_ptr so that the non-mutable lambda can advance it. Copies of the lambda
  // share the count, so two operators that must run independently need separate calls to batches.
  auto calls = std::make_shared<std::size_t>(0);
  return std::make_unique<Scripted<T>>(
      [script = std::move(script), calls](const Step<double>&, Outputs<T>& out) {
        // Updates beyond the end of the script still succeed and emit nothing, which lets a test
        // move time on without new child values.
        if (*calls < script.size()) {
          for (const auto& [t, v] : script[*calls]) out.push_back({Name::output(), v, secs(t)});
        }
        ++*calls;
      },
      NameSet{kX}, lookahead);
}

// With k = 0 the double form yields x itself, which is why the expected values below can be read
// straight off the samples.
template <class T>
OperatorPtr<T> x_greater(double k) {
  return Atomic<T>::greater_than(kX, k);
}

// Intervals are tested with provisional output, the other types with one final verdict per time
// point. Eager is chosen explicitly by the tests that need it.
template <class T>
constexpr Variant natural_variant() {
  return std::is_same_v<T, RI> ? Variant::Interval : Variant::Delayed;
}

// The neutral element of a minimum: combining it with another value leaves that value unchanged,
// so it is what Globally yields over an empty window.
template <class T>
T top() {
  if constexpr (std::is_same_v<T, bool>) {
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    return kInf;
  } else {
    return RI{kInf, kInf};
  }
}
// The counterpart for a maximum, and so the result of Eventually over an empty window.
template <class T>
T bottom() {
  if constexpr (std::is_same_v<T, bool>) {
    return false;
  } else if constexpr (std::is_same_v<T, double>) {
    return -kInf;
  } else {
    return RI{-kInf, -kInf};
  }
}

// The last value reported for time point t (the final one under every variant).
template <class T>
std::optional<T> final_at(const std::vector<Outputs<T>>& updates, double t) {
  std::optional<T> last;
  for (const auto& out : updates) {
    for (const auto& s : out) {
      if (s.timestamp == secs(t)) last = s.value;
    }
  }
  return last;
}

// Lists the entries in cache order, so comparing the result checks the order as well as which
// entries survived.
std::vector<double> cache_times(const auto& op) {
  std::vector<double> times;
  for (const auto& s : op.cache()) times.push_back(s.timestamp.as_secs_f64());
  return times;
}

// ---------------------------------------------------------------------------
// Interface: text, lookahead, signals, deep copy

TEST(UnaryTemporalInterface, TextLookaheadAndSignals) {
  Globally<bool> g(interval_secs(0, 5), x_greater<bool>(0.5), Variant::Delayed);
  EXPECT_EQ(g.to_string(), "G[0, 5](x > 0.5)");
  EXPECT_EQ(g.get_max_lookahead(), secs(5));
  EXPECT_EQ(g.get_signal_identifiers(), NameSet{kX});

  auto inner = std::make_unique<Globally<double>>(interval_secs(0, 5), x_greater<double>(0),
                                                  Variant::Delayed);
  Eventually<double> f(window(1.5, 2), std::move(inner), Variant::Delayed);
  EXPECT_EQ(f.to_string(), "F[1.5, 2](G[0, 5](x > 0))");
  // Lookaheads of nested operators add up: 2 s for the outer window end plus 5 s for the inner
  // one.
  EXPECT_EQ(f.get_max_lookahead(), secs(7));

  Eventually<bool> constant(interval_secs(0, 1), Atomic<bool>::true_(), Variant::Eager);
  EXPECT_TRUE(constant.get_signal_identifiers().empty());
}

TEST(UnaryTemporalInterface, CloneCopiesStateAndSharesNothing) {
  // After samples at 0 and 1 no window of length 2 is complete, so the clone is taken while two
  // time points are pending and two values are cached.
  Globally<double> original(interval_secs(0, 2), x_greater<double>(0), Variant::Delayed);
  (void)feed(original, {{0, 5}, {1, 3}});
  auto copy = original.clone();
  EXPECT_EQ(copy->to_string(), original.to_string());

  // Both continue from the same state; feeding one must not advance the other.
  auto from_copy = feed(*copy, {{2, 4}, {3, 1}});
  auto from_original = feed(original, {{2, 4}, {3, 1}});
  // At 2 the window [0, 2] holds 5, 3, 4 and gives 3; at 3 the window [1, 3] holds 3, 4, 1 and
  // gives 1. Both operators must reach this although the copy ran to the end before the original
  // resumed.
  expect_updates<double>(from_copy, {{{0, 3}}, {{1, 1}}});
  expect_updates<double>(from_original, {{{0, 3}}, {{1, 1}}});

  // The copy holds nothing of the original's: it runs on once that is gone
  // (the sanitizer build sees any read of the freed original).
  auto doomed = std::make_unique<Globally<double>>(interval_secs(0, 2), x_greater<double>(0),
                                                   Variant::Delayed);
  (void)feed(*doomed, {{0, 5}, {1, 3}});
  auto survivor = doomed->clone();
  doomed.reset();
  expect_updates<double>(feed(*survivor, {{2, 4}, {3, 1}}), {{{0, 3}}, {{1, 1}}});
}

// The threshold variable is unset at first, so the child fails and the error must reach the caller
// with its message intact.
TEST(UnaryTemporalInterface, ChildFailurePassesThroughAndLeavesStateAlone) {
  Variables vars;
  const Name th = Name::intern("th");
  Globally<bool> g(interval_secs(0, 1),
                   Atomic<bool>::greater_than_var(kX, th, vars), Variant::Delayed);
  Outputs<bool> out;
  auto failed = g.update({kX, 1, secs(0)}, out);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Variable 'th' not found in context");
  EXPECT_TRUE(out.empty());
  // Neither the value cache nor the pending set may hold the failed step, or a later update would
  // answer for a time point that never had a value.
  EXPECT_TRUE(g.cache().is_empty());
  EXPECT_TRUE(g.pending().is_empty());

  vars.set(th, 0);
  // Had time point 0 been recorded, its window [0, 1] would complete at now = 1 and show up in the
  // first update. The empty first batch rules that out.
  expect_updates<bool>(feed(g, {{1, 2}, {2, 3}}), {{}, {{1, true}}});
}

// ---------------------------------------------------------------------------
// Window values

template <class T>
class UnaryTemporalDomains : public ::testing::Test {};
using Domains = ::testing::Types<bool, double, RI>;
TYPED_TEST_SUITE(UnaryTemporalDomains, Domains);

TYPED_TEST(UnaryTemporalDomains, EmptyWindowGivesNeutralValue) {
  using T = TypeParam;
  // The gaps of 10 s make the window [1, 2] of time point 0 empty, while the sample at 10 is late
  // enough to complete it.
  const std::vector<std::pair<double, double>> sparse = {{0, 1}, {10, 1}, {20, 1}};
  Globally<T> g(interval_secs(1, 2), x_greater<T>(0), natural_variant<T>());
  Eventually<T> f(interval_secs(1, 2), x_greater<T>(0), natural_variant<T>());
  const auto g_out = feed(g, sparse);
  const auto f_out = feed(f, sparse);
  // Both values are wrapped in one-point timelines so that all three types can be compared through
  // show.
  EXPECT_EQ(show(Timeline<T>{{0, *final_at(g_out, 0)}}), show(Timeline<T>{{0, top<T>()}}));
  EXPECT_EQ(show(Timeline<T>{{0, *final_at(f_out, 0)}}), show(Timeline<T>{{0, bottom<T>()}}));

  // a > b: the window is empty whatever the samples.
  const std::vector<std::pair<double, double>> dense = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}};
  Globally<T> reversed(interval_secs(2, 1), x_greater<T>(0), natural_variant<T>());
  const auto r_out = feed(reversed, dense);
  // With b = 1 and the last sample at 4, the time points up to 3 are complete. 4 is left out
  // because its horizon of 5 has not been reached.
  for (double t : {0.0, 1.0, 2.0, 3.0}) {
    // Checked fatally because the next line dereferences the same result.
    ASSERT_TRUE(final_at(r_out, t).has_value()) << t;
    EXPECT_EQ(show(Timeline<T>{{t, *final_at(r_out, t)}}), show(Timeline<T>{{t, top<T>()}}));
  }
}

TYPED_TEST(UnaryTemporalDomains, ZeroWindowPassesEveryValueThroughAtOnce) {
  using T = TypeParam;
  Globally<T> g(interval_secs(0, 0), x_greater<T>(0), natural_variant<T>());
  Eventually<T> f(interval_secs(0, 0), x_greater<T>(0), natural_variant<T>());
  const std::vector<std::pair<double, double>> samples = {{0, 1}, {0.5, -2}, {1, -kInf}, {3, 3}};
  const auto g_out = feed(g, samples);
  const auto f_out = feed(f, samples);
  // With a window of [t, t] each update must return exactly what a fresh atomic child gives for
  // that sample, in the same update, including the negative and infinite values.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto [t, x] = samples[i];
    Outputs<T> atomic;
    ASSERT_TRUE(x_greater<T>(0)->update({kX, x, secs(t)}, atomic).has_value());
    EXPECT_EQ(show(g_out[i]), show(atomic)) << t;
    EXPECT_EQ(show(f_out[i]), show(atomic)) << t;
  }
  // Nothing may wait: the horizon of a zero window over a child without lookahead is the time
  // point itself.
  EXPECT_TRUE(g.pending().is_empty());
}

// ---------------------------------------------------------------------------
// Delayed emission timing

TEST(UnaryTemporalDelayed, EmitsOnceNowReachesTheHorizon) {
  struct Case {
    const char* name;
    TimeInterval interval;
    double child_lookahead;
    std::vector<double> times;
    std::vector<std::vector<double>> emitted;  // time points emitted per update
  };
  // A time point t goes out once t + b + child lookahead <= now. In the second case that sum is t
  // + 3, so now = 3.5 releases 0 and 0.5, the latter by exact equality, while 2 has to wait for 5.
  // The last case shows one update releasing several time points, oldest first.
  const std::vector<Case> cases = {
      {"equality completes", window(0, 2), 0, {0, 1, 2, 3, 5}, {{}, {}, {0}, {1}, {2, 3}}},
      {"child lookahead adds", window(1, 2), 1, {0, 0.5, 2, 3.5}, {{}, {}, {}, {0, 0.5}}},
      {"a gap releases a run", window(0, 1), 0, {0, 0.25, 0.5, 9}, {{}, {}, {}, {0, 0.25, 0.5}}},
  };
  for (const auto& c : cases) {
    // This child answers at once but declares a lookahead. The emission times must follow the
    // declared value, because the operator cannot know that nothing more will arrive.
    Globally<bool> g(c.interval,
                     std::make_unique<Scripted<bool>>(
                         [](const Step<double>& s, Outputs<bool>& out) {
                           out.push_back({Name::output(), s.value > 0, s.timestamp});
                         },
                         NameSet{kX}, secs(c.child_lookahead)),
                     Variant::Delayed);
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      Outputs<bool> out;
      ASSERT_TRUE(g.update({kX, 1, secs(c.times[i])}, out).has_value());
      std::vector<double> got;
      for (const auto& s : out) got.push_back(s.timestamp.as_secs_f64());
      EXPECT_EQ(got, c.emitted[i]) << c.name << ", update #" << i;
    }
  }
}

// ---------------------------------------------------------------------------
// Eager verdicts

TEST(UnaryTemporalEager, DecidingVerdictsGoOutEarlyOthersWaitForCompleteness) {
  using Samples = std::vector<std::pair<double, double>>;
  {
    // One false settles Globally for every window containing it, so the sample at 2 decides 0, 1
    // and 2 together, although only [0, 2] is complete.
    Globally<bool> g(interval_secs(0, 2), x_greater<bool>(0), Variant::Eager);
    expect_updates<bool>(feed(g, Samples{{0, 1}, {1, 1}, {2, -1}}),
                         {{}, {}, {{0, false}, {1, false}, {2, false}}});
  }
  {
    // A true does not settle Globally, since a later false could still overturn it. So 0 waits for
    // now = 2 and 1 for now = 3.
    Globally<bool> g(interval_secs(0, 2), x_greater<bool>(0), Variant::Eager);
    expect_updates<bool>(feed(g, Samples{{0, 1}, {1, 1}, {2, 1}, {3, 1}}),
                         {{}, {}, {{0, true}}, {{1, true}}});
  }
  {
    // Eventually mirrors this: a true decides at once.
    Eventually<bool> f(interval_secs(0, 2), x_greater<bool>(0), Variant::Eager);
    expect_updates<bool>(feed(f, Samples{{0, -1}, {1, -1}, {2, 1}}),
                         {{}, {}, {{0, true}, {1, true}, {2, true}}});
  }
  {
    // A false has to wait for the window to be complete, so only 0 is answered by now = 2.
    Eventually<bool> f(interval_secs(0, 2), x_greater<bool>(0), Variant::Eager);
    expect_updates<bool>(feed(f, Samples{{0, -1}, {1, -1}, {2, -1}}), {{}, {}, {{0, false}}});
  }
}

TEST(UnaryTemporalEager, UndecidedEarlierTimePointHoldsBackLaterVerdict) {
  // The child's lookahead keeps t = 0 incomplete until now = 6.
  Globally<bool> g(interval_secs(0, 1),
                   batches<bool>({{{0, true}}, {{1.5, false}}, {}}, secs(5)), Variant::Eager);
  // The false at 1.5 decides its own window in the second update, but 0 is still open and output
  // stays in time order. At now = 6, 0 completes (0 + 1 + 5 <= 6) and 1.5 follows in the same
  // update, although its own horizon is 7.5.
  expect_updates<bool>(feed(g, {{0, 0}, {1.5, 0}, {6, 0}}),
                       {{}, {}, {{0, true}, {1.5, false}}});

  Eventually<bool> f(interval_secs(0, 1),
                     batches<bool>({{{0, false}}, {{1.5, true}}, {}}, secs(5)), Variant::Eager);
  expect_updates<bool>(feed(f, {{0, 0}, {1.5, 0}, {6, 0}}),
                       {{}, {}, {{0, false}, {1.5, true}}});
}

TEST(UnaryTemporalEager, SeveralChildOutputsInOneUpdateKeepNeededEntries) {
  // G[0,0](F[0,1](x < -1)): the inner operator hands over (3.5, false) and
  // (4, false) in one update. Dropping the entry at 3.5 when the one at 4
  // arrives would leave the window of 3.5 empty, i.e. true.
  const std::vector<std::pair<double, double>> trace = {
      {0.5, 2}, {2.5, -2}, {3.5, 0}, {4, 1}, {5, 0.5}};
  // The variant goes to both levels, so the eager run also has an inner operator that emits early.
  auto tree = [](Variant variant) {
    return Globally<bool>(interval_secs(0, 0),
                          std::make_unique<Eventually<bool>>(
                              interval_secs(0, 1), Atomic<bool>::less_than(kX, -1), variant),
                          variant);
  };
  auto eager = tree(Variant::Eager);
  auto delayed = tree(Variant::Delayed);
  const auto eager_out = feed(eager, trace);
  const auto delayed_out = feed(delayed, trace);
  // The inner true for 2.5 is known at now = 2.5, but true does not decide the outer Globally,
  // whose horizon includes the inner lookahead of 1 s; hence it goes out at 3.5. At now = 5 the
  // inner windows of 3.5 and 4 are both complete and both false values arrive together.
  expect_updates<bool>(eager_out,
                       {{}, {{0.5, false}}, {{2.5, true}}, {}, {{3.5, false}, {4, false}}});
  // Eager output may come earlier than delayed output but must never differ in value.
  for (double t : {0.5, 2.5, 3.5, 4.0}) {
    EXPECT_EQ(final_at(eager_out, t), final_at(delayed_out, t)) << t;
  }
}

// ---------------------------------------------------------------------------
// Robustness intervals

TEST(UnaryTemporalRosi, ProvisionalIntervalsAreRefinedInPlace) {
  // While a window is incomplete, Globally knows only an upper bound: later values can lower the
  // minimum without limit, so the lower end stays at minus infinity. The second batch replaces the
  // value at 0 rather than adding another entry.
  Globally<RI> g(interval_secs(0, 2),
                 batches<RI>({{{0, {1, 2}}},
                              {{0, {1.5, 1.5}}, {1, {3, 4}}},
                              {},
                              {{2, {0, 5}}}}),
                 Variant::Interval);
  // At now = 2 the window of 0 is complete: the lower ends 1.5, 3, 0 give 0 and the upper ends
  // 1.5, 4, 5 give 1.5. The window of 1 is still open and keeps minus infinity below its upper
  // bound of 4.
  expect_updates<RI>(feed(g, {{0, 0}, {1, 0}, {1.5, 0}, {2, 0}}),
                     {{{0, {-kInf, 2}}},
                      {{0, {-kInf, 1.5}}, {1, {-kInf, 4}}},
                      // Nothing new from the child: every pending point again.
                      {{0, {-kInf, 1.5}}, {1, {-kInf, 4}}},
                      {{0, {0, 1.5}}, {1, {-kInf, 4}}, {2, {-kInf, 5}}}});
  // Only 0 has been finished; 1 and 2 are reported but remain pending.
  EXPECT_EQ(g.pending().len(), 2u);

  // For Eventually the open side is the upper one. At now = 1 the window of 0 closes with the
  // larger of the lower ends, 1, and of the upper ends, 2.
  Eventually<RI> f(interval_secs(0, 1), batches<RI>({{{0, {1, 2}}}, {{1, {-1, 0}}}, {}}),
                   Variant::Interval);
  expect_updates<RI>(feed(f, {{0, 0}, {1, 0}, {2, 0}}),
                     {{{0, {1, kInf}}}, {{0, {1, 2}}, {1, {-1, kInf}}}, {{1, {-1, 0}}}});
}

TEST(UnaryTemporalRosi, EmptyIncompleteWindowIsUnbounded) {
  Globally<RI> g(interval_secs(1, 2), x_greater<RI>(0), Variant::Interval);
  // The only sample lies before the window [1, 2], so nothing bounds the result from either side
  // yet. The neutral value is final only once the window is known to be complete.
  expect_updates<RI>(feed(g, {{0, 3}}), {{{0, {-kInf, kInf}}}});
}

TEST(UnaryTemporalRosi, RefinementOfAnEvictedTimePointIsNotCached) {
  // The entry at 0 is evicted by the dominating one at 1; the later report
  // for 0 lies inside its old interval, so it could not change any window.
  Globally<RI> g(interval_secs(0, 1),
                 batches<RI>({{{0, {5, 7}}}, {{1, {1, 1}}}, {{0, {6, 6}}}}, secs(10)),
                 Variant::Interval);
  const auto out = feed(g, {{0, 0}, {1, 0}, {2, 0}});
  // The value 1 at time 1 is not above the old lower end 5, so it removed the entry at 0. The
  // refinement (6, 6) must not bring that entry back.
  EXPECT_EQ(cache_times(g), std::vector<double>{1});
  // The child's lookahead of 10 s puts the horizon of 0 at 11, so it is still pending and is
  // reported again with its bound of 1 unchanged.
  EXPECT_TRUE(g.pending().contains(secs(0)));
  EXPECT_EQ(show(out[2]), show(Timeline<RI>{{0, {-kInf, 1}}, {1, {-kInf, 1}}}));
}

TEST(UnaryTemporalRosi, TimePointFirstReportedLateIsCachedInPlace) {
  // A child over signals that arrive out of step reports 1 after 2: every
  // window holding 1 needs its value.
  Globally<RI> g(interval_secs(0, 2),
                 batches<RI>({{{0, {5, 5}}}, {{2, {4, 4}}}, {{1, {-3, -3}}}}, secs(10)),
                 Variant::Interval);
  const auto out = feed(g, {{0, 0}, {2, 0}, {2, 0}});
  // The late value at 1 must be inserted before 2 to keep the cache in time order. Although -3 is
  // smaller than 4 it does not remove the entry at 2, because the window of 2 starts after 1 and
  // still needs that entry.
  EXPECT_EQ(cache_times(g), (std::vector<double>{1, 2}));  // 2 evicted 0
  EXPECT_EQ(show(out[2]), show(Timeline<RI>{{0, {-kInf, -3}}, {1, {-kInf, -3}}, {2, {-kInf, 4}}}));
}

TEST(UnaryTemporalRosi, FinishedTimePointReportedAgainIsNotEvaluatedAnew) {
  // By the time the child repeats 0, the entry at 1 is pruned: evaluated
  // anew, 0 would get (5, 5) instead of its final (3, 3).
  Globally<RI> g(interval_secs(0, 1),
                 batches<RI>({{{0, {5, 5}}},
                              {{1, {3, 3}}},
                              {{2, {4, 4}}},
                              {{3, {6, 6}}},
                              {{0, {5, 5}}, {4, {7, 7}}}}),
                 Variant::Interval);
  const auto out = feed(g, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}});
  // 0 gets its final value here: its window [0, 1] is complete and the smaller of 5 and 3 is 3.
  EXPECT_EQ(show(out[1]), show(Timeline<RI>{{0, {3, 3}}, {1, {-kInf, 3}}}));
  // The last update reports only 3, now final with the smaller of 6 and 7, and the still open 4.
  // The repeated 0 must neither appear in the output nor return to the pending set.
  EXPECT_EQ(show(out[4]), show(Timeline<RI>{{3, {6, 6}}, {4, {-kInf, 7}}}));
  EXPECT_FALSE(g.pending().contains(secs(0)));
}

// ---------------------------------------------------------------------------
// The monotonic cache

TEST(UnaryTemporalCache, TiesEvictAndNaNNeverTakesPart) {
  struct Case {
    const char* name;
    bool globally;
    std::vector<double> values;  // at 0, 1, 2, ...
    std::vector<double> cached;  // timestamps left in the cache
  };
  // In the first case 2 evicts 3, the second 2 evicts the first, and 5 is appended, leaving times
  // 2 and 3. Comparisons with NaN are false, so a NaN entry also shields what lies before it: 0.5
  // meets the NaN at time 2 and never gets to remove the 1 at time 1.
  const std::vector<Case> cases = {
      {"G ties: newest of equals stays", true, {3, 2, 2, 5}, {2, 3}},
      {"F ties", false, {3, 2, 2, 5}, {3}},
      {"F keeps larger older", false, {3, 2, 2}, {0, 2}},
      {"G NaN neither evicts nor is evicted", true, {kNaN, 1, kNaN, 0.5}, {0, 1, 2, 3}},
      {"F NaN", false, {1, kNaN, 2}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<double, double>> samples;
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      samples.emplace_back(static_cast<double>(i), c.values[i]);
    }
    // A window end beyond every timestamp makes every eviction safe.
    if (c.globally) {
      Globally<double> op(interval_secs(0, 10), x_greater<double>(0), Variant::Delayed);
      (void)feed(op, samples);
      EXPECT_EQ(cache_times(op), c.cached) << c.name;
    } else {
      Eventually<double> op(interval_secs(0, 10), x_greater<double>(0), Variant::Delayed);
      (void)feed(op, samples);
      EXPECT_EQ(cache_times(op), c.cached) << c.name;
    }
  }

  // Interval dominance: the whole new interval on the far side of the back one.
  Eventually<RI> f(interval_secs(0, 10), batches<RI>({{{0, {1, 2}}}, {{1, {2, 3}}}}),
                   Variant::Interval);
  (void)feed(f, {{0, 0}, {1, 0}});
  // (2, 3) replaces (1, 2) because the old upper end 2 is not above the new lower end 2; touching
  // ends are enough.
  EXPECT_EQ(cache_times(f), std::vector<double>{1});
  Globally<RI> g(interval_secs(0, 10), batches<RI>({{{0, {1, 2}}}, {{1, {2, 3}}}}),
                 Variant::Interval);
  (void)feed(g, {{0, 0}, {1, 0}});
  // For Globally the new upper end 3 would have to be at most the old lower end 1, so both entries
  // stay.
  EXPECT_EQ(cache_times(g), (std::vector<double>{0, 1}));
}

TEST(UnaryTemporalCache, NaNSamplesAreIgnoredByTheAggregate) {
  Globally<double> g(interval_secs(0, 1), x_greater<double>(0), Variant::Delayed);
  // A window holding nothing but NaN behaves like an empty one: [0, 1] and [3, 4] give infinity,
  // while [1, 2] and [2, 3] ignore the NaN and give 4.
  expect_updates<double>(feed(g, {{0, kNaN}, {1, kNaN}, {2, 4}, {3, kNaN}, {4, kNaN}}),
                         {{}, {{0, kInf}}, {{1, 4}}, {{2, 4}}, {{3, kInf}}});
  Eventually<RI> f(interval_secs(0, 1), x_greater<RI>(0), Variant::Interval);
  const auto out = feed(f, {{0, kNaN}, {1, kNaN}});
  EXPECT_EQ(show(Timeline<RI>{{0, *final_at(out, 0)}}), show(Timeline<RI>{{0, {-kInf, -kInf}}}));
}

// An entry may be dropped in favour of a newer one only if no pending window contains the old
// entry but ends before the new one. The check judges this by the oldest pending time point alone.
TEST(UnaryTemporalCache, EvictionSafetyCheck) {
  struct Case {
    const char* name;
    double evicted, new_time, a, b;
    std::vector<double> pending;
    bool safe;
  };
  // With window [1, 2], evicted time 1 and new time 5, pending 0.5 has the window [1.5, 2.5],
  // which does not hold the entry, so dropping it is allowed; pending 0 has [1, 2], which holds it
  // and ends before 5. When the evicted time is smaller than a, the subtraction stops at zero, so
  // a pending 0 refuses the eviction even though its window starts later.
  const std::vector<Case> cases = {
      {"nothing pending", 0, 5, 0, 1, {}, true},
      {"new time before the window end", 3, 4, 0, 5, {0}, true},
      {"every pending window reaches new time", 3, 4, 0, 1, {3}, true},
      {"oldest window ends before new time", 0, 3, 0, 1, {0}, false},
      {"oldest window starts after evicted", 1, 5, 1, 2, {0.5}, true},
      {"oldest window starts at evicted", 1, 5, 1, 2, {0}, false},
      {"evicted before a: taken as zero", 0.5, 5, 1, 2, {0}, false},
      {"evicted before a, later pending", 0.5, 5, 1, 2, {0.25}, true},
      {"only the oldest pending counts", 0, 3, 0, 1, {0, 2.5}, false},
  };
  for (const auto& c : cases) {
    TimePointSet pending;
    for (double t : c.pending) pending.insert(secs(t));
    EXPECT_EQ(is_lemire_eviction_safe(secs(c.evicted), secs(c.new_time), window(c.a, c.b),
                                      pending),
              c.safe)
        << c.name;
  }
}

TEST(UnaryTemporalCache, RefusedEvictionKeepsValueAnEarlierWindowNeeds) {
  // One update delivers (0, 5) and (3, 1): the window of 0 is [0, 1] and must
  // still see 5, although 1 dominates it.
  Globally<double> g(interval_secs(0, 1), batches<double>({{{0, 5}, {3, 1}}}), Variant::Delayed);
  // At now = 3 the window of 0 is complete and must yield 5, not the neutral infinity that an
  // emptied window would give.
  expect_updates<double>(feed(g, {{3, 0}}), {{{0, 5}}});
  EXPECT_EQ(cache_times(g), (std::vector<double>{0, 3}));
}

// Lemire's loop, entry by entry: pop the back while the new value dominates
// it. With one in-order child output per update every eviction is safe, so
// the cache must be exactly this deque, minus what pruning took from the
// front. Long monotone stretches make the new value sweep away many entries
// at once; ties and NaN sit at the edges of dominance.
template <class T, class Op>
void check_lemire_eviction(bool globally, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // Ties count as dominance, so the newest of equal values stays. With NaN the comparisons are
  // false, and neither side removes the other.
  auto dominates = [globally](const T& incoming, const T& back) {
    if constexpr (std::is_same_v<T, RI>) {
      return globally ? incoming.upper <= back.lower : back.upper <= incoming.lower;
    } else {
      return globally ? incoming <= back : back <= incoming;
    }
  };
  // Compared as text, since NaN is unequal to itself under == and the traces contain NaN on
  // purpose.
  auto same = [](const T& a, const T& b) {
    return show(Outputs<T>{{kX, a, {}}}) == show(Outputs<T>{{kX, b, {}}});
  };
  std::vector<std::pair<Duration, T>> model;
  auto values = std::make_shared<std::vector<T>>();
  double level = 0;
  for (int i = 0; i < 400; ++i) {
    // Stretches of steady decline or rise between jumps, and plain noise.
    if (rng() % 16 == 0) level = std::uniform_int_distribution<int>(-20, 20)(rng);
    // Mode 0 lowers the level, 1 raises it, 2 takes noise and 3 repeats the current level, which
    // produces ties.
    const int mode = static_cast<int>(rng() % 4);
    level += mode == 0 ? -1 : mode == 1 ? 1 : 0;
    double x = mode == 2 ? std::uniform_int_distribution<int>(-3, 3)(rng) : level;
    if (rng() % 16 == 0) x = kNaN;
    if constexpr (std::is_same_v<T, bool>) {
      values->push_back(x > 0);
    } else if constexpr (std::is_same_v<T, double>) {
      values->push_back(x);
    } else {
      // The interval is either a single point or one unit wide, so touching, nested and
      // overlapping neighbours all occur.
      values->push_back(RI{x - static_cast<double>(rng() % 2), x});
    }
  }
  auto calls = std::make_shared<std::size_t>(0);
  // Exactly one value per update, stamped with the step's own time. This keeps time points in
  // order, the condition under which every eviction is safe and the simple model applies.
  auto child = std::make_unique<Scripted<T>>(
      [values, calls](const Step<double>& s, Outputs<T>& out) {
        out.push_back({Name::output(), (*values)[(*calls)++], s.timestamp});
      },
      NameSet{kX});
  Op op(interval_secs(0, 30), std::move(child), natural_variant<T>());
  for (std::size_t k = 0; k < values->size(); ++k) {
    // The model takes the value before the operator does, so both have seen the same history when
    // they are compared below.
    const T v = (*values)[k];
    while (!model.empty() && dominates(v, model.back().second)) model.pop_back();
    model.emplace_back(Duration::from_secs(k), v);
    Outputs<T> out;
    ASSERT_TRUE(op.update({kX, 0.0, Duration::from_secs(k)}, out));
    const auto& cache = op.cache();
    // The cache may be shorter than the model through pruning but never longer. The check also
    // keeps the iterator arithmetic in the next statement within range.
    ASSERT_LE(cache.len(), model.size()) << "seed " << seed << ", update #" << k;
    // Pruning removes the oldest entries only, so cutting the model's front to the cache's length
    // must leave identical sequences. The cut is permanent, which keeps the two aligned for the
    // next update.
    model.erase(model.begin(), model.end() - static_cast<std::ptrdiff_t>(cache.len()));
    for (std::size_t i = 0; i < cache.len(); ++i) {
      ASSERT_EQ(cache[i].timestamp, model[i].first) << "seed " << seed << ", update #" << k;
      ASSERT_TRUE(same(cache[i].value, model[i].second)) << "seed " << seed << ", update #" << k;
    }
  }
}

TEST(UnaryTemporalCache, EvictionMatchesLemiresLoop) {
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    check_lemire_eviction<double, Globally<double>>(true, seed);
    check_lemire_eviction<double, Eventually<double>>(false, seed);
    check_lemire_eviction<bool, Globally<bool>>(true, seed);
    check_lemire_eviction<bool, Eventually<bool>>(false, seed);
    check_lemire_eviction<RI, Globally<RI>>(true, seed);
    check_lemire_eviction<RI, Eventually<RI>>(false, seed);
    // A fatal assertion in the helper leaves only the helper, so the loop has to stop itself to
    // avoid repeating the failure for all later seeds.
    if (HasFatalFailure()) return;
  }
}

TEST(UnaryTemporalCache, TimePointReportedBeforeThePendingOnesKeepsWhatItsWindowHolds) {
  // G[2, 5]: 1 is reported after 2, 3 and 4 and becomes the oldest pending
  // time point. Its window [3, 6] needs 3 and 4, which the entry at 7 (outside
  // it) dominates; a safety check still judging by the earlier oldest pending
  // time point (2) would let them go and leave the window empty.
  auto run = [](auto tag, Variant variant) {
    using T = decltype(tag);
    auto v = [](double x) {
      if constexpr (std::is_same_v<T, RI>) {
        return RI{x, x};
      } else {
        return x;
      }
    };
    // The third update runs at now = 6, exactly the horizon 1 + 5 of the late time point, while
    // the child hands over the dominating 0 at time 7.
    Globally<T> g(interval_secs(2, 5),
                  batches<T>({{{2, v(5)}, {3, v(6)}, {4, v(7)}}, {{1, v(4)}}, {{7, v(0)}}}),
                  variant);
    const auto out = feed(g, {{0, 0}, {0, 0}, {6, 0}});
    // The window [3, 6] holds 6 and 7, so the minimum is 6. Losing both entries would give
    // infinity instead.
    EXPECT_EQ(final_at(out, 1), std::optional<T>(v(6)));
  };
  // The first argument serves only to select the value type.
  run(0.0, Variant::Delayed);
  run(RI{}, Variant::Interval);
}

TEST(UnaryTemporalCache, TimePointSetStaysOrderedAndUnique) {
  TimePointSet pending;
  for (double t : {1.0, 2.0, 2.0, 0.5, 3.0, 1.5, 0.25}) pending.insert(secs(t));
  // The repeated 2 is stored once, and the late 0.5, 1.5 and 0.25 are sorted into place.
  EXPECT_EQ(pending, (TimePointSet{secs(0.25), secs(0.5), secs(1), secs(1.5), secs(2), secs(3)}));
  // Removes 0.25 and 0.5, so the two inserts that follow both land before the remaining minimum of
  // 1.
  pending.erase_front(2);
  pending.insert(secs(0.75));  // into a freed slot at the front
  pending.insert(secs(0.1));
  EXPECT_EQ(pending, (TimePointSet{secs(0.1), secs(0.75), secs(1), secs(1.5), secs(2), secs(3)}));
  EXPECT_EQ(pending.min(), secs(0.1));
  pending.erase_front(pending.len());
  EXPECT_TRUE(pending.is_empty());
}

TEST(UnaryTemporalCache, TimePointSetMatchesAnOrderedSetThroughWrapAround) {
  // Mostly in-order inserts with some late and repeated ones, and removals
  // from the front or scattered, so the circular storage wraps and grows many times.
  std::mt19937_64 rng(7);
  TimePointSet pending;
  std::set<Duration> model;
  std::uint64_t next = 0;
  for (int round = 0; round < 20000; ++round) {
    // Of ten outcomes six append, two insert late, one removes from the front and one removes
    // scattered positions.
    const auto roll = rng() % 10;
    if (roll < 6) {
      // Steps of 1 to 3 leave gaps, so the late inserts and probes below meet both stored and
      // absent time points.
      next += 1 + rng() % 3;
      pending.insert(Duration::from_nanos(next));
      model.insert(Duration::from_nanos(next));
    } else if (roll < 8) {
      // The offset is capped at next to keep the unsigned subtraction from wrapping below zero. An
      // offset of zero repeats the newest time point.
      const std::uint64_t late = next - std::min<std::uint64_t>(next, rng() % 40);
      pending.insert(Duration::from_nanos(late));
      model.insert(Duration::from_nanos(late));
    } else if (roll < 9) {
      const std::size_t count = rng() % 5;
      // count may exceed the number of elements left; the set is then expected to become empty, as
      // the model does through its own bound.
      pending.erase_front(count);
      for (std::size_t i = 0; i < count && !model.empty(); ++i) model.erase(model.begin());
    } else {
      // Scattered removals, as the eager until finishes time points out of
      // order.
      std::vector<std::size_t> positions;
      // Positions and values are both collected before anything is removed, because the positions
      // refer to the set as it stands before the call. They are in ascending order.
      std::vector<Duration> gone;
      auto it = model.begin();
      for (std::size_t i = 0; i < model.size(); ++i, ++it) {
        if (rng() % 3 == 0) {
          positions.push_back(i);
          gone.push_back(*it);
        }
      }
      pending.erase_positions(positions);
      for (const Duration t : gone) model.erase(t);
    }
    ASSERT_EQ(pending.len(), model.size()) << "round " << round;
    // Comparing whole sequences checks iteration across the wrap point as well as membership.
    ASSERT_TRUE(std::equal(pending.begin(), pending.end(), model.begin(), model.end()))
        << "round " << round;
    if (!model.empty()) {
      ASSERT_EQ(pending.min(), *model.begin());
      const Duration probe = Duration::from_nanos(next - std::min<std::uint64_t>(next, rng() % 50));
      ASSERT_EQ(pending.contains(probe), model.count(probe) == 1);
    }
  }
}

TEST(UnaryTemporalCache, SteadyStateUpdatesDoNotAllocate) {
  auto check = [](auto& op, const char* name) {
    using T = std::decay_t<decltype(op.cache().front()->value)>;
    Outputs<T> out;
    std::uint64_t ms = 0;
    // ms is captured by reference and runs on across both calls, so time keeps increasing from the
    // warm-up into the measured part.
    auto run = [&](int steps) {
      for (int i = 0; i < steps; ++i, ms += 250) {
        out.clear();
        const double x = static_cast<double>((i * 7) % 5) - 2;
        ASSERT_TRUE(op.update({kX, x, Duration::from_nanos(ms * 1'000'000)}, out).has_value());
      }
    };
    run(200);  // grow the buffers to their working size
    // Read after the warm-up, so only allocations made during the following 2000 updates count. At
    // 250 ms per step even the 3 s window is filled and pruned many times over by then.
    const std::size_t before = pelko::testing::allocation_count;
    run(2000);
    EXPECT_EQ(pelko::testing::allocation_count - before, 0u) << name;
  };
  Globally<bool> delayed(interval_secs(1, 3), x_greater<bool>(0), Variant::Delayed);
  Eventually<bool> eager(interval_secs(0, 2), x_greater<bool>(0), Variant::Eager);
  Globally<double> quantitative(interval_secs(0, 2), x_greater<double>(0), Variant::Delayed);
  Eventually<RI> rosi(interval_secs(0, 2), x_greater<RI>(0), Variant::Interval);
  check(delayed, "delayed");
  check(eager, "eager");
  check(quantitative, "quantitative");
  check(rosi, "rosi");
}

// ---------------------------------------------------------------------------
// Durations at the end of the range

TEST(UnaryTemporalSaturation, HorizonBeyondRangeNeverCompletes) {
  // Ten seconds below the largest representable number of seconds, so adding 20 s or 100 s
  // overflows while adding 0 does not.
  const Duration huge{std::numeric_limits<std::uint64_t>::max() - 10, 0};
  const std::vector<Duration> times = {secs(0), secs(20), huge, Duration::max()};
  const std::vector<double> xs = {-1, -1, 1, 1};

  // b + the child's lookahead leaves the range: nothing ever completes.
  Globally<bool> g({Duration::zero(), huge},
                   std::make_unique<Scripted<bool>>(
                       [](const Step<double>& s, Outputs<bool>& out) {
                         out.push_back({Name::output(), s.value > 0, s.timestamp});
                       },
                       NameSet{kX}, secs(100)),
                   Variant::Delayed);
  // The sum is capped at the maximum instead of wrapping round to a small horizon.
  EXPECT_EQ(g.get_max_lookahead(), Duration::max());
  for (std::size_t i = 0; i < times.size(); ++i) {
    Outputs<bool> out;
    ASSERT_TRUE(g.update({kX, xs[i], times[i]}, out).has_value());
    // This holds even for the last step, which is itself at Duration::max(): a capped horizon must
    // count as never reached, not as equal to now.
    EXPECT_TRUE(out.empty());
  }
  EXPECT_EQ(g.pending().len(), times.size());

  // Windows near the end of the range: the one of 0 is [huge, huge] and is
  // decided by the sample at huge; 20 + huge leaves the range, so that window
  // holds nothing and never completes.
  for (const Variant variant : {Variant::Delayed, Variant::Eager}) {
    Eventually<bool> f({huge, huge}, x_greater<bool>(0), variant);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < times.size(); ++i) {
      Outputs<bool> out;
      ASSERT_TRUE(f.update({kX, xs[i], times[i]}, out).has_value());
      got.push_back(show(out));
    }
    const std::string at_zero = show(Outputs<bool>{{Name::output(), true, secs(0)}});
    // Only the third update, at huge, produces output: its x = 1 makes the single-point window of
    // 0 true. The step at Duration::max() must not complete the window of 20, whose true bounds
    // lie past the range.
    EXPECT_EQ(got, (std::vector<std::string>{"[]", "[]", at_zero, "[]"}));
    EXPECT_TRUE(f.pending().contains(secs(20)));
  }
}

// ---------------------------------------------------------------------------
// Randomised cross-check against a brute-force window over the full history

struct RandomTrace {
  TimeInterval interval;
  Duration child_lookahead;
  std::vector<std::pair<Duration, double>> samples;  // strictly increasing times
  std::vector<bool> release;  // whether the child releases all it holds at that update
};

RandomTrace random_trace(std::mt19937& rng) {
  // All times are multiples of a quarter second, so window edges often fall exactly on samples and
  // on horizons, where an inclusive bound matters.
  auto quarter = [&](int lo, int hi) {
    return Duration::from_nanos(250'000'000ULL *
                                std::uniform_int_distribution<int>(lo, hi)(rng));
  };
  RandomTrace trace;
  trace.interval.start = quarter(0, 8);
  trace.interval.end = quarter(0, 8);
  // One in eight reversed draws stays reversed, so that empty windows are covered too.
  if (trace.interval.end < trace.interval.start && rng() % 8 != 0) {
    std::swap(trace.interval.start, trace.interval.end);  // mostly a <= b
  }
  trace.child_lookahead = rng() % 2 == 0 ? Duration::zero() : quarter(1, 6);
  const int mode = static_cast<int>(rng() % 3);  // random, increasing, decreasing
  Duration t = quarter(0, 4);
  double level = 0;
  for (int i = 0; i < 40; ++i) {
    double x = static_cast<double>(std::uniform_int_distribution<int>(-2, 2)(rng));
    if (mode != 0) {
      // The step may be zero, so the rising and falling traces also contain ties.
      level += mode == 1 ? std::abs(x) * 0.5 : -std::abs(x) * 0.5;
      x = level;
    }
    if (rng() % 10 == 0) x = kNaN;
    trace.samples.emplace_back(t, x);
    trace.release.push_back(rng() % 2 == 0);
    // The gap is at least 0.25 s, which keeps the sample times strictly increasing.
    t = t.saturating_add(quarter(1, 4));
  }
  return trace;
}

template <class T>
T lift(double x) {
  if constexpr (std::is_same_v<T, bool>) {
    // NaN > 0 is false, so a NaN sample becomes an ordinary false in the bool domain instead of
    // being ignored.
    return x > 0;
  } else if constexpr (std::is_same_v<T, double>) {
    return x;
  } else {
    return RI{x, x};
  }
}

// The child holds its samples and hands them over in batches: all it holds at
// a random update, and always those its lookahead says are due.
template <class T>
OperatorPtr<T> batching_child(const RandomTrace& trace) {
  // State sits behind a shared_ptr because the lambda is not mutable. Each call of batching_child
  // creates its own, so operators built from one trace do not disturb each other.
  struct State {
    std::deque<std::pair<Duration, double>> held;
    std::size_t calls = 0;
  };
  auto state = std::make_shared<State>();
  return std::make_unique<Scripted<T>>(
      [state, &trace](const Step<double>& s, Outputs<T>& out) {
        // The new sample is queued before the release loop, so with a lookahead of zero it is
        // handed over in the same update. The trace is captured by reference and has to outlive
        // the child, and the child must not be updated more often than the trace has samples.
        state->held.emplace_back(s.timestamp, s.value);
        const bool all = trace.release[state->calls++];
        while (!state->held.empty() &&
               (all || state->held.front().first.saturating_add(trace.child_lookahead) <=
                           s.timestamp)) {
          out.push_back({Name::output(), lift<T>(state->held.front().second),
                         state->held.front().first});
          state->held.pop_front();
        }
      },
      NameSet{kX}, trace.child_lookahead);
}

// Window aggregate over every released sample, written independently of the
// operator's algebra.
template <class T>
T brute_window(bool globally, const std::vector<std::pair<Duration, double>>& released,
               Duration t, const TimeInterval& interval) {
  // Both ends belong to the window. With start > end no time passes the filter and the neutral
  // value results.
  const Duration lo = t.saturating_add(interval.start);
  const Duration hi = t.saturating_add(interval.end);
  bool any_true = false, any_false = false;
  std::optional<double> best;
  for (const auto& [ts, x] : released) {
    if (ts < lo || hi < ts) continue;
    (x > 0 ? any_true : any_false) = true;
    // NaN has already been counted as false for the bool result, but it takes no part in the
    // numeric extreme.
    if (std::isnan(x)) continue;
    if (!best || (globally ? x < *best : x > *best)) best = x;
  }
  const double extreme = best ? *best : (globally ? kInf : -kInf);
  if constexpr (std::is_same_v<T, bool>) {
    return globally ? !any_false : any_true;
  } else if constexpr (std::is_same_v<T, double>) {
    return extreme;
  } else {
    return RI{extreme, extreme};
  }
}

// The emission rules over an unpruned, uncached history.
template <class T>
std::vector<Outputs<T>> reference(bool globally, Variant variant, const RandomTrace& trace) {
  // The latest time at which a value for a window can still arrive is its end plus the child's
  // lookahead.
  const Duration lookahead = trace.interval.end.saturating_add(trace.child_lookahead);
  std::vector<std::pair<Duration, double>> released;
  std::vector<Duration> pending;
  std::deque<std::pair<Duration, double>> held;
  std::vector<Outputs<T>> all;
  // This release loop has to follow the same rule as batching_child, since the comparison is made
  // update by update. Released samples are never discarded, so the brute-force window always sees
  // the full history.
  for (std::size_t k = 0; k < trace.samples.size(); ++k) {
    const Duration now = trace.samples[k].first;
    held.push_back(trace.samples[k]);
    while (!held.empty() &&
           (trace.release[k] || held.front().first.saturating_add(trace.child_lookahead) <= now)) {
      released.push_back(held.front());
      pending.push_back(held.front().first);
      held.pop_front();
    }
    // Under every variant: the child has handed over every value up to now
    // minus its lookahead.
    Outputs<T> out;
    std::vector<Duration> still;
    bool stopped = false;
    for (const Duration t : pending) {
      const T v = brute_window<T>(globally, released, t, trace.interval);
      const bool complete = t.saturating_add(lookahead) <= now;
      // Interval output reports every pending time point on each update and drops only the
      // complete ones; no time point holds back another. Until completion just one end is known,
      // the upper for Globally and the lower for Eventually.
      if (variant == Variant::Interval) {
        if constexpr (std::is_same_v<T, RI>) {
          if (complete) {
            out.push_back({Name::output(), v, t});
          } else {
            out.push_back({Name::output(),
                           globally ? RI{-kInf, v.upper} : RI{v.lower, kInf}, t});
            still.push_back(t);
          }
        }
        continue;
      }
      // lift turns -1 into false and 1 into true, the values that settle Globally and Eventually
      // respectively regardless of what follows.
      const bool deciding = variant == Variant::Eager && v == lift<T>(globally ? -1 : 1);
      // Once one time point has to wait, all later ones wait as well, even if already decided,
      // because verdicts go out in time order.
      if (stopped || (!complete && !deciding)) {
        stopped = true;
        still.push_back(t);
        continue;
      }
      out.push_back({Name::output(), v, t});
    }
    pending = std::move(still);
    all.push_back(std::move(out));
  }
  return all;
}

template <class T>
void cross_check(bool globally, Variant variant, const RandomTrace& trace, int seed) {
  OperatorPtr<T> op;
  if (globally) {
    op = std::make_unique<Globally<T>>(trace.interval, batching_child<T>(trace), variant);
  } else {
    op = std::make_unique<Eventually<T>>(trace.interval, batching_child<T>(trace), variant);
  }
  // Computed from the trace alone, before the operator runs, so the two share no state.
  const auto expected = reference<T>(globally, variant, trace);
  for (std::size_t k = 0; k < trace.samples.size(); ++k) {
    Outputs<T> out;
    ASSERT_TRUE(op->update({kX, trace.samples[k].second, trace.samples[k].first}, out));
    // Checked after every update rather than at the end, so a verdict that is right but too early
    // or too late fails as well.
    ASSERT_EQ(show(out), show(expected[k]))
        << op->to_string() << ", seed " << seed << ", update #" << k
        << ", child lookahead " << trace.child_lookahead.as_secs_f64();
  }
}

TEST(UnaryTemporalRandomized, MatchesBruteForceWindows) {
  for (int seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    const RandomTrace trace = random_trace(rng);
    // All eight combinations run on the same trace, so a failing seed can be compared across types
    // and variants.
    for (bool globally : {true, false}) {
      cross_check<bool>(globally, Variant::Delayed, trace, seed);
      cross_check<double>(globally, Variant::Delayed, trace, seed);
      cross_check<bool>(globally, Variant::Eager, trace, seed);
      cross_check<RI>(globally, Variant::Interval, trace, seed);
      if (HasFatalFailure()) return;
    }
  }
}


// The window value takes a shortcut over monotone runs of the cache; it must
// agree exactly with folding every entry. The child here reports in batches
// (so evictions get refused), repeats and refines time points, reports late
// ones and NaN, to reach every way the cache changes.
bool same_bits(bool a, bool b) { return a == b; }
// Compares the representation, so a NaN matches an identical NaN, while 0.0 and -0.0 count as
// different.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(const RI& a, const RI& b) {
  return same_bits(a.lower, b.lower) && same_bits(a.upper, b.upper);
}

template <class T, class Op>
void check_window_shortcut(Variant variant, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto quarter = [&](int lo, int hi) {
    return Duration::from_nanos(250'000'000ULL * std::uniform_int_distribution<int>(lo, hi)(rng));
  };
  TimeInterval interval{quarter(0, 6), quarter(0, 12)};
  if (interval.end < interval.start && rng() % 8 != 0) std::swap(interval.start, interval.end);
  const int shape = static_cast<int>(rng() % 3);  // random, increasing, decreasing
  auto value = [&](double level) -> T {
    // In the random shape the level is ignored; in the other two it drives the value, giving the
    // long monotone runs the shortcut works on.
    double x = shape == 0 ? std::uniform_int_distribution<int>(-3, 3)(rng) : level;
    if (rng() % 12 == 0) x = kNaN;
    if constexpr (std::is_same_v<T, bool>) {
      return x > 0;
    } else if constexpr (std::is_same_v<T, double>) {
      return x;
    } else {
      const double spread = std::uniform_int_distribution<int>(0, 2)(rng);
      // Sometimes only the upper end is NaN, so the two ends of an interval must be handled
      // separately.
      return RI{x - spread, rng() % 10 == 0 ? kNaN : x + spread};
    }
  };
  auto script = std::make_shared<std::vector<Outputs<T>>>();
  double level = 0;
  Duration t = quarter(0, 4);
  std::vector<Duration> seen;
  for (int k = 0; k < 60; ++k) {
    Outputs<T> batch;
    const int count = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int i = 0; i < count; ++i) {
      level += shape == 1 ? 0.5 : shape == 2 ? -0.5 : 0;
      const int kind = static_cast<int>(rng() % 10);
      Duration at = t;
      // About one report in ten reuses an earlier time point and one in ten falls up to half a
      // second before the last reported one. The rest advance by 0 to 0.5 s, so equal times also
      // occur in normal order.
      if (kind == 0 && !seen.empty()) {
        at = seen[rng() % seen.size()];  // a repeat or refinement
      } else if (kind == 1 && !seen.empty()) {
        at = seen.back().saturating_sub(quarter(0, 2));  // late
      } else {
        t = t.saturating_add(quarter(0, 2));
        at = t;
      }
      seen.push_back(at);
      batch.push_back({Name::output(), value(level), at});
    }
    script->push_back(std::move(batch));
  }
  auto calls = std::make_shared<std::size_t>(0);
  auto child = std::make_unique<Scripted<T>>(
      [script, calls](const Step<double>&, Outputs<T>& out) {
        for (const auto& s : (*script)[(*calls)++]) out.push_back(s);
      },
      NameSet{kX});
  Op op(interval, std::move(child), variant);
  Duration now = Duration::zero();
  for (std::size_t k = 0; k < script->size(); ++k) {
    // The clock advances independently of the times in the script, so the child may report time
    // points well behind now or ahead of it.
    now = now.saturating_add(quarter(0, 2));
    Outputs<T> out;
    ASSERT_TRUE(op.update({kX, 0.0, now}, out));
    // Besides the pending time points, the probes are aimed at the cache entries: subtracting
    // start or end gives windows that begin or finish exactly on an entry, where an off-by-one in
    // the shortcut would show. Near zero the subtraction stops at zero.
    std::vector<Duration> probes(op.pending().begin(), op.pending().end());
    for (const auto& entry : op.cache()) {
      probes.push_back(entry.timestamp);
      probes.push_back(entry.timestamp.saturating_sub(interval.start));
      probes.push_back(entry.timestamp.saturating_sub(interval.end));
      // Windows that start just after an entry or end just before one.
      probes.push_back(entry.timestamp.saturating_sub(interval.start).saturating_add({0, 1}));
      probes.push_back(entry.timestamp.saturating_sub(interval.end).saturating_sub({0, 1}));
    }
    for (const Duration probe : probes) {
      const T fast = op.window_value(probe);
      const T full = op.window_value_by_scan(probe);
      // Equal bits skip the costly formatting. Where they differ the printed text decides, so
      // values that print alike are accepted.
      if (!same_bits(fast, full)) {
        ASSERT_EQ(show(Outputs<T>{{kX, fast, probe}}), show(Outputs<T>{{kX, full, probe}}))
            << op.to_string() << ", seed " << seed << ", update #" << k;
      }
    }
  }
}

TEST(UnaryTemporalRandomized, WindowShortcutMatchesFullFold) {
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    // Between them the six runs cover all three value types, both operators and all three
    // variants.
    check_window_shortcut<bool, Globally<bool>>(Variant::Delayed, seed);
    check_window_shortcut<bool, Eventually<bool>>(Variant::Eager, seed);
    check_window_shortcut<double, Globally<double>>(Variant::Delayed, seed);
    check_window_shortcut<double, Eventually<double>>(Variant::Delayed, seed);
    check_window_shortcut<RI, Globally<RI>>(Variant::Interval, seed);
    check_window_shortcut<RI, Eventually<RI>>(Variant::Interval, seed);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
