// A monitor built from fuzzed bytes and fed fuzzed samples. Layout: three
// option bytes (semantics, algorithm, synchronization), the formula text up
// to a NUL byte, then samples of four bytes each: signal and action, value,
// and two bytes of time step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "monitor.hpp"
#include "parser.hpp"

namespace {

using namespace pelko;
using core::Duration;
using core::Name;
using core::Semantics;

template <class T>
void run(monitor::StlMonitor<T>& m, core::Variables& variables, const std::uint8_t* data,
         std::size_t size) {
  const Name signals[] = {Name::intern("x"), Name::intern("y"), Name::intern("z")};
  const Name th = Name::intern("th");
  std::uint64_t nanos = 0;
  std::vector<core::Step<double>> batch;
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    const std::uint8_t control = data[i];
    // Mostly small values; some special ones.
    double value = static_cast<std::int8_t>(data[i + 1]) / 8.0;
    if (data[i + 1] == 0x7f) value = __builtin_nan("");
    if (data[i + 1] == 0x7e) value = __builtin_inf();
    // Steps of up to about 0.65 s; a zero step repeats a time point, and
    // the top bit steps back, both of which the monitor must refuse.
    const std::uint16_t step = static_cast<std::uint16_t>(data[i + 2] | data[i + 3] << 8);
    if (step & 0x8000) {
      nanos -= std::min<std::uint64_t>(nanos, (step & 0x7fff) * 10'000'000ULL);
    } else {
      nanos += step * 10'000ULL;
    }
    const core::Step<double> sample{signals[control % 3], value, Duration::from_nanos(nanos)};
    switch ((control >> 2) % 8) {
      case 0:
        variables.set(th, value);
        break;
      case 1:
        (void)variables.remove(th);
        break;
      case 2:
      case 3:
        batch.push_back(sample);
        break;
      case 4:
        if (!batch.empty()) {
          auto out = m.update_batch(std::move(batch));
          batch.clear();
          if (out) (void)out->to_string();
        }
        break;
      default: {
        auto out = m.process_step(sample);
        if (out) {
          (void)out->verdicts();
          (void)out->to_debug_string();
        }
      }
    }
  }
  (void)m.to_string();
  (void)m.signal_identifiers();
}

template <class T>
void build_and_run(const formula_definition::FormulaDefinition& f, Semantics semantics,
                   core::Algorithm algorithm, synchronizer::SynchronizationStrategy strategy,
                   const std::uint8_t* data, std::size_t size) {
  core::Variables variables;
  variables.set(Name::intern("th"), 0.5);
  auto m = monitor::StlMonitor<T>::builder()
               .formula(f)
               .variables(variables)
               .semantics(semantics)
               .algorithm(algorithm)
               .synchronization_strategy(strategy)
               .build();
  if (!m) return;
  run(*m, variables, data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto semantics = static_cast<Semantics>(data[0] % 4);
  const auto algorithm = static_cast<core::Algorithm>(data[1] % 2);
  const auto strategy = static_cast<synchronizer::SynchronizationStrategy>(data[2] % 3);
  data += 3;
  size -= 3;
  std::size_t end = 0;
  while (end < size && data[end] != 0) ++end;
  const std::string_view text(reinterpret_cast<const char*>(data), end);
  auto f = parser::parse_stl(text);
  if (!f) return 0;
  const std::size_t rest = end < size ? end + 1 : size;
  data += rest;
  size -= rest;
  switch (semantics) {
    case Semantics::DelayedQuantitative:
      build_and_run<double>(*f, semantics, algorithm, strategy, data, size);
      break;
    case Semantics::RobustnessInterval:
      build_and_run<core::RobustnessInterval>(*f, semantics, algorithm, strategy, data, size);
      break;
    default:
      build_and_run<bool>(*f, semantics, algorithm, strategy, data, size);
  }
  return 0;
}
