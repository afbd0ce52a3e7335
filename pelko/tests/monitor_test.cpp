#include "monitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "formula_definition.hpp"
#include "parser.hpp"

#include "allocation_counter.hpp"
#include "cross_check.hpp"

namespace pelko::core {
void PrintTo(const Step<double>& step, std::ostream* os) { *os << format_debug_value(step); }
void PrintTo(const Step<bool>& step, std::ostream* os) { *os << format_debug_value(step); }
}  // namespace pelko::core

namespace pelko::monitor {
namespace {

namespace fd = formula_definition;
using core::RobustnessInterval;
using fd::interval_secs;

struct Sample {
  const char* signal;
  double value;
  double secs;
};

Step<double> input(const Sample& s) {
  return {Name::intern(s.signal), s.value, *Duration::from_secs_f64(s.secs)};
}

std::vector<Step<double>> inputs(const std::vector<Sample>& samples) {
  std::vector<Step<double>> out;
  for (const auto& s : samples) out.push_back(input(s));
  return out;
}

Duration secs(double s) { return *Duration::from_secs_f64(s); }

struct Config {
  Semantics semantics = Semantics::DelayedQuantitative;
  Algorithm algorithm = Algorithm::Incremental;
  SynchronizationStrategy strategy = SynchronizationStrategy::ZeroOrderHold;
  bool fast = true;  // flat subprograms
};

template <class T>
StlMonitor<T> make(const fd::FormulaDefinition& f, Config c = {}, Variables vars = {}) {
  auto built = StlMonitor<T>::builder()
                   .formula(f)
                   .semantics(c.semantics)
                   .algorithm(c.algorithm)
                   .synchronization_strategy(c.strategy)
                   .variables(vars)
                   .fast_subprograms(c.fast)
                   .build();
  if (!built) ADD_FAILURE() << built.error();
  return std::move(*built);
}

template <class T>
std::vector<Step<double>> sync_steps(const MonitorOutput<T>& out) {
  std::vector<Step<double>> steps;
  for (const auto& e : out.evaluations) steps.push_back(e.sync_step);
  return steps;
}

Step<double> result(double value, double at) { return {Name::output(), value, secs(at)}; }

// ---------------------------------------------------------------------------
// Building

TEST(MonitorBuild, ConfigurationErrors) {
  struct Row {
    const char* name;
    std::optional<fd::FormulaDefinition> formula;
    Semantics semantics;
    Algorithm algorithm;
    const char* message;
  };
  const char* naive_variant = "Naive algorithm does not support RoSI/Eaver evaluation";
  const char* naive_variables =
      "Variable predicates are not supported in the naive algorithm. Use "
      "Algorithm::Incremental instead.";
  const std::vector<Row> rows = {
      {"NoFormula", std::nullopt, Semantics::DelayedQualitative, Algorithm::Incremental,
       "Formula definition is required"},
      {"NaiveEager", fd::gt("x", 0), Semantics::EagerQualitative, Algorithm::Naive, naive_variant},
      {"NaiveVariables", fd::not_(fd::gt_var("x", "th")), Semantics::DelayedQualitative,
       Algorithm::Naive, naive_variables},
      // The semantics is checked before the formula is converted.
      {"NaiveEagerWithVariables", fd::gt_var("x", "th"), Semantics::EagerQualitative,
       Algorithm::Naive, naive_variant},
      // A bool monitor keeps the default semantics only if told otherwise.
      {"DomainMismatch", fd::gt("x", 0), Semantics::DelayedQuantitative, Algorithm::Incremental,
       "Semantics DelayedQuantitative produces double values, but the monitor's output type "
       "is bool"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto builder = StlMonitor<bool>::builder();
    if (row.formula) builder.formula(*row.formula);
    auto built = builder.semantics(row.semantics).algorithm(row.algorithm).build();
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), row.message);
  }

  auto rosi = StlMonitor<RobustnessInterval>::builder()
                  .formula(fd::gt("x", 0))
                  .semantics(Semantics::RobustnessInterval)
                  .algorithm(Algorithm::Naive)
                  .build();
  ASSERT_FALSE(rosi.has_value());
  EXPECT_EQ(rosi.error(), naive_variant);

  auto interval_as_double = StlMonitor<double>::builder()
                                .formula(fd::gt("x", 0))
                                .semantics(Semantics::RobustnessInterval)
                                .build();
  ASSERT_FALSE(interval_as_double.has_value());
  EXPECT_EQ(interval_as_double.error(),
            "Semantics RobustnessInterval produces RobustnessInterval values, but the monitor's "
            "output type is double");
}

TEST(MonitorBuild, DefaultsAndEffectiveStrategy) {
  // Builder defaults: DelayedQuantitative, Incremental, ZeroOrderHold.
  auto two = StlMonitor<double>::builder()
                 .formula(fd::and_(fd::gt("x", 0), fd::lt("y", 1)))
                 .build();
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->semantics(), Semantics::DelayedQuantitative);
  EXPECT_EQ(two->algorithm(), Algorithm::Incremental);
  EXPECT_EQ(two->synchronization_strategy(), SynchronizationStrategy::ZeroOrderHold);
  EXPECT_TRUE(two->variables().is_empty());

  struct Row {
    fd::FormulaDefinition formula;
    SynchronizationStrategy configured;
    SynchronizationStrategy effective;
  };
  const std::vector<Row> rows = {
      {fd::globally(interval_secs(0, 2), fd::or_(fd::gt("x", 0), fd::lt("x", -3))),
       SynchronizationStrategy::Linear, SynchronizationStrategy::None},
      {fd::or_(fd::true_(), fd::false_()), SynchronizationStrategy::ZeroOrderHold,
       SynchronizationStrategy::None},
      {fd::until(interval_secs(0, 1), fd::gt("x", 0), fd::gt_var("y", "th")),
       SynchronizationStrategy::Linear, SynchronizationStrategy::Linear},
      {fd::and_(fd::gt("x", 0), fd::gt("y", 0)), SynchronizationStrategy::None,
       SynchronizationStrategy::None},
  };
  for (const auto& row : rows) {
    auto m = make<double>(row.formula, {.strategy = row.configured});
    EXPECT_EQ(m.synchronization_strategy(), row.effective) << row.formula.to_string();
  }
}

TEST(MonitorBuild, ConfigurationText) {
  Variables vars;
  auto m = make<RobustnessInterval>(fd::globally(interval_secs(0, 5), fd::gt("x", 1)),
                                    {.semantics = Semantics::RobustnessInterval,
                                     .strategy = SynchronizationStrategy::Linear},
                                    vars);
  const std::string head =
      "STL Monitor Configuration:\n"
      "  Specification: G[0, 5](x > 1)\n"
      "  Algorithm: Incremental\n"
      "  Semantics: RobustnessInterval\n"
      "  Synchronization: None\n"
      "  Temporal Depth: 5s\n";
  EXPECT_EQ(m.to_string(), head);
  // The store is shared: a value set afterwards shows up.
  vars.set(Name::intern("th"), 2.5);
  EXPECT_EQ(m.to_string(), head + "  Variables:\n    $th = 2.5\n");
  EXPECT_TRUE(m.variables().shares_store_with(vars));

  auto naive = make<bool>(
      fd::implies(fd::gt("a", 1), fd::eventually(interval_secs(0, 1), fd::gt("b", 2))),
      {.semantics = Semantics::DelayedQualitative, .algorithm = Algorithm::Naive});
  EXPECT_EQ(naive.to_string(),
            "STL Monitor Configuration:\n"
            "  Specification: (a > 1) \u2192 (F[0, 1](b > 2))\n"
            "  Algorithm: Naive\n"
            "  Semantics: DelayedQualitative\n"
            "  Synchronization: ZeroOrderHold\n"
            "  Temporal Depth: 1s\n");
}

TEST(MonitorBuild, IncrementalImplicationIsNegatedDisjunction) {
  auto m = make<double>(fd::implies(fd::gt("a", 1), fd::gt("b", 2)));
  EXPECT_EQ(m.specification(), "(\u00ac(a > 1)) v (b > 2)");
  EXPECT_EQ(m.signal_identifiers(), (NameSet{Name::intern("a"), Name::intern("b")}));
  auto out = m.update_batch(inputs({{"a", 3, 1}, {"b", 1, 1}}));
  ASSERT_TRUE(out.has_value());
  // max(-(3 - 1), 1 - 2) = -1
  EXPECT_EQ(out->verdicts(), (std::vector<Step<double>>{{Name::intern("b"), -1.0, secs(1)}}));
}

// ---------------------------------------------------------------------------
// Updating

TEST(MonitorUpdate, RejectedSampleGivesAnEmptyOutput) {
  auto m = make<double>(fd::gt("x", 0));
  ASSERT_TRUE(m.process_step(input({"x", 1, 2})).has_value());
  ::testing::internal::CaptureStderr();
  auto out = m.process_step(input({"x", 7, 1}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: Ignoring step for signal 'x' at 1s. Timestamp must be strictly increasing "
            "(last: 2s).\n");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->input_signal, Name::intern("x"));
  EXPECT_EQ(out->input_timestamp, secs(1));
  EXPECT_EQ(out->input_value, 7.0);
  EXPECT_TRUE(out->evaluations.empty());
  EXPECT_TRUE(out->verdicts().empty());
  EXPECT_EQ(out->to_string(), "No verdicts available\n");
}

// Under ZeroOrderHold and Linear a signal the formula does not read adds no
// time point and holds nothing back: its samples are not even order-checked.
TEST(MonitorUpdate, UnreadSignalsChangeNothing) {
  for (const auto strategy :
       {SynchronizationStrategy::ZeroOrderHold, SynchronizationStrategy::Linear}) {
    SCOPED_TRACE(std::string(synchronizer::to_string(strategy)));
    auto m = make<double>(fd::and_(fd::gt("x", 0), fd::gt("y", 0)), {.strategy = strategy});
    ASSERT_TRUE(m.process_step(input({"x", 1, 1})));
    auto y1 = m.process_step(input({"y", 2, 1}));
    ASSERT_TRUE(y1.has_value());
    EXPECT_EQ(sync_steps(*y1), inputs({{"x", 1, 1}, {"y", 2, 1}}));
    ::testing::internal::CaptureStderr();
    for (const double at : {2.0, 1.5}) {
      auto z = m.process_step(input({"z", 9, at}));
      ASSERT_TRUE(z.has_value());
      EXPECT_TRUE(z->evaluations.empty());
      EXPECT_EQ(z->rejected, "");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(m.process_step(input({"x", 5, 3})));
    auto y3 = m.process_step(input({"y", 4, 3}));
    ASSERT_TRUE(y3.has_value());
    EXPECT_EQ(sync_steps(*y3), inputs({{"x", 5, 3}, {"y", 4, 3}}));
    EXPECT_EQ(y3->verdicts(), (std::vector<Step<double>>{{Name::intern("y"), 4.0, secs(3)}}));
  }
}

// What a call returns says whether its input was refused and why.
TEST(MonitorUpdate, RefusedSamplesAreNamedInTheOutput) {
  for (const auto strategy :
       {SynchronizationStrategy::None, SynchronizationStrategy::ZeroOrderHold}) {
    SCOPED_TRACE(std::string(synchronizer::to_string(strategy)));
    auto m = make<double>(fd::and_(fd::gt("x", 0), fd::gt("y", 0)), {.strategy = strategy});
    auto accepted = m.process_step(input({"x", 1, 2}));
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->rejected, "");
    ::testing::internal::CaptureStderr();
    auto refused = m.process_step(input({"x", 1, 2}));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->rejected,
              "Ignoring step for signal 'x' at 2s. Timestamp must be strictly increasing (last: "
              "2s).");
    // A batch names every refused sample, in the order processed.
    auto batch = m.update_batch(inputs({{"x", 1, 1}, {"y", 1, 2}, {"y", 1, 2}, {"x", 1, 3}}));
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->rejected,
              "Ignoring step for signal 'x' at 1s. Timestamp must be strictly increasing (last: "
              "2s).\nIgnoring step for signal 'y' at 2s. Timestamp must be strictly increasing "
              "(last: 2s).");
    EXPECT_EQ(batch->verdicts(), (std::vector<Step<double>>{{Name::intern("x"), 1.0, secs(2)}}));
    ::testing::internal::GetCapturedStderr();
  }
}

