#include "core.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "unicode.hpp"

namespace pelko::core {

// ---------------------------------------------------------------------------
// Names

namespace {

using detail::NameEntry;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
  std::size_t operator()(const NameEntry* e) const noexcept { return (*this)(e->text); }
};

struct TextEqual {
  using is_transparent = void;
  static std::string_view text(std::string_view s) noexcept { return s; }
  static std::string_view text(const NameEntry* e) noexcept { return e->text; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return text(a) == text(b);
  }
};

// Names are process-wide and may be made or released on any thread, so the
// table has a lock. Owner counts are atomic: a copy adds one without the
// lock (the copier owns the entry already), and only a count's drop to zero,
// which must not race with a lookup that would revive it, takes the lock.
struct NameTable {
  NameTable() {
    texts.insert(&detail::kEmptyEntry);
    texts.insert(&detail::kOutputEntry);
  }
  std::mutex mutex;
  std::unordered_set<NameEntry*, TextHash, TextEqual> texts;
};

NameTable& name_table() {
  // Deliberately never destroyed: names are released by objects that die
  // during interpreter shutdown, after static destructors may have run.
  static auto* table = new NameTable;
  return *table;
}

// One allocation per entry: the entry, then its characters.
NameEntry* new_entry(std::string_view text) {
  void* memory = ::operator new(sizeof(NameEntry) + text.size());
  char* chars = static_cast<char*>(memory) + sizeof(NameEntry);
  if (!text.empty()) std::memcpy(chars, text.data(), text.size());
  return ::new (memory) NameEntry{std::string_view(chars, text.size()), 1};
}

void delete_entry(NameEntry* entry) noexcept {
  entry->~NameEntry();
  ::operator delete(static_cast<void*>(entry));
}

}  // namespace

OwnedName OwnedName::intern(std::string_view text) {
  auto& table = name_table();
  std::lock_guard lock(table.mutex);
  auto it = table.texts.find(text);
  if (it != table.texts.end()) {
    OwnedName found(*it);
    found.acquire();
    return found;
  }
  NameEntry* entry = new_entry(text);
  try {
    table.texts.insert(entry);
  } catch (...) {
    delete_entry(entry);
    throw;
  }
  return OwnedName(entry);
}

std::optional<OwnedName> OwnedName::find(std::string_view text) {
  auto& table = name_table();
  std::lock_guard lock(table.mutex);
  auto it = table.texts.find(text);
  if (it == table.texts.end()) return std::nullopt;
  OwnedName found(*it);
  found.acquire();
  return found;
}

void OwnedName::release_last() noexcept {
  auto* entry = const_cast<NameEntry*>(entry_);
  // No lookup can take a new reference while the lock is held.
  auto& table = name_table();
  std::lock_guard lock(table.mutex);
  if (entry->owners.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  table.texts.erase(entry);
  delete_entry(entry);
  // Give back the bucket array too once the table has shrunk well below it,
  // so a burst of names does not hold memory after its owners are gone.
  const std::size_t buckets = table.texts.bucket_count();
  if (buckets > 1024 && table.texts.size() * 8 < buckets) {
    try {
      table.texts.rehash(table.texts.size() * 2);
    } catch (...) {
      // Keeping the larger array is harmless.
    }
  }
}

Name Name::intern(std::string_view text) {
  OwnedName owned = OwnedName::intern(text);
  // The reference is never given back: the name stays for the process.
  return Name(std::exchange(owned.entry_, &detail::kEmptyEntry));
}

std::size_t name_table_size() noexcept {
  auto& table = name_table();
  std::lock_guard lock(table.mutex);
  return table.texts.size();
}

// ---------------------------------------------------------------------------
// Duration

std::string_view message(DurationError error) noexcept {
  switch (error) {
    case DurationError::Negative:
      return "cannot convert float seconds to Duration: value is negative";
    case DurationError::TooBigOrNaN:
      break;
  }
  return "cannot convert float seconds to Duration: value is either too big or NaN";
}

namespace {

__extension__ typedef unsigned __int128 u128;

// num / 2^shift rounded to nearest, ties to even (shift >= 1).
u128 shift_round_even(u128 num, unsigned shift) {
  u128 q = num >> shift;
  u128 rem = num & ((u128{1} << shift) - 1);
  u128 half = u128{1} << (shift - 1);
  if (rem > half || (rem == half && (q & 1) != 0)) ++q;
  return q;
}

}  // namespace

std::expected<Duration, DurationError> Duration::from_secs_f64(double x) noexcept {
  if (x < 0) return std::unexpected(DurationError::Negative);
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0x7ff) return std::unexpected(DurationError::TooBigOrNaN);
  const int e = biased - 1023;
  if (e >= 64) return std::unexpected(DurationError::TooBigOrNaN);
  if (e < -31) return Duration{};  // below half a nanosecond (subnormals too)
  const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  if (e >= 52) return Duration{m << (e - 52), 0};
  // x = m / 2^shift with 1 <= shift <= 83; m * 1e9 < 2^83 fits in 128 bits.
  const unsigned shift = static_cast<unsigned>(52 - e);
  const std::uint64_t secs = shift >= 64 ? 0 : (m >> shift);
  const u128 frac = u128{m} - (u128{secs} << shift);
  u128 nanos = shift_round_even(frac * kNanosPerSec, shift);
  if (nanos == kNanosPerSec) return Duration{secs + 1, 0};
  return Duration{secs, static_cast<std::uint32_t>(nanos)};
}

