// The final verdict of each time point depends only on the samples, not on
// how the samples of different signals interleave on arrival (each signal's
// own samples keep their order). Checked over random formulas and traces for
// every semantics, synchronization strategy and algorithm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cross_check.hpp"
#include "formula_definition.hpp"
#include "monitor.hpp"

namespace pelko::monitor {
namespace {

namespace fd = formula_definition;
using core::RobustnessInterval;

Duration secs(double s) { return *Duration::from_secs_f64(s); }

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Leaves read x, y or (rarely) w; now and then a constant.
  fd::FormulaDefinition formula(int depth) {
    if (depth == 0 || pick(0, 3) == 0) {
      const int leaf = pick(0, 11);
      const char* signal = leaf % 5 == 4 ? "w" : leaf % 2 == 0 ? "x" : "y";
      if (leaf < 5) return fd::gt(signal, 0.5 * pick(-4, 4));
      if (leaf < 10) return fd::lt(signal, 0.5 * pick(-4, 4));
      return leaf == 10 ? fd::true_() : fd::false_();
    }
    return testing::random_node(
        pick(0, 6), [&] { return formula(depth - 1); },
        [&] {
          const Duration a = secs(0.5 * pick(0, 2));
          return fd::TimeInterval{a, a.saturating_add(secs(0.5 * pick(0, 3)))};
        });
  }

  // Every signal samples a random subset of a half-second grid (so time
  // points are often shared, often not), with the odd quarter-second sample,
  // NaN and infinity. z is read by no formula.
  std::vector<std::vector<Step<double>>> signals(int grid_points) {
    std::vector<std::vector<Step<double>>> out;
    for (const char* name : {"x", "y", "w", "z"}) {
      std::vector<Step<double>> lane;
      for (int i = 0; i < grid_points; ++i) {
        if (pick(0, 9) < 4) continue;
        double t = 0.5 * i;
        if (pick(0, 9) == 0) t += 0.25;
        double value = 0.5 * pick(-6, 6);
        const int special = pick(0, 39);
        if (special == 0) value = std::numeric_limits<double>::quiet_NaN();
        if (special == 1) value = std::numeric_limits<double>::infinity();
        if (special == 2) value = -std::numeric_limits<double>::infinity();
        lane.push_back({Name::intern(name), value, secs(t)});
      }
      out.push_back(std::move(lane));
    }
    return out;
  }

  // As a logger writing every column per row: mostly every signal at every
  // time point of a one-second grid, now and then a row with some left out.
  // In time order the samples take the synchronizer's and the connectives'
  // paths for rows; interleaved, the general ones.
  std::vector<std::vector<Step<double>>> rows(int grid_points) {
    std::vector<std::vector<Step<double>>> out(4);
    const char* names[] = {"x", "y", "w", "z"};
    for (int i = 0; i < grid_points; ++i) {
      const bool whole = pick(0, 9) < 8;
      for (std::size_t k = 0; k < out.size(); ++k) {
        if (!whole && pick(0, 1) == 0) continue;
        double value = 0.5 * pick(-6, 6);
        if (pick(0, 39) == 0) value = std::numeric_limits<double>::quiet_NaN();
        out[k].push_back({Name::intern(names[k]), value, secs(1.0 * i)});
      }
    }
    return out;
  }

  // The samples in time order; among equal times the signals come in a
  // random order.
  std::vector<Step<double>> in_time_order(const std::vector<std::vector<Step<double>>>& lanes) {
    std::vector<Step<double>> out;
    for (const auto& lane : lanes) out.insert(out.end(), lane.begin(), lane.end());
    std::shuffle(out.begin(), out.end(), rng_);
    std::stable_sort(out.begin(), out.end(), [](const Step<double>& a, const Step<double>& b) {
      return a.timestamp < b.timestamp;
    });
    return out;
  }

