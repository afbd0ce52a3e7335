// Cost per sample of the core monitor: StlMonitor::process_step in a loop over
// a pre-generated trace (one sample per second), after a warm-up long enough
// for every window of the formula to be full, so the figures are steady-state.
//
// Own flags (given before the Google Benchmark ones):
//   --samples=N   timed samples per benchmark (default 100000)
//   --budget_s=S  stop a benchmark's timed loop after S wall seconds and report
//                 the samples done so far (default 20); such runs carry
//                 the counter truncated=1
//   --all         also run the combinations skipped by default because their
//                 cost per sample grows with the window (see kSkipped notes)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numbers>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include "core.hpp"
#include "monitor.hpp"
#include "parser.hpp"

namespace {

using pelko::core::Duration;
using pelko::core::Name;
using pelko::core::RobustnessInterval;
using pelko::core::Semantics;
using pelko::core::Step;
using pelko::monitor::StlMonitor;
using pelko::monitor::VerdictColumns;
using pelko::synchronizer::SynchronizationStrategy;

std::uint64_t g_samples = 100'000;
double g_budget_s = 20.0;
bool g_all = false;

enum class Shape { Random, Sine, Increasing, Decreasing };
enum class Family { Atom, Globally, Eventually, Until, Conjunction, Nesting };

constexpr Shape kShapes[] = {Shape::Random, Shape::Sine, Shape::Increasing, Shape::Decreasing};
constexpr Semantics kSemantics[] = {Semantics::DelayedQuantitative, Semantics::DelayedQualitative,
                                    Semantics::EagerQualitative, Semantics::RobustnessInterval};

const char* shape_name(Shape s) {
  switch (s) {
    case Shape::Random: return "random";
    case Shape::Sine: return "sine";
    case Shape::Increasing: return "increasing";
    case Shape::Decreasing: return "decreasing";
  }
  return "?";
}

const char* semantics_name(Semantics s) {
  switch (s) {
    case Semantics::DelayedQuantitative: return "DelayedQuantitative";
    case Semantics::DelayedQualitative: return "DelayedQualitative";
    case Semantics::EagerQualitative: return "EagerQualitative";
    case Semantics::RobustnessInterval: return "Rosi";
  }
  return "?";
}

const char* family_name(Family f) {
  switch (f) {
    case Family::Atom: return "atom";
    case Family::Globally: return "globally";
    case Family::Eventually: return "eventually";
    case Family::Until: return "until";
    case Family::Conjunction: return "conjunction";
    case Family::Nesting: return "nesting";
  }
  return "?";
}

struct Case {
  Family family;
  Semantics semantics;
  Shape shape;
  std::uint64_t b = 0;  // window end in samples (= seconds)
  int size = 1;         // conjuncts or nesting depth
};

std::string formula_text(const Case& c) {
  const std::string b = std::to_string(c.b);
  const std::string g = "G[0, " + b + "]";
  switch (c.family) {
    case Family::Atom: return "x > 0.5";
    case Family::Globally: return g + "(x > 0.5)";
    case Family::Eventually: return "F[0, " + b + "](x > 0.5)";
    case Family::Until: return "(x > 0.5) U[0, " + b + "] (x < 0.2)";
    case Family::Conjunction: {
      // Distinct thresholds so that no two conjuncts are the same formula.
      std::string text;
      for (int i = 0; i < c.size; ++i) {
        char threshold[16];
        std::snprintf(threshold, sizeof threshold, "%.3f", 0.3 + 0.4 * i / c.size);
        if (i > 0) text += " && ";
        text += g + "(x > " + threshold + ")";
      }
      return text;
    }
    case Family::Nesting: {
      std::string text;
      for (int i = 0; i < c.size; ++i) text += g + "(";
      text += "x > 0.5";
      text.append(static_cast<std::size_t>(c.size), ')');
      return text;
    }
  }
  return {};
}

// How many samples the formula looks ahead: the warm-up covers it so that the
// timed part runs with full windows and a steady pending set.
std::uint64_t lookahead_samples(const Case& c) {
  if (c.family == Family::Atom) return 0;
  if (c.family == Family::Nesting) return c.b * static_cast<std::uint64_t>(c.size);
  return c.b;
}

std::vector<Step<double>> make_trace(Shape shape, std::uint64_t n) {
  std::vector<Step<double>> trace;
  trace.reserve(n);
  const Name x = Name::intern("x");
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.05);
  const double span = static_cast<double>(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    double v = 0.0;
    switch (shape) {
      case Shape::Random: v = uniform(rng); break;
      case Shape::Sine: v = 0.5 + 0.4 * std::sin(2.0 * std::numbers::pi * t / 100.0) + noise(rng); break;
      case Shape::Increasing: v = t / span; break;
      case Shape::Decreasing: v = 1.0 - t / span; break;
    }
    trace.push_back(Step<double>{x, v, Duration::from_secs(i)});
  }
  return trace;
}