// The last value reported for each time point, in debug text (NaN equals NaN).
template <class T>
std::map<Duration, std::string> last_reports(const fd::FormulaDefinition& f, Semantics semantics,
                                             const std::vector<Step<double>>& trace) {
  auto m = make<T>(f, {.semantics = semantics});
  std::map<Duration, std::string> got;
  for (const auto& s : trace) {
    auto out = m.process_step(s);
    EXPECT_TRUE(out.has_value());
    if (!out) break;
    for (const auto& v : out->verdicts()) got[v.timestamp] = core::format_debug_value(v.value);
  }
  return got;
}

TEST(MonitorUpdate, SampleOfAnUnreadSignalClosesNoWindow) {
  // The z sample at 2 s comes before x's own sample at 2 s, which decides the
  // window of 0: a z sample says nothing of how far x has got.
  const auto g = fd::globally(interval_secs(0, 2), fd::gt("x", 0));
  const auto not_f = fd::not_(fd::eventually(interval_secs(0, 2), fd::lt("x", 0)));
  const auto u = fd::until(interval_secs(0, 2), fd::gt("x", 0), fd::gt("x", 5));
  const std::vector<Sample> dips = {{"x", 1, 0}, {"x", 1, 1}, {"z", 0, 2}, {"x", -1, 2}};
  const std::vector<Sample> rises = {{"x", 1, 0}, {"x", 1, 1}, {"z", 0, 2}, {"x", 6, 2},
                                     {"x", 1, 3}};
  struct Case {
    const char* name;
    const fd::FormulaDefinition* formula;
    const std::vector<Sample>* samples;
    bool holds;
    double robustness;
  };
  const Case cases[] = {
      {"G", &g, &dips, false, -1},
      {"not F", &not_f, &dips, false, -1},
      {"U", &u, &rises, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto trace = inputs(*c.samples);
    for (Semantics sem : {Semantics::DelayedQualitative, Semantics::EagerQualitative}) {
      EXPECT_EQ(last_reports<bool>(*c.formula, sem, trace)[secs(0)],
                core::format_debug_value(c.holds))
          << core::to_string(sem);
    }
    EXPECT_EQ(last_reports<double>(*c.formula, Semantics::DelayedQuantitative, trace)[secs(0)],
              core::format_debug_value(c.robustness));
    EXPECT_EQ(last_reports<RobustnessInterval>(*c.formula, Semantics::RobustnessInterval,
                                               trace)[secs(0)],
              core::format_debug_value(RobustnessInterval{c.robustness, c.robustness}));
  }
}

// Samples of x and y at their own time points give the same verdicts
// whichever signal runs ahead, and a sample of a signal the formula does not
// read changes none of them.
TEST(MonitorUpdate, SignalRunningAheadLosesNoTimePoint) {
  // y dips at its own time point 1.5, which x has passed when y's sample
  // arrives: the window of 0 still sees the dip.
  const auto g = fd::globally(interval_secs(0, 2), fd::and_(fd::gt("x", 0), fd::gt("y", 0)));
  const std::vector<Sample> xs = {{"x", 1, 0}, {"x", 1, 1}, {"x", 1, 2}, {"x", 1, 3}};
  const std::vector<Sample> ys = {{"y", 2, 0}, {"y", -5, 1.5}, {"y", 2, 1.75}, {"y", 2, 3}};
  std::vector<Sample> x_ahead = xs;
  x_ahead.insert(x_ahead.end(), ys.begin(), ys.end());
  std::vector<Sample> in_order = x_ahead;
  std::stable_sort(in_order.begin(), in_order.end(),
                   [](const Sample& a, const Sample& b) { return a.secs < b.secs; });
  for (const auto* order : {&in_order, &x_ahead}) {
    EXPECT_EQ(last_reports<double>(g, Semantics::DelayedQuantitative, inputs(*order))[secs(0)],
              "-5.0");
  }

  const auto both = fd::and_(fd::gt("x", 0), fd::gt("y", 0));
  const std::map<Duration, std::string> all = {
      {secs(0), "true"}, {secs(1), "true"}, {secs(2), "true"}};
  for (const auto& order : std::vector<std::vector<Sample>>{
           {{"x", 1, 0}, {"y", 1, 0}, {"y", 1, 1}, {"x", 1, 2}, {"y", 1, 2}},
           {{"x", 1, 0}, {"y", 1, 0}, {"x", 1, 2}, {"y", 1, 1}, {"y", 1, 2}},
           {{"x", 1, 0}, {"y", 1, 0}, {"x", 1, 2}, {"z", 1, 1.5}, {"y", 1, 1}, {"y", 1, 2}},
           {{"z", 1, 1.5}, {"x", 1, 0}, {"y", 1, 0}, {"y", 1, 1}, {"x", 1, 2}, {"y", 1, 2}}}) {
    EXPECT_EQ(last_reports<bool>(both, Semantics::DelayedQualitative, inputs(order)), all);
  }
}

TEST(MonitorUpdate, BatchIsSortedStablyAndReportsTheLastStep) {
  auto m = make<double>(fd::and_(fd::gt("x", 0), fd::gt("y", 0)));
  // Collected order: x's list, then y's; the sort keeps x(1) before y(1).
  auto out = m.update_batch(inputs({{"x", 5, 2}, {"x", 1, 1}, {"y", 3, 1}, {"y", 4, 2}}));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(sync_steps(*out), inputs({{"x", 1, 1}, {"y", 3, 1}, {"x", 5, 2}, {"y", 4, 2}}));
  EXPECT_EQ(out->input_signal, Name::intern("y"));
  EXPECT_EQ(out->input_timestamp, secs(2));
  EXPECT_EQ(out->input_value, 4.0);
  EXPECT_EQ(out->verdicts(), (std::vector<Step<double>>{{Name::intern("y"), 1.0, secs(1)},
                                                        {Name::intern("y"), 4.0, secs(2)}}));

  // The later of two steps at the same time gives the input fields; the
  // second reaches the synchronizer and is rejected there.
  ::testing::internal::CaptureStderr();
  auto same = m.update_batch(inputs({{"x", 6, 3}, {"x", 7, 3}}));
  EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->input_value, 7.0);
  // x at 3 waits for y to reach 3.
  EXPECT_TRUE(same->evaluations.empty());
  EXPECT_NE(same->rejected, "");
  auto y = m.process_step(input({"y", 1, 3}));
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(sync_steps(*y), inputs({{"x", 6, 3}, {"y", 1, 3}}));
}

TEST(MonitorUpdate, EmptyBatchFails) {
  auto m = make<double>(fd::gt("x", 0));
  auto out = m.update_batch({});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "update_batch requires at least one step");
  EXPECT_TRUE(out.error().partial.evaluations.empty());
  EXPECT_TRUE(m.process_step(input({"x", 1, 0})).has_value());
}

// Columns are merged exactly as update_batch sorts: by time, ties to the
// earlier column, then to the earlier position.
TEST(MonitorColumns, MergeAsUpdateBatchAndStopWhereAsked) {
  const auto formula =
      fd::and_(fd::gt("x", 0), fd::eventually(interval_secs(0, 1), fd::gt("y", 0)));
  const std::vector<double> xt = {2, 0, 1, 1};  // out of order: read through `order`
  const std::vector<double> xv = {5, 1, 2, 3};
  const std::vector<std::size_t> xorder = {1, 2, 3, 0};
  const std::vector<double> yt = {0, 1, 3};
  const std::vector<double> yv = {-1, 4, 2};
  const std::vector<SampleColumn> columns = {
      {Name::intern("x"), xt.data(), xv.data(), xt.size(), xorder.data()},
      {Name::intern("y"), yt.data(), yv.data(), yt.size(), nullptr}};

  auto batch = make<double>(formula);
  ::testing::internal::CaptureStderr();  // x's second sample at 1 s is refused
  auto expected = batch.update_batch(inputs({{"x", 5, 2},
                                             {"x", 1, 0},
                                             {"x", 2, 1},
                                             {"x", 3, 1},
                                             {"y", -1, 0},
                                             {"y", 4, 1},
                                             {"y", 2, 3}}));
  ASSERT_TRUE(expected.has_value());
  auto m = make<double>(formula);
  MonitorOutput<double> out;
  const BatchStatus status = m.update_columns(columns, {}, out);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("'x' at 1s"), std::string::npos);
  EXPECT_EQ(status.end, BatchEnd::Complete);
  EXPECT_EQ(status.next, (std::vector<std::size_t>{4, 3}));
  EXPECT_EQ(sync_steps(out), sync_steps(*expected));
  EXPECT_EQ(out.verdicts(), expected->verdicts());
  EXPECT_EQ(out.input_signal, expected->input_signal);
  EXPECT_EQ(out.input_timestamp, expected->input_timestamp);

  VerdictColumns<double> verdicts;
  auto again = make<double>(formula);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(again.evaluate_columns(columns, {}, verdicts).end, BatchEnd::Complete);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(verdicts.timestamps.size(), out.verdicts().size());
  for (std::size_t i = 0; i < verdicts.timestamps.size(); ++i) {
    EXPECT_EQ(verdicts.timestamps[i], out.verdicts()[i].timestamp);
    EXPECT_EQ(verdicts.values[i], out.verdicts()[i].value);
  }

  // A poll that says stop after the third sample leaves the rest untouched.
  struct Countdown {
    static std::size_t stop(void*) { return 0; }
  };
  auto stopped = make<double>(formula);
  MonitorOutput<double> part;
  const BatchStatus at = stopped.update_columns(columns, {&Countdown::stop, nullptr, 3}, part);
  EXPECT_EQ(at.end, BatchEnd::Interrupted);
  EXPECT_EQ(at.taken, 3u);
  EXPECT_EQ(at.next, (std::vector<std::size_t>{2, 1}));  // x(0), y(0), x(1)
  EXPECT_EQ(part.input_timestamp, secs(1));
}