  // A random merge that keeps each signal's order: mostly short turns, now
  // and then one signal runs far ahead.
  std::vector<Step<double>> interleaved(const std::vector<std::vector<Step<double>>>& lanes) {
    std::vector<std::size_t> at(lanes.size(), 0);
    std::vector<Step<double>> out;
    for (;;) {
      std::vector<std::size_t> open;
      for (std::size_t k = 0; k < lanes.size(); ++k) {
        if (at[k] < lanes[k].size()) open.push_back(k);
      }
      if (open.empty()) return out;
      const std::size_t k =
          open[static_cast<std::size_t>(pick(0, static_cast<int>(open.size()) - 1))];
      const int burst = pick(0, 5) == 0 ? pick(2, 12) : 1;
      for (int b = 0; b < burst && at[k] < lanes[k].size(); ++b) out.push_back(lanes[k][at[k]++]);
    }
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  std::mt19937 rng_;
};

struct Config {
  Semantics semantics;
  SynchronizationStrategy strategy;
  Algorithm algorithm;
};

std::string describe(const Config& c) {
  return std::string(core::to_string(c.semantics)) + "/" +
         std::string(synchronizer::to_string(c.strategy)) + "/" +
         std::string(core::to_string(c.algorithm));
}

// Per time point: the single report under the delayed and eager semantics,
// the last one under Rosi. `twice` counts time points a single-report
// semantics reported more than once.
template <class T>
struct Reports {
  std::map<Duration, T> last;
  int twice = 0;
};

template <class T>
Reports<T> run(const fd::FormulaDefinition& f, const Config& c,
               const std::vector<Step<double>>& trace) {
  auto built = StlMonitor<T>::builder()
                   .formula(f)
                   .semantics(c.semantics)
                   .synchronization_strategy(c.strategy)
                   .algorithm(c.algorithm)
                   .build();
  Reports<T> reports;
  if (!built) {
    ADD_FAILURE() << built.error();
    return reports;
  }
  for (const auto& s : trace) {
    auto out = built->process_step(s);
    if (!out) {
      ADD_FAILURE() << out.error().message;
      return reports;
    }
    for (const auto& e : out->evaluations) {
      for (const auto& o : e.outputs) {
        auto [it, inserted] = reports.last.insert_or_assign(o.timestamp, o.value);
        if (!inserted && c.semantics != Semantics::RobustnessInterval) ++reports.twice;
      }
    }
  }
  return reports;
}

template <class T>
bool same(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, RobustnessInterval>) {
    return testing::same_value(a.lower, b.lower) && testing::same_value(a.upper, b.upper);
  } else {
    return testing::same_value(a, b);
  }
}

struct Tally {
  int cases = 0;
  int compared = 0;  // time points compared
  int failures = 0;
  std::map<std::string, int> by_config;
  std::map<std::string, std::string> first;
};

// Compares the run in time order with the run in another interleaving. A
// time point is complete once every signal the formula reads has samples
// past its window: it must then be reported in both, with the same value.
// Any other time point reported by both must agree too, except under Rosi,
// where its last interval may still be provisional.
template <class T>
std::string compare(const Reports<T>& ordered, const Reports<T>& other, Duration complete_until,
                    bool rosi, int& compared) {
  auto text = [](const T& v) { return core::format_debug_value(v); };
  if (other.twice > 0) return "a time point reported twice";
  for (const auto& [t, v] : ordered.last) {
    auto it = other.last.find(t);
    const bool complete = t <= complete_until;
    if (it == other.last.end()) {
      if (complete) return "t=" + core::format_duration(t) + " only in time order: " + text(v);
      continue;
    }
    if (!complete && rosi) continue;
    ++compared;
    if (!same(v, it->second)) {
      return "t=" + core::format_duration(t) + " in time order " + text(v) + ", interleaved " +
             text(it->second);
    }
  }
  for (const auto& [t, v] : other.last) {
    if (t <= complete_until && !ordered.last.contains(t)) {
      return "t=" + core::format_duration(t) + " only interleaved: " + text(v);
    }
  }
  return {};
}

std::string trace_text(const std::vector<Step<double>>& trace) {
  std::string out;
  for (const auto& s : trace) {
    out += std::string(s.signal.view()) + "(" + core::format_duration(s.timestamp) +
           ")=" + core::format_debug_value(s.value) + " ";
  }
  return out;
}

template <class T>
void check(const fd::FormulaDefinition& f, const Config& c,
           const std::vector<std::vector<Step<double>>>& lanes, Generator& gen, Tally& tally) {
  // Complete: every read signal has a sample at or after t + depth (a
  // formula over no signal has no time point to wait for).
  const core::NameSet read = f.get_signal_identifiers();
  Duration reached = Duration::max();
  for (const auto& lane : lanes) {
    if (lane.empty() || !read.contains(lane.front().signal)) continue;
    reached = std::min(reached, lane.back().timestamp);
  }
  const Duration depth = StlMonitor<double>::builder().formula(f).build()->temporal_depth();
  const Duration complete_until = reached.saturating_sub(depth);
  const bool nothing_complete = read.empty() || reached < depth;

  const auto ordered_trace = gen.in_time_order(lanes);
  const auto ordered = run<T>(f, c, ordered_trace);
  ++tally.cases;
  std::string failure;
  if (ordered.twice > 0) failure = "a time point reported twice in time order";
  // z, which no formula reads, changes nothing.
  std::vector<Step<double>> without_z;
  for (const auto& s : ordered_trace) {
    if (s.signal != Name::intern("z")) without_z.push_back(s);
  }
  const auto unread_left_out = run<T>(f, c, without_z);
  if (failure.empty() && unread_left_out.last.size() != ordered.last.size()) {
    failure = "the samples of the unread z change the reported time points";
  }
  for (const auto& [t, v] : unread_left_out.last) {
    auto it = ordered.last.find(t);
    if (failure.empty() && (it == ordered.last.end() || !same(v, it->second))) {
      failure = "the samples of the unread z change t=" + core::format_duration(t);
    }
  }
  for (int shuffle = 0; shuffle < 3 && failure.empty(); ++shuffle) {
    const auto trace = gen.interleaved(lanes);
    const auto other = run<T>(f, c, trace);
    failure = compare(ordered, other, nothing_complete ? Duration::zero() : complete_until,
                      c.semantics == Semantics::RobustnessInterval, tally.compared);
    if (nothing_complete && failure.starts_with("t=0ns only")) failure.clear();
    if (!failure.empty()) failure += "\n  interleaved: " + trace_text(trace);
  }
  if (failure.empty()) return;
  ++tally.failures;
  const std::string key = describe(c);
  if (tally.by_config[key]++ == 0) {
    tally.first[key] =
        f.to_string() + ": " + failure + "\n  in time order: " + trace_text(ordered_trace);
  }
}

// An eager verdict that one signal decides alone: w running ahead used to
// make the true of y at 1 s vanish (the other operand had moved past it).
TEST(OrderIndependence, EagerVerdictOfOneSignalUnderNone) {
  const auto f = fd::or_(fd::gt("y", 0), fd::lt("w", 0.5));
  const Config eager{Semantics::EagerQualitative, SynchronizationStrategy::None,
                     Algorithm::Incremental};
  const auto w = Name::intern("w");
  const auto y = Name::intern("y");
  auto at = [](std::uint64_t s) { return Duration::from_secs(s); };
  const std::vector<Step<double>> in_order{{y, 1.0, at(1)}, {w, 1.0, at(2)}, {y, -1.0, at(2)}};
  const std::vector<Step<double>> w_ahead{{w, 1.0, at(2)}, {y, 1.0, at(1)}, {y, -1.0, at(2)}};
  const auto a = run<bool>(f, eager, in_order);
  const auto b = run<bool>(f, eager, w_ahead);
  const std::map<Duration, bool> expected{{at(1), true}, {at(2), false}};
  EXPECT_EQ(a.last, expected);
  EXPECT_EQ(b.last, expected);
}

TEST(OrderIndependence, FinalVerdictsDependOnlyOnTheSamples) {
  Tally tally;
  for (unsigned seed = 1; seed <= 350; ++seed) {
    Generator gen(seed);
    const auto f = gen.formula(3);
    const auto lanes = seed <= 250 ? gen.signals(24) : gen.rows(16);
    // A formula over no signal takes a time point from every sample, so
    // samples of different signals at one time give it that time twice;
    // there is no cross-signal order to speak of.
    if (f.get_signal_identifiers().empty()) continue;
    for (const auto strategy :
         {SynchronizationStrategy::None, SynchronizationStrategy::ZeroOrderHold,
          SynchronizationStrategy::Linear}) {
      for (const auto algorithm : {Algorithm::Incremental, Algorithm::Naive}) {
        check<bool>(f, {Semantics::DelayedQualitative, strategy, algorithm}, lanes, gen, tally);
        check<double>(f, {Semantics::DelayedQuantitative, strategy, algorithm}, lanes, gen, tally);
      }
      check<bool>(f, {Semantics::EagerQualitative, strategy, Algorithm::Incremental}, lanes, gen,
                  tally);
      check<RobustnessInterval>(
          f, {Semantics::RobustnessInterval, strategy, Algorithm::Incremental}, lanes, gen, tally);
    }
  }
  for (const auto& [key, count] : tally.by_config) {
    ADD_FAILURE() << count << " failing cases under " << key << ", first: " << tally.first[key];
  }
  std::printf("%d cases, %d time points compared, %d failing\n", tally.cases, tally.compared,
              tally.failures);
  // Not vacuous.
  EXPECT_GT(tally.compared, 20000);
}

}  // namespace
}  // namespace pelko::monitor
