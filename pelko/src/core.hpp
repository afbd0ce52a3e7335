// Core vocabulary of pelko: names, durations, steps, output domains, the
// runtime-variable store, the operator interface and the printed text forms.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "small_vector.hpp"

namespace pelko::snapshot {
class Writer;
class Reader;
}  // namespace pelko::snapshot

namespace pelko::core {

// ---------------------------------------------------------------------------
// Names

namespace detail {
/// One entry of the process-wide name table: the text and how many owners
/// (OwnedName handles) keep it. The entry is freed when the last owner goes.
struct NameEntry {
  std::string_view text;
  std::atomic<std::size_t> owners;
};
// The two texts every step refers to, built at compile time and never
// counted: a name for them is a plain pointer, with no guarded static on the
// hot path.
inline constexpr std::size_t kPermanentOwners = std::size_t{1} << 62;
inline constinit NameEntry kEmptyEntry{"", kPermanentOwners};
inline constinit NameEntry kOutputEntry{"output", kPermanentOwners};
}  // namespace detail

class OwnedName;

/// A handle on an entry of the process-wide name table: equal text always
/// yields the same entry, so equality and hashing work on the pointer alone.
/// A Name does not own its entry: it is copied freely on the per-sample path
/// and is valid while some OwnedName of the same text lives (a formula, a
/// store key, a monitor's signal table, a result object).
class Name {
 public:
  /// The empty name.
  Name() noexcept : entry_(&detail::kEmptyEntry) {}
  /// The name "output" carried by every operator output step.
  static Name output() noexcept { return Name(&detail::kOutputEntry); }
  /// Interns `text` and keeps it for the rest of the process. For fixed texts
  /// and tests only: names that come from callers are OwnedName, so that
  /// they are released with what uses them.
  static Name intern(std::string_view text);

  std::string_view view() const noexcept { return entry_->text; }
  std::string str() const { return std::string(entry_->text); }
  const void* id() const noexcept { return entry_; }

  friend bool operator==(Name a, Name b) noexcept { return a.entry_ == b.entry_; }

 private:
  friend class OwnedName;
  explicit Name(const detail::NameEntry* entry) noexcept : entry_(entry) {}
  const detail::NameEntry* entry_;
};

/// A name that keeps its table entry alive: one owner reference, taken when
/// made or copied and given back when destroyed. Held by whatever stores a
/// name beyond one call (formula leaves, store keys, a monitor's signal
/// table, result objects); the per-sample path uses the Name it converts to.
class OwnedName {
 public:
  /// The empty name (a fixed entry, never counted or freed).
  OwnedName() noexcept = default;
  /// Takes an owner reference on a live name (one that some owner keeps).
  explicit OwnedName(Name name) noexcept : entry_(name.entry_) { acquire(); }
  OwnedName(const OwnedName& other) noexcept : entry_(other.entry_) { acquire(); }
  OwnedName(OwnedName&& other) noexcept
      : entry_(std::exchange(other.entry_, &detail::kEmptyEntry)) {}
  OwnedName& operator=(OwnedName other) noexcept {
    std::swap(entry_, other.entry_);
    return *this;
  }
  ~OwnedName() { release(); }

  /// The name of `text`, added to the table if absent.
  static OwnedName intern(std::string_view text);
  /// The name of `text` if some owner keeps it; never adds to the table.
  static std::optional<OwnedName> find(std::string_view text);

  /// A Name valid while this owner lives; not from a temporary, whose
  /// reference would be gone at the end of the expression.
  Name name() const& noexcept { return Name(entry_); }
  Name name() const&& = delete;
  operator Name() const& noexcept { return Name(entry_); }
  operator Name() const&& = delete;

  std::string_view view() const noexcept { return entry_->text; }
  std::string str() const { return std::string(entry_->text); }
  const void* id() const noexcept { return entry_; }

  friend bool operator==(const OwnedName& a, const OwnedName& b) noexcept {
    return a.entry_ == b.entry_;
  }

