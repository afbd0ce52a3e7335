// Bounded Eventually and Globally: one sliding-window design whose only
// difference is the direction of aggregation (downward for Globally, upward
// for Eventually). The window cache is Lemire's monotonic deque ("Streaming
// maximum-minimum filter using no more than three comparisons per element",
// 2006), made safe for windows that lie in the future of their time point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core.hpp"
#include "formula_definition.hpp"
#include "operators/domain.hpp"
#include "operators/monotonic_deque.hpp"
#include "operators/operand.hpp"
#include "operators/progress.hpp"
#include "operators/time_point_set.hpp"
#include "operators/time_points.hpp"
#include "ring_buffer.hpp"
#include "snapshot.hpp"

namespace pelko::operators::unary_temporal_operators {

using core::Duration;
using formula_definition::TimeInterval;
using operators::TimePointSet;

/// The safety check of Lemire eviction for one new entry, split into the part
/// that depends on the new entry alone (decided once) and the test of each
/// candidate: an eviction loop asks `allows` for every back entry it meets.
class EvictionGuard {
 public:
  EvictionGuard(Duration new_time, const TimeInterval& interval,
                const TimePointSet& pending) noexcept
      : start_(interval.start) {
    always_ = !(floor(interval, pending) < new_time);
    if (!always_) t_min_ = pending.min();
  }
  /// The latest time of a new entry that may evict any candidate: the end of
  /// the oldest pending window (Duration::max() when none is pending). Every
  /// pending window then ends at or after the new entry, so one that holds
  /// an evicted entry holds the new, dominating one as well.
  static Duration floor(const TimeInterval& interval, const TimePointSet& pending) noexcept {
    return pending.is_empty() ? Duration::max() : pending.min().saturating_add(interval.end);
  }
  /// Whether the entry at `evicted` may go: otherwise no pending window may
  /// reach back to it.
  bool allows(Duration evicted) const noexcept {
    return always_ || t_min_ > evicted.saturating_sub(start_);
  }

 private:
  Duration start_;
  Duration t_min_;
  bool always_;
};

/// Whether the back cache entry at `evicted` may be dropped in favour of a
/// dominating entry at `new_time`: true unless some pending window might
/// contain `evicted` without containing `new_time`. Conservative: it looks at
/// the oldest pending time point only.
[[nodiscard]] inline bool is_lemire_eviction_safe(Duration evicted, Duration new_time,
                                                  const TimeInterval& interval,
                                                  const TimePointSet& pending) noexcept {
  return EvictionGuard(new_time, interval, pending).allows(evicted);
}

using operators::Direction;

namespace detail {

/// Positions in a window cache where a monotone run ends. Positions are
/// absolute (counted from the first entry ever cached), so dropping entries
/// from the front renumbers nothing. Sorted ascending, without duplicates.
class RunBreaks {
 public:
  // Every edit that can use up the items clears the storage, so emptiness
  // is one comparison of the storage bounds.
  bool is_empty() const noexcept { return items_.empty(); }
  const std::uint64_t* begin() const noexcept { return items_.data() + head_; }
  const std::uint64_t* end() const noexcept { return items_.data() + items_.size(); }
  /// The first break at or after `position`.
  const std::uint64_t* lower_bound(std::uint64_t position) const noexcept {
    return is_empty() ? end() : search(position);
  }

  void push_back(std::uint64_t position) { items_.push_back(position); }
  void pop_back_if(std::uint64_t position) noexcept {
    if (!is_empty() && items_.back() == position) {
      items_.pop_back();
      if (head_ == items_.size()) clear();
    }
  }
  /// Sets or clears one position (rare paths: refinements, late inserts).
  void set(std::uint64_t position, bool is_break);
  /// Drops every break at or before `position`.
  void erase_through(std::uint64_t position) noexcept {
    if (!is_empty() && items_[head_] <= position) erase_through_slow(position);
  }
  /// Adds one to every break at or after `position` (an entry was inserted).
  void shift_from(std::uint64_t position) noexcept;

 private:
  const std::uint64_t* search(std::uint64_t position) const noexcept;
  void clear() noexcept {
    items_.clear();  // keeps the capacity
    head_ = 0;
  }
  void erase_through_slow(std::uint64_t position) noexcept;

  std::vector<std::uint64_t> items_;
  std::size_t head_ = 0;
};

template <class T, Direction D>
class WindowOperator : public core::StlOperatorAndSignalIdentifier<T>, public TimePoints {
 public:
  using Cache = ring_buffer::RingBuffer<T>;

  WindowOperator(TimeInterval interval, core::OperatorPtr<T> child, Variant variant,
                 Cache cache, TimePointSet pending);
  WindowOperator(const WindowOperator& other);

  std::string to_string() const override;
  core::NameSet get_signal_identifiers() override {
    core::NameSet signals = child_->get_signal_identifiers();
    progress_.track(signals);
    time_point_signals_ = time_point_signals_of(child_.operator->());
    return signals;
  }
  void track_context(const core::NameSet& signals) override {
    progress_.track(signals);
    child_->track_context(signals);
  }
  // Flattened: every helper of the per-sample path is inlined into it.
  [[nodiscard, gnu::flatten]] std::expected<void, core::UpdateFailure> update(
      const core::Step<double>& step, core::Outputs<T>& out) override;
  Duration get_max_lookahead() const override { return max_lookahead_; }
  void save_state(snapshot::Writer& out) const override;
  void load_state(snapshot::Reader& in) override;