// Columns carry seconds; each must become exactly the duration that
// Duration::from_secs_f64 gives, near rounding ties and at every magnitude.
TEST(MonitorColumns, TimestampsConvertExactly) {
  std::mt19937_64 rng(7);
  std::vector<double> t;
  for (int i = 0; i < 200000; ++i) {
    const double magnitude = std::ldexp(1.0, static_cast<int>(rng() % 100) - 40);
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    t.push_back(u * magnitude);
    // Just beside a half nanosecond, where a rounded product could tip.
    const double half = static_cast<double>(rng() % 1000) + (2.0 * (rng() % 1000000) + 1) / 2e9;
    t.push_back(std::nextafter(half, (rng() & 1) != 0 ? 0.0 : 1e9));
  }
  t.push_back(0x1p52 + 1);
  t.push_back(std::nextafter(0x1p64, 0.0));
  t.push_back(-0.0);
  std::sort(t.begin(), t.end());
  t.erase(std::unique(t.begin(), t.end()), t.end());
  const std::vector<double> v(t.size(), 1.0);
  auto m = make<double>(fd::gt("x", 0));
  const std::vector<SampleColumn> columns = {
      {Name::intern("x"), t.data(), v.data(), t.size(), nullptr}};
  MonitorOutput<double> out;
  ::testing::internal::CaptureStderr();  // distinct doubles may share a nanosecond
  ASSERT_EQ(m.update_columns(columns, {}, out).end, BatchEnd::Complete);
  ::testing::internal::GetCapturedStderr();
  std::size_t k = 0;
  std::optional<Duration> last;
  for (double seconds : t) {
    const Duration expected = *Duration::from_secs_f64(seconds);
    if (last && !(*last < expected)) continue;  // refused as out of order
    last = expected;
    ASSERT_LT(k, out.evaluations.size());
    ASSERT_EQ(out.evaluations[k++].sync_step.timestamp, expected) << seconds;
  }
  EXPECT_EQ(k, out.evaluations.size());
}

// A wide table fed row by row gives what its per-signal columns give
// merged, and what they give a monitor without flat subprograms: NaN gaps,
// rows sharing a time point (also across blocks and within one
// nanosecond), every strategy.
TEST(MonitorColumns, WideRowsFeedAsMergedColumns) {
  const auto formula = fd::or_(fd::globally(interval_secs(0, 1), fd::gt("x", 0.5)),
                               fd::eventually(interval_secs(0, 0.5), fd::gt("y", 0.2)));
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  for (int round = 0; round < 40; ++round) {
    const std::size_t n = 1 + rng() % 60;
    std::vector<double> t(n);
    std::vector<double> x(n);
    std::vector<double> y(n);
    double now = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto step = rng() % 4;  // 0: the same time, 1: within a nanosecond
      now += step == 0 ? 0.0 : step == 1 ? 1e-13 : 0.25 * static_cast<double>(step);
      t[i] = now;
      x[i] = rng() % 4 == 0 ? std::nan("") : u(rng);
      y[i] = rng() % 3 == 0 ? std::nan("") : u(rng);
    }
    std::vector<double> xt, xv, yt, yv;
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isnan(x[i])) xt.push_back(t[i]), xv.push_back(x[i]);
      if (!std::isnan(y[i])) yt.push_back(t[i]), yv.push_back(y[i]);
    }
    const std::vector<SampleColumn> columns = {
        {Name::intern("x"), xt.data(), xv.data(), xt.size(), nullptr},
        {Name::intern("y"), yt.data(), yv.data(), yt.size(), nullptr}};
    // Three blocks, cut anywhere (an empty one too).
    std::size_t a = rng() % (n + 1);
    std::size_t b = rng() % (n + 1);
    if (a > b) std::swap(a, b);
    const std::size_t cuts[] = {0, a, b, n};
    std::array<std::array<const double*, 2>, 3> values;
    std::vector<RowBlock> blocks;
    for (std::size_t k = 0; k < 3; ++k) {
      values[k] = {x.data() + cuts[k], y.data() + cuts[k]};
      blocks.push_back({t.data() + cuts[k], values[k].data(), cuts[k + 1] - cuts[k]});
    }
    const std::vector<Name> signals = {Name::intern("x"), Name::intern("y")};
    for (auto strategy : {SynchronizationStrategy::ZeroOrderHold,
                          SynchronizationStrategy::Linear,
                          SynchronizationStrategy::None}) {
      const Config config{Semantics::DelayedQuantitative, Algorithm::Incremental, strategy};
      VerdictColumns<double> merged;
      VerdictColumns<double> wide;
      VerdictColumns<double> tree;
      auto by_columns = make<double>(formula, config);
      auto by_rows = make<double>(formula, config);
      Config without = config;
      without.fast = false;
      auto by_tree = make<double>(formula, without);
      ::testing::internal::CaptureStderr();  // samples refused as out of order
      const auto expected = by_columns.evaluate_columns(columns, {}, merged);
      const auto status = by_rows.evaluate_rows(signals, blocks, {}, wide);
      (void)by_tree.evaluate_columns(columns, {}, tree);
      ::testing::internal::GetCapturedStderr();
      ASSERT_EQ(status.end, expected.end) << round;
      EXPECT_EQ(status.taken, xt.size() + yt.size());
      EXPECT_EQ(wide.timestamps, merged.timestamps) << round;
      EXPECT_EQ(wide.values, merged.values) << round;
      EXPECT_EQ(tree.timestamps, merged.timestamps) << round;
      EXPECT_EQ(tree.values, merged.values) << round;
    }
  }
}

// Whole rows take a shortcut past the synchronizer's queue; what leaves and
// re-enters it (gaps, ties, a variable failing in the middle of a row, a
// poll that stops mid-row, steps left queued by a failure) must give what
// the same samples give fed one by one.
template <class T>
void expect_rows_as_samples(const fd::FormulaDefinition& formula, std::vector<Name> signals,
                            Semantics semantics, SynchronizationStrategy strategy,
                            std::uint64_t seed) {
  const Name th = Name::intern("th");
  const std::size_t width = signals.size();
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  for (int round = 0; round < 30; ++round) {
    const std::size_t n = 20 + rng() % 80;
    std::vector<double> t(n);
    std::vector<std::vector<double>> columns(width, std::vector<double>(n));
    double now = 0;
    for (std::size_t i = 0; i < n; ++i) {
      now += rng() % 8 == 0 ? 0.0 : 0.25;
      t[i] = now;
      for (auto& column : columns) column[i] = rng() % 10 == 0 ? std::nan("") : u(rng);
    }
    // The samples one by one, in the order of the rows' merge: by time,
    // then by column, then by row.
    struct Sample {
      std::size_t row;
      Step<double> step;
    };
    std::vector<Sample> order;
    for (std::size_t first = 0; first < n;) {
      std::size_t last = first;
      while (last < n && secs(t[last]) == secs(t[first])) ++last;
      for (std::size_t s = 0; s < width; ++s) {
        for (std::size_t i = first; i < last; ++i) {
          if (std::isnan(columns[s][i])) continue;
          order.push_back({i, {signals[s], columns[s][i], secs(t[i])}});
        }
      }
      first = last;
    }
    Variables by_rows_vars;
    Variables by_samples_vars;
    auto by_rows = make<T>(formula, {semantics, Algorithm::Incremental, strategy}, by_rows_vars);
    auto by_samples =
        make<T>(formula, {semantics, Algorithm::Incremental, strategy}, by_samples_vars);
    VerdictColumns<T> wide;
    VerdictColumns<T> expected;
    // Batches of rows; the variable is missing during the second one.
    std::size_t a = rng() % n;
    std::size_t b = rng() % n;
    if (a > b) std::swap(a, b);
    // A batch ends with a time point: the rows of one go in one call.
    const auto next_time_point = [&](std::size_t i) {
      while (i > 0 && i < n && secs(t[i]) == secs(t[i - 1])) ++i;
      return i;
    };
    a = next_time_point(a);
    b = next_time_point(b);
    std::size_t row = 0;
    std::size_t fed = 0;  // samples of `order` fed to by_samples
    for (int batch = 0; batch < 3 && row < n; ++batch) {
      const std::size_t until = batch == 0 ? a : batch == 1 ? b : n;
      if (batch == 1) {
        by_rows_vars.remove(th);
        by_samples_vars.remove(th);
      } else {
        by_rows_vars.set(th, 0.5);
        by_samples_vars.set(th, 0.5);
      }
      if (until <= row) continue;
      std::vector<const double*> values;
      for (const auto& column : columns) values.push_back(column.data() + row);
      const RowBlock block[] = {{t.data() + row, values.data(), until - row}};
      // The last batch may be stopped by a poll, in the middle of a row too.
      struct Poll {
        std::size_t asks;
        std::size_t asks_at_start;
        static std::size_t ask(void* self) {
          return --static_cast<Poll*>(self)->asks == 0 ? 0 : 3;
        }
      } poll{1 + rng() % 40, 0};
      poll.asks_at_start = poll.asks;
      const std::size_t first = 1 + rng() % 5;
      const BatchPoll polled = batch == 2 ? BatchPoll{&Poll::ask, &poll, first} : BatchPoll{};
      ::testing::internal::CaptureStderr();
      const BatchStatus status = by_rows.evaluate_rows(signals, block, polled, wide);
      // The same samples, one by one, up to where the batch stopped.
      std::size_t taken = 0;
      std::optional<std::string> failure;
      Step<double> last_fed;
      while (fed < order.size() && order[fed].row < until && taken < status.taken) {
        last_fed = order[fed].step;
        ++fed;
        ++taken;
        auto out = by_samples.process_step(last_fed);
        const MonitorOutput<T>& result = out ? *out : out.error().partial;
        for (const auto& v : result.verdicts()) expected.add(v);
        if (!out) {
          failure = out.error().message;
          break;
        }
      }
      ::testing::internal::GetCapturedStderr();
      std::size_t in_batch = 0;
      for (std::size_t i = row; i < until; ++i) {
        for (const auto& column : columns) in_batch += !std::isnan(column[i]);
      }
      if (batch == 2 && status.end != BatchEnd::Failed) {
        const std::size_t stop = first + 3 * (poll.asks_at_start - 1);
        EXPECT_EQ(status.taken, std::min(stop, in_batch)) << round;
        EXPECT_EQ(status.end, stop <= in_batch ? BatchEnd::Interrupted : BatchEnd::Complete);
      }
      ASSERT_EQ(status.taken, taken) << round << " batch " << batch;
      EXPECT_EQ(status.sample, last_fed) << round << " batch " << batch;
      ASSERT_EQ(status.end == BatchEnd::Failed, failure.has_value()) << round << " batch " << batch;
      if (failure) {
        EXPECT_EQ(status.message, *failure);
      }
      EXPECT_EQ(wide.timestamps, expected.timestamps) << round << " batch " << batch;
      EXPECT_EQ(wide.values, expected.values) << round << " batch " << batch;
      // The whole state too: steps left queued by a failure show only there.
      EXPECT_EQ(by_rows.snapshot(), by_samples.snapshot()) << round << " batch " << batch;
      if (status.end == BatchEnd::Interrupted) break;
      if (status.end == BatchEnd::Complete) {
        EXPECT_TRUE(fed == order.size() || order[fed].row >= until);
        row = until;
        continue;
      }
      // Failed: both go on after the failing sample's row.
      row = next_time_point(order[fed - 1].row + 1);
      while (fed < order.size() && order[fed].row < row) ++fed;
    }
  }
}

