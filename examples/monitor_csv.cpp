// Monitors a formula over samples read from standard input, one per line:
//
//     signal,time_in_seconds,value
//
// and prints the verdicts each sample makes known ("t=...: ..." lines).
//
//     pelko_monitor_csv 'G[0, 2](x > 0.5)' [semantics] [algorithm] [strategy] < trace.csv
//
// semantics: DelayedQuantitative (default), DelayedQualitative,
// EagerQualitative, Rosi; algorithm: Incremental (default), Naive;
// strategy: ZeroOrderHold (default), Linear, None. Blank lines and lines
// starting with '#' are skipped. A malformed line or a failed update is
// reported on standard error with its line number and ends the run with
// status 1; verdicts computed before the failure are still printed.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "monitor.hpp"
#include "parser.hpp"

namespace {

using namespace pelko;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<double> number(std::string_view s) {
  s = trim(s);
  double value = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// "signal,time,value" -> the sample, or a message saying what is wrong.
std::expected<core::Step<double>, std::string> parse_sample(std::string_view line) {
  auto first = line.find(',');
  auto second = first == line.npos ? line.npos : line.find(',', first + 1);
  if (second == line.npos) return std::unexpected("expected signal,time,value");
  std::string_view signal = trim(line.substr(0, first));
  if (signal.empty()) return std::unexpected("empty signal name");
  auto time = number(line.substr(first + 1, second - first - 1));
  if (!time) return std::unexpected("time is not a number");
  auto value = number(line.substr(second + 1));
  if (!value) return std::unexpected("value is not a number");
  auto timestamp = core::Duration::from_secs_f64(*time);
  if (!timestamp) return std::unexpected(std::string(core::message(timestamp.error())));
  return core::Step<double>{core::Name::intern(signal), *value, *timestamp};
}

void print_verdicts(const auto& output) {
  if (!output.verdicts().empty()) std::cout << output.to_string() << '\n';
}

template <class T>
int run(formula_definition::FormulaDefinition formula, core::Semantics semantics,
        core::Algorithm algorithm, synchronizer::SynchronizationStrategy strategy) {
  auto built = monitor::StlMonitor<T>::builder()
                   .formula(std::move(formula))
                   .semantics(semantics)
                   .algorithm(algorithm)
                   .synchronization_strategy(strategy)
                   .build();
  if (!built) {
    std::cerr << "error: " << built.error() << '\n';
    return 1;
  }
  auto& monitor = *built;
  std::cerr << monitor.to_string();
  std::string line;
  for (std::size_t line_number = 1; std::getline(std::cin, line); ++line_number) {
    std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    auto sample = parse_sample(text);
    if (!sample) {
      std::cerr << "line " << line_number << ": " << sample.error() << '\n';
      return 1;
    }
    auto result = monitor.process_step(*sample);
    if (!result) {
      print_verdicts(result.error().partial);
      std::cerr << "line " << line_number << ": " << result.error().message << '\n';
      return 1;
    }
    print_verdicts(*result);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::cerr << "usage: " << argv[0]
              << " FORMULA [semantics] [algorithm] [strategy] < signal,time,value lines\n";
    return 2;
  }
  auto formula = parser::parse_stl(argv[1]);
  if (!formula) {
    std::cerr << formula.error().to_string() << '\n';
    return 1;
  }
  auto semantics = core::semantics_named(argc > 2 ? argv[2] : "DelayedQuantitative");
  auto algorithm = core::algorithm_named(argc > 3 ? argv[3] : "Incremental");
  auto strategy = synchronizer::strategy_named(argc > 4 ? argv[4] : "ZeroOrderHold");
  if (!semantics || !algorithm || !strategy) {
    std::cerr << "unknown semantics, algorithm or strategy\n";
    return 2;
  }
  switch (*semantics) {
    case core::Semantics::DelayedQualitative:
    case core::Semantics::EagerQualitative:
      return run<bool>(std::move(*formula), *semantics, *algorithm, *strategy);
    case core::Semantics::DelayedQuantitative:
      return run<double>(std::move(*formula), *semantics, *algorithm, *strategy);
    case core::Semantics::RobustnessInterval:
      return run<core::RobustnessInterval>(std::move(*formula), *semantics, *algorithm,
                                           *strategy);
  }
  return 2;
}
