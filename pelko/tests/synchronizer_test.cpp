#include "synchronizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <limits>
#include <string>
#include <vector>

#include "allocation_counter.hpp"

namespace pelko::core {
// Readable failure messages for step comparisons.
void PrintTo(const Step<double>& step, std::ostream* os) { *os << format_debug_value(step); }
}  // namespace pelko::core

namespace pelko::synchronizer {
namespace {

using core::Duration;
using core::Name;
using core::Step;

struct Sample {
  const char* signal;
  double value;
  double secs;
};

Step<double> step(const Sample& s) {
  return {Name::intern(s.signal), s.value, *Duration::from_secs_f64(s.secs)};
}

// Feeds the samples one at a time, draining after each call as the monitor
// does, and returns everything emitted in order.
std::vector<Step<double>> run(Synchronizer& sync, const std::vector<Sample>& samples) {
  std::vector<Step<double>> out;
  for (const auto& s : samples) {
    sync.evaluate(step(s));
    while (auto emitted = sync.pop()) out.push_back(*emitted);
    EXPECT_FALSE(sync.has_pending());
  }
  return out;
}

std::vector<Step<double>> steps(const std::vector<Sample>& samples) {
  std::vector<Step<double>> out;
  for (const auto& s : samples) out.push_back(step(s));
  return out;
}

TEST(SynchronizationStrategy, TextForms) {
  EXPECT_EQ(to_string(SynchronizationStrategy::None), "None");
  EXPECT_EQ(to_string(SynchronizationStrategy::ZeroOrderHold), "ZeroOrderHold");
  EXPECT_EQ(to_string(SynchronizationStrategy::Linear), "Linear");
}

struct EmitCase {
  const char* name;
  SynchronizationStrategy strategy;
  std::vector<Sample> input;
  std::vector<Sample> expected;
};

class Emission : public ::testing::TestWithParam<EmitCase> {};

TEST_P(Emission, EmitsEstimatesThenTheSample) {
  const auto& c = GetParam();
  Synchronizer sync(c.strategy);
  EXPECT_EQ(run(sync, c.input), steps(c.expected));
}

const std::vector<Sample> kWorkedExample = {
    {"x", 10, 1}, {"y", 20, 2}, {"x", 30, 3}, {"y", 40, 4}};

INSTANTIATE_TEST_SUITE_P(
    Strategies, Emission,
    ::testing::Values(
        EmitCase{"WorkedExampleHold", SynchronizationStrategy::ZeroOrderHold, kWorkedExample,
                 {{"x", 10, 1}, {"y", 20, 2}, {"x", 10, 2}, {"x", 30, 3}, {"y", 20, 3},
                  {"y", 40, 4}}},
        EmitCase{"WorkedExampleLinear", SynchronizationStrategy::Linear, kWorkedExample,
                 {{"x", 10, 1}, {"y", 20, 2}, {"x", 20, 2}, {"x", 30, 3}, {"y", 30, 3},
                  {"y", 40, 4}}},
        EmitCase{"WorkedExampleNone", SynchronizationStrategy::None, kWorkedExample,
                 kWorkedExample},
        // Order is checked per signal, and emission follows arrival.
        EmitCase{"LateOtherSignalAccepted", SynchronizationStrategy::None,
                 {{"x", 1, 5}, {"y", 2, 3}},
                 {{"x", 1, 5}, {"y", 2, 3}}},
        // x never gets a value at 3: that time point is older than x's last
        // sample when it arrives. y gets no value before its first sample.
        EmitCase{"NoEstimateBeforeLastSample", SynchronizationStrategy::ZeroOrderHold,
                 {{"x", 1, 5}, {"y", 2, 3}, {"x", 3, 7}},
                 {{"x", 1, 5}, {"y", 2, 3}, {"x", 3, 7}}},
        EmitCase{"LinearMidpoint", SynchronizationStrategy::Linear,
                 {{"x", 0, 0}, {"y", 7, 2.5}, {"x", 10, 10}},
                 {{"x", 0, 0}, {"y", 7, 2.5}, {"x", 2.5, 2.5}, {"x", 10, 10}}},
        // A time point inserted between existing ones (x at 3 while y is
        // already at 5) is still estimated for x in ascending order later.
        EmitCase{"OutOfOrderTimePoints", SynchronizationStrategy::ZeroOrderHold,
                 {{"x", 1, 1}, {"y", 2, 5}, {"x", 3, 3}, {"y", 4, 7}, {"x", 5, 9}},
                 {{"x", 1, 1}, {"y", 2, 5}, {"x", 3, 3}, {"y", 4, 7}, {"x", 3, 5},
                  {"x", 3, 7}, {"x", 5, 9}}},
        // Several estimates in one call, linear over a three-second span.
        EmitCase{"LinearSeveralEstimates", SynchronizationStrategy::Linear,
                 {{"x", 0, 0}, {"y", 0, 1}, {"y", 0, 2}, {"x", 3, 3}},
                 {{"x", 0, 0}, {"y", 0, 1}, {"y", 0, 2}, {"x", 1, 1}, {"x", 2, 2},
                  {"x", 3, 3}}},
        // A third signal's time points produce estimates for the others too.
        EmitCase{"ThreeSignals", SynchronizationStrategy::ZeroOrderHold,
                 {{"x", 1, 1}, {"y", 2, 1}, {"z", 9, 2}, {"x", 3, 3}, {"y", 4, 3}},
                 {{"x", 1, 1}, {"y", 2, 1}, {"z", 9, 2}, {"x", 1, 2}, {"x", 3, 3},
                  {"y", 2, 2}, {"y", 4, 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Synchronizer, RejectsSamplesNotNewerWithOneWarningLineEach) {
  for (auto strategy : {SynchronizationStrategy::None, SynchronizationStrategy::ZeroOrderHold,
                        SynchronizationStrategy::Linear}) {
    SCOPED_TRACE(std::string(to_string(strategy)));
    Synchronizer sync(strategy);
    ::testing::internal::CaptureStderr();
    auto out = run(sync, {{"x", 1, 1}, {"x", 2, 2}, {"x", 3, 2}, {"x", 4, 1.5}, {"x", 5, 3}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Warning: Ignoring step for signal 'x' at 2s. Timestamp must be strictly "
              "increasing (last: 2s).\n"
              "Warning: Ignoring step for signal 'x' at 1.5s. Timestamp must be strictly "
              "increasing (last: 2s).\n");
    // The rejected samples changed nothing: x(3) still follows x(2).
    EXPECT_EQ(out, steps({{"x", 1, 1}, {"x", 2, 2}, {"x", 5, 3}}));
  }
}

TEST(Synchronizer, WarningPrintsTheNameAsWrittenAndSmallDurations) {
  Synchronizer sync(SynchronizationStrategy::None);
  ::testing::internal::CaptureStderr();
  run(sync, {{"s p\"é", 0, 0.25}, {"s p\"é", 0, 0.0000015}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: Ignoring step for signal 's p\"é' at 1.5µs. Timestamp must be strictly "
            "increasing (last: 250ms).\n");
}

TEST(Synchronizer, RejectedSampleLeavesEstimatesUnchanged) {
  // The rejected y(2) must not add a time point that x would later fill.
  Synchronizer sync(SynchronizationStrategy::ZeroOrderHold);
  ::testing::internal::CaptureStderr();
  auto out = run(sync, {{"x", 1, 1}, {"y", 1, 3}, {"y", 2, 2}, {"x", 5, 4}});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, steps({{"x", 1, 1}, {"y", 1, 3}, {"x", 1, 3}, {"x", 5, 4}}));
}

TEST(Synchronizer, PrunesTimePointsOlderThanTheLeastRecentSignal) {
  Synchronizer sync(SynchronizationStrategy::ZeroOrderHold);
  run(sync, {{"x", 10, 1}, {"y", 20, 2}});
  EXPECT_EQ(sync.timestamps().size(), 2u);  // {1, 2}: x is still at 1
  run(sync, {{"x", 30, 3}});
  ASSERT_EQ(sync.timestamps().size(), 2u);  // {2, 3}
  EXPECT_EQ(sync.timestamps()[0], Duration::from_secs(2));
  EXPECT_EQ(sync.timestamps()[1], Duration::from_secs(3));

  // A silent y pins the bound at 2, so x's time points accumulate.
  for (int i = 4; i < 104; ++i) run(sync, {{"x", 0, static_cast<double>(i)}});
  EXPECT_EQ(sync.timestamps().size(), 102u);
  EXPECT_EQ(sync.timestamps()[0], Duration::from_secs(2));
  // y catching up releases all but the newest time points, and gets one
  // estimate per time point it missed.
  auto out = run(sync, {{"y", 0, 200}});
  EXPECT_EQ(out.size(), 102u);
  EXPECT_EQ(out.front().timestamp, Duration::from_secs(3));
  EXPECT_EQ(out.back().timestamp, Duration::from_secs(200));
  ASSERT_EQ(sync.timestamps().size(), 2u);  // {103, 200}
  EXPECT_EQ(sync.timestamps()[0], Duration::from_secs(103));
  // And afterwards it still works from the compacted state.
  out = run(sync, {{"x", 7, 300}, {"y", 8, 301}});
  EXPECT_EQ(out, steps({{"x", 0, 200}, {"x", 7, 300}, {"y", 0, 300}, {"y", 8, 301}}));
}

TEST(Synchronizer, NoneKeepsNoTimePoints) {
  Synchronizer sync(SynchronizationStrategy::None);
  EXPECT_EQ(run(sync, kWorkedExample), steps(kWorkedExample));
  EXPECT_TRUE(sync.timestamps().empty());
  EXPECT_EQ(sync.strategy(), SynchronizationStrategy::None);
}

TEST(Synchronizer, OfferHandsBackALoneStepAndKeepsEveryOrderCheck) {
  Synchronizer sync(SynchronizationStrategy::None);
  ::testing::internal::CaptureStderr();
  // Alternating signals: the remembered entry must follow the signal.
  EXPECT_TRUE(sync.offer(step({"x", 1, 1})));
  EXPECT_TRUE(sync.offer(step({"y", 2, 1})));
  EXPECT_FALSE(sync.offer(step({"x", 3, 1})));  // x is not newer: rejected
  EXPECT_TRUE(sync.offer(step({"y", 4, 2})));
  EXPECT_FALSE(sync.has_pending());
  // A step still queued goes first, so the next one queues behind it.
  sync.evaluate(step({"x", 5, 3}));
  EXPECT_FALSE(sync.offer(step({"y", 6, 4})));
  EXPECT_EQ(*sync.pop(), step({"x", 5, 3}));
  EXPECT_EQ(*sync.pop(), step({"y", 6, 4}));
  // A moved synchronizer keeps every signal's last time.
  Synchronizer moved(std::move(sync));
  EXPECT_FALSE(moved.offer(step({"y", 7, 4})));
  EXPECT_FALSE(moved.offer(step({"x", 8, 2})));
  EXPECT_TRUE(moved.offer(step({"x", 9, 5})));
  Synchronizer assigned(SynchronizationStrategy::None);
  assigned = std::move(moved);
  EXPECT_FALSE(assigned.offer(step({"x", 10, 5})));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: Ignoring step for signal 'x' at 1s. Timestamp must be strictly "
            "increasing (last: 1s).\n"
            "Warning: Ignoring step for signal 'y' at 4s. Timestamp must be strictly "
            "increasing (last: 4s).\n"
            "Warning: Ignoring step for signal 'x' at 2s. Timestamp must be strictly "
            "increasing (last: 3s).\n"
            "Warning: Ignoring step for signal 'x' at 5s. Timestamp must be strictly "
            "increasing (last: 5s).\n");
  // Other strategies always queue.
  Synchronizer hold(SynchronizationStrategy::ZeroOrderHold);
  EXPECT_FALSE(hold.offer(step({"x", 1, 1})));
  EXPECT_EQ(*hold.pop(), step({"x", 1, 1}));
}

TEST(Synchronizer, LinearCarriesNaNAndInfinity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Synchronizer sync(SynchronizationStrategy::Linear);
  auto out = run(sync, {{"x", nan, 0}, {"y", 0, 1}, {"x", 4, 2}, {"y", 0, 3}, {"x", inf, 4}});
  // x0, y1, x1 (estimate), x2, y2 (estimate), y3, x3 (estimate), x4
  ASSERT_EQ(out.size(), 8u);
  EXPECT_TRUE(std::isnan(out[2].value));  // between NaN and 4
  EXPECT_EQ(out[3].value, 4);
  EXPECT_EQ(out[6].timestamp, Duration::from_secs(3));
  EXPECT_EQ(out[6].value, inf);  // 4 + (inf - 4) * 0.5
}

TEST(Synchronizer, SteadyStateAllocatesNothing) {
  for (auto strategy : {SynchronizationStrategy::None, SynchronizationStrategy::ZeroOrderHold,
                        SynchronizationStrategy::Linear}) {
    SCOPED_TRACE(std::string(to_string(strategy)));
    Synchronizer sync(strategy);
    const Name x = Name::intern("x");
    const Name y = Name::intern("y");
    std::size_t emitted = 0;
    auto feed = [&](int from, int to) {
      // y samples every third time point, so x fills in estimates for it.
      for (int i = from; i < to; ++i) {
        sync.evaluate({i % 3 == 0 ? y : x, 1.0 * i, Duration::from_nanos(500'000'000ull * i)});
        while (sync.pop()) ++emitted;
      }
    };
    feed(0, 500);
    const std::size_t before = pelko::testing::allocation_count;
    emitted = 0;
    feed(500, 2000);
    EXPECT_EQ(pelko::testing::allocation_count - before, 0u);
    EXPECT_GE(emitted, 1500u);
  }
}

}  // namespace
}  // namespace pelko::synchronizer
