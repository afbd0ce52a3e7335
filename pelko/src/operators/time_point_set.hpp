// The sorted set of time points an operator still owes an output, shared by
// the windows and until.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <vector>

#include "core.hpp"
#include "snapshot.hpp"

namespace pelko::operators {

/// Time points in ascending order without duplicates. They arrive almost
/// always in ascending order and leave from the front, so they live in a
/// circular buffer: appends and front removals are constant time, the
/// storage is reused (no allocation in steady state), and an out-of-order
/// insert costs a binary search plus a shift.
class TimePointSet {
 public:
  using Duration = core::Duration;

  class Iterator {
   public:
    // Dereferencing yields a value, not a reference: an input iterator to
    // the legacy algorithms, a forward one to C++20 ranges.
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::forward_iterator_tag;
    using value_type = Duration;
    using difference_type = std::ptrdiff_t;
    using pointer = const Duration*;
    using reference = Duration;
    Iterator() = default;
    Iterator(const TimePointSet* set, std::size_t index) noexcept : set_(set), index_(index) {}
    Duration operator*() const noexcept { return (*set_)[index_]; }
    Iterator& operator++() noexcept {
      ++index_;
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator old = *this;
      ++index_;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
      return a.index_ == b.index_;
    }

   private:
    const TimePointSet* set_ = nullptr;
    std::size_t index_ = 0;
  };

  TimePointSet() = default;
  TimePointSet(std::initializer_list<Duration> items) {
    for (const Duration t : items) insert(t);
  }

  bool is_empty() const noexcept { return len_ == 0; }
  std::size_t len() const noexcept { return len_; }
  /// The smallest time point; the set must not be empty.
  Duration min() const noexcept { return items_[head_]; }
  /// The index-th smallest time point; index must be below len().
  Duration operator[](std::size_t index) const noexcept {
    return items_[(head_ + index) & mask_];
  }
  bool contains(Duration t) const noexcept {
    const std::size_t at = lower_bound(t);
    return at < len_ && (*this)[at] == t;
  }

  /// Adds t; nothing happens if it is already there.
  void insert(Duration t) {
    if (len_ == 0 || (*this)[len_ - 1] < t) {  // the usual case: in order
      if (len_ == capacity_) grow();
      items_[(head_ + len_) & mask_] = t;
      ++len_;
    } else if (!((*this)[len_ - 1] == t)) {
      // (Two operands reporting the same newest time point meet the test
      // above: it spares the second one the search.)
      insert_within(t);
    }
  }
  /// Removes the `count` smallest time points (all when count >= len()).
  void erase_front(std::size_t count) noexcept {
    if (count > len_) count = len_;
    head_ = (head_ + count) & mask_;
    len_ -= count;
  }
  /// Removes the time points at the given positions (ascending, distinct,
  /// each below len()), keeping the order of the rest.
  void erase_positions(const std::vector<std::size_t>& positions) noexcept {
    if (positions.empty()) return;
    // The usual case: the finished time points are the oldest ones.
    if (positions.back() + 1 == positions.size()) {
      erase_front(positions.size());
      return;
    }
    std::size_t write = 0;
    std::size_t next = 0;
    for (std::size_t i = 0; i < len_; ++i) {
      if (next < positions.size() && positions[next] == i) {
        ++next;
        continue;
      }
      items_[(head_ + write++) & mask_] = (*this)[i];
    }
    len_ = write;
  }

  Iterator begin() const noexcept { return {this, 0}; }
  Iterator end() const noexcept { return {this, len_}; }

  friend bool operator==(const TimePointSet& a, const TimePointSet& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

  void save(snapshot::Writer& out) const {
    out.u64(len_);
    for (const Duration t : *this) out.duration(t);
  }
  /// Replaces the contents; the time points must be ascending and distinct.
  void load(snapshot::Reader& in) {
    erase_front(len_);
    const std::size_t n = in.count(12);
    std::optional<Duration> previous;
    for (std::size_t i = 0; i < n && in.ok(); ++i) insert(in.ascending(previous, true));
  }

 private:
  // The first position whose time point is not earlier than t.
  std::size_t lower_bound(Duration t) const noexcept {
    std::size_t lo = 0;
    std::size_t hi = len_;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if ((*this)[mid] < t) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  // Below the newest time point: rare, kept out of the callers' paths.
  [[gnu::noinline]] void insert_within(Duration t) {
    const std::size_t lo = lower_bound(t);  // below len_: t is not the largest
    if ((*this)[lo] == t) return;
    if (len_ == capacity_) grow();
    if (lo == 0) {
      // In front of everything: step the head back instead of shifting.
      head_ = (head_ + mask_) & mask_;
      items_[head_] = t;
    } else {
      for (std::size_t i = len_; i > lo; --i) items_[(head_ + i) & mask_] = (*this)[i - 1];
      items_[(head_ + lo) & mask_] = t;
    }
    ++len_;
  }
  [[gnu::noinline, gnu::cold]] void grow() {
    std::vector<Duration> fresh(items_.empty() ? 16 : items_.size() * 2);
    for (std::size_t i = 0; i < len_; ++i) fresh[i] = (*this)[i];
    items_ = std::move(fresh);
    capacity_ = items_.size();
    mask_ = capacity_ - 1;
    head_ = 0;
  }

  std::vector<Duration> items_;  // size: zero or a power of two
  std::size_t capacity_ = 0;     // items_.size()
  std::size_t mask_ = 0;         // capacity_ - 1 once grown
  std::size_t head_ = 0;
  std::size_t len_ = 0;
};

}  // namespace pelko::operators
