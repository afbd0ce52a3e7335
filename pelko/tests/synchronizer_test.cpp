#include "synchronizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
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
  bool reads_x_and_y = true;  // constructed with the formula's signals x and y
};

class Emission : public ::testing::TestWithParam<EmitCase> {};

core::NameSet x_and_y() { return {Name::intern("x"), Name::intern("y")}; }

TEST_P(Emission, ReleasesTimePointsInOrderOnceEverySignalReachedThem) {
  const auto& c = GetParam();
  if (c.reads_x_and_y) {
    Synchronizer sync(c.strategy, x_and_y());
    EXPECT_EQ(run(sync, c.input), steps(c.expected));
  } else {
    Synchronizer sync(c.strategy);
    EXPECT_EQ(run(sync, c.input), steps(c.expected));
  }
}

const std::vector<Sample> kWorkedExample = {
    {"x", 10, 1}, {"y", 20, 2}, {"x", 30, 3}, {"y", 40, 4}};

INSTANTIATE_TEST_SUITE_P(
    Strategies, Emission,
    ::testing::Values(
        // x(1) waits for y's first sample; y(4) waits for x to reach 4.
        EmitCase{"WorkedExampleHold",
                 SynchronizationStrategy::ZeroOrderHold,
                 kWorkedExample,
                 {{"x", 10, 1}, {"x", 10, 2}, {"y", 20, 2}, {"x", 30, 3}, {"y", 20, 3}}},
        EmitCase{"WorkedExampleLinear",
                 SynchronizationStrategy::Linear,
                 kWorkedExample,
                 {{"x", 10, 1}, {"x", 20, 2}, {"y", 20, 2}, {"x", 30, 3}, {"y", 30, 3}}},
        EmitCase{"WorkedExampleNone", SynchronizationStrategy::None, kWorkedExample,
                 kWorkedExample},
        // Order is checked per signal, and under None emission follows arrival.
        EmitCase{"LateOtherSignalAccepted",
                 SynchronizationStrategy::None,
                 {{"x", 1, 5}, {"y", 2, 3}},
                 {{"x", 1, 5}, {"y", 2, 3}}},
        // y's time point 1 arrives after x has sent 2: x is still estimated
        // there, as if the samples had come in time order.
        EmitCase{"TimePointBehindTheOtherSignal",
                 SynchronizationStrategy::ZeroOrderHold,
                 {{"x", 1, 0}, {"y", 2, 0}, {"x", 3, 2}, {"y", 4, 1}, {"y", 5, 2}},
                 {{"x", 1, 0}, {"y", 2, 0}, {"x", 1, 1}, {"y", 4, 1}, {"x", 3, 2}, {"y", 5, 2}}},
        // No value before a signal's first sample.
        EmitCase{"NothingBeforeTheFirstSample",
                 SynchronizationStrategy::ZeroOrderHold,
                 {{"x", 1, 5}, {"y", 2, 3}, {"x", 3, 7}, {"y", 4, 6}},
                 {{"y", 2, 3}, {"x", 1, 5}, {"y", 2, 5}, {"x", 1, 6}, {"y", 4, 6}}},
        EmitCase{"LinearMidpoint",
                 SynchronizationStrategy::Linear,
                 {{"x", 0, 0}, {"y", 7, 2.5}, {"x", 10, 10}},
                 {{"x", 0, 0}, {"x", 2.5, 2.5}, {"y", 7, 2.5}}},
        // Several estimates in one call, linear over a three-second span.
        EmitCase{"LinearSeveralEstimates",
                 SynchronizationStrategy::Linear,
                 {{"x", 0, 0}, {"y", 0, 1}, {"y", 0, 2}, {"x", 3, 3}},
                 {{"x", 0, 0}, {"x", 1, 1}, {"y", 0, 1}, {"x", 2, 2}, {"y", 0, 2}}},
        // A signal the formula does not read adds no time point and no step.
        EmitCase{"UnreadSignalIgnored",
                 SynchronizationStrategy::ZeroOrderHold,
                 {{"x", 1, 1}, {"y", 2, 1}, {"z", 9, 2}, {"x", 3, 3}, {"y", 4, 3}},
                 {{"x", 1, 1}, {"y", 2, 1}, {"x", 3, 3}, {"y", 4, 3}}},
        // Without the formula's signals every signal counts from its first
        // sample on: z's time point gets estimates, and y's first sample,
        // behind what went out already, only serves as the left end of y's
        // next estimate.
        EmitCase{"ThreeSignalsLearnedAsTheyCome",
                 SynchronizationStrategy::ZeroOrderHold,
                 {{"x", 1, 1}, {"y", 2, 1}, {"z", 9, 2}, {"x", 3, 3}, {"y", 4, 3}},
                 {{"x", 1, 1}, {"x", 1, 2}, {"y", 2, 2}, {"z", 9, 2}},
                 /*reads_x_and_y=*/false}),
    [](const auto& info) { return std::string(info.param.name); });

