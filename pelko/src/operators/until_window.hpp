// The delayed bounded until over a sliding window in amortised constant time
// per time point, for the Boolean and the robustness domain. The operator
// tree's Until and the flat program's until instruction both slide an
// UntilQueue along.
//
// The until over consecutive entries composes like the segments of Donzé,
// Ferrère and Maler ("Efficient Robust Monitoring for STL", CAV 2013): a
// segment S is summed up by its φ-minimum Φ and its until value U (entered
// with the φ-run at top), and S followed by S' is
//   Φ = min(Φ, Φ'),  U = max(U, min(Φ, U')).
// That operation is associative but has no inverse, so the window, whose both
// ends only move forward, is kept as a two-stack queue (the classic
// sliding-window aggregation): entries pushed at the back are summed into one
// running segment; when the front stack runs dry, the back is moved over with
// suffix sums. Each entry is summed a constant number of times, whatever b.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "core.hpp"
#include "operators/domain.hpp"
#include "ring_buffer.hpp"

namespace pelko::operators::until_operator::detail {

using core::Duration;

/// Which zero a segment's value takes when the φ-run entering it is a zero no
/// larger than the segment's value (the only case where the value alone does
/// not fix the bits): the scan keeps ψ over an equal φ-run, and the earlier
/// candidate over an equal later one.
enum class ZeroSign : std::uint8_t { None, Run, Plus, Minus };

/// One left-operand time point of the window, paired with the right operand.
template <class T>
struct WindowEntry {
  T phi;
  T psi;         // bottom where the right operand has not reported the time point
  bool barrier;  // the right operand reported a time point since the previous
                 // entry that the left one did not: no φ-run is carried past it
};

/// The until over consecutive entries, as a function of the φ-run entering
/// them (see the file comment). An entry behind a barrier ends the segment:
/// the scan from any earlier time point stops there.
template <class T>
struct Segment {
  enum Flags : std::uint8_t {
    kEmpty = 1,
    kHeadBarrier = 2,  // the first entry has a barrier before it
    kCut = 4,          // a later entry had one: the segment ends before it
  };

  T run;    // conjunction of φ over the segment; never NaN
  T value;  // the until value entered with the φ-run at top; bottom if no candidate
  ZeroSign zero = ZeroSign::None;  // robustness only: see ZeroSign, set iff value >= 0
  std::uint8_t flags = kEmpty;

  bool is_empty() const noexcept { return (flags & kEmpty) != 0; }

  static Segment none() { return {Domain<T>::top(), Domain<T>::bottom()}; }

  /// One entry; `candidate`: whether t' may be the entry's time point (it is
  /// at or after t + a), else the entry only carries the φ-run.
  static Segment of(const WindowEntry<T>& e, bool candidate) {
    using Dom = Domain<T>;
    Segment s{Dom::conj(Dom::top(), e.phi), Dom::bottom()};
    s.flags = e.barrier ? kHeadBarrier : 0;
    if (!candidate) return s;
    s.value = Dom::conj(e.psi, s.run);
    if constexpr (std::is_same_v<T, double>) {
      if (s.value >= 0) {
        s.zero = e.psi == 0 ? (std::signbit(e.psi) ? ZeroSign::Minus : ZeroSign::Plus)
                            : ZeroSign::Run;
      }
    }
    return s;
  }

  /// The value of this segment when the φ-run entering it is `run`, to the
  /// bit what the scan computes: the candidates are min(ψ(t'), run, φ-run of
  /// the segment up to t'), and their maximum is the smaller of run and value.
  T entered_with(const T& entering) const {
    if constexpr (std::is_same_v<T, double>) {
      if (value < entering) return value;
      if (entering != 0) return entering;
      switch (zero) {
        case ZeroSign::Plus: return 0.0;
        case ZeroSign::Minus: return -0.0;
        default: return entering;
      }
    } else {
      return Domain<T>::conj_non_nan(entering, value);
    }
  }
};

/// This segment followed by the next. Inlined: it is most of the work per
/// entry, and a call costs about as much as its common path.
template <class T>
[[gnu::always_inline]] inline Segment<T> operator+(const Segment<T>& a, const Segment<T>& b) {
  using S = Segment<T>;
  if (((a.flags & (S::kEmpty | S::kCut)) | (b.flags & (S::kEmpty | S::kHeadBarrier))) != 0)
      [[unlikely]] {
    if (a.is_empty()) return b;
    if (b.is_empty() || (a.flags & S::kCut) != 0) return a;
    S r = a;  // b starts behind a barrier
    r.flags |= S::kCut;
    return r;
  }
  S r{Domain<T>::conj_non_nan(a.run, b.run),
      Domain<T>::disj_non_nan(a.value, b.entered_with(a.run))};
  r.flags = static_cast<std::uint8_t>((a.flags & S::kHeadBarrier) | (b.flags & S::kCut));
  if constexpr (std::is_same_v<T, double>) {
    // The first candidate at or above zero decides which zero: in a, or in b
    // if nothing in a is and a lets a zero through.
    if (a.value >= 0) {
      r.zero = a.zero;
    } else if (a.run >= 0 && b.value >= 0) {
      r.zero = b.zero;
    }
  }
  return r;
}

/// A window entry as the queues keep it: its time point (a Duration, or a
/// clock tick of the flat program) and its segment.
template <class T, class Time = Duration>
struct QueuedEntry {
  Time timestamp;
  Segment<T> segment;
};

/// A FIFO of window entries that sums them up in amortised constant time.
template <class T, class Time = Duration>
class SegmentQueue {
 public:
  using Entry = QueuedEntry<T, Time>;