TEST(MonitorColumns, WholeRowsGiveWhatSamplesOneByOneGive) {
  const auto two = fd::globally(
      interval_secs(0, 1), fd::implies(fd::gt_var("x", "th"),
                                       fd::eventually(interval_secs(0, 0.5), fd::gt("y", 0.2))));
  // Columns in an order other than the synchronizer's (by name).
  const std::vector<Name> yx = {Name::intern("y"), Name::intern("x")};
  for (auto strategy : {SynchronizationStrategy::ZeroOrderHold, SynchronizationStrategy::Linear,
                        SynchronizationStrategy::None}) {
    expect_rows_as_samples<double>(two, yx, Semantics::DelayedQuantitative, strategy, 5);
  }
  // Under None the eager semantics aligns the signals too.
  expect_rows_as_samples<bool>(two, yx, Semantics::EagerQualitative,
                               SynchronizationStrategy::None, 6);
  expect_rows_as_samples<RobustnessInterval>(two, yx, Semantics::RobustnessInterval,
                                             SynchronizationStrategy::Linear, 7);
  // One signal, with and without a column the formula does not read.
  const auto one = fd::globally(interval_secs(0, 1), fd::gt_var("x", "th"));
  expect_rows_as_samples<double>(one, {Name::intern("x")}, Semantics::DelayedQuantitative,
                                 SynchronizationStrategy::None, 8);
  expect_rows_as_samples<double>(one, {Name::intern("x"), Name::intern("z")},
                                 Semantics::DelayedQuantitative, SynchronizationStrategy::None, 9);
}

// A row fed in one call must give, call for call, what update_batch gives
// for the same samples: the same outputs, refusals and failures, and the
// same state after. Rows here lack a signal now and then, repeat or go back
// in time, carry a signal the formula does not read, and meet a missing
// variable, so the whole-row shortcut is left and found again.
template <class T>
void expect_row_calls_as_batches(const fd::FormulaDefinition& formula, Semantics semantics,
                                 SynchronizationStrategy strategy, std::uint64_t seed) {
  const Name th = Name::intern("th");
  // Not in the synchronizer's (name) order.
  const std::vector<Name> all = {Name::intern("y"), Name::intern("x"), Name::intern("z")};
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  for (int round = 0; round < 20; ++round) {
    Variables by_rows_vars;
    Variables by_batches_vars;
    by_rows_vars.set(th, 0.5);
    by_batches_vars.set(th, 0.5);
    auto by_rows = make<T>(formula, {semantics, Algorithm::Incremental, strategy}, by_rows_vars);
    auto by_batches =
        make<T>(formula, {semantics, Algorithm::Incremental, strategy}, by_batches_vars);
    double now = 0;
    for (int call = 0; call < 60; ++call) {
      const unsigned pick = static_cast<unsigned>(rng() % 16);
      now = std::max(0.0, now + (pick == 0 ? -0.5 : pick == 1 ? 0.0 : 0.25));
      std::vector<Name> signals = {all[0], all[1]};
      if (pick == 2) signals.pop_back();
      if (pick == 3) signals.push_back(all[2]);
      if (pick == 4) signals.push_back(all[0]);
      if (pick == 5) std::swap(signals[0], signals.back());
      std::vector<double> values;
      std::vector<Step<double>> steps;
      for (const Name signal : signals) {
        values.push_back(u(rng));
        steps.push_back({signal, values.back(), secs(now)});
      }
      if (call == 20 + static_cast<int>(rng() % 20)) {
        by_rows_vars.remove(th);
        by_batches_vars.remove(th);
      } else if (rng() % 3 == 0) {
        by_rows_vars.set(th, 0.5);
        by_batches_vars.set(th, 0.5);
      }
      ::testing::internal::CaptureStderr();
      auto row = by_rows.process_row(signals, values, secs(now));
      auto batch = by_batches.update_batch(steps);
      ::testing::internal::GetCapturedStderr();
      SCOPED_TRACE(::testing::Message() << "round " << round << " call " << call);
      ASSERT_EQ(row.has_value(), batch.has_value());
      if (!row) {
        EXPECT_EQ(row.error().message, batch.error().message);
      }
      const MonitorOutput<T>& a = row ? *row : row.error().partial;
      const MonitorOutput<T>& b = batch ? *batch : batch.error().partial;
      EXPECT_EQ(a.input_signal, b.input_signal);
      EXPECT_EQ(a.input_timestamp, b.input_timestamp);
      EXPECT_EQ(a.input_value, b.input_value);
      EXPECT_EQ(a.rejected, b.rejected);
      ASSERT_EQ(a.evaluations.size(), b.evaluations.size());
      for (std::size_t i = 0; i < a.evaluations.size(); ++i) {
        EXPECT_EQ(a.evaluations[i].sync_step, b.evaluations[i].sync_step);
        EXPECT_TRUE(std::ranges::equal(a.evaluations[i].outputs, b.evaluations[i].outputs));
      }
      ASSERT_EQ(by_rows.snapshot(), by_batches.snapshot());
    }
  }
}

TEST(MonitorUpdate, RowCallsGiveWhatBatchesOfTheirSamplesGive) {
  const auto two = fd::globally(
      interval_secs(0, 1), fd::implies(fd::gt_var("x", "th"),
                                       fd::eventually(interval_secs(0, 0.5), fd::gt("y", 0.2))));
  // A flat program over both signals: no variable there.
  const auto lanes = fd::globally(interval_secs(0, 1),
                                  fd::or_(fd::gt("x", 0.5), fd::lt("y", 0.2)));
  for (auto strategy : {SynchronizationStrategy::ZeroOrderHold, SynchronizationStrategy::Linear,
                        SynchronizationStrategy::None}) {
    expect_row_calls_as_batches<double>(two, Semantics::DelayedQuantitative, strategy, 11);
    expect_row_calls_as_batches<double>(lanes, Semantics::DelayedQuantitative, strategy, 12);
  }
  expect_row_calls_as_batches<bool>(two, Semantics::EagerQualitative,
                                    SynchronizationStrategy::None, 13);
  expect_row_calls_as_batches<RobustnessInterval>(two, Semantics::RobustnessInterval,
                                                  SynchronizationStrategy::Linear, 14);
  // One signal: no rows to take whole.
  expect_row_calls_as_batches<double>(fd::globally(interval_secs(0, 1), fd::gt_var("x", "th")),
                                      Semantics::DelayedQuantitative,
                                      SynchronizationStrategy::None, 15);

  auto m = make<double>(two);
  const std::vector<Name> x = {Name::intern("x")};
  const std::vector<double> none;
  auto empty = m.process_row({}, none, secs(0));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "process_row requires at least one sample");
  auto mismatched = m.process_row(x, none, secs(0));
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error().message, "process_row requires one value per signal");
}

TEST(MonitorColumns, WideRowsStopWhereAskedAndAtADescent) {
  const std::vector<double> t = {0, 1, 2, 1.5};
  const std::vector<double> x = {1, 2, 3, 4};
  const double* values[] = {x.data()};
  const std::vector<Name> signals = {Name::intern("x")};
  const RowBlock whole[] = {{t.data(), values, 3}};
  struct Stop {
    static std::size_t now(void*) { return 0; }
  };
  auto m = make<double>(fd::gt("x", 0));
  VerdictColumns<double> verdicts;
  const BatchStatus stopped = m.evaluate_rows(signals, whole, {&Stop::now, nullptr, 2}, verdicts);
  EXPECT_EQ(stopped.end, BatchEnd::Interrupted);
  EXPECT_EQ(stopped.taken, 2u);
  EXPECT_EQ(stopped.sample, input({"x", 2, 1}));

  const RowBlock descending[] = {{t.data(), values, 4}};
  auto d = make<double>(fd::gt("x", 0));
  const BatchStatus failed = d.evaluate_rows(signals, descending, {}, verdicts);
  EXPECT_EQ(failed.end, BatchEnd::Failed);
  EXPECT_EQ(failed.message, "the time points of the rows descend");
}

TEST(MonitorColumns, FailingSampleCountsAsTaken) {
  Variables vars;
  auto m = make<double>(fd::gt_var("x", "th"), {}, vars);
  const std::vector<double> t = {0, 1, 2};
  const std::vector<double> v = {1, 2, 3};
  const std::vector<SampleColumn> columns = {{Name::intern("x"), t.data(), v.data(), 3, nullptr}};
  MonitorOutput<double> out;
  const BatchStatus status = m.update_columns(columns, {}, out);
  EXPECT_EQ(status.end, BatchEnd::Failed);
  EXPECT_EQ(status.message, "Variable 'th' not found in context");
  EXPECT_EQ(status.next, (std::vector<std::size_t>{1}));
  EXPECT_EQ(status.sample, input({"x", 1, 0}));
  EXPECT_EQ(out.input_timestamp, secs(0));
}

TEST(MonitorColumns, VerdictColumnsKeepTheLastReport) {
  VerdictColumns<double> columns;
  const Name o = Name::output();
  for (const auto& [value, at] :
       std::vector<std::pair<double, double>>{{1, 2}, {2, 3}, {3, 2}, {4, 1}, {5, 3}, {6, 4}}) {
    columns.add({o, value, secs(at)});
  }
  EXPECT_EQ(columns.timestamps, (std::vector<Duration>{secs(1), secs(2), secs(3), secs(4)}));
  EXPECT_EQ(columns.values, (std::vector<double>{4, 3, 5, 6}));
}

TEST(MonitorUpdate, NaiveMonitorEvaluatesThroughTheSameLoop) {
  auto m = make<bool>(fd::globally(interval_secs(0, 1), fd::gt("x", 0)),
                      {.semantics = Semantics::DelayedQualitative, .algorithm = Algorithm::Naive});
  EXPECT_EQ(m.temporal_depth(), secs(1));
  std::vector<Step<bool>> verdicts;
  for (const auto& s : inputs({{"x", 1, 0}, {"x", 2, 1}, {"x", -1, 2}, {"x", 3, 3}})) {
    auto out = m.process_step(s);
    ASSERT_TRUE(out.has_value());
    for (const auto& v : out->verdicts()) verdicts.push_back(v);
  }
  const Name x = Name::intern("x");
  EXPECT_EQ(verdicts, (std::vector<Step<bool>>{{x, true, secs(0)}, {x, false, secs(1)},
                                               {x, false, secs(2)}}));
}