// CPU time of this thread: the machine is shared, so wall time would charge
// other processes' work to the monitor.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class T>
void run_case(benchmark::State& state, const Case& c) {
  auto parsed = pelko::parser::parse_stl(formula_text(c));
  if (!parsed) {
    state.SkipWithError(parsed.error().to_string().c_str());
    return;
  }
  auto built = StlMonitor<T>::builder().formula(std::move(*parsed)).semantics(c.semantics).build();
  if (!built) {
    state.SkipWithError(built.error().c_str());
    return;
  }
  StlMonitor<T> monitor = std::move(*built);

  const std::uint64_t warmup = lookahead_samples(c) + 1000;
  const std::vector<Step<double>> trace = make_trace(c.shape, warmup + g_samples);

  std::uint64_t outputs = 0;
  for (std::uint64_t i = 0; i < warmup; ++i) {
    auto out = monitor.process_step(trace[i]);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
  }

  using Clock = std::chrono::steady_clock;
  std::uint64_t done = 0;
  bool truncated = false;
  double cpu_s = 0.0;
  double wall_s = 0.0;
  for (auto _ : state) {
    CALLGRIND_START_INSTRUMENTATION;
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_seconds();
    const auto deadline = start + std::chrono::duration<double>(g_budget_s);
    for (std::uint64_t i = warmup; i < trace.size(); ++i) {
      auto out = monitor.process_step(trace[i]);
      if (!out) {
        state.SkipWithError(out.error().message.c_str());
        return;
      }
      for (const auto& evaluation : out->evaluations) outputs += evaluation.outputs.size();
      benchmark::DoNotOptimize(out);
      ++done;
      if ((done & 1023) == 0 && Clock::now() > deadline) {
        truncated = true;
        break;
      }
    }
    cpu_s = thread_cpu_seconds() - cpu_start;
    wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    CALLGRIND_STOP_INSTRUMENTATION;
  }

  state.SetItemsProcessed(static_cast<std::int64_t>(done));
  const double n = static_cast<double>(done);
  state.counters["ns/sample"] = done ? cpu_s * 1e9 / n : 0.0;
  state.counters["wall_ns/sample"] = done ? wall_s * 1e9 / n : 0.0;
  state.counters["outputs/sample"] =
      done ? static_cast<double>(outputs) / n : 0.0;
  state.counters["b"] = static_cast<double>(c.b);
  state.counters["samples"] = static_cast<double>(done);
  if (truncated) state.counters["truncated"] = 1;
  state.SetLabel(formula_text(c).size() <= 60 ? formula_text(c) : family_name(c.family));
}

void run(benchmark::State& state, const Case& c) {
  switch (c.semantics) {
    case Semantics::DelayedQuantitative: run_case<double>(state, c); break;
    case Semantics::RobustnessInterval: run_case<RobustnessInterval>(state, c); break;
    case Semantics::DelayedQualitative:
    case Semantics::EagerQualitative: run_case<bool>(state, c); break;
  }
}