double Duration::as_secs_f64_wide() const noexcept {
  // The exact value is n / 1e9 with n < 2^94. Scale n by 2^s so that the
  // quotient has 53 or 54 significant bits, divide exactly, round the
  // quotient to 53 bits (ties to even) and scale back; ldexp is exact here.
  const u128 n = u128{secs} * kNanosPerSec + nanos;
  const int width = 128 - (static_cast<std::uint64_t>(n >> 64) != 0
                               ? std::countl_zero(static_cast<std::uint64_t>(n >> 64))
                               : 64 + std::countl_zero(static_cast<std::uint64_t>(n)));
  const int s = 83 - width;  // n * 2^s lies in [2^82, 2^83)
  const u128 numerator = s >= 0 ? n << s : n;
  const u128 divisor = s >= 0 ? u128{kNanosPerSec} : u128{kNanosPerSec} << -s;
  u128 q = numerator / divisor;
  const u128 r = numerator % divisor;
  int exponent = -s;
  if ((q >> 53) != 0) {
    // 54 bits: the lowest one is the rounding bit, the remainder is sticky.
    const bool half = (q & 1) != 0;
    q >>= 1;
    ++exponent;
    if (half && (r != 0 || (q & 1) != 0)) ++q;
  } else if (2 * r > divisor || (2 * r == divisor && (q & 1) != 0)) {
    ++q;
  }
  return std::ldexp(static_cast<double>(static_cast<std::uint64_t>(q)), exponent);
}

// ---------------------------------------------------------------------------
// Enumerations

std::string_view to_string(Semantics semantics) noexcept {
  switch (semantics) {
    case Semantics::RobustnessInterval:
      return "RobustnessInterval";
    case Semantics::DelayedQuantitative:
      return "DelayedQuantitative";
    case Semantics::DelayedQualitative:
      return "DelayedQualitative";
    case Semantics::EagerQualitative:
      return "EagerQualitative";
  }
  return "";
}

std::string_view to_string(Algorithm algorithm) noexcept {
  return algorithm == Algorithm::Naive ? "Naive" : "Incremental";
}

std::optional<Semantics> semantics_named(std::string_view text) noexcept {
  if (text == "DelayedQualitative") return Semantics::DelayedQualitative;
  if (text == "EagerQualitative") return Semantics::EagerQualitative;
  if (text == "DelayedQuantitative") return Semantics::DelayedQuantitative;
  if (text == "Rosi") return Semantics::RobustnessInterval;
  return std::nullopt;
}