TEST(MonitorUpdate, SteadyStateUpdatesAllocateNothing) {
  auto m = make<double>(fd::and_(fd::gt("x", 0), fd::lt("x", 5)));
  const Name x = Name::intern("x");
  auto feed = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const auto at = Duration::from_secs(static_cast<std::uint64_t>(i));
      auto out = m.process_step({x, 1.0 * (i % 7), at});
      ASSERT_TRUE(out.has_value());
      ASSERT_EQ(out->evaluations.size(), 1u);
      ASSERT_EQ(out->evaluations[0].outputs.size(), 1u);
    }
  };
  feed(0, 100);
  const std::size_t before = pelko::testing::allocation_count;
  feed(100, 1100);
  // One synchronized step with one output fits inline in the returned value.
  EXPECT_EQ(pelko::testing::allocation_count - before, 0u);
}

// Signals sampled together (a logger writing every column per row): once
// warm, neither the synchronizer, the operator tree nor the returned record
// allocates per update, under every strategy and with or without the flat
// subprograms.
TEST(MonitorUpdate, SignalsSampledTogetherAllocateNothingOnceWarm) {
  struct Case {
    const char* formula;
    std::vector<const char*> signals;
    SynchronizationStrategy strategy;
    bool fast;
  };
  const std::string two = "G[0, 10](x > 0.5) && F[0, 5](y < 0.2)";
  const std::string mixed = "G[0, 10](x > 0.5 || y < 0.2)";
  const std::string three = two + " && G[0, 20](z > 0.1)";
  using Z = SynchronizationStrategy;
  const std::vector<Case> cases = {
      {two.c_str(), {"x", "y"}, Z::ZeroOrderHold, true},
      {two.c_str(), {"x", "y"}, Z::Linear, true},
      {two.c_str(), {"x", "y"}, Z::None, true},
      {two.c_str(), {"y", "x"}, Z::ZeroOrderHold, false},
      {mixed.c_str(), {"x", "y"}, Z::ZeroOrderHold, true},
      {three.c_str(), {"z", "x", "y"}, Z::Linear, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.formula) + " " + std::string(synchronizer::to_string(c.strategy)) +
                 (c.fast ? " fast" : " tree"));
    auto parsed = parser::parse_stl(c.formula);
    ASSERT_TRUE(parsed.has_value());
    auto built = StlMonitor<double>::builder()
                     .formula(std::move(*parsed))
                     .synchronization_strategy(c.strategy)
                     .fast_subprograms(c.fast)
                     .build();
    ASSERT_TRUE(built.has_value()) << built.error();
    StlMonitor<double> m = std::move(*built);
    std::size_t outputs = 0;
    auto feed = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        const auto at = Duration::from_secs(static_cast<std::uint64_t>(i));
        for (const char* signal : c.signals) {
          auto out = m.process_step({Name::intern(signal), 0.1 * (i % 11), at});
          ASSERT_TRUE(out.has_value());
          for (const auto& e : out->evaluations) outputs += e.outputs.size();
        }
      }
    };
    feed(0, 100);
    const std::size_t before = pelko::testing::allocation_count;
    outputs = 0;
    feed(100, 1100);
    EXPECT_EQ(pelko::testing::allocation_count - before, 0u);
    EXPECT_EQ(outputs, 1000u);
  }
}

// A failed call keeps its message, returns what it computed before the
// failing step, and leaves the steps queued behind it for the next call.
TEST(MonitorUpdate, MissingVariableKeepsPartialResultsAndQueuedSteps) {
  Variables vars;
  const Name th = Name::intern("th");
  vars.set(th, 0);
  auto m = make<double>(fd::or_(fd::gt("a", 0), fd::gt_var("x", "th")), {}, vars);
  ASSERT_TRUE(m.process_step(input({"a", -1, 1})));
  auto x1 = m.process_step(input({"x", 1, 1}));
  ASSERT_TRUE(x1.has_value());
  EXPECT_EQ(x1->verdicts(), (std::vector<Step<double>>{{Name::intern("x"), 1.0, secs(1)}}));
  ASSERT_TRUE(m.process_step(input({"a", -1, 2})));
  ASSERT_TRUE(m.process_step(input({"a", -1, 3})));
  vars.remove(th);

  // x(3) releases times 2 and 3: a at 2 goes through, x's estimate at 2
  // fails, and a and x at 3 stay queued.
  auto failed = m.process_step(input({"x", 3, 3}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Variable 'th' not found in context");
  const auto& partial = failed.error().partial;
  EXPECT_EQ(partial.input_signal, Name::intern("x"));
  EXPECT_EQ(partial.input_timestamp, secs(3));
  EXPECT_EQ(partial.input_value, 3.0);
  EXPECT_EQ(sync_steps(partial), inputs({{"a", -1, 2}}));

  vars.set(th, 1);
  auto next = m.process_step(input({"a", -1, 4}));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->input_timestamp, secs(4));
  EXPECT_EQ(sync_steps(*next), inputs({{"a", -1, 3}, {"x", 3, 3}}));
  EXPECT_EQ(next->verdicts(), (std::vector<Step<double>>{{Name::intern("a"), 2.0, secs(3)}}));
}

// ---------------------------------------------------------------------------
// Output forms

TEST(MonitorOutputForms, LaterReportOfATimePointWins) {
  const Name x = Name::intern("x");
  MonitorOutput<double> out{x, secs(3), 1.0, {}, {}};
  out.evaluations.push_back({input({"x", 1, 2}), {result(5, 2), result(1, 1)}});
  out.evaluations.push_back({input({"x", 1, 2.5}), {}});
  out.evaluations.push_back({input({"x", 1, 3}), {result(7, 2), result(0.5, 0.5)}});
  EXPECT_EQ(out.verdicts(), (std::vector<Step<double>>{
                                {x, 0.5, secs(0.5)}, {x, 1.0, secs(1)}, {x, 7.0, secs(2)}}));
  EXPECT_EQ(out.to_string(), "t=500ms: 0.5\nt=1s: 1.0\nt=2s: 7.0");
}

TEST(MonitorOutputForms, TextAndDebugForms) {
  MonitorOutput<bool> out{Name::intern("x"), secs(1.5), 1.0, {}, {}};
  out.evaluations.push_back({input({"x", 1, 1.5}),
                             {{Name::output(), true, secs(0.5)},
                              {Name::output(), false, secs(1.5)}}});
  out.evaluations.push_back({input({"y", -0.25, 1.5}), {}});
  EXPECT_EQ(out.to_string(), "t=500ms: true\nt=1.5s: false");
  EXPECT_EQ(out.to_debug_string(),
            "MonitorOutput { input_signal: \"x\", input_timestamp: 1.5s, input_value: 1.0, "
            "evaluations: [SyncStepResult { sync_step: Step { signal: \"x\", value: 1.0, "
            "timestamp: 1.5s }, outputs: [Step { signal: \"output\", value: true, timestamp: "
            "500ms }, Step { signal: \"output\", value: false, timestamp: 1.5s }] }, "
            "SyncStepResult { sync_step: Step { signal: \"y\", value: -0.25, timestamp: 1.5s }, "
            "outputs: [] }] }");

  const double inf = std::numeric_limits<double>::infinity();
  MonitorOutput<RobustnessInterval> rosi{Name::intern("x"), secs(2), 3.0, {}, {}};
  rosi.evaluations.push_back({input({"x", 3, 2}), {{Name::output(), {-inf, 1.5}, secs(2)}}});
  EXPECT_EQ(rosi.to_string(), "t=2s: RobustnessInterval(-inf, 1.5)");
  EXPECT_EQ(rosi.to_debug_string(),
            "MonitorOutput { input_signal: \"x\", input_timestamp: 2s, input_value: 3.0, "
            "evaluations: [SyncStepResult { sync_step: Step { signal: \"x\", value: 3.0, "
            "timestamp: 2s }, outputs: [Step { signal: \"output\", value: "
            "RobustnessInterval(-inf, 1.5), timestamp: 2s }] }] }");

  MonitorOutput<double> empty{Name::intern("x"), secs(0), 0.0, {}, {}};
  EXPECT_EQ(empty.to_string(), "No verdicts available\n");
  EXPECT_EQ(empty.to_debug_string(),
            "MonitorOutput { input_signal: \"x\", input_timestamp: 0ns, input_value: 0.0, "
            "evaluations: [] }");
}

// ---------------------------------------------------------------------------
// Naive and incremental agree

// Random single-signal formulas (no until, no variables) and traces with
// irregular spacing, NaN and infinite samples.
class RandomCase {
 public:
  /// with_until: until nodes too (the naive evaluator reads until otherwise).
  /// two_signals: leaves read x or y, and traces carry both.
  /// coinciding_until: until nodes of the form φ U[0, b] (φ ∧ χ), where the
  /// two algorithms' untils agree (see AgreeOnUntilWhereTheDefinitionsCoincide).
  explicit RandomCase(unsigned seed, bool with_until = false, bool two_signals = false,
                      bool coinciding_until = false)
      : rng_(seed),
        with_until_(with_until),
        two_signals_(two_signals),
        coinciding_until_(coinciding_until) {}

  fd::FormulaDefinition formula(int depth) {
    if (coinciding_until_ && depth > 0 && pick(0, 2) == 0) {
      fd::FormulaDefinition phi = formula(depth - 1);
      fd::FormulaDefinition psi = fd::and_(phi, formula(depth - 1));
      return fd::until({Duration::zero(), secs(half_steps(0, 6))}, std::move(phi), std::move(psi));
    }
    if (depth == 0 || pick(0, 4) == 0) {
      const int leaf = pick(0, 9);
      const char* signal = two_signals_ && pick(0, 1) == 1 ? "y" : "x";
      if (leaf < 4) return fd::gt(signal, half_steps(-4, 4));
      if (leaf < 8) return fd::lt(signal, half_steps(-4, 4));
      return leaf == 8 ? fd::true_() : fd::false_();
    }
    return testing::random_node(
        pick(0, with_until_ ? 6 : 5), [&] { return formula(depth - 1); },
        [&] { return interval(); });
  }

  // x and y sampled at the same time points, arriving in an order that keeps
  // each signal's own order: samples of one time point come in either order,
  // and now and then one signal runs several time points ahead of the other.
  std::vector<Step<double>> two_signal_trace(int length) {
    const auto xs = trace(length);
    std::vector<Step<double>> ys = xs;
    for (auto& s : ys) {
      s.signal = Name::intern("y");
      s.value = half_steps(-6, 6);
    }
    std::vector<Step<double>> merged;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < xs.size() || j < ys.size()) {
      const bool take_x = j == ys.size() || (i < xs.size() && pick(0, 1) == 0);
      const int burst = pick(0, 5) == 0 ? pick(1, 6) : 1;
      for (int k = 0; k < burst; ++k) {
        if (take_x && i < xs.size()) merged.push_back(xs[i++]);
        if (!take_x && j < ys.size()) merged.push_back(ys[j++]);
      }
    }
    return merged;
  }

  std::vector<Step<double>> trace(int length) {
    std::vector<Step<double>> out;
    double t = 0;
    for (int i = 0; i < length; ++i) {
      double value = half_steps(-6, 6);
      const int special = pick(0, 29);
      if (special < 3) value = std::numeric_limits<double>::quiet_NaN();
      if (special == 3) value = std::numeric_limits<double>::infinity();
      if (special == 4) value = -std::numeric_limits<double>::infinity();
      out.push_back({Name::intern("x"), value, secs(t)});
      t += 0.5 * pick(1, 3);
    }
    return out;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  double half_steps(int lo, int hi) { return 0.5 * pick(lo, hi); }
  fd::TimeInterval interval() {
    Duration a = secs(half_steps(0, 4));
    Duration b = a.saturating_add(secs(half_steps(0, 6)));
    if (pick(0, 9) == 0) std::swap(a, b);  // occasionally an always-empty window
    return {a, b};
  }

  std::mt19937 rng_;
  bool with_until_;
  bool two_signals_;
  bool coinciding_until_;
};

struct Agreement {
  int compared = 0;
  int naive_only = 0;
  int incremental_only = 0;
};

// Runs both algorithms over the trace; every time point is final under the
// delayed semantics, so each must be reported at most once.
template <class T>
void cross_check(const fd::FormulaDefinition& f, Semantics semantics,
                 const std::vector<Step<double>>& trace, Agreement& agreement,
                 SynchronizationStrategy strategy = SynchronizationStrategy::ZeroOrderHold) {
  auto naive =
      make<T>(f, {.semantics = semantics, .algorithm = Algorithm::Naive, .strategy = strategy});
  auto incremental = make<T>(f, {.semantics = semantics, .strategy = strategy});
  std::map<Duration, T> by_naive;
  std::map<Duration, T> by_incremental;
  auto collect = [&](StlMonitor<T>& m, std::map<Duration, T>& into) {
    for (const auto& s : trace) {
      auto out = m.process_step(s);
      ASSERT_TRUE(out.has_value());
      for (const auto& e : out->evaluations) {
        for (const auto& o : e.outputs) {
          EXPECT_TRUE(into.emplace(o.timestamp, o.value).second)
              << "time point reported twice: " << core::format_duration(o.timestamp);
        }
      }
    }
  };
  collect(naive, by_naive);
  collect(incremental, by_incremental);
  for (const auto& [t, value] : by_naive) {
    auto it = by_incremental.find(t);
    if (it == by_incremental.end()) {
      ++agreement.naive_only;
      continue;
    }
    ++agreement.compared;
    EXPECT_TRUE(testing::same_value(value, it->second))
        << "t=" << core::format_duration(t) << " naive " << core::format_debug_value(value)
        << " incremental " << core::format_debug_value(it->second);
  }
  for (const auto& [t, value] : by_incremental) {
    if (!by_naive.contains(t)) ++agreement.incremental_only;
  }
}

TEST(NaiveAgainstIncremental, AgreeOnRandomFormulasAndTraces) {
  Agreement quantitative;
  Agreement qualitative;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    RandomCase gen(seed);
    const auto f = gen.formula(4);
    const auto trace = gen.trace(40);
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ": " << f.to_string());
    cross_check<double>(f, Semantics::DelayedQuantitative, trace, quantitative);
    cross_check<bool>(f, Semantics::DelayedQualitative, trace, qualitative);
  }
  // The comparison must not be vacuous.
  EXPECT_GT(quantitative.compared, 3000);
  EXPECT_GT(qualitative.compared, 3000);
  std::printf("compared %d / %d; naive only %d / %d; incremental only %d / %d\n",
              quantitative.compared, qualitative.compared, quantitative.naive_only,
              qualitative.naive_only, quantitative.incremental_only,
              qualitative.incremental_only);
}