// Every cross-signal interleaving of the same samples gives the same steps in
// the same order: time points go out in time order, each once every signal
// has reached it.
TEST(Synchronizer, EmissionDoesNotDependOnHowSignalsInterleave) {
  std::mt19937 rng(7);
  for (const auto strategy : {SynchronizationStrategy::ZeroOrderHold,
                              SynchronizationStrategy::Linear, SynchronizationStrategy::None}) {
    for (int round = 0; round < 300; ++round) {
      std::vector<std::vector<Sample>> lanes(3);
      const char* names[] = {"x", "y", "w"};
      auto value = [&] { return 1.0 * std::uniform_int_distribution<int>(-5, 5)(rng); };
      if (round < 200) {
        // Three signals at random, partly shared time points.
        for (int k = 0; k < 3; ++k) {
          double t = 0;
          for (int i = 0; i < 8; ++i) {
            t += 0.5 * std::uniform_int_distribution<int>(1, 3)(rng);
            lanes[k].push_back({names[k], value(), t});
          }
        }
      } else {
        // Rows: mostly every signal at each time point, now and then not;
        // in time order they take the path for rows.
        for (int i = 1; i <= 12; ++i) {
          const bool whole = std::uniform_int_distribution<int>(0, 3)(rng) != 0;
          for (int k = 0; k < 3; ++k) {
            if (whole || std::uniform_int_distribution<int>(0, 1)(rng) == 0) {
              lanes[k].push_back({names[k], value(), 0.5 * i});
            }
          }
        }
      }
      auto interleave = [&](bool in_time_order) {
        std::vector<Sample> out;
        std::vector<std::size_t> at(3, 0);
        for (;;) {
          std::vector<int> open;
          for (int k = 0; k < 3; ++k) {
            if (at[k] < lanes[k].size()) open.push_back(k);
          }
          if (open.empty()) return out;
          int k = open[std::uniform_int_distribution<std::size_t>(0, open.size() - 1)(rng)];
          if (in_time_order) {
            for (int j : open) {
              if (lanes[j][at[j]].secs < lanes[k][at[k]].secs) k = j;
            }
          }
          out.push_back(lanes[k][at[k]++]);
        }
      };
      const core::NameSet read = {Name::intern("x"), Name::intern("y"), Name::intern("w")};
      // None in time order, as for eager verdicts.
      Synchronizer ordered(strategy, read, true);
      const auto expected = run(ordered, interleave(true));
      for (int shuffle = 0; shuffle < 4; ++shuffle) {
        Synchronizer sync(strategy, read, true);
        ASSERT_EQ(run(sync, interleave(false)), expected) << "round " << round;
      }
    }
  }
}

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

// A name from an untrusted trace cannot forge log lines: control and other
// invisible characters, the quote and the backslash are escaped as in the
// parser's messages. The reason is also kept for the caller to take.
TEST(Synchronizer, WarningEscapesTheNameAndKeepsTheReason) {
  Synchronizer sync(SynchronizationStrategy::None);
  const std::string name = "a\nWarning: b\x1b[31m'\\\t\xe2\x80\x8b\xff";
  const Name signal = Name::intern(name);
  ::testing::internal::CaptureStderr();
  sync.evaluate({signal, 0, Duration::from_secs(2)});
  EXPECT_EQ(sync.take_rejection(), "");
  sync.evaluate({signal, 0, Duration::from_secs(1)});
  const std::string reason =
      "Ignoring step for signal 'a\\u{a}Warning: b\\u{1b}[31m\\'\\\\\\u{9}\\u{200b}\\x{ff}' at "
      "1s. Timestamp must be strictly increasing (last: 2s).";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: " + reason + "\n");
  EXPECT_EQ(sync.take_rejection(), reason);
  EXPECT_EQ(sync.take_rejection(), "");
}

TEST(Synchronizer, RejectedSampleLeavesEstimatesUnchanged) {
  // The rejected y(2) must not add a time point that x would later fill.
  Synchronizer sync(SynchronizationStrategy::ZeroOrderHold);
  ::testing::internal::CaptureStderr();
  auto out = run(sync, {{"x", 1, 1}, {"y", 1, 3}, {"y", 2, 2}, {"x", 5, 4}});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, steps({{"x", 1, 1}, {"x", 1, 3}, {"y", 1, 3}}));
}