// Two signals x and y sampled at the same seconds, y arriving `lag` samples
// behind x (x(i + lag) and y(i) come together), under the default
// synchronization. Besides the cost per sample it reports how far behind the
// newest input time the verdicts come (lag_s, mean, in seconds = samples) and
// the heap the monitor holds in steady state (held_bytes).
void run_two_signals(benchmark::State& state, std::uint64_t lag) {
  auto parsed = pelko::parser::parse_stl("G[0, 10]((x > 0.5) && (y > 0.5))");
  auto built = StlMonitor<double>::builder().formula(std::move(*parsed)).build();
  if (!built) {
    state.SkipWithError(built.error().c_str());
    return;
  }
  const Name y = Name::intern("y");
  const std::uint64_t warmup = lag + 1000;
  const std::uint64_t n = warmup + g_samples;
  const auto xs = make_trace(Shape::Random, n + lag);
  std::vector<Step<double>> trace;
  trace.reserve(2 * n + lag);
  for (std::uint64_t i = 0; i < lag; ++i) trace.push_back(xs[i]);
  for (std::uint64_t i = 0; i < n; ++i) {
    trace.push_back(xs[i + lag]);
    trace.push_back({y, 1.0 - xs[i].value, xs[i].timestamp});
  }

  // Heap in use, including the blocks malloc maps on their own.
  const auto heap = [] {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  const std::size_t heap_before = heap();
  StlMonitor<double> monitor = std::move(*built);
  const std::size_t warm_steps = lag + 2 * warmup;
  for (std::size_t i = 0; i < warm_steps; ++i) {
    if (!monitor.process_step(trace[i])) {
      state.SkipWithError("update failed");
      return;
    }
  }
  const std::size_t held_bytes = heap() - heap_before;

  double lag_sum = 0.0;
  std::uint64_t verdicts = 0;
  std::uint64_t done = 0;
  double cpu_s = 0.0;
  for (auto _ : state) {
    const double cpu_start = thread_cpu_seconds();
    for (std::size_t i = warm_steps; i < trace.size(); ++i) {
      auto out = monitor.process_step(trace[i]);
      if (!out) {
        state.SkipWithError(out.error().message.c_str());
        return;
      }
      const double newest =
          xs[std::min<std::size_t>((i - lag) / 2 + lag, xs.size() - 1)].timestamp.as_secs_f64();
      for (const auto& evaluation : out->evaluations) {
        for (const auto& o : evaluation.outputs) {
          lag_sum += newest - o.timestamp.as_secs_f64();
          ++verdicts;
        }
      }
      benchmark::DoNotOptimize(out);
      ++done;
    }
    cpu_s = thread_cpu_seconds() - cpu_start;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
  state.counters["ns/sample"] = done ? cpu_s * 1e9 / static_cast<double>(done) : 0.0;
  state.counters["lag_s"] = verdicts ? lag_sum / static_cast<double>(verdicts) : 0.0;
  state.counters["outputs/sample"] =
      done ? static_cast<double>(verdicts) / static_cast<double>(done) : 0.0;
  state.counters["held_bytes"] = static_cast<double>(held_bytes);
  state.SetLabel("G[0, 10]((x > 0.5) && (y > 0.5)), y " + std::to_string(lag) + " behind");
}

// Formulas over several signals, and each with the flat subprograms off, so
// that either engine's regression shows. One row is one formula under one
// semantics; its signals are sampled every `period` seconds (together when
// the periods are equal), with time steps of one second. Under
// `valgrind --tool=callgrind --instr-atstart=no` only the timed loop is
// counted: instructions per time step are Ir / time_steps.
struct SignalPlan {
  const char* name;
  std::uint64_t period;  // seconds between its samples
  double scale;          // values uniform in [0, scale)
};

struct Row {
  std::string name;
  std::string formula;
  std::vector<SignalPlan> signals;
  Semantics semantics = Semantics::DelayedQuantitative;
  SynchronizationStrategy strategy = SynchronizationStrategy::ZeroOrderHold;
  std::uint64_t lookahead = 100;  // seconds of warm-up beyond 1000
};

// How a row's samples reach the monitor: one process_step per sample with
// the flat subprograms on (fast) or off (tree), or one process_row per time
// step with them on (rows).
// Fast: sample by sample; Tree: the same without flat subprograms; Rows:
// process_row per time step; Table: a wide table (one time column, NaN where
// a signal has no sample) through evaluate_rows in blocks, as the whole-trace
// paths feed it.
enum class Feed { Fast, Tree, Rows, Table };

template <class T>
void run_row(benchmark::State& state, const Row& row, Feed feed) {
  const bool fast = feed != Feed::Tree;
  auto parsed = pelko::parser::parse_stl(row.formula);
  if (!parsed) {
    state.SkipWithError(parsed.error().to_string().c_str());
    return;
  }
  pelko::core::Variables variables;
  variables.set(Name::intern("k"), 0.5);
  auto built = StlMonitor<T>::builder()
                   .formula(std::move(*parsed))
                   .semantics(row.semantics)
                   .synchronization_strategy(row.strategy)
                   .variables(variables)
                   .fast_subprograms(fast)
                   .build();
  if (!built) {
    state.SkipWithError(built.error().c_str());
    return;
  }
  StlMonitor<T> monitor = std::move(*built);

  const std::uint64_t warmup = row.lookahead + 1000;
  const std::uint64_t steps = warmup + g_samples;
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<Step<double>> trace;
  std::size_t warm_samples = 0;
  for (std::uint64_t i = 0; i < steps; ++i) {
    if (i == warmup) warm_samples = trace.size();
    for (const SignalPlan& plan : row.signals) {
      if (i % plan.period != 0) continue;
      trace.push_back({Name::intern(plan.name), plan.scale * uniform(rng), Duration::from_secs(i)});
    }
  }
  for (std::size_t i = 0; i < warm_samples; ++i) {
    if (auto out = monitor.process_step(trace[i]); !out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
  }
  // By rows: the timed samples grouped by time step, as a logger's rows.
  struct TimeRow {
    Duration at;
    std::vector<Name> signals;
    std::vector<double> values;
  };
  std::vector<TimeRow> rows;
  if (feed == Feed::Rows || feed == Feed::Table) {
    for (std::size_t i = warm_samples; i < trace.size(); ++i) {
      if (rows.empty() || !(rows.back().at == trace[i].timestamp)) {
        rows.push_back({trace[i].timestamp, {}, {}});
      }
      rows.back().signals.push_back(trace[i].signal);
      rows.back().values.push_back(trace[i].value);
    }
  }
  // As a table: a column per signal, in the rows' first order.
  std::vector<Name> table_signals;
  std::vector<double> table_times;
  std::vector<std::vector<double>> table_columns;
  if (feed == Feed::Table) {
    for (const SignalPlan& plan : row.signals) table_signals.push_back(Name::intern(plan.name));
    table_columns.assign(table_signals.size(), std::vector<double>(rows.size(), std::nan("")));
    for (std::size_t r = 0; r < rows.size(); ++r) {
      table_times.push_back(static_cast<double>(rows[r].at.secs));
      for (std::size_t i = 0; i < rows[r].signals.size(); ++i) {
        for (std::size_t s = 0; s < table_signals.size(); ++s) {
          if (rows[r].signals[i] == table_signals[s]) table_columns[s][r] = rows[r].values[i];
        }
      }
    }
  }
  constexpr std::size_t kTableBlock = 1 << 16;  // rows per call
  VerdictColumns<T> verdicts;
  std::uint64_t outputs = 0;
  double cpu_s = 0.0;
  // Counts one call's outputs; false (the run skipped) when it failed.
  const auto took = [&](auto& out) {
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return false;
    }
    for (const auto& evaluation : out->evaluations) outputs += evaluation.outputs.size();
    benchmark::DoNotOptimize(out);
    return true;
  };
  for (auto _ : state) {
    CALLGRIND_START_INSTRUMENTATION;
    const double cpu_start = thread_cpu_seconds();
    if (feed == Feed::Rows) {
      for (const TimeRow& r : rows) {
        auto out = monitor.process_row(r.signals, r.values, r.at);
        if (!took(out)) return;
      }
    } else if (feed == Feed::Table) {
      std::vector<const double*> at(table_columns.size());
      for (std::size_t first = 0; first < table_times.size(); first += kTableBlock) {
        for (std::size_t s = 0; s < at.size(); ++s) at[s] = table_columns[s].data() + first;
        const pelko::monitor::RowBlock block{table_times.data() + first, at.data(),
                                             std::min(kTableBlock, table_times.size() - first)};
        verdicts.timestamps.clear();
        verdicts.values.clear();
        const auto status = monitor.evaluate_rows(table_signals, {&block, 1}, {}, verdicts);
        if (status.end != pelko::monitor::BatchEnd::Complete) {
          state.SkipWithError(status.message.c_str());
          return;
        }
        outputs += verdicts.timestamps.size();
        benchmark::DoNotOptimize(verdicts);
      }
    } else {
      for (std::size_t i = warm_samples; i < trace.size(); ++i) {
        auto out = monitor.process_step(trace[i]);
        if (!took(out)) return;
      }
    }
    cpu_s = thread_cpu_seconds() - cpu_start;
    CALLGRIND_STOP_INSTRUMENTATION;
  }
  const double samples = static_cast<double>(trace.size() - warm_samples);
  const double time_steps = static_cast<double>(g_samples);
  state.counters["ns/step"] = cpu_s * 1e9 / time_steps;
  state.counters["ns/sample"] = cpu_s * 1e9 / samples;
  state.counters["outputs/step"] = static_cast<double>(outputs) / time_steps;
  state.counters["time_steps"] = time_steps;
  state.SetLabel(row.formula);
}

void run_row_any(benchmark::State& state, const Row& row, Feed feed) {
  switch (row.semantics) {
    case Semantics::DelayedQuantitative: run_row<double>(state, row, feed); break;
    case Semantics::RobustnessInterval: run_row<RobustnessInterval>(state, row, feed); break;
    case Semantics::DelayedQualitative:
    case Semantics::EagerQualitative: run_row<bool>(state, row, feed); break;
  }
}

// Add a row here to extend the table (compare.py reads the names back).
std::vector<Row> formula_rows() {
  using S = Semantics;
  using Z = SynchronizationStrategy;
  const SignalPlan x{"x", 1, 1.0}, y{"y", 1, 1.0}, z{"z", 1, 1.0};
  const SignalPlan y2{"y", 2, 1.0}, y3{"y", 3, 1.0};
  const std::string two = "G[0, 10](x > 0.5) && F[0, 5](y < 0.2)";
  const std::string three = two + " && G[0, 20](z > 0.1)";
  const std::string mixed = "G[0, 10](x > 0.5 || y < 0.2)";
  const std::string realistic = "G[0, 100]((speed > 30) -> F[0, 20](brake > 0.5))";
  std::vector<Row> rows = {
      // One-signal twins: the fast path's cost for the same nodes.
      {"twin_two", "G[0, 10](x > 0.5) && F[0, 5](x < 0.2)", {x}},
      {"twin_three", "G[0, 10](x > 0.5) && F[0, 5](x < 0.2) && G[0, 20](x > 0.1)", {x}},
      {"twin_mixed", "G[0, 10](x > 0.5 || x < 0.2)", {x}},
      {"twin_realistic", "G[0, 100]((x > 30) -> F[0, 20](x > 0.5))", {{"x", 1, 60.0}}},
      {"G", "G[0, 10](x > 0.5)", {x}},
      {"GG", "G[0, 10](G[0, 10](x > 0.5))", {x}},
      {"GGG", "G[0, 10](G[0, 10](G[0, 10](x > 0.5)))", {x}},
      {"variable", "G[0, 10](x > $k)", {x}},
      {"variable2", "G[0, 10](x > $k) && F[0, 5](y < 0.2)", {x, y}},
      {"two", two, {x, y}},
      {"three", three, {x, y, z}},
      {"mixed", mixed, {x, y}},
      {"two/y_every_2s/ZOH", two, {x, y2}, S::DelayedQuantitative, Z::ZeroOrderHold},
      {"two/y_every_3s/Linear", two, {x, y3}, S::DelayedQuantitative, Z::Linear},
      {"two/qualitative", two, {x, y}, S::DelayedQualitative},
      {"two/eager", two, {x, y}, S::EagerQualitative},
      {"two/rosi", two, {x, y}, S::RobustnessInterval},
      {"realistic", realistic, {{"speed", 1, 60.0}, {"brake", 1, 1.0}}},
      {"realistic/brake_every_2s/ZOH", realistic, {{"speed", 1, 60.0}, {"brake", 2, 1.0}},
       S::DelayedQuantitative, Z::ZeroOrderHold},
      {"realistic/eager", realistic, {{"speed", 1, 60.0}, {"brake", 1, 1.0}},
       S::EagerQualitative},
      {"realistic/rosi", realistic, {{"speed", 1, 60.0}, {"brake", 1, 1.0}},
       S::RobustnessInterval},
  };
  return rows;
}

// Combinations whose cost per sample grows with the window by design, so that
// 10^5 samples would take minutes: the interval semantics re-reports every
// pending time point (b of them) on every update, and eager and Rosi until may
// scan the whole window for each time point they evaluate.
const char* skip_reason(const Case& c) {
  const std::uint64_t window = lookahead_samples(c);
  if (c.semantics == Semantics::RobustnessInterval && window >= 10'000)
    return "Rosi re-reports all pending time points per update: O(b) outputs per sample";
  if (c.family == Family::Until && c.b >= 100'000 && c.semantics == Semantics::EagerQualitative)
    return "eager until's scan stops once the rest of the window cannot change the value, but "
           "on monotone input it runs to the window's end: up to O(b) per sample";
  if (c.family == Family::Until && c.semantics == Semantics::RobustnessInterval && c.b >= 1000)
    return "Rosi until evaluates every pending time point per update: up to O(b^2) per sample";
  return nullptr;
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (Semantics s : kSemantics)
    for (Shape shape : kShapes) cases.push_back({Family::Atom, s, shape, 0, 1});
  // Globally and Eventually also at b = 100 and 10^4, for the cost-vs-window plot.
  for (Family f : {Family::Globally, Family::Eventually})
    for (Semantics s : kSemantics)
      for (std::uint64_t b : {10u, 100u, 1000u, 10'000u, 100'000u})
        for (Shape shape : kShapes) cases.push_back({f, s, shape, b, 1});
  for (Semantics s : kSemantics)
    for (std::uint64_t b : {10u, 1000u, 100'000u})
      for (Shape shape : kShapes) cases.push_back({Family::Until, s, shape, b, 1});
  // The operator-count families on random input only: the input shape is
  // already covered by the single-operator cases above.
  for (Semantics s : kSemantics)
    for (std::uint64_t b : {10u, 1000u, 100'000u}) {
      for (int k : {1, 4, 16}) cases.push_back({Family::Conjunction, s, Shape::Random, b, k});
      for (int d : {1, 2, 4, 8}) cases.push_back({Family::Nesting, s, Shape::Random, b, d});
    }
  return cases;
}

std::string case_name(const Case& c) {
  std::string name = family_name(c.family);
  if (c.family == Family::Conjunction) name += "/k:" + std::to_string(c.size);
  if (c.family == Family::Nesting) name += "/depth:" + std::to_string(c.size);
  name += std::string("/") + semantics_name(c.semantics);
  if (c.family != Family::Atom) name += "/b:" + std::to_string(c.b);
  name += std::string("/") + shape_name(c.shape);
  return name;
}

// Takes this file's own flags out of argv before Google Benchmark sees it.
void parse_own_flags(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--samples=")) {
      g_samples = std::strtoull(argv[i] + std::strlen("--samples="), nullptr, 10);
    } else if (arg.starts_with("--budget_s=")) {
      g_budget_s = std::strtod(argv[i] + std::strlen("--budget_s="), nullptr);
    } else if (arg == "--all") {
      g_all = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
}


// ---------------------------------------------------------------------------
// Until against the window size b, on random and on monotone input, beside
// F[0, b] of the right operand, the cost an until should stay within a small
// factor of; the until both in a flat program and, with the fast subprograms
// off, on the operator tree. Self-contained: its own loop over one run of
// process_step, timed by thread CPU time.

struct UntilRow {
  bool until;  // else F[0, b] of the until's right operand
  bool fast;   // the fast subprograms on
  Semantics semantics;
  Shape shape;
  std::uint64_t b;
};

std::string until_row_text(const UntilRow& r) {
  const std::string b = std::to_string(r.b);
  return r.until ? "(x > 0.5) U[0, " + b + "] (x < 0.2)" : "F[0, " + b + "](x < 0.2)";
}

template <class T>
void run_until_row(benchmark::State& state, const UntilRow& r) {
  auto parsed = pelko::parser::parse_stl(until_row_text(r));
  if (!parsed) {
    state.SkipWithError(parsed.error().to_string().c_str());
    return;
  }
  auto built = StlMonitor<T>::builder()
                   .formula(std::move(*parsed))
                   .semantics(r.semantics)
                   .fast_subprograms(r.fast)
                   .build();
  if (!built) {
    state.SkipWithError(built.error().c_str());
    return;
  }
  StlMonitor<T> monitor = std::move(*built);
  const std::uint64_t warmup = r.b + 1000;
  std::vector<Step<double>> trace = make_trace(Shape::Random, warmup + g_samples);
  if (r.shape == Shape::Increasing) {
    // x rising from 0.5 in steps too small to leave (0.5, 0.51): the left
    // operand rises while the right one falls at every time point of the run
    // (the Shape::Increasing trace crosses the thresholds part way through),
    // where a scan of the window from each time point runs to its end.
    for (std::size_t i = 0; i < trace.size(); ++i) {
      trace[i].value = 0.5 + 1e-7 * static_cast<double>(i);
    }
  }
  for (std::uint64_t i = 0; i < warmup; ++i) {
    if (!monitor.process_step(trace[i])) {
      state.SkipWithError("update failed");
      return;
    }
  }
  std::uint64_t done = 0;
  std::uint64_t outputs = 0;
  double cpu_s = 0.0;
  for (auto _ : state) {
    CALLGRIND_START_INSTRUMENTATION;
    const double cpu_start = thread_cpu_seconds();
    for (std::uint64_t i = warmup; i < trace.size(); ++i) {
      auto out = monitor.process_step(trace[i]);
      if (!out) {
        state.SkipWithError(out.error().message.c_str());
        return;
      }
      for (const auto& evaluation : out->evaluations) outputs += evaluation.outputs.size();
      benchmark::DoNotOptimize(out);
      ++done;
      if ((done & 1023) == 0 && thread_cpu_seconds() - cpu_start > g_budget_s) break;
    }
    cpu_s = thread_cpu_seconds() - cpu_start;
    CALLGRIND_STOP_INSTRUMENTATION;
  }
  const double n = static_cast<double>(done);
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
  state.counters["ns/sample"] = done ? cpu_s * 1e9 / n : 0.0;
  state.counters["outputs/sample"] = done ? static_cast<double>(outputs) / n : 0.0;
  state.counters["samples"] = n;
  state.SetLabel(until_row_text(r));
}

void register_until_rows() {
  for (Semantics s : {Semantics::DelayedQuantitative, Semantics::DelayedQualitative})
    for (Shape shape : {Shape::Random, Shape::Increasing})  // increasing: monotone, see above
      for (std::uint64_t b : {10u, 100u, 1000u, 10'000u})
        for (const auto& [until, fast, kind] :
             {std::tuple{true, true, "until/"}, std::tuple{true, false, "until_tree/"},
              std::tuple{false, true, "eventually/"}}) {
          const UntilRow row{until, fast, s, shape, b};
          const std::string name = std::string("until_vs_b/") + kind + semantics_name(s) +
                                   "/b:" + std::to_string(b) + "/" +
                                   (shape == Shape::Random ? "random" : "monotone");
          benchmark::RegisterBenchmark(name.c_str(), [row](benchmark::State& state) {
            if (row.semantics == Semantics::DelayedQuantitative) {
              run_until_row<double>(state, row);
            } else {
              run_until_row<bool>(state, row);
            }
          })->Iterations(1)->Unit(benchmark::kMillisecond);
        }
}

}  // namespace

int main(int argc, char** argv) {
  parse_own_flags(argc, argv);
  for (const Case& c : all_cases()) {
    const std::string name = case_name(c);
    if (const char* reason = skip_reason(c); reason && !g_all) {
      std::fprintf(stderr, "skipped %s: %s (run with --all to include)\n", name.c_str(), reason);
      continue;
    }
    benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State& state) { run(state, c); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  for (const std::uint64_t lag : {0u, 1000u}) {
    const std::string name = "two_signals/DelayedQuantitative/lag:" + std::to_string(lag);
    benchmark::RegisterBenchmark(name.c_str(),
                                 [lag](benchmark::State& state) { run_two_signals(state, lag); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  register_until_rows();
  for (const Row& row : formula_rows()) {
    // By rows only where there are rows of several signals.
    const bool rows = row.signals.size() > 1;
    for (const Feed feed : {Feed::Fast, Feed::Tree, Feed::Rows, Feed::Table}) {
      if (feed == Feed::Rows && !rows) continue;
      const char* engine = feed == Feed::Fast   ? "/fast"
                           : feed == Feed::Tree ? "/tree"
                           : feed == Feed::Rows ? "/rows"
                                                : "/table";
      const std::string name = "formula/" + row.name + engine;
      benchmark::RegisterBenchmark(name.c_str(), [row, feed](benchmark::State& state) {
        run_row_any(state, row, feed);
      })->Iterations(1)->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