std::optional<Algorithm> algorithm_named(std::string_view text) noexcept {
  if (text == "Incremental") return Algorithm::Incremental;
  if (text == "Naive") return Algorithm::Naive;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Variables

struct Variables::Store {
  // The keys own their names: a name set here lives as long as its entry.
  OwnedNameMap<double> values;
  std::atomic<std::size_t> handles = 1;
};

Variables::Variables() : store_(new Store) {}
Variables::Variables(const Variables& other) noexcept : store_(other.store_) {
  store_->handles.fetch_add(1, std::memory_order_relaxed);
}
Variables::Variables(Variables&& other) noexcept : Variables(other) {}
Variables& Variables::operator=(Variables other) noexcept {
  std::swap(store_, other.store_);
  return *this;
}
Variables::~Variables() {
  if (store_->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) delete store_;
}

void Variables::set(Name name, double value) {
  auto it = store_->values.find(name);
  if (it != store_->values.end()) {
    it->second = value;
    return;
  }
  store_->values.emplace(OwnedName(name), value);
}

std::optional<double> Variables::get(Name name) const {
  auto it = store_->values.find(name);
  if (it == store_->values.end()) return std::nullopt;
  return it->second;
}

bool Variables::contains(Name name) const { return store_->values.contains(name); }

std::optional<double> Variables::remove(Name name) {
  auto it = store_->values.find(name);
  if (it == store_->values.end()) return std::nullopt;
  double value = it->second;
  store_->values.erase(it);
  return value;
}

void Variables::clear() { store_->values.clear(); }

std::vector<Name> Variables::names() const {
  std::vector<Name> out;
  out.reserve(store_->values.size());
  for (const auto& [name, value] : store_->values) out.push_back(name);
  return out;
}

std::vector<std::pair<Name, double>> Variables::iter() const {
  std::vector<std::pair<Name, double>> out;
  out.reserve(store_->values.size());
  for (const auto& [name, value] : store_->values) out.emplace_back(name, value);
  return out;
}

bool Variables::is_empty() const { return store_->values.empty(); }

// ---------------------------------------------------------------------------
// Text forms

namespace {

bool append_non_finite(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

void append_digits(std::string& out, char* first, char* last) {
  out.append(first, static_cast<std::size_t>(last - first));
}

void append_trimmed_fraction(std::string& out, std::uint64_t whole,
                             std::uint32_t fraction, int width) {
  out += std::to_string(whole);
  if (fraction == 0) return;
  char digits[16];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  int len = width;
  while (len > 0 && digits[len - 1] == '0') --len;
  out += '.';
  out.append(digits, static_cast<std::size_t>(len));
}

}  // namespace

namespace {

// Writes a finite value in positional notation from its shortest round-trip
// digits, padding with zeros: 1e23 prints as 1 and 23 zeros, not as the exact
// binary value 99999999999999991611392 that to_chars(fixed) would give.
// Returns whether a decimal point was written.
bool append_positional(std::string& out, double value) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  char digits[24];
  std::size_t count = 0;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits[count++] = c;
  }
  int exponent = 0;
  const auto exp_text = text.substr(e + 1);
  const char* first = exp_text.data() + (exp_text.front() == '+' ? 1 : 0);
  std::from_chars(first, exp_text.data() + exp_text.size(), exponent);
  // Number of digits before the decimal point.
  const long point = static_cast<long>(exponent) + 1;
  const auto n = static_cast<long>(count);
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, count);
    return true;
  }
  if (point >= n) {
    out.append(digits, count);
    out.append(static_cast<std::size_t>(point - n), '0');
    return false;
  }
  out.append(digits, static_cast<std::size_t>(point));
  out += '.';
  out.append(digits + point, static_cast<std::size_t>(n - point));
  return true;
}

}  // namespace

void append_plain(std::string& out, double value) {
  if (append_non_finite(out, value)) return;
  append_positional(out, value);
}

std::string format_plain(double value) {
  std::string out;
  append_plain(out, value);
  return out;
}

void append_debug(std::string& out, double value) {
  if (append_non_finite(out, value)) return;
  const double mag = std::fabs(value);
  if (mag == 0.0 || (mag >= 1e-4 && mag < 1e16)) {
    if (!append_positional(out, value)) out += ".0";
    return;
  }
  // to_chars writes "1.5e-07" / "1e+16"; the debug form wants "1.5e-7" / "1e16".
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = text.find('e');
  out.append(text.substr(0, e));
  out += 'e';
  std::size_t i = e + 1;
  if (text[i] == '-') out += '-';
  if (text[i] == '-' || text[i] == '+') ++i;
  while (i + 1 < text.size() && text[i] == '0') ++i;
  out.append(text.substr(i));
}

std::string format_debug(double value) {
  std::string out;
  append_debug(out, value);
  return out;
}

void append_duration(std::string& out, Duration value) {
  if (value.secs != 0) {
    append_trimmed_fraction(out, value.secs, value.nanos, 9);
    out += 's';
  } else if (value.nanos >= 1'000'000) {
    append_trimmed_fraction(out, value.nanos / 1'000'000, value.nanos % 1'000'000, 6);
    out += "ms";
  } else if (value.nanos >= 1'000) {
    append_trimmed_fraction(out, value.nanos / 1'000, value.nanos % 1'000, 3);
    out += "\u00b5s";
  } else {
    out += std::to_string(value.nanos);
    out += "ns";
  }
}

std::string format_duration(Duration value) {
  std::string out;
  append_duration(out, value);
  return out;
}

void append_debug(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_debug(std::string& out, const RobustnessInterval& value) {
  out += "RobustnessInterval(";
  append_debug(out, value.lower);
  out += ", ";
  append_debug(out, value.upper);
  out += ')';
}

void append_debug(std::string& out, Duration value) { append_duration(out, value); }

void append_debug(std::string& out, Name value) { append_debug_string(out, value.view()); }

void append_debug_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = unicode::decode_utf8(text, pos);
    const char32_t cp = d.cp;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (!d.valid) {
          // Not UTF-8: show the raw byte rather than guessing a character.
          char buf[8];
          auto res = std::to_chars(buf, buf + sizeof buf,
                                   static_cast<unsigned char>(text[pos]), 16);
          out += "\\x{";
          append_digits(out, buf, res.ptr);
          out += '}';
        } else if (unicode::needs_debug_escape(cp)) {
          char buf[16];
          auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
          out += "\\u{";
          append_digits(out, buf, res.ptr);
          out += '}';
        } else {
          out.append(text.substr(pos, d.length));
        }
    }
    pos += d.length;
  }
  out += '"';
}

std::string format_debug_string(std::string_view text) {
  std::string out;
  append_debug_string(out, text);
  return out;
}

}  // namespace pelko::core