// The incremental until reads φ on [t, t'] (φ at the candidate t' counts),
// the naive one on [t + a, t'). They agree where φ at t' cannot change a
// candidate: with a = 0 and ψ = φ ∧ χ, ψ(t') never exceeds φ(t'). There
// both must give the same verdicts, so a fault in either until shows.
TEST(NaiveAgainstIncremental, AgreeOnUntilWhereTheDefinitionsCoincide) {
  Agreement quantitative;
  Agreement qualitative;
  int untils = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    RandomCase gen(seed, /*with_until=*/false, /*two_signals=*/false,
                   /*coinciding_until=*/true);
    const auto f = gen.formula(3);
    untils += f.to_string().find(" U[") != std::string::npos;
    const auto trace = gen.trace(40);
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ": " << f.to_string());
    cross_check<double>(f, Semantics::DelayedQuantitative, trace, quantitative);
    cross_check<bool>(f, Semantics::DelayedQualitative, trace, qualitative);
  }
  EXPECT_GT(untils, 150);
  EXPECT_GT(quantitative.compared, 3000);
  EXPECT_GT(qualitative.compared, 3000);
}

// The example the README and the stubs give of where the two differ.
TEST(NaiveAgainstIncremental, UntilDiffersAsDocumented) {
  const auto f = *parser::parse_stl("(x < 5) U[0, 2] (x > 3)");
  for (const auto& [algorithm, expected] :
       {std::pair{Algorithm::Incremental, -1.0}, std::pair{Algorithm::Naive, 3.0}}) {
    auto m = make<double>(f, {.semantics = Semantics::DelayedQuantitative, .algorithm = algorithm});
    std::vector<Step<double>> verdicts;
    for (const auto& [value, t] : {std::pair{0.0, 0.0}, std::pair{6.0, 1.0}, std::pair{0.0, 2.0}}) {
      auto out = m.process_step({Name::intern("x"), value, secs(t)});
      ASSERT_TRUE(out.has_value());
      for (const auto& v : out->verdicts()) verdicts.push_back(v);
    }
    ASSERT_EQ(verdicts.size(), 1u) << core::to_string(algorithm);
    EXPECT_EQ(verdicts[0].timestamp, Duration::zero());
    EXPECT_EQ(verdicts[0].value, expected) << core::to_string(algorithm);
  }
}

bool by_time(const Step<double>& a, const Step<double>& b) { return a.timestamp < b.timestamp; }

// The samples of the signals the formula reads (of x when it reads none).
// Time moves forward with every signal the formula reads; samples of other
// signals would move it on their own, out of step.
std::vector<Step<double>> reads_only(const fd::FormulaDefinition& f,
                                     const std::vector<Step<double>>& trace) {
  core::NameSet read = f.get_signal_identifiers();
  if (read.empty()) read.insert(Name::intern("x"));
  std::vector<Step<double>> out;
  for (const auto& s : trace) {
    if (read.contains(s.signal)) out.push_back(s);
  }
  return out;
}

// The two signals at their own time points: y a quarter second after x.
std::vector<Step<double>> y_a_quarter_later(std::vector<Step<double>> trace) {
  for (auto& s : trace) {
    if (s.signal == Name::intern("y")) s.timestamp = s.timestamp.saturating_add(secs(0.25));
  }
  return trace;
}

// Two signals sampled at their own time points (y a quarter second after x)
// fed in time order, where the synchronizer's estimates give both algorithms
// the same aligned steps; and two signals at the same time points with one
// running ahead of the other, where a time point's window is final only once
// the lagging one has got past it. The second kind keeps the samples of both
// signals even where the formula reads one: a sample of the other closes
// none of its windows. (A formula that reads no signal takes every step's
// time as a time point of its own, from either signal, so it is left out.)
// The verdicts must agree.
TEST(NaiveAgainstIncremental, AgreeOverTwoSignals) {
  for (const bool own_time_points : {true, false}) {
    for (const auto strategy : {SynchronizationStrategy::None,
                                SynchronizationStrategy::ZeroOrderHold,
                                SynchronizationStrategy::Linear}) {
      Agreement quantitative;
      Agreement qualitative;
      for (unsigned seed = 1; seed <= 300; ++seed) {
        RandomCase gen(seed, /*with_until=*/false, /*two_signals=*/true);
        const auto f = gen.formula(4);
        std::vector<Step<double>> trace;
        if (own_time_points) {
          trace = reads_only(f, y_a_quarter_later(gen.two_signal_trace(40)));
          std::stable_sort(trace.begin(), trace.end(),
                           [](const Step<double>& a, const Step<double>& b) {
                             return a.timestamp < b.timestamp;
                           });
        } else {
          trace = gen.two_signal_trace(40);
          if (f.get_signal_identifiers().empty()) continue;
        }
        SCOPED_TRACE(::testing::Message()
                     << (own_time_points ? "own time points" : "out of step") << ", strategy "
                     << synchronizer::to_string(strategy) << ", seed " << seed << ": "
                     << f.to_string());
        cross_check<double>(f, Semantics::DelayedQuantitative, trace, quantitative, strategy);
        cross_check<bool>(f, Semantics::DelayedQualitative, trace, qualitative, strategy);
        if (HasFailure()) return;
      }
      EXPECT_GT(quantitative.compared, 3000);
      EXPECT_GT(qualitative.compared, 3000);
    }
  }
}

// The trace with samples of z, which no formula reads, between its own.
std::vector<Step<double>> with_unread_z(const std::vector<Step<double>>& trace) {
  std::vector<Step<double>> out;
  std::optional<Duration> last_z;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    out.push_back(trace[i]);
    const Duration t = trace[i].timestamp.saturating_add(secs(0.125));
    if (i % 3 == 1 && (!last_z || *last_z < t)) {
      out.push_back({Name::intern("z"), 0.0, t});
      last_z = t;
    }
  }
  return out;
}

// The cases the semantics are cross-checked on: seeds 1 to 300 over one
// signal; then over x and y out of step at the same time points; at their own
// time points (no estimates); with the samples of a signal the formula does
// not read left in, under None: out of step at the same time points, at
// their own time points in time order and out of step; and at their own
// time points out of step under ZeroOrderHold. Those under None have samples
// of an unread signal z among them too.
// The formulas have constants among their leaves.
struct SemanticsCase {
  fd::FormulaDefinition formula;
  std::vector<Step<double>> trace;
  SynchronizationStrategy strategy;
  std::string label;
};
constexpr unsigned kSemanticsCases = 2100;

SemanticsCase semantics_case(unsigned run) {
  const unsigned mode = run / 300;
  const unsigned seed = run % 300 + 1;
  RandomCase gen(seed, /*with_until=*/true, /*two_signals=*/mode > 0);
  auto f = gen.formula(4);
  std::vector<Step<double>> trace;
  SynchronizationStrategy strategy = SynchronizationStrategy::ZeroOrderHold;
  std::string how;
  switch (mode) {
    case 0:
      trace = gen.trace(40);
      break;
    case 1:
      trace = reads_only(f, gen.two_signal_trace(40));
      how = " (x and y out of step)";
      break;
    case 2:
      trace = reads_only(f, y_a_quarter_later(gen.two_signal_trace(40)));
      strategy = SynchronizationStrategy::None;
      how = " (x and y at their own times)";
      break;
    case 3:
      trace = gen.two_signal_trace(40);
      strategy = SynchronizationStrategy::None;
      how = " (x and y out of step, unread ones kept)";
      break;
    case 4:
      trace = y_a_quarter_later(gen.two_signal_trace(40));
      std::stable_sort(trace.begin(), trace.end(), by_time);
      strategy = SynchronizationStrategy::None;
      how = " (x and y at their own times, unread ones kept)";
      break;
    default:
      trace = y_a_quarter_later(gen.two_signal_trace(40));
      strategy = mode == 5 ? SynchronizationStrategy::None : SynchronizationStrategy::ZeroOrderHold;
      how = mode == 5 ? " (own times, out of step, None)"
                      : " (own times, out of step, ZeroOrderHold)";
      break;
  }
  // A formula that reads no signal has a time point at every step: x and y
  // at the same time would give it twice.
  if (mode >= 3 && f.get_signal_identifiers().empty()) trace = reads_only(f, trace);
  // (Under ZeroOrderHold z's time points would give x and y estimates.)
  if (strategy == SynchronizationStrategy::None && mode >= 3) trace = with_unread_z(trace);
  std::string label = "seed " + std::to_string(seed) + how + ": " + f.to_string();
  return {std::move(f), std::move(trace), strategy, std::move(label)};
}

