// The snapshot loader fed fuzzed bytes. The first byte picks the mode: odd,
// the version, length and checksum fields are set to match the rest, so that
// the mutations reach the reader of the state itself (also from seeds of an
// earlier format); even, the bytes go in as they are (the header checks). Whatever is accepted is fed samples and
// saved again without a sanitizer report. A resealed forgery may pass every
// check the reader makes and yet hold state no run produces (the reader
// checks each field, not how fields agree), so only an untouched snapshot
// must also load back after that run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "monitor.hpp"
#include "snapshot.hpp"

namespace {

using namespace pelko;
using core::Duration;
using core::Name;
using core::Semantics;

std::string reseal(std::string bytes) {
  if (bytes.size() < snapshot::kHeaderSize) return bytes;
  const std::string_view rest = std::string_view(bytes).substr(snapshot::kHeaderSize);
  const std::uint64_t length = rest.size();
  const std::uint64_t sum = snapshot::checksum(rest);
  for (int i = 0; i < 4; ++i) {
    bytes[8 + i] = static_cast<char>((snapshot::kFormatVersion >> (8 * i)) & 0xff);
  }
  for (int i = 0; i < 8; ++i) {
    bytes[12 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    bytes[20 + i] = static_cast<char>((sum >> (8 * i)) & 0xff);
  }
  return bytes;
}

template <class T>
void exercise(std::string_view bytes, bool resealed) {
  auto restored = monitor::StlMonitor<T>::restore(bytes);
  if (!restored) return;
  const Name signals[] = {Name::intern("x"), Name::intern("y"), Name::intern("z")};
  core::Variables store = restored->variables();
  store.set(Name::intern("th"), 0.5);
  for (int i = 0; i < 12; ++i) {
    const core::Step<double> step{signals[i % 3], (i % 5) * 0.5 - 1.0,
                                  Duration::from_nanos(400'000'000ULL * i)};
    if (auto out = restored->process_step(step)) (void)out->to_string();
  }
  auto again = restored->snapshot();
  if (!again) std::abort();
  if (!monitor::StlMonitor<T>::restore(*again) && !resealed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool resealed = (data[0] & 1) != 0;
  if (resealed) bytes = reseal(std::move(bytes));
  // Into the domain the snapshot names, and into another one (refused).
  auto semantics = monitor::snapshot_semantics(bytes);
  if (!semantics) return 0;
  switch (*semantics) {
    case Semantics::DelayedQualitative:
    case Semantics::EagerQualitative:
      exercise<bool>(bytes, resealed);
      exercise<double>(bytes, resealed);
      break;
    case Semantics::DelayedQuantitative:
      exercise<double>(bytes, resealed);
      exercise<core::RobustnessInterval>(bytes, resealed);
      break;
    case Semantics::RobustnessInterval:
      exercise<core::RobustnessInterval>(bytes, resealed);
      exercise<bool>(bytes, resealed);
      break;
  }
  return 0;
}
