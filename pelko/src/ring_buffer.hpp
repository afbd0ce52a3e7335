// The step buffer operators keep their history in: a growable circular
// double-ended queue of steps plus the two pruning operations.
#pragma once

#include <cstddef>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core.hpp"

namespace pelko::ring_buffer {

using core::Duration;
using core::Step;

/// Result of `find_timestamp`: the index of a step with that timestamp, or the
/// position at which it would keep the buffer sorted.
struct FindResult {
  bool found;
  std::size_t index;

  friend bool operator==(const FindResult&, const FindResult&) = default;
};

/// Declares the pruning every step buffer offers.
class RingBufferTrait {
 public:
  virtual ~RingBufferTrait() = default;
  virtual void prune(Duration max_age) = 0;
};

/// A circular array with power-of-two capacity: constant-time access at both
/// ends and by index, and no allocation once it has grown to its working size
/// (unlike std::deque, which allocates and frees blocks as it slides).
template <class T>
class RingBuffer final : public RingBufferTrait {
 public:
  RingBuffer() = default;
  RingBuffer(const RingBuffer& other) { *this = other; }
  RingBuffer(RingBuffer&& other) noexcept { swap(other); }
  RingBuffer& operator=(const RingBuffer& other) {
    if (this == &other) return *this;
    clear();
    reserve(other.len_);
    for (std::size_t i = 0; i < other.len_; ++i) push_back(other[i]);
    return *this;
  }
  RingBuffer& operator=(RingBuffer&& other) noexcept {
    swap(other);
    return *this;
  }
  ~RingBuffer() override = default;

  void swap(RingBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(mask_, other.mask_);
    std::swap(head_, other.head_);
    std::swap(len_, other.len_);
  }

  std::size_t len() const noexcept { return len_; }
  std::size_t size() const noexcept { return len_; }
  bool is_empty() const noexcept { return len_ == 0; }

  void push_back(const Step<T>& step) {
    if (len_ == capacity_) grow();
    data_[slot(len_)] = step;
    ++len_;
  }

  void push_front(const Step<T>& step) {
    if (len_ == capacity_) grow();
    head_ = (head_ + mask_) & mask_;
    data_[head_] = step;
    ++len_;
  }

  std::optional<Step<T>> pop_back() {
    if (len_ == 0) return std::nullopt;
    --len_;
    return data_[slot(len_)];
  }

  std::optional<Step<T>> pop_front() {
    if (len_ == 0) return std::nullopt;
    Step<T> step = data_[head_];
    drop_front(1);
    return step;
  }

  std::optional<Step<T>> front() const {
    if (len_ == 0) return std::nullopt;
    return data_[head_];
  }
  std::optional<Step<T>> back() const {
    if (len_ == 0) return std::nullopt;
    return data_[slot(len_ - 1)];
  }
  std::optional<Step<T>> get(std::size_t index) const {
    if (index >= len_) return std::nullopt;
    return (*this)[index];
  }

  /// Unchecked access for hot loops; `index` must be below `len()`.
  const Step<T>& operator[](std::size_t index) const noexcept {
    return data_[slot(index)];
  }
  Step<T>& operator[](std::size_t index) noexcept { return data_[slot(index)]; }
  const Step<T>& front_ref() const noexcept { return data_[head_]; }
  const Step<T>& back_ref() const noexcept { return data_[slot(len_ - 1)]; }

  /// Removes the first `count` steps (all of them when count >= len()).
  void drop_front(std::size_t count) noexcept {
    if (count >= len_) {
      clear();
      return;
    }
    head_ = (head_ + count) & mask_;
    len_ -= count;
  }
  /// Removes the last `count` steps (all of them when count >= len()).
  void drop_back(std::size_t count) noexcept { len_ -= count < len_ ? count : len_; }

  void clear() noexcept {
    head_ = 0;
    len_ = 0;
  }

  /// Inserts at `index`, shifting the later steps back; an index beyond the
  /// back appends.
  void insert(std::size_t index, const Step<T>& step) {
    if (index > len_) index = len_;
    push_back(step);
    for (std::size_t i = len_ - 1; i > index; --i) (*this)[i] = (*this)[i - 1];
    (*this)[index] = step;
  }

