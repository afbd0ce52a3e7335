// The eviction step of Lemire's monotonic deque ("Streaming maximum-minimum
// filter using no more than three comparisons per element", 2006), shared by
// the windows of the operator tree and of the flat program: each keeps its
// entries in its own storage, and both evict through this one class.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelko::operators {

/// Drops from the back of a deque the entries that a new value dominates
/// (makes irrelevant to every window that holds both), so that the deque
/// stays monotone and its front is the window's aggregate.
///
/// `Deque` is a view of the storage with `len()`, `back(k)` (the value k
/// places before the back one), `drop_back(n)` and `pop_back()`.
/// `dominates(back)` says whether the new value dominates a back value.
class LemireEviction {
 public:
  /// Samples in a row that evicted nothing, up to this. A rising run (for a
  /// minimum; a falling one for a maximum) evicts nothing for long
  /// stretches: there the plain loop is cheaper and predicted right, so the
  /// branch-free judging waits until a sample evicts again.
  static constexpr std::uint32_t kCalm = 8;

  /// Evicts every dominated entry at the back: the caller has checked that
  /// no pending window needs any of them. kMonotone: each entry dominates
  /// none before it and none is NaN, so that the dominated entries are a
  /// suffix of the deque.
  template <bool kMonotone, class Deque, class Dominates>
  [[gnu::always_inline]] void evict(Deque deque, Dominates dominates) {
    if (calm_ < kCalm && deque.len() >= 3) {  // judges(len)
      judge<kMonotone>(deque, dominates);
      return;
    }
    if (!starts(deque, dominates)) return;
    do {
      deque.pop_back();
    } while (deque.len() != 0 && dominates(deque.back(0)));
  }

  /// Whether `judge` takes the next eviction from a deque of `len` entries.
  bool judges(std::size_t len) const noexcept { return calm_ < kCalm && len >= 3; }

  /// The eviction of `evict` where `judges` says so.
  template <bool kMonotone, class Deque, class Dominates>
  [[gnu::always_inline]] void judge(Deque deque, Dominates dominates) {
    // On noisy input how many entries go is a coin toss that a predictor
    // gets wrong about once per sample, so the last three are judged without
    // branching. Where the dominated entries are a suffix they are counted;
    // elsewhere the ANDs keep the loop's order (nothing before a kept entry
    // goes; a NaN at the back keeps everything).
    std::size_t count;
    bool none;
    if constexpr (kMonotone) {
      count = static_cast<std::size_t>(dominates(deque.back(0))) +
              static_cast<std::size_t>(dominates(deque.back(1))) +
              static_cast<std::size_t>(dominates(deque.back(2)));
      none = count == 0;
    } else {
      const bool first = dominates(deque.back(0));
      const bool second = first & dominates(deque.back(1));
      const bool third = second & dominates(deque.back(2));
      count = static_cast<std::size_t>(first) + static_cast<std::size_t>(second) +
              static_cast<std::size_t>(third);
      none = !first;
    }
    deque.drop_back(count);
    // Without a branch: which way it goes is the coin toss itself.
    calm_ = (calm_ + 1) & -static_cast<std::uint32_t>(none);
    if (count == 3) {
      while (deque.len() != 0 && dominates(deque.back(0))) deque.pop_back();
    }
  }

  /// Whether the back entry is dominated, keeping count of calm samples; a
  /// caller that must ask before each eviction (some pending window may still
  /// need an entry) runs its own loop from there.
  template <class Deque, class Dominates>
  [[gnu::always_inline]] bool starts(const Deque& deque, Dominates dominates) {
    if (deque.len() == 0 || !dominates(deque.back(0))) {
      calm_ += static_cast<std::uint32_t>(calm_ < kCalm);
      return false;
    }
    calm_ = 0;
    return true;
  }

  std::uint32_t calm() const noexcept { return calm_; }
  void set_calm(std::uint32_t calm) noexcept { calm_ = calm < kCalm ? calm : kCalm; }

 private:
  // Not a char type: a store through one may alias anything, and the
  // compiler would reload every member of the caller after it.
  std::uint32_t calm_ = 0;
};

}  // namespace pelko::operators