 private:
  friend class Name;
  explicit OwnedName(const detail::NameEntry* entry) noexcept : entry_(entry) {}
  // The two fixed entries are shared by every thread and never freed, so
  // they are not counted: no atomic traffic on their cache line.
  bool fixed() const noexcept {
    return entry_ == &detail::kEmptyEntry || entry_ == &detail::kOutputEntry;
  }
  void acquire() noexcept {
    if (fixed()) return;
    const_cast<detail::NameEntry*>(entry_)->owners.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (fixed()) return;
    auto& owners = const_cast<detail::NameEntry*>(entry_)->owners;
    std::size_t n = owners.load(std::memory_order_relaxed);
    while (n > 1) {
      if (owners.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
    release_last();
  }
  // Possibly the last owner: decided under the table's lock.
  void release_last() noexcept;

  const detail::NameEntry* entry_ = &detail::kEmptyEntry;
};

/// The number of texts in the name table (the two fixed ones included).
std::size_t name_table_size() noexcept;

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(Name n) const noexcept {
    // Entries are heap nodes; drop the alignment bits.
    return std::hash<const void*>{}(n.id()) >> 4;
  }
  std::size_t operator()(const OwnedName& n) const noexcept { return (*this)(n.name()); }
};

struct NameEqual {
  using is_transparent = void;
  bool operator()(const OwnedName& a, const OwnedName& b) const noexcept { return a == b; }
  bool operator()(const OwnedName& a, Name b) const noexcept { return a.name() == b; }
  bool operator()(Name a, const OwnedName& b) const noexcept { return a == b.name(); }
  bool operator()(Name a, Name b) const noexcept { return a == b; }
};

using NameSet = std::unordered_set<Name, NameHash>;

/// A map that owns its keys' names and is looked up with a plain Name (no
/// owner reference is taken for a lookup).
template <class V>
using OwnedNameMap = std::unordered_map<OwnedName, V, NameHash, NameEqual>;

// ---------------------------------------------------------------------------
// Duration

enum class DurationError { Negative, TooBigOrNaN };

/// The message for a rejected seconds-to-duration conversion.
std::string_view message(DurationError error) noexcept;

/// Whole seconds (unsigned 64-bit) plus nanoseconds below one second.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;
  // Seconds below which secs * 1e9 + nanos stays below 2^53.
  static constexpr std::uint64_t kExactDivisionSecs =
      ((std::uint64_t{1} << 53) - kNanosPerSec) / kNanosPerSec;