  /// Binary search on timestamps; assumes ascending order.
  FindResult find_timestamp(Duration t) const noexcept {
    std::size_t lo = 0;
    std::size_t hi = len_;
    while (lo < hi) {
      std::size_t mid = lo + (hi - lo) / 2;
      const Duration& ts = (*this)[mid].timestamp;
      if (ts == t) return {true, mid};
      if (ts < t) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return {false, lo};
  }

  /// The first index whose timestamp is not earlier than t (len() if none),
  /// given that every entry before `from` is earlier: galloping from there
  /// costs O(log k) for an answer k entries on. Assumes ascending order.
  std::size_t lower_bound_from(std::size_t from, Duration t) const noexcept {
    std::size_t lo = from;  // every entry before lo is earlier than t
    std::size_t offset = 1;
    while (from + offset < len_ && (*this)[from + offset].timestamp < t) {
      lo = from + offset + 1;
      offset *= 2;
    }
    std::size_t hi = from + offset < len_ ? from + offset : len_;  // the answer is at most hi
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if ((*this)[mid].timestamp < t) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  /// The first index whose timestamp is later than t (len() if none), for
  /// an answer expected near the back: galloping from there costs O(log k)
  /// for an answer k entries from the back. Assumes ascending order.
  std::size_t upper_bound_from_back(Duration t) const noexcept {
    std::size_t hi = len_;  // every entry from hi on is later than t
    std::size_t bound = 1;
    while (bound <= len_ && t < (*this)[len_ - bound].timestamp) {
      hi = len_ - bound;
      bound *= 2;
    }
    std::size_t lo = bound <= len_ ? len_ - bound + 1 : 0;  // the answer is at least lo
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (t < (*this)[mid].timestamp) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }

  /// Overwrites the step at `index`; fails with "Out of bounds access" (and
  /// changes nothing) when index >= len().
  [[nodiscard]] std::expected<void, std::string> replace(std::size_t index,
                                                         const Step<T>& step) {
    if (index >= len_) return std::unexpected(std::string("Out of bounds access"));
    (*this)[index] = step;
    return {};
  }

  /// Drops front steps older than (newest - max_age), never the back step.
  void prune(Duration max_age) override {
    if (len_ == 0) return;
    drop_older_than(back_ref().timestamp.saturating_sub(max_age));
  }

  /// Like `prune`, but keeps every step at or after `protected_time`.
  static void guarded_prune(RingBuffer& buffer, Duration max_age,
                            Duration protected_time) {
    // Nothing is older than the protected time: the usual case, decided
    // without the subtraction.
    if (buffer.len_ < 2 || !(buffer.front_ref().timestamp < protected_time)) return;
    // newest - max(max_age, newest - protected_time), each difference
    // saturating at zero, is min(newest - max_age, protected_time).
    const Duration by_age = buffer.back_ref().timestamp.saturating_sub(max_age);
    buffer.drop_older_than(protected_time < by_age ? protected_time : by_age);
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Step<T>;
    using difference_type = std::ptrdiff_t;
    using pointer = const Step<T>*;
    using reference = const Step<T>&;
    const_iterator() = default;
    const_iterator(const RingBuffer* buffer, std::size_t index)
        : buffer_(buffer), index_(index) {}
    const Step<T>& operator*() const { return (*buffer_)[index_]; }
    const Step<T>* operator->() const { return &(*buffer_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++index_;
      return old;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    const RingBuffer* buffer_ = nullptr;
    std::size_t index_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, len_}; }

 private:
  std::size_t slot(std::size_t index) const noexcept {
    return (head_ + index) & mask_;
  }

  void drop_older_than(Duration cutoff) noexcept {
    // Stops at the first step not older than the cutoff even if later steps
    // are (out-of-order content), and never removes the back step.
    if (len_ < 2 || !(front_ref().timestamp < cutoff)) return;  // the usual case
    std::size_t count = 1;
    while (count + 1 < len_ && (*this)[count].timestamp < cutoff) ++count;
    drop_front(count);
  }

  void reserve(std::size_t wanted) {
    while (capacity_ < wanted) grow();
  }

  // Out of line, so that push_back stays small enough to inline.
  [[gnu::noinline]] void grow() {
    const std::size_t new_capacity = capacity_ == 0 ? 8 : capacity_ * 2;
    auto fresh = std::make_unique<Step<T>[]>(new_capacity);
    for (std::size_t i = 0; i < len_; ++i) fresh[i] = (*this)[i];
    data_ = std::move(fresh);
    capacity_ = new_capacity;
    mask_ = new_capacity - 1;
    head_ = 0;
  }

  std::unique_ptr<Step<T>[]> data_;
  std::size_t capacity_ = 0;
  std::size_t mask_ = 0;  // capacity_ - 1 once grown: slots wrap with one AND
  std::size_t head_ = 0;
  std::size_t len_ = 0;
};

}  // namespace pelko::ring_buffer