// A signal that falls silent holds the others back, but only up to kMaxHeld
// samples; past that the oldest time points are dropped.
TEST(Synchronizer, SilentSignalHoldsBoundedMemory) {
  Synchronizer sync(SynchronizationStrategy::ZeroOrderHold, x_and_y());
  run(sync, {{"x", 1, 0}, {"y", 2, 0}});
  EXPECT_EQ(sync.held(), 0u);
  const auto at = [](std::size_t i) { return Duration::from_nanos(i * 1'000'000); };
  const Name x = Name::intern("x");
  std::size_t emitted = 0;
  for (std::size_t i = 1; i <= 1000; ++i) {
    sync.evaluate({x, 1.0, at(i)});
    while (sync.pop()) ++emitted;
  }
  EXPECT_EQ(emitted, 0u);
  EXPECT_EQ(sync.held(), 1000u);
  // y catching up releases every time point it has reached.
  auto out = run(sync, {{"y", 3, 0.5}});
  ASSERT_EQ(out.size(), 1000u);  // x and y at 1 ms ... 499 ms, then both at 500 ms
  EXPECT_EQ(out.front(), step({"x", 1, 0.001}));
  EXPECT_EQ(out[1], step({"y", 2, 0.001}));
  EXPECT_EQ(out.back(), step({"y", 3, 0.5}));
  EXPECT_EQ(sync.held(), 500u);

  const std::size_t last = Synchronizer::kMaxHeld + 600;
  for (std::size_t i = 1001; i <= last; ++i) {
    sync.evaluate({x, 1.0, at(i)});
    while (sync.pop()) ++emitted;
  }
  // The oldest time points (501 ms ... 601 ms) were dropped: without y no
  // verdict can be given there.
  EXPECT_EQ(sync.held(), Synchronizer::kMaxHeld - 1);
  EXPECT_EQ(emitted, 0u);
  // A sample of y behind them brings nothing out, but its value is held on.
  EXPECT_TRUE(run(sync, {{"y", 4, 0.55}}).empty());
  out = run(sync, {{"y", 5, static_cast<double>(last) / 1000}});
  ASSERT_EQ(out.size(), 2 * (Synchronizer::kMaxHeld - 1));
  EXPECT_EQ(out[0], step({"x", 1, 0.602}));
  EXPECT_EQ(out[1], step({"y", 4, 0.602}));
  EXPECT_EQ(sync.held(), 0u);
}

TEST(Synchronizer, NoneHoldsNothing) {
  Synchronizer sync(SynchronizationStrategy::None, x_and_y());
  EXPECT_EQ(run(sync, kWorkedExample), steps(kWorkedExample));
  EXPECT_EQ(sync.held(), 0u);
  EXPECT_EQ(sync.strategy(), SynchronizationStrategy::None);
}

// None in time order: samples come out sorted by time, those of one time
// point in the order of the signals' names, each once every signal has got
// that far; past kMaxHeld a silent signal no longer holds the others back,
// and its late samples still come through.
TEST(Synchronizer, NoneInTimeOrder) {
  Synchronizer sync(SynchronizationStrategy::None, x_and_y(), /*in_time_order=*/true);
  EXPECT_TRUE(run(sync, {{"y", 1, 2}}).empty());  // x has sent nothing yet
  EXPECT_EQ(run(sync, {{"x", 2, 0}, {"x", 3, 1}}), steps({{"x", 2, 0}, {"x", 3, 1}}));
  EXPECT_EQ(run(sync, {{"x", 4, 2}}), steps({{"x", 4, 2}, {"y", 1, 2}}));
  EXPECT_EQ(sync.held(), 0u);

  const auto at = [](std::size_t i) { return Duration::from_nanos(2'000'000'000 + i * 1'000'000); };
  const Name x = Name::intern("x");
  std::size_t emitted = 0;
  for (std::size_t i = 1; i <= Synchronizer::kMaxHeld + 10; ++i) {
    sync.evaluate({x, 1.0, at(i)});
    while (sync.pop()) ++emitted;
  }
  EXPECT_EQ(emitted, 11u);
  EXPECT_EQ(sync.held(), Synchronizer::kMaxHeld - 1);
  EXPECT_EQ(run(sync, {{"y", 4, 2.001}}), steps({{"y", 4, 2.001}}));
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
  // x0, x1 (estimate), y1, x2, y2 (estimate), x3 (estimate), y3; x4 waits
  ASSERT_EQ(out.size(), 7u);
  EXPECT_TRUE(std::isnan(out[1].value));  // between NaN and 4
  EXPECT_EQ(out[3].value, 4);
  EXPECT_EQ(out[5].timestamp, Duration::from_secs(3));
  EXPECT_EQ(out[5].value, inf);  // 4 + (inf - 4) * 0.5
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
