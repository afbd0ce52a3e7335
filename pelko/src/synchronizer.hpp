// Aligns the samples of several signals at common time points before they
// reach the evaluation tree.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core.hpp"
#include "ring_buffer.hpp"

namespace pelko::synchronizer {

using core::Duration;
using core::Name;
using core::Step;

enum class SynchronizationStrategy { None, ZeroOrderHold, Linear };

std::string_view to_string(SynchronizationStrategy strategy) noexcept;
/// "None", "ZeroOrderHold" or "Linear"; nothing for any other text.
std::optional<SynchronizationStrategy> strategy_named(std::string_view text) noexcept;

namespace detail {

/// An ordered set of time points kept as a sorted vector with a lazily
/// advanced front. Time points mostly arrive in order and leave from the
/// front, so inserts are appends and removals move an index; unlike
/// std::set, nothing is allocated per time point once the vector has grown.
class TimePoints {
 public:
  /// Inserts t unless present.
  void insert(Duration t);
  /// Drops every time point earlier than `bound`.
  void drop_earlier_than(Duration bound);
  /// Index range [first, last) of the time points strictly between lo and hi.
  std::pair<std::size_t, std::size_t> between(Duration lo, Duration hi) const;
  Duration operator[](std::size_t index) const noexcept { return points_[head_ + index]; }
  std::size_t size() const noexcept { return points_.size() - head_; }
  bool empty() const noexcept { return size() == 0; }

 private:
  std::vector<Duration> points_;  // sorted, unique; live from head_ on
  std::size_t head_ = 0;
};

}  // namespace detail

class Synchronizer {
 public:
  explicit Synchronizer(SynchronizationStrategy strategy);
  // Not copyable: it remembers a pointer into its own map.
  Synchronizer(const Synchronizer&) = delete;
  Synchronizer& operator=(const Synchronizer&) = delete;
  // Moves keep the map's nodes, so the remembered entry stays valid in the
  // target; the source forgets it.
  Synchronizer(Synchronizer&& other) noexcept;
  Synchronizer& operator=(Synchronizer&& other) noexcept;

  /// Offers one input sample; accepted samples (and their estimates) are
  /// queued. A sample not newer than its signal's previous one is rejected
  /// with one warning line on standard error.
  void evaluate(const Step<double>& step) {
    if (offer(step)) output_queue_.push_back(step);
  }
  /// As `evaluate`, except that an accepted sample which would be the only
  /// queued step (strategy None, queue empty) is not queued: the result is
  /// true and the caller feeds the sample on itself, as `pop()` would have
  /// returned it.
  [[nodiscard]] bool offer(const Step<double>& step) {
    // The usual case, decided inline: the same signal as last time, in
    // order, nothing queued.
    if (strategy_ == SynchronizationStrategy::None && cached_entry_ != nullptr &&
        cached_signal_ == step.signal && cached_entry_->timestamp < step.timestamp &&
        output_queue_.is_empty()) {
      *cached_entry_ = step;
      return true;
    }
    return offer_any(step);
  }

  /// Takes the oldest queued synchronized step, if any.
  std::optional<Step<double>> pop();
  bool has_pending() const noexcept;

  SynchronizationStrategy strategy() const noexcept;

  /// Time points that may still need an estimate (empty under None).
  const detail::TimePoints& timestamps() const noexcept { return timestamps_; }

 private:
  bool offer_any(const Step<double>& step);
  // Recomputes the earliest last-sample time over all signals.
  void refresh_min_last();
  // The last-step entry of the sample's signal, inserted (holding the
  // sample) when new; remembers the entry, since a trace usually repeats
  // one signal.
  std::pair<Step<double>*, bool> entry_for(const Step<double>& step);

  ring_buffer::RingBuffer<double> output_queue_;
  // Owns its signals' names: queued and cached steps refer to them.
  core::OwnedNameMap<Step<double>> last_steps_;
  detail::TimePoints timestamps_;
  SynchronizationStrategy strategy_;
  // Pruning bound: the earliest timestamp among last_steps_. Cached because
  // it only moves when the signal holding it sends again.
  Duration min_last_;
  // The signal looked up last and its entry (map nodes never move).
  Name cached_signal_;
  Step<double>* cached_entry_ = nullptr;
};

}  // namespace pelko::synchronizer
