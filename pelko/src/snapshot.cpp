/*
 * Turns a monitor's state into one byte string and reads it back. Writer calls append fields to a
 * body while the names they mention collect in a separate table, and finish() joins header, table
 * and body. Reading starts at Reader::open, which validates the header and loads the table,
 * leaving the cursor on the first body byte. From there a loader must ask for fields in exactly
 * the order they were written, since apart from the tags nothing in the body says what comes next.
 */
#include "snapshot.hpp"

#include <bit>
#include <cstring>

namespace pelko::snapshot {

namespace {

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Does no bounds check: the caller must know that `bytes` bytes exist from `at`. The bytes 2C 01
// 00 00 give 0x2C + (0x01 << 8) = 300.
std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over the higher
    // bits.
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  }
  return v;
}

}  // namespace

std::uint64_t checksum(std::string_view bytes) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// ---------------------------------------------------------------------------
// Writer

void Writer::u32(std::uint32_t v) { put_le(body_, v, 4); }
void Writer::u64(std::uint64_t v) { put_le(body_, v, 8); }
void Writer::f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }

void Writer::text(std::string_view s) {
  u64(s.size());
  body_.append(s);
}

// The table's current size is the next free index, so names_ and index_ must grow together.
// Writing names a, b, a stores 0, 1, 0.
void Writer::name(Name n) {
  auto [it, inserted] = index_.try_emplace(n, static_cast<std::uint32_t>(names_.size()));
  if (inserted) names_.push_back(n);
  u32(it->second);
}

std::string Writer::finish() const {
  std::string payload;
  put_le(payload, names_.size(), 8);
  for (const Name n : names_) {
    put_le(payload, n.view().size(), 8);
    payload.append(n.view());
  }
  payload += body_;
  std::string out(kMagic);
  put_le(out, kFormatVersion, 4);
  put_le(out, payload.size(), 8);
  put_le(out, checksum(payload), 8);
  out += payload;
  return out;
}

// ---------------------------------------------------------------------------
// Reader

std::expected<Reader, std::string> Reader::open(std::string_view bytes) {
  // The size test comes first because the reads at fixed offsets 8, 12 and 20 below rely on a full
  // header.
  if (bytes.size() < kHeaderSize || bytes.substr(0, kMagic.size()) != kMagic) {
    return std::unexpected(std::string("Not a monitor snapshot"));
  }
  // Tested before length and checksum, so another format version is reported as such and not as
  // damage.
  const auto version = static_cast<std::uint32_t>(get_le(bytes, 8, 4));
  if (version != kFormatVersion) {
    return std::unexpected("Monitor snapshot has format version " + std::to_string(version) +
                           "; this version of pelko reads version " +
                           std::to_string(kFormatVersion) + " only");
  }
  const std::string_view payload = bytes.substr(kHeaderSize);
  const std::uint64_t length = get_le(bytes, 12, 8);
  if (payload.size() < length) {
    return std::unexpected(std::string("Monitor snapshot is damaged: it is cut short"));
  }
  if (payload.size() > length) {
    return std::unexpected(std::string("Monitor snapshot is damaged: bytes follow its end"));
  }
  if (get_le(bytes, 20, 8) != checksum(payload)) {
    return std::unexpected(std::string("Monitor snapshot is damaged: checksum mismatch"));
  }
  // The reader keeps only a view, so `bytes` must outlive it.
  Reader reader(payload);
  // Each name takes its length field at least.
  const std::size_t n = reader.count(8);
  reader.names_.reserve(n);
  for (std::size_t i = 0; i < n && reader.ok(); ++i) {
    std::string text = reader.text();
    if (reader.ok()) reader.names_.push_back(core::OwnedName::intern(text));
  }
  if (!reader.ok()) return std::unexpected(reader.error());
  return reader;
}

void Reader::fail(std::string_view what) {
  if (error_.empty()) error_ = "Monitor snapshot is damaged: " + std::string(what);
}

bool Reader::need(std::size_t bytes) {
  if (!ok()) return false;
  // Subtracting cannot wrap, as pos_ never passes the end, whereas pos_ + bytes could for a huge
  // request.
  if (data_.size() - pos_ < bytes) {
    fail("it ends too early");
    return false;
  }
  return true;
}

std::uint8_t Reader::u8() {
  if (!need(1)) return 0;
  return static_cast<std::uint8_t>(data_[pos_++]);
}

std::uint32_t Reader::u32() {
  if (!need(4)) return 0;
  const auto v = static_cast<std::uint32_t>(get_le(data_, pos_, 4));
  pos_ += 4;
  return v;
}

std::uint64_t Reader::u64() {
  if (!need(8)) return 0;
  const std::uint64_t v = get_le(data_, pos_, 8);
  pos_ += 8;
  return v;
}

double Reader::f64() { return std::bit_cast<double>(u64()); }

bool Reader::flag() {
  const std::uint8_t v = u8();
  if (v > 1) fail("a flag is neither 0 nor 1");
  return v == 1;
}

std::string Reader::text() {
  const std::size_t n = count(1);
  // count(1) has already bounded n, so this stops only after an earlier failure.
  if (!need(n)) return {};
  std::string s(data_.substr(pos_, n));
  pos_ += n;
  return s;
}

Name Reader::name() {
  const std::uint32_t index = u32();
  // A failed u32() returns 0, which could pass for a valid index.
  if (!ok()) return Name();
  if (index >= names_.size()) {
    fail("a name index is out of range");
    return Name();
  }
  return names_[index];
}

Duration Reader::duration() {
  Duration d;
  d.secs = u64();
  d.nanos = u32();
  if (d.nanos >= Duration::kNanosPerSec) {
    fail("a duration has a nanosecond part of a second or more");
    return Duration();
  }
  return d;
}

std::optional<Duration> Reader::optional_duration() {
  if (!flag()) return std::nullopt;
  return duration();
}

std::size_t Reader::count(std::size_t min_bytes) {
  const std::uint64_t n = u64();
  if (!ok()) return 0;
  const std::size_t left = data_.size() - pos_;
  // Dividing avoids the overflow that n * min_bytes could hit. With 30 bytes left and 12 per item,
  // 30 / 12 = 2, so a count of 3 is refused.
  if (n > left / (min_bytes == 0 ? 1 : min_bytes)) {
    fail("a count exceeds the bytes left");
    return 0;
  }
  return static_cast<std::size_t>(n);
}

void Reader::durations(std::vector<Duration>& items) {
  items.clear();
  // 12 bytes are 8 for the seconds and 4 for the nanoseconds.
  const std::size_t n = count(12);
  items.reserve(n);
  for (std::size_t i = 0; i < n && ok(); ++i) items.push_back(duration());
}

void Reader::expect(Tag t) {
  const std::uint8_t got = u8();
  if (ok() && got != static_cast<std::uint8_t>(t)) {
    fail("its state does not match the formula's evaluation tree");
  }
}

Duration Reader::ascending(std::optional<Duration>& previous, bool strict) {
  const Duration d = duration();
  // An empty `previous` accepts any first time. After 5 s, another 5 s passes unless `strict` is
  // set.
  if (previous && (strict ? !(*previous < d) : d < *previous)) fail("time points out of order");
  previous = d;
  return d;
}

}  // namespace pelko::snapshot

namespace pelko::core {

void snapshot_unsupported(snapshot::Writer& out) {
  out.fail("This monitor's evaluation tree cannot be saved");
}
void snapshot_unsupported(snapshot::Reader& in) {
  in.fail("its state does not match the formula's evaluation tree");
}

}  // namespace pelko::core