// The time points a formula may report on a trace: those of the samples of
// the signals it reads (of every sample when it reads none). A sample of
// another signal is no time point of the formula.
std::set<Duration> possible_time_points(const fd::FormulaDefinition& f,
                                        const std::vector<Step<double>>& trace) {
  const core::NameSet read = f.get_signal_identifiers();
  std::set<Duration> out;
  for (const auto& s : trace) {
    if (read.empty() || read.contains(s.signal)) out.insert(s.timestamp);
  }
  return out;
}

// The eager semantics reports each verdict as soon as the samples decide it:
// the same verdict the delayed semantics reports once the window is
// complete, never later (but see below), and never a time point twice. Either reports only
// time points of the signals the formula reads.
TEST(TwoSignals, FlatSubprogramsChangeNoOutput) {
  // The brake requirement with the brake sampled every other second: the
  // monitor with flat subprograms and the one without them give the same
  // records under each synchronization.
  const auto f = *parser::parse_stl("G[0, 6]((speed > 30) -> F[0, 2](brake > $b))");
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<Step<double>> trace;
  for (int i = 0; i < 200; ++i) {
    trace.push_back({Name::intern("speed"), 60.0 * uniform(rng), secs(i)});
    if (i % 2 == 0) trace.push_back({Name::intern("brake"), uniform(rng), secs(i)});
  }
  for (const auto strategy : {SynchronizationStrategy::None,
                              SynchronizationStrategy::ZeroOrderHold,
                              SynchronizationStrategy::Linear}) {
    Variables vars;
    vars.set(Name::intern("b"), 0.5);
    auto build = [&](bool fast) {
      return *StlMonitor<double>::builder()
                  .formula(f)
                  .synchronization_strategy(strategy)
                  .variables(vars)
                  .fast_subprograms(fast)
                  .build();
    };
    StlMonitor<double> fast = build(true);
    StlMonitor<double> tree = build(false);
    std::size_t outputs = 0;
    for (const auto& step : trace) {
      auto a = fast.process_step(step);
      auto b = tree.process_step(step);
      ASSERT_TRUE(a.has_value() && b.has_value());
      ASSERT_EQ(a->to_debug_string(), b->to_debug_string()) << synchronizer::to_string(strategy);
      for (const auto& e : a->evaluations) outputs += e.outputs.size();
    }
    EXPECT_GT(outputs, 90u) << synchronizer::to_string(strategy);
  }
}

TEST(EagerAgainstDelayed, SameVerdictsNeverLater) {
  int compared = 0;
  int earlier = 0;
  for (unsigned run = 0; run < kSemanticsCases; ++run) {
    const SemanticsCase c = semantics_case(run);
    SCOPED_TRACE(c.label);
    const std::set<Duration> possible = possible_time_points(c.formula, c.trace);
    // time point -> (verdict, index of the sample that brought it)
    auto collect = [&](Semantics semantics) {
      auto m = make<bool>(c.formula, {.semantics = semantics, .strategy = c.strategy});
      std::map<Duration, std::pair<bool, std::size_t>> got;
      for (std::size_t i = 0; i < c.trace.size(); ++i) {
        auto out = m.process_step(c.trace[i]);
        EXPECT_TRUE(out.has_value());
        if (!out) return got;
        for (const auto& e : out->evaluations) {
          for (const auto& o : e.outputs) {
            EXPECT_TRUE(got.emplace(o.timestamp, std::make_pair(o.value, i)).second)
                << "time point reported twice: " << core::format_duration(o.timestamp);
            EXPECT_TRUE(possible.contains(o.timestamp))
                << core::to_string(semantics)
                << " reported t=" << core::format_duration(o.timestamp)
                << ", no time point of a signal the formula reads";
          }
        }
      }
      return got;
    };
    const auto eager = collect(Semantics::EagerQualitative);
    const auto delayed = collect(Semantics::DelayedQualitative);
    // Under None the eager monitor of two signals takes samples in time
    // order, each once every signal has got as far; the delayed one takes
    // them as they come and may finish a window sooner. By the end, eager
    // has judged every time point whose window the samples taken so far
    // cover.
    const core::NameSet read = c.formula.get_signal_identifiers();
    const bool in_time_order = c.strategy == SynchronizationStrategy::None && read.size() > 1;
    Duration taken_until = Duration::max();
    if (in_time_order) {
      Duration everyone = Duration::max();  // how far every read signal got
      for (const Name s : read) {
        Duration last;
        for (const auto& step : c.trace) {
          if (step.signal == s) last = std::max(last, step.timestamp);
        }
        everyone = std::min(everyone, last);
      }
      for (const Name s : read) {
        Duration taken;
        for (const auto& step : c.trace) {
          if (step.signal == s && step.timestamp <= everyone) taken = std::max(taken, step.timestamp);
        }
        taken_until = std::min(taken_until, taken);
      }
    }
    const Duration depth =
        make<bool>(c.formula, {.semantics = Semantics::DelayedQualitative}).temporal_depth();
    for (const auto& [t, verdict] : delayed) {
      auto it = eager.find(t);
      if (in_time_order && it == eager.end() && taken_until < t.saturating_add(depth)) continue;
      ASSERT_NE(it, eager.end()) << "eager never reported t=" << core::format_duration(t);
      EXPECT_EQ(it->second.first, verdict.first) << "t=" << core::format_duration(t);
      if (!in_time_order) {
        EXPECT_LE(it->second.second, verdict.second) << "t=" << core::format_duration(t);
      }
      ++compared;
      if (it->second.second < verdict.second) ++earlier;
    }
    if (HasFailure()) return;
  }
  // Not vacuous: many verdicts compared, and eager is earlier for some.
  EXPECT_GT(compared, 6000);
  EXPECT_GT(earlier, 600);
}

// Rosi narrows an interval of still-possible robustness values: by the call
// in which the delayed semantics reports a time point, the interval Rosi
// reports for it is the single value the delayed semantics reports, and
// stays so, also when two signals arrive out of step.
TEST(RosiAgainstDelayed, IntervalIsFinalNoLaterThanTheDelayedValue) {
  int compared = 0;
  for (unsigned run = 0; run < kSemanticsCases; ++run) {
    const SemanticsCase c = semantics_case(run);
    SCOPED_TRACE(c.label);
    const std::set<Duration> possible = possible_time_points(c.formula, c.trace);
    auto rosi = make<RobustnessInterval>(
        c.formula, {.semantics = Semantics::RobustnessInterval, .strategy = c.strategy});
    auto delayed = make<double>(
        c.formula, {.semantics = Semantics::DelayedQuantitative, .strategy = c.strategy});
    // time point -> every interval reported, with the index of its call
    std::map<Duration, std::vector<std::pair<std::size_t, RobustnessInterval>>> reports;
    std::map<Duration, std::pair<double, std::size_t>> value;
    for (std::size_t i = 0; i < c.trace.size(); ++i) {
      auto r = rosi.process_step(c.trace[i]);
      auto d = delayed.process_step(c.trace[i]);
      ASSERT_TRUE(r.has_value());
      ASSERT_TRUE(d.has_value());
      for (const auto& e : r->evaluations) {
        for (const auto& o : e.outputs) {
          reports[o.timestamp].push_back({i, o.value});
          EXPECT_TRUE(possible.contains(o.timestamp))
              << "Rosi reported t=" << core::format_duration(o.timestamp)
              << ", no time point of a signal the formula reads";
        }
      }
      for (const auto& e : d->evaluations) {
        for (const auto& o : e.outputs) value[o.timestamp] = {o.value, i};
      }
    }
    for (const auto& [t, delayed_value] : value) {
      const auto [v, call] = delayed_value;
      auto it = reports.find(t);
      ASSERT_NE(it, reports.end()) << "Rosi never reported t=" << core::format_duration(t);
      auto is_v = [v](const RobustnessInterval& i) {
        return testing::same_value(i.lower, v) && testing::same_value(i.upper, v);
      };
      std::optional<RobustnessInterval> by_then;  // the last report up to that call
      for (const auto& [when, interval] : it->second) {
        if (when <= call) {
          by_then = interval;
        } else {
          EXPECT_TRUE(is_v(interval))
              << "t=" << core::format_duration(t) << " delayed " << core::format_debug_value(v)
              << ", later Rosi " << core::format_debug_value(interval);
        }
      }
      ASSERT_TRUE(by_then.has_value())
          << "Rosi reported t=" << core::format_duration(t) << " only after the delayed value";
      EXPECT_TRUE(is_v(*by_then)) << "t=" << core::format_duration(t) << " delayed "
                                  << core::format_debug_value(v) << " in call " << call
                                  << ", Rosi by then " << core::format_debug_value(*by_then);
      ++compared;
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(compared, 6000);
}

// A window over two signals is final only once both have reached its end:
// a sample of x at the window's end says nothing about y there.
TEST(TwoSignals, WindowWaitsForEverySignalItReads) {
  const auto f = fd::globally(interval_secs(0, 2), fd::and_(fd::gt("x", 0), fd::gt("y", 0)));
  const std::vector<double> xs = {1, 2, -1, 3, 4, 5};
  const std::vector<double> ys = {5, 4, 3, 2, 1, -2};
  for (const auto strategy : {SynchronizationStrategy::None, SynchronizationStrategy::ZeroOrderHold,
                              SynchronizationStrategy::Linear}) {
    for (const auto algorithm : {Algorithm::Incremental, Algorithm::Naive}) {
      auto m = make<double>(f, {.algorithm = algorithm, .strategy = strategy});
      std::map<Duration, double> got;
      for (std::size_t i = 0; i < xs.size(); ++i) {
        for (const auto& [signal, value] : {std::pair{"x", xs[i]}, std::pair{"y", ys[i]}}) {
          auto out = m.process_step({Name::intern(signal), value, secs(static_cast<double>(i))});
          ASSERT_TRUE(out.has_value());
          for (const auto& s : out->verdicts()) got[s.timestamp] = s.value;
        }
      }
      // min over [t, t + 2] of min(x, y): x at 2 s is -1, y at 5 s is -2.
      EXPECT_EQ(got, (std::map<Duration, double>{{secs(0), -1}, {secs(1), -1}, {secs(2), -1},
                                                 {secs(3), -2}}))
          << synchronizer::to_string(strategy) << ", " << core::to_string(algorithm);
    }
  }
}

// The same samples give the same verdicts whether the two signals arrive in
// step or one runs ahead of the other.
TEST(TwoSignals, VerdictsDoNotDependOnHowTheSignalsInterleave) {
  int compared = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    RandomCase gen(seed, /*with_until=*/true, /*two_signals=*/true);
    const auto f = gen.formula(4);
    const auto out_of_step = reads_only(f, gen.two_signal_trace(40));
    auto in_step = out_of_step;
    std::stable_sort(in_step.begin(), in_step.end(),
                     [](const Step<double>& a, const Step<double>& b) {
                       return a.timestamp < b.timestamp;
                     });
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ": " << f.to_string());
    for (const auto semantics : {Semantics::DelayedQualitative, Semantics::EagerQualitative}) {
      const auto a = last_reports<bool>(f, semantics, in_step);
      EXPECT_EQ(a, last_reports<bool>(f, semantics, out_of_step)) << core::to_string(semantics);
      compared += static_cast<int>(a.size());
    }
    EXPECT_EQ(last_reports<double>(f, Semantics::DelayedQuantitative, in_step),
              last_reports<double>(f, Semantics::DelayedQuantitative, out_of_step));
    if (HasFailure()) return;
  }
  EXPECT_GT(compared, 3000);
}