  const Cache& cache() const noexcept { return cache_; }
  /// The aggregate of the cached child outputs in [t + a, t + b].
  T window_value(Duration t) const;
  /// The same value by folding every entry of the window, front to back: the
  /// reference the fast path is checked against.
  T window_value_by_scan(Duration t) const;
  const TimePointSet& pending() const noexcept { return pending_; }
  const TimeInterval& interval() const noexcept { return interval_; }
  Variant variant() const noexcept { return variant_; }

 private:
  void ingest(const core::Step<T>& s);
  // Under Rosi: a report older than the newest cached one (rare, kept out of
  // the per-sample path).
  [[gnu::noinline]] void ingest_late_interval(const core::Step<T>& s);
  void evict_dominated_by(const core::Step<T>& s);
  // The cache as LemireEviction sees it.
  struct CacheView {
    WindowOperator* window;
    std::size_t len() const noexcept { return window->cache_.len(); }
    const T& back(std::size_t k) const noexcept {
      return window->cache_[window->cache_.len() - 1 - k].value;
    }
    // Only while there are no run breaks to keep in step.
    void drop_back(std::size_t count) noexcept { window->cache_.drop_back(count); }
    void pop_back() { window->cache_pop_back(); }
  };
  // Keeps `evict_floor_` in step with the oldest pending time point.
  void refresh_evict_floor() noexcept;
  // The same as progress_.advance, for Rosi. Out of line: a second inlined
  // copy in the per-sample path costs the other variants about one percent.
  [[gnu::noinline]] std::optional<Duration> interval_now(const core::Step<double>& step) noexcept;
  // The latest time point that is complete at `now` (t + max_lookahead <=
  // now, the sum not saturated), if any.
  std::optional<Duration> latest_complete(Duration now) const noexcept;
  // Cache edits that keep `breaks_` in step.
  void cache_push_back(const core::Step<T>& s);
  void cache_pop_back();
  void cache_replace(std::size_t index, const core::Step<T>& s);
  void cache_insert(std::size_t index, const core::Step<T>& s);
  void cache_prune(Duration protected_time);
  void refresh_break(std::size_t index);

  Cache cache_;
  Duration max_lookahead_;
  TimeInterval interval_;
  Operand<T> child_;
  Progress progress_;  // how far the child's signals have got
  TimePointSet pending_;
  Variant variant_;
  core::Outputs<T> child_out_;  // reused scratch for the child's outputs
  // Entry i of the cache sits at absolute position dropped_ + i. A break at p
  // says that the entry at p does not continue the monotone run of the entry
  // before it (an eviction the safety check refused, or NaN), so a window's
  // aggregate is the fold of its first entry and the entries at breaks.
  std::uint64_t dropped_ = 0;
  RunBreaks breaks_;
  // Rosi: the latest time point whose final output has gone out. The child's
  // values up to it are final too, and no pending window reaches back to
  // them, so later reports of them change nothing.
  std::optional<Duration> last_finished_;
  // A Boolean cache holds at most one entry of each value after its front,
  // too short for the branch-free eviction to pay.
  static constexpr bool kBranchFreeEviction = !std::is_same_v<T, bool>;
  // EvictionGuard::floor of the pending set, kept in step with it so that
  // the per-sample path need not add it up.
  Duration evict_floor_ = Duration::max();
  // Its calm count: samples in a row that evicted nothing (Boolean windows
  // keep none, see kBranchFreeEviction).
  LemireEviction eviction_;
};

}  // namespace detail

/// G[a, b](child): the child holds at every point of [t + a, t + b].
template <class T>
class Globally final : public detail::WindowOperator<T, Direction::Down> {
  using Base = detail::WindowOperator<T, Direction::Down>;

 public:
  Globally(TimeInterval interval, core::OperatorPtr<T> child, Variant variant,
           typename Base::Cache cache = {}, TimePointSet pending = {})
      : Base(interval, std::move(child), variant, std::move(cache), std::move(pending)) {}

  core::OperatorPtr<T> clone() const override { return std::make_unique<Globally>(*this); }
};

/// F[a, b](child): the child holds at some point of [t + a, t + b].
template <class T>
class Eventually final : public detail::WindowOperator<T, Direction::Up> {
  using Base = detail::WindowOperator<T, Direction::Up>;

 public:
  Eventually(TimeInterval interval, core::OperatorPtr<T> child, Variant variant,
             typename Base::Cache cache = {}, TimePointSet pending = {})
      : Base(interval, std::move(child), variant, std::move(cache), std::move(pending)) {}

  core::OperatorPtr<T> clone() const override { return std::make_unique<Eventually>(*this); }
};

extern template class detail::WindowOperator<bool, Direction::Down>;
extern template class detail::WindowOperator<bool, Direction::Up>;
extern template class detail::WindowOperator<double, Direction::Down>;
extern template class detail::WindowOperator<double, Direction::Up>;
extern template class detail::WindowOperator<core::RobustnessInterval, Direction::Down>;
extern template class detail::WindowOperator<core::RobustnessInterval, Direction::Up>;

}  // namespace pelko::operators::unary_temporal_operators