  SegmentQueue() = default;
  /// The entries of `other`, oldest first, with their times converted.
  template <class Other, class Convert>
  SegmentQueue(const SegmentQueue<T, Other>& other, Convert convert) {
    other.for_each([&](const QueuedEntry<T, Other>& e) {
      push_back({convert(e.timestamp), e.segment});
    });
  }

  bool is_empty() const noexcept { return len_ == 0; }
  std::size_t len() const noexcept { return len_; }
  const Entry& front() const noexcept {
    return front_.empty() ? back_.front() : front_.back().entry;
  }

  void push_back(const Entry& e) {
    back_.push_back(e);
    back_sum_ = back_sum_ + e.segment;
    ++len_;
  }
  Entry pop_front() {
    if (front_.empty()) flip();
    const Entry e = front_.back().entry;
    front_.pop_back();
    --len_;
    return e;
  }
  void drop_front() {
    if (front_.empty()) flip();
    front_.pop_back();
    --len_;
  }
  /// The segment of all entries, oldest first.
  Segment<T> sum() const {
    return front_.empty() ? back_sum_ : front_.back().suffix + back_sum_;
  }
  void clear() noexcept {
    front_.clear();
    back_.clear();
    back_sum_ = Segment<T>::none();
    len_ = 0;
  }
  /// Calls `visit` with every entry, oldest first.
  template <class Visit>
  void for_each(Visit visit) const {
    for (std::size_t i = front_.size(); i-- > 0;) visit(front_[i].entry);
    for (const Entry& e : back_) visit(e);
  }

 private:
  // Moves the back entries to the front stack, newest first, each with the
  // sum of itself and every newer entry of the front stack.
  void flip() {
    Segment<T> suffix = Segment<T>::none();
    for (std::size_t i = back_.size(); i-- > 0;) {
      suffix = back_[i].segment + suffix;
      front_.push_back({back_[i], suffix});
    }
    back_.clear();
    back_sum_ = Segment<T>::none();
  }

  struct Slot {
    Entry entry;
    Segment<T> suffix;  // this entry and every later one in front_
  };
  std::vector<Slot> front_;    // the oldest entry last
  std::vector<Entry> back_;    // the oldest entry first
  Segment<T> back_sum_ = Segment<T>::none();
  std::size_t len_ = 0;
};

/// The window of one time point t: its entries from t on, those before t + a
/// carrying only the φ-run. Time points are evaluated in ascending order;
/// each call to `start_at` moves the window to the next one, after which the
/// entries up to its end are pushed.
template <class T, class Time = Duration>
class UntilQueue {
 public:
  using Entry = QueuedEntry<T, Time>;

  UntilQueue() = default;
  template <class Other, class Convert>
  UntilQueue(const UntilQueue<T, Other>& other, Convert convert)
      : prefix_(other.prefix_, convert), candidates_(other.candidates_, convert) {}

  bool is_empty() const noexcept { return prefix_.is_empty() && candidates_.is_empty(); }
  std::size_t len() const noexcept { return prefix_.len() + candidates_.len(); }
  const Entry& front() const noexcept {
    return prefix_.is_empty() ? candidates_.front() : prefix_.front();
  }
  void clear() noexcept {
    prefix_.clear();
    candidates_.clear();
  }