// ---------------------------------------------------------------------------
// Time points and final values across the semantics

// Every output of a run, per call, in debug text; and the last report per
// time point.
struct Reports {
  std::vector<std::vector<std::string>> calls;
  std::map<Duration, std::string> last;
};

template <class T>
Reports run_all(const fd::FormulaDefinition& f, Semantics semantics,
                SynchronizationStrategy strategy, const std::vector<Step<double>>& trace) {
  auto m = make<T>(f, {.semantics = semantics, .strategy = strategy});
  Reports run;
  for (const auto& s : trace) {
    auto out = m.process_step(s);
    EXPECT_TRUE(out.has_value());
    if (!out) break;
    auto& call = run.calls.emplace_back();
    for (const auto& e : out->evaluations) {
      for (const auto& o : e.outputs) {
        call.push_back(core::format_duration(o.timestamp) + " " +
                       core::format_debug_value(o.value));
        run.last[o.timestamp] = core::format_debug_value(o.value);
      }
    }
  }
  return run;
}

Reports run_any(const fd::FormulaDefinition& f, Semantics semantics,
                SynchronizationStrategy strategy, const std::vector<Step<double>>& trace) {
  switch (semantics) {
    case Semantics::DelayedQuantitative:
      return run_all<double>(f, semantics, strategy, trace);
    case Semantics::RobustnessInterval:
      return run_all<RobustnessInterval>(f, semantics, strategy, trace);
    default:
      return run_all<bool>(f, semantics, strategy, trace);
  }
}

fd::TimeInterval seconds(double start, double end) { return {secs(start), secs(end)}; }

constexpr Semantics kAllSemantics[] = {Semantics::DelayedQualitative, Semantics::EagerQualitative,
                                       Semantics::DelayedQuantitative,
                                       Semantics::RobustnessInterval};

// A constant below a node that reads one signal reports at that signal's
// time points: a sample of a signal the formula does not read changes no
// output of any semantics (under Rosi, whose connectives re-report the
// intervals they hold at every step, no final value).
TEST(Constants, SamplesOfAnUnreadSignalChangeNothing) {
  const auto x = fd::gt("x", 0);
  const auto i = seconds(0, 1);
  const std::vector<std::pair<const char*, fd::FormulaDefinition>> formulas = {
      {"and false", fd::and_(x, fd::false_())},
      {"or true", fd::or_(x, fd::true_())},
      {"constant first, negated", fd::and_(fd::not_(fd::false_()), x)},
      {"until over true", fd::until(i, x, fd::true_())},
      {"true until", fd::until(i, fd::true_(), x)},
      {"eventually false", fd::or_(fd::eventually(i, fd::false_()), x)},
      {"globally over and true", fd::globally(i, fd::and_(x, fd::true_()))},
      {"window that may be empty", fd::and_(x, fd::globally(seconds(0.4, 0.6), fd::false_()))},
  };
  const auto with_y = inputs({{"x", 1, 1}, {"y", 2, 2}, {"x", 1.5, 1.5}, {"x", 3, 3}});
  const auto without_y = inputs({{"x", 1, 1}, {"x", 1.5, 1.5}, {"x", 3, 3}});
  for (const auto& [name, f] : formulas) {
    for (const auto semantics : kAllSemantics) {
      SCOPED_TRACE(::testing::Message() << name << ", " << core::to_string(semantics));
      const Reports a = run_any(f, semantics, SynchronizationStrategy::ZeroOrderHold, with_y);
      const Reports b = run_any(f, semantics, SynchronizationStrategy::ZeroOrderHold, without_y);
      EXPECT_EQ(a.last, b.last);
      EXPECT_FALSE(a.last.contains(secs(2)));
      if (semantics == Semantics::RobustnessInterval) continue;
      // The y call reports nothing; the others exactly what they report without it.
      ASSERT_EQ(a.calls.size(), 4u);
      EXPECT_TRUE(a.calls[1].empty());
      EXPECT_EQ((std::vector{a.calls[0], a.calls[2], a.calls[3]}), b.calls);
    }
  }
  // The case as a user met it: (x > 0) && false, eager.
  const Reports eager = run_any(fd::and_(x, fd::false_()), Semantics::EagerQualitative,
                                SynchronizationStrategy::ZeroOrderHold,
                                inputs({{"x", 1, 1}, {"y", 2, 2}, {"x", 1.5, 1.5}}));
  EXPECT_EQ(eager.calls, (std::vector<std::vector<std::string>>{{"1s false"}, {}, {"1.5s false"}}));
}

// A formula that reads no signal has a time point at every step, under
// every semantics alike.
TEST(Constants, AtTheRootEveryStepIsATimePoint) {
  for (const auto& f : {fd::true_(), fd::false_(), fd::not_(fd::true_())}) {
    for (const auto semantics : kAllSemantics) {
      SCOPED_TRACE(::testing::Message() << f.to_string() << ", " << core::to_string(semantics));
      const Reports run = run_any(f, semantics, SynchronizationStrategy::None,
                                  inputs({{"x", 1, 1}, {"y", 2, 2}, {"x", 1.5, 1.5}}));
      ASSERT_EQ(run.calls.size(), 3u);
      const std::vector<const char*> times = {"1s", "2s", "1.5s"};
      for (std::size_t k = 0; k < 3; ++k) {
        ASSERT_EQ(run.calls[k].size(), 1u);
        EXPECT_EQ(run.calls[k][0].substr(0, run.calls[k][0].find(' ')), times[k]);
      }
    }
  }
}

// Below a window, one operand's absorbing value decides a time point of a
// connective only where the other operand reports that time point too: the
// delayed semantics has no other time points, and the window would fold in
// a verdict that exists under the eager semantics alone.
TEST(EagerAgainstDelayed, ConnectiveBelowAWindowDecidesOnlyTimePointsBothOperandsReport) {
  const auto both = fd::and_(fd::gt("x", 0), fd::gt("y", 0));
  const auto either = fd::or_(fd::gt("x", 0), fd::gt("y", 0));
  struct Case {
    const char* name;
    fd::FormulaDefinition formula;
    SynchronizationStrategy strategy;
    std::vector<Sample> samples;
  };
  const std::vector<Case> cases = {
      // x alone at 0.3: no time point of the conjunction.
      {"globally of and, None",
       fd::globally(seconds(0, 0.5), both),
       SynchronizationStrategy::None,
       {{"x", 1, 0}, {"y", 1, 0}, {"x", -1, 0.3}, {"y", 1, 0.6}, {"x", 1, 0.6}}},
      // x's time point 0.3 is pruned before y's first sample arrives, so y
      // never gets a value there.
      {"globally of and, ZeroOrderHold",
       fd::globally(seconds(0, 0.5), both),
       SynchronizationStrategy::ZeroOrderHold,
       {{"x", 1, 0},
        {"x", -1, 0.3},
        {"x", 1, 0.4},
        {"y", 1, 0},
        {"y", 1, 0.6},
        {"x", 1, 0.6},
        {"x", 1, 1},
        {"y", 1, 1}}},
      {"eventually of or, None",
       fd::eventually(seconds(0, 0.5), either),
       SynchronizationStrategy::None,
       {{"x", -1, 0}, {"y", -1, 0}, {"x", 1, 0.3}, {"y", -1, 0.6}, {"x", -1, 0.6}}},
      {"until over and, None",
       fd::until(seconds(0, 0.5), fd::true_(), fd::not_(both)),
       SynchronizationStrategy::None,
       {{"x", 1, 0}, {"y", 1, 0}, {"x", -1, 0.3}, {"y", 1, 0.6}, {"x", 1, 0.6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto trace = inputs(c.samples);
    const Reports eager = run_any(c.formula, Semantics::EagerQualitative, c.strategy, trace);
    const Reports delayed = run_any(c.formula, Semantics::DelayedQualitative, c.strategy, trace);
    ASSERT_TRUE(delayed.last.contains(secs(0)));
    for (const auto& [t, verdict] : delayed.last) {
      ASSERT_TRUE(eager.last.contains(t)) << core::format_duration(t);
      EXPECT_EQ(eager.last.at(t), verdict) << core::format_duration(t);
    }
  }
}

// A Rosi interval is final, the delayed value, by the call in which the
// delayed semantics reports that time point, also where the connective
// below the window has no time point after it.
TEST(RosiAgainstDelayed, WindowOverAConnectiveIsFinalWhenTheDelayedValueIs) {
  struct Case {
    const char* name;
    fd::FormulaDefinition formula;
    std::vector<Sample> samples;
    double robustness;  // at time point 0
  };
  const std::vector<Case> cases = {
      {"eventually of and",
       fd::eventually(seconds(0, 0.5), fd::and_(fd::gt("x", 0), fd::gt("y", 0))),
       {{"x", 1, 0}, {"y", 0, 0}, {"x", 1, 0.3}, {"y", 1, 0.6}, {"x", 1, 1}, {"y", 1, 1.2}},
       0},
      {"globally of or",
       fd::globally(seconds(0, 0.5), fd::or_(fd::gt("x", 0), fd::gt("y", 0))),
       {{"x", 2, 0}, {"y", 0, 0}, {"x", -1, 0.3}, {"y", 1, 0.6}, {"x", 1, 1}, {"y", 1, 1.2}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto trace = inputs(c.samples);
    const auto none = SynchronizationStrategy::None;
    const Reports rosi = run_any(c.formula, Semantics::RobustnessInterval, none, trace);
    const Reports delayed = run_any(c.formula, Semantics::DelayedQuantitative, none, trace);
    // x at 1 s takes both signals past the window of 0.
    ASSERT_EQ(delayed.calls[4],
              (std::vector<std::string>{"0ns " + core::format_debug_value(c.robustness)}));
    // Rosi's last report of time point 0 in that call.
    std::string last;
    for (const auto& o : rosi.calls[4]) {
      if (o.starts_with("0ns ")) last = o;
    }
    EXPECT_EQ(last,
              "0ns " + core::format_debug_value(RobustnessInterval{c.robustness, c.robustness}));
  }
}

}  // namespace
}  // namespace pelko::monitor
