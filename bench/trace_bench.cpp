// The core's cost per sample for one whole trace, fed sample by sample with
// StlMonitor::process_step: the reference that compare.py sets beside
// Monitor.update_arrays on exactly the same feed.
//
//   pelko_trace_bench FORMULA REPETITIONS FILE...
//
// Each FILE holds one signal's values as raw native float64; the signals are
// named x, y, z, ... in order, signal k sampled at i + k / (number of signals)
// seconds for its i-th value, so the signals interleave. Prints one line of
// JSON: the best CPU time per sample over the repetitions (a fresh monitor
// each), and the output count as a check.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "core.hpp"
#include "monitor.hpp"
#include "parser.hpp"

namespace {

using pelko::core::Duration;
using pelko::core::Name;
using pelko::core::Step;
using pelko::monitor::StlMonitor;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<double> read_values(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<std::size_t>(in.tellg());
  std::vector<double> values(bytes / sizeof(double));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(bytes));
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FORMULA REPETITIONS FILE...\n", argv[0]);
    return 2;
  }
  const std::string text = argv[1];
  const int repetitions = std::max(1, std::atoi(argv[2]));
  const int signals = argc - 3;
  // The merged feed, built before timing, as a recorded trace would be.
  std::vector<Step<double>> feed;
  for (int k = 0; k < signals; ++k) {
    const Name name = Name::intern(std::string(1, static_cast<char>('x' + k)));
    const std::vector<double> values = read_values(argv[3 + k]);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double t = static_cast<double>(i) + static_cast<double>(k) / signals;
      feed.push_back({name, values[i], *Duration::from_secs_f64(t)});
    }
  }
  std::stable_sort(feed.begin(), feed.end(),
                   [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });

  double best = 1e300;
  std::uint64_t outputs = 0;
  for (int r = 0; r < repetitions; ++r) {
    auto parsed = pelko::parser::parse_stl(text);
    if (!parsed) {
      std::fprintf(stderr, "%s\n", parsed.error().to_string().c_str());
      return 1;
    }
    auto built = StlMonitor<double>::builder().formula(std::move(*parsed)).build();
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().c_str());
      return 1;
    }
    StlMonitor<double> monitor = std::move(*built);
    outputs = 0;
    const double start = thread_cpu_seconds();
    for (const auto& step : feed) {
      auto out = monitor.process_step(step);
      if (!out) return 1;
      for (const auto& evaluation : out->evaluations) outputs += evaluation.outputs.size();
    }
    best = std::min(best, thread_cpu_seconds() - start);
  }
  std::printf("{\"ns_per_sample\": %.3f, \"samples\": %zu, \"outputs\": %llu}\n",
              best * 1e9 / static_cast<double>(feed.size()), feed.size(),
              static_cast<unsigned long long>(outputs));
  return 0;
}