  static constexpr Duration zero() noexcept { return {}; }
  static constexpr Duration max() noexcept {
    return {UINT64_MAX, kNanosPerSec - 1};
  }
  static constexpr Duration from_secs(std::uint64_t s) noexcept {
    return {s, 0};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) noexcept {
    return {ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
  }

  /// Exact conversion: rounds the binary value to the nearest nanosecond,
  /// ties to even.
  static std::expected<Duration, DurationError> from_secs_f64(double secs) noexcept;

  /// The double nearest to the exact value secs + nanos / 1e9 (ties to
  /// even), so a timestamp given with at most nine decimals comes back as
  /// the same float. Every place where a duration becomes a number uses it.
  double as_secs_f64() const noexcept {
    // Below 2^53 ns the total is exact as a double and one IEEE division
    // rounds correctly; beyond, integer arithmetic does.
    if (secs < kExactDivisionSecs) {
      return static_cast<double>(secs * kNanosPerSec + nanos) / 1e9;
    }
    return as_secs_f64_wide();
  }

  // The arithmetic and comparisons below run several times per sample on
  // every operator, so they live here where the compiler can inline them.

  /// Sum, or nothing when it leaves the range.
  constexpr std::optional<Duration> checked_add(Duration other) const noexcept {
    std::uint64_t s;
    if (__builtin_add_overflow(secs, other.secs, &s)) return std::nullopt;
    std::uint32_t n = nanos + other.nanos;
    if (n >= kNanosPerSec) {
      n -= kNanosPerSec;
      if (__builtin_add_overflow(s, std::uint64_t{1}, &s)) return std::nullopt;
    }
    return Duration{s, n};
  }
  /// Sum clamped to `max()`: a time point that late is never reached.
  constexpr Duration saturating_add(Duration other) const noexcept {
    return checked_add(other).value_or(max());
  }
  /// Difference taken as zero when `other` is later.
  constexpr Duration saturating_sub(Duration other) const noexcept {
    if (!(other < *this)) return zero();
    return minus(other);
  }
  /// Difference; `other` must not be later.
  constexpr Duration minus(Duration other) const noexcept {
    std::uint64_t s = secs - other.secs;
    std::uint32_t n;
    if (nanos >= other.nanos) {
      n = nanos - other.nanos;
    } else {
      n = nanos + kNanosPerSec - other.nanos;
      --s;
    }
    return Duration{s, n};
  }

  friend constexpr bool operator==(const Duration&, const Duration&) = default;

 private:
  double as_secs_f64_wide() const noexcept;

 public:
  friend constexpr std::strong_ordering operator<=>(const Duration& a,
                                                    const Duration& b) {
    if (auto c = a.secs <=> b.secs; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
  // Plain forms of the relational operators: they are preferred to the
  // rewritten <=> calls and compile to two compares.
  friend constexpr bool operator<(const Duration& a, const Duration& b) noexcept {
    return a.secs < b.secs || (a.secs == b.secs && a.nanos < b.nanos);
  }
  friend constexpr bool operator>(const Duration& a, const Duration& b) noexcept {
    return b < a;
  }
  friend constexpr bool operator<=(const Duration& a, const Duration& b) noexcept {
    return !(b < a);
  }
  friend constexpr bool operator>=(const Duration& a, const Duration& b) noexcept {
    return !(a < b);
  }
};

// ---------------------------------------------------------------------------
// Steps and output domains

template <class T>
struct Step {
  Name signal;
  T value{};
  Duration timestamp;

  friend bool operator==(const Step&, const Step&) = default;
};

/// The set of robustness values still possible; nothing enforces lower <= upper.
struct RobustnessInterval {
  double lower = 0.0;
  double upper = 0.0;

  friend bool operator==(const RobustnessInterval&,
                         const RobustnessInterval&) = default;
};

enum class Semantics {
  RobustnessInterval,
  DelayedQuantitative,
  DelayedQualitative,
  EagerQualitative,
};

enum class Algorithm { Naive, Incremental };

std::string_view to_string(Semantics semantics) noexcept;
std::string_view to_string(Algorithm algorithm) noexcept;
/// The option names users write: "DelayedQualitative", "EagerQualitative",
/// "DelayedQuantitative", "Rosi"; nothing for any other text.
std::optional<Semantics> semantics_named(std::string_view text) noexcept;
/// "Incremental" or "Naive"; nothing for any other text.
std::optional<Algorithm> algorithm_named(std::string_view text) noexcept;

// ---------------------------------------------------------------------------
// Runtime variables

/// A shared handle to one mutable name -> value store. Copies share the store;
/// it lives until the last handle goes. The store's contents are used by one
/// thread at a time; the handle count is atomic, so the last handle may be
/// dropped on any thread (a monitor freed where its last reference died).
class Variables {
 public:
  Variables();
  Variables(const Variables& other) noexcept;
  Variables(Variables&& other) noexcept;
  Variables& operator=(Variables other) noexcept;
  ~Variables();

  void set(Name name, double value);
  std::optional<double> get(Name name) const;
  bool contains(Name name) const;
  std::optional<double> remove(Name name);
  void clear();
  /// Snapshots; the names are valid while their entries stay in the store.
  std::vector<Name> names() const;
  std::vector<std::pair<Name, double>> iter() const;
  bool is_empty() const;

  /// Whether both handles refer to the same store.
  bool shares_store_with(const Variables& other) const noexcept {
    return store_ == other.store_;
  }

 private:
  struct Store;
  Store* store_;
};

// ---------------------------------------------------------------------------
// The operator interface

/// The only failure that travels through an operator tree: a runtime variable
/// that is not set.
struct UpdateFailure {
  std::string message;
};

/// The output steps of one update. One is the common case and is held
/// inline, so the monitor can hand its own record to the root and nothing is
/// copied on the way out.
template <class T>
using Outputs = SmallVector<Step<T>, 1>;

/// The default of an operator without snapshot support: records the failure.
void snapshot_unsupported(snapshot::Writer& out);
void snapshot_unsupported(snapshot::Reader& in);

/// Every node of an incremental evaluation tree (and the naive evaluator) is
/// used through this interface, parametrised by the output domain T.
template <class T>
class StlOperatorAndSignalIdentifier {
 public:
  StlOperatorAndSignalIdentifier() = default;
  StlOperatorAndSignalIdentifier(const StlOperatorAndSignalIdentifier&) = delete;
  StlOperatorAndSignalIdentifier& operator=(const StlOperatorAndSignalIdentifier&) =
      delete;
  virtual ~StlOperatorAndSignalIdentifier() = default;

  /// Deep copy of the node, its subtree and all state.
  virtual std::unique_ptr<StlOperatorAndSignalIdentifier> clone() const = 0;
  /// The node's printed form, children printed recursively.
  virtual std::string to_string() const = 0;
  /// The signal names the subtree reads. May record routing sets.
  virtual NameSet get_signal_identifiers() = 0;
  /// Called on a subtree that reads no signal (a constant) with the signals of
  /// its nearest ancestor that reads some: their steps all reach it, and its
  /// windows are final only once each of them has got that far. Called from
  /// that ancestor's get_signal_identifiers; nodes without windows ignore it.
  virtual void track_context(const NameSet& signals) { (void)signals; }
  /// Feeds one synchronized step and appends, in emission order, every output
  /// step that became available to `out` (callers reuse their buffers, so the
  /// steady state allocates nothing). On failure the steps appended by this
  /// call are unspecified; callers discard them.
  [[nodiscard]] virtual std::expected<void, UpdateFailure> update(
      const Step<double>& step, Outputs<T>& out) = 0;
  /// How far into the future the subtree needs to see.
  virtual Duration get_max_lookahead() const = 0;
  /// Writes the subtree's evaluation state (what the updates so far have
  /// left: caches, pending time points, progress), children in tree order.
  /// What the build decides (routing, structure) is not written: a snapshot
  /// is loaded into a tree freshly built from the same formula.
  virtual void save_state(snapshot::Writer& out) const { snapshot_unsupported(out); }
  /// Reads back what `save_state` wrote, into a tree built like the saved
  /// one; errors are recorded in `in`, and a tree that failed to load is
  /// thrown away by the caller.
  virtual void load_state(snapshot::Reader& in) { snapshot_unsupported(in); }
};

template <class T>
using OperatorPtr = std::unique_ptr<StlOperatorAndSignalIdentifier<T>>;

// ---------------------------------------------------------------------------
// Text forms

/// Shortest round-trip digits, never exponent notation ("5", "0.0000001",
/// "inf", "-inf", "NaN", "-0").
void append_plain(std::string& out, double value);
std::string format_plain(double value);

/// Debug number: at least one fractional digit in decimal, exponent form
/// outside [1e-4, 1e16) ("1.0", "1e16", "1.5e-7", "-0.0").
void append_debug(std::string& out, double value);
std::string format_debug(double value);

/// "1.5s", "250ms", "1.5µs", "0ns".
void append_duration(std::string& out, Duration value);
std::string format_duration(Duration value);

/// Debug forms of the other value kinds.
void append_debug(std::string& out, bool value);
void append_debug(std::string& out, const RobustnessInterval& value);
void append_debug(std::string& out, Duration value);
void append_debug(std::string& out, Name value);
/// Would otherwise convert silently to bool; use `append_debug_string`.
void append_debug(std::string& out, const char* value) = delete;
/// A string in double quotes with escapes.
void append_debug_string(std::string& out, std::string_view text);
std::string format_debug_string(std::string_view text);

/// Step { signal: "x", value: 1.0, timestamp: 1.5s }
template <class T>
void append_debug(std::string& out, const Step<T>& step) {
  out += "Step { signal: ";
  append_debug(out, step.signal);
  out += ", value: ";
  append_debug(out, step.value);
  out += ", timestamp: ";
  append_debug(out, step.timestamp);
  out += " }";
}

/// [a, b, c] with each element in debug form.
template <class It>
void append_debug_list(std::string& out, It first, It last) {
  out += '[';
  for (It it = first; it != last; ++it) {
    if (it != first) out += ", ";
    append_debug(out, *it);
  }
  out += ']';
}
template <class T>
void append_debug(std::string& out, const std::vector<T>& items) {
  append_debug_list(out, items.begin(), items.end());
}
template <class T, std::size_t N>
void append_debug(std::string& out, const SmallVector<T, N>& items) {
  append_debug_list(out, items.begin(), items.end());
}

template <class T>
std::string format_debug_value(const T& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

}  // namespace pelko::core