  /// Drops the entries before t, and takes the candidates before
  /// `first_candidate` (t + a) out of the running.
  void start_at(Time t, Time first_candidate) {
    while (!is_empty() && front().timestamp < t) pop_front();
    while (!candidates_.is_empty() && candidates_.front().timestamp < first_candidate) {
      Entry e = candidates_.pop_front();
      e.segment.value = Domain<T>::bottom();  // no candidate any more: φ only
      e.segment.zero = ZeroSign::None;
      prefix_.push_back(e);
    }
  }
  /// Appends the entry at `time`, later than every entry held.
  void push(Time time, const WindowEntry<T>& e, Time first_candidate) {
    if (time < first_candidate && candidates_.is_empty()) {
      prefix_.push_back({time, Segment<T>::of(e, false)});
    } else {
      candidates_.push_back({time, Segment<T>::of(e, true)});
    }
  }
  /// The until value at the window's time point: its first entry starts the
  /// φ-run, so a barrier before it is behind t.
  T value() const {
    const Segment<T> all =
        prefix_.is_empty() ? candidates_.sum() : prefix_.sum() + candidates_.sum();
    return all.is_empty() ? Domain<T>::bottom() : all.value;
  }

  /// Calls `visit(time, segment, candidate)` with every entry, oldest
  /// first; pushing them back in that order with `restore` rebuilds the
  /// window.
  template <class Visit>
  void for_each(Visit visit) const {
    prefix_.for_each([&](const Entry& e) { visit(e.timestamp, e.segment, false); });
    candidates_.for_each([&](const Entry& e) { visit(e.timestamp, e.segment, true); });
  }
  void restore(Time time, const Segment<T>& segment, bool candidate) {
    (candidate ? candidates_ : prefix_).push_back({time, segment});
  }

 private:
  template <class, class>
  friend class UntilQueue;

  void pop_front() {
    if (prefix_.is_empty()) {
      candidates_.drop_front();
    } else {
      prefix_.drop_front();
    }
  }

  SegmentQueue<T, Time> prefix_;      // entries before t + a: φ only
  SegmentQueue<T, Time> candidates_;  // entries from t + a on
};

/// The window of the time point being evaluated: the left-cache entries from
/// t through the earlier of t + b and now, paired with the right cache. It is
/// a cache of what a scan of the two caches would read, kept between time
/// points so that the next one only pushes and pops at the ends. Anything
/// that could make it disagree with the caches (an entry filed at or before
/// its newest one, a window that shrinks, pruning past it) makes it start
/// over from the caches, so it may be dropped at any time without changing a
/// result.
template <class T>
class UntilWindow {
 public:
  using Cache = ring_buffer::RingBuffer<T>;

  /// The until value at t. left_index: t's position in the left cache;
  /// right_index: where t is, or would go, in the right cache; candidates are
  /// the entries from first_candidate (t + a) on, and the window ends at upper.
  T evaluate(const Cache& left, const Cache& right, std::size_t left_index,
             std::size_t right_index, Duration t, Duration first_candidate, Duration upper) {
    queue_.start_at(t, first_candidate);
    const bool in_step = !queue_.is_empty() && queue_.front().timestamp == t &&
                         !(upper < back_) && left_dropped_ <= left_next_ &&
                         left_next_ - left_dropped_ == left_index + queue_.len() &&
                         right_dropped_ <= right_next_ &&
                         right_next_ - right_dropped_ <= right.len();
    if (!in_step) {
      queue_.clear();
      left_next_ = left_dropped_ + left_index;
      right_next_ = right_dropped_ + right_index;
    }

    std::size_t li = left_next_ - left_dropped_;
    std::size_t ri = right_next_ - right_dropped_;
    for (; li < left.len() && !(upper < left[li].timestamp); ++li) {
      const Duration tp = left[li].timestamp;
      WindowEntry<T> e{left[li].value, Domain<T>::bottom(), false};
      for (; ri < right.len() && right[ri].timestamp < tp; ++ri) e.barrier = true;
      if (ri < right.len() && right[ri].timestamp == tp) e.psi = right[ri++].value;
      queue_.push(tp, e, first_candidate);
      back_ = tp;
    }
    left_next_ = left_dropped_ + li;
    right_next_ = right_dropped_ + ri;

    return queue_.value();
  }

  /// Called for every entry filed into either cache.
  void filed(Duration timestamp) noexcept {
    if (!queue_.is_empty() && !(back_ < timestamp)) queue_.clear();
  }
  /// Called after the caches lost entries at their fronts.
  void dropped(std::size_t left_count, std::size_t right_count) noexcept {
    left_dropped_ += left_count;
    right_dropped_ += right_count;
  }

 private:
  UntilQueue<T> queue_;
  Duration back_;                     // timestamp of the newest entry, when not empty
  // Positions counted from the caches' first entries ever (position minus the
  // entries dropped since is the index): the next left entry to push, and the
  // first right entry after back_.
  std::size_t left_next_ = 0;
  std::size_t right_next_ = 0;
  std::size_t left_dropped_ = 0;
  std::size_t right_dropped_ = 0;
};

}  // namespace pelko::operators::until_operator::detail
