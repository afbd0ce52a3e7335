// The binary form of a monitor's state: what a checkpoint holds.
//
// Layout: the magic "PELKOSNP", the format version (u32), the length of the
// rest (u64), a checksum of the rest (u64, FNV-1a), then the name table (every signal name
// the state refers to, each once) and the body. Integers are little-endian,
// doubles their IEEE bits. Every count is checked against the bytes left
// before anything is allocated for it, so no input makes the reader allocate
// more than a small multiple of its own size.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core.hpp"
#include "ring_buffer.hpp"

namespace pelko::snapshot {

using core::Duration;
using core::Name;
using core::Step;

inline constexpr std::string_view kMagic = "PELKOSNP";
/// Bumped whenever the layout or the meaning of a field changes: a snapshot
/// is read back only by the version that wrote it.
inline constexpr std::uint32_t kFormatVersion = 3;
/// Magic, version, length and checksum.
inline constexpr std::size_t kHeaderSize = 8 + 4 + 8 + 8;

/// FNV-1a, 64 bits: catches the damage a file or a transfer does; it is not
/// meant to stop a forger (the reader checks what it reads in any case).
std::uint64_t checksum(std::string_view bytes) noexcept;

/// Marks written before each operator's state, so that a snapshot is never
/// read into a tree of another shape.
enum class Tag : std::uint8_t {
  Atomic = 1,
  Not,
  And,
  Or,
  Globally,
  Eventually,
  Until,
  Fused,
  Naive,
  Synchronizer,
  End,
};

class Writer {
 public:
  void u8(std::uint8_t v) { body_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void f64(double v);
  void flag(bool v) { u8(v ? 1 : 0); }
  void tag(Tag t) { u8(static_cast<std::uint8_t>(t)); }
  void text(std::string_view s);
  /// A name, as its index in the name table.
  void name(Name n);
  void duration(Duration d) {
    u64(d.secs);
    u32(d.nanos);
  }
  void optional_duration(const std::optional<Duration>& d) {
    flag(d.has_value());
    if (d) duration(*d);
  }
  void durations(const std::vector<Duration>& items) {
    u64(items.size());
    for (const Duration d : items) duration(d);
  }
  void value(bool v) { flag(v); }
  void value(double v) { f64(v); }
  void value(const core::RobustnessInterval& v) {
    f64(v.lower);
    f64(v.upper);
  }
  template <class T>
  void step(const Step<T>& s) {
    name(s.signal);
    value(s.value);
    duration(s.timestamp);
  }
  template <class T>
  void steps(const ring_buffer::RingBuffer<T>& buffer) {
    u64(buffer.len());
    for (std::size_t i = 0; i < buffer.len(); ++i) step(buffer[i]);
  }

  /// Records why the state cannot be written; the first reason is kept.
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  const std::string& error() const noexcept { return error_; }

  /// The complete snapshot: header, name table, body.
  std::string finish() const;

 private:
  std::string body_;
  std::vector<Name> names_;
  std::unordered_map<Name, std::uint32_t, core::NameHash> index_;
  std::string error_;
};

/// Reads a snapshot front to back. A read past the end or of an invalid value
/// records the first error and returns a zero value from then on, so a
/// loader reads on without checking each field and the caller checks `ok()`
/// once at the end (nothing read after a failure is used).
class Reader {
 public:
  /// Checks the header and the checksum and reads the name table.
  [[nodiscard]] static std::expected<Reader, std::string> open(std::string_view bytes);

  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  double f64();
  bool flag();
  std::string text();
  Name name();
  Duration duration();
  std::optional<Duration> optional_duration();
  /// A count of items each at least `min_bytes` long: refused when the
  /// bytes left cannot hold that many.
  std::size_t count(std::size_t min_bytes);
  void durations(std::vector<Duration>& items);
  void expect(Tag t);
  /// Reads a time that must not be earlier than `*previous` (strictly later
  /// when `strict`), and makes it the new previous.
  Duration ascending(std::optional<Duration>& previous, bool strict);

  template <class T>
  T value() {
    if constexpr (std::is_same_v<T, bool>) {
      return flag();
    } else if constexpr (std::is_same_v<T, double>) {
      return f64();
    } else {
      const double lower = f64();
      return core::RobustnessInterval{lower, f64()};
    }
  }
  template <class T>
  Step<T> step() {
    Step<T> s;
    s.signal = name();
    s.value = value<T>();
    s.timestamp = duration();
    return s;
  }
  /// Replaces the buffer's contents; with `sorted` the timestamps must not
  /// go back, as in every operator cache.
  template <class T>
  void steps(ring_buffer::RingBuffer<T>& buffer, bool sorted) {
    buffer.clear();
    const std::size_t n = count(step_bytes<T>());
    std::optional<Duration> previous;
    for (std::size_t i = 0; i < n && ok(); ++i) {
      Step<T> s = step<T>();
      if (sorted && previous && s.timestamp < *previous) fail("cache out of order");
      previous = s.timestamp;
      buffer.push_back(s);
    }
  }
  template <class T>
  static constexpr std::size_t step_bytes() {
    return 4 + (std::is_same_v<T, bool> ? 1 : std::is_same_v<T, double> ? 8 : 16) + 12;
  }

  void fail(std::string_view what);
  bool ok() const noexcept { return error_.empty(); }
  const std::string& error() const noexcept { return error_; }
  bool at_end() const noexcept { return pos_ == data_.size(); }
  /// The names the snapshot refers to, kept alive by whoever restores it.
  std::vector<core::OwnedName> take_names() { return std::move(names_); }

 private:
  explicit Reader(std::string_view data) : data_(data) {}
  bool need(std::size_t bytes);

  std::string_view data_;
  std::size_t pos_ = 0;
  std::string error_;
  std::vector<core::OwnedName> names_;
};

}  // namespace pelko::snapshot
