// Aligns the samples of several signals at common time points before they
// reach the evaluation tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core.hpp"
#include "ring_buffer.hpp"
#include "snapshot.hpp"

namespace pelko::synchronizer {

using core::Duration;
using core::Name;
using core::Step;

enum class SynchronizationStrategy { None, ZeroOrderHold, Linear };

std::string_view to_string(SynchronizationStrategy strategy) noexcept;
/// "None", "ZeroOrderHold" or "Linear"; nothing for any other text.
std::optional<SynchronizationStrategy> strategy_named(std::string_view text) noexcept;

class Synchronizer {
 public:
  /// Samples held back waiting for a lagging signal: on reaching it the oldest
  /// time point is dropped (no verdict can be given there without the
  /// lagging signal), and that signal's samples up to it are used only for
  /// its later estimates.
  static constexpr std::size_t kMaxHeld = std::size_t{1} << 16;

  /// Every signal counts, each from its first sample on.
  explicit Synchronizer(SynchronizationStrategy strategy);
  /// Takes only samples of `read`, the signals the formula reads (all when
  /// it is empty); samples of other signals are ignored. Under ZeroOrderHold
  /// and Linear nothing is released before each of `read` has sent a sample.
  /// Under None with `in_time_order` and two or more signals read, samples
  /// are released in time order as under the other strategies, without
  /// estimates: for evaluations whose reported time points would otherwise
  /// depend on how the signals interleave (an eager verdict that one signal
  /// decides alone).
  Synchronizer(SynchronizationStrategy strategy, const core::NameSet& read,
               bool in_time_order = false);
  // Not copyable: it remembers a pointer into its own map.
  Synchronizer(const Synchronizer&) = delete;
  Synchronizer& operator=(const Synchronizer&) = delete;
  // Moves keep the map's nodes, so the remembered entry stays valid in the
  // target; the source forgets it.
  Synchronizer(Synchronizer&& other) noexcept;
  Synchronizer& operator=(Synchronizer&& other) noexcept;

  /// Offers one input sample; accepted samples (and their estimates) are
  /// queued once they are released. A sample not newer than its signal's
  /// previous one is rejected with one warning line on standard error.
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
    if (strategy_ != SynchronizationStrategy::None || !lanes_.empty()) return offer_aligned(step);
    return offer_any(step);
  }

  /// What `take` did with a sample.
  enum class Taken : std::uint8_t {
    Queued,  // whatever it released (maybe nothing) waits in the queue
    Lone,    // as `offer` returning true: the caller feeds the sample on
    Row,     // it completed a row: the caller feeds row_step(0) up to
             // row_step(row_size() - 1), as popping them would return them
  };
  /// As `offer`, except that a sample which completes a row (every aligned
  /// signal sampled at the same time point, see `takes_row`) while nothing
  /// is queued is not queued either: its row stays in the lanes for the
  /// caller to feed. A caller that cannot feed all of them hands the rest
  /// back with `requeue_row`. Inline, as `offer`: the common samples of
  /// several signals decide here without a call.
  [[nodiscard]] Taken take(const Step<double>& step) {
    if (strategy_ == SynchronizationStrategy::None && cached_entry_ != nullptr &&
        cached_signal_ == step.signal && cached_entry_->timestamp < step.timestamp &&
        output_queue_.is_empty()) {
      *cached_entry_ = step;
      return Taken::Lone;
    }
    if (in_rows_) {
      // The lanes are few: a scan finds one sooner than a hash would.
      for (Lane& lane : lanes_) {
        if (!(lane.signal == step.signal)) continue;
        // The conditions of offer_in_row, decided before anything changes;
        // any other sample (a refused one too) takes the general path.
        const Duration t = step.timestamp;
        if (lane.in_row || !(row_count_ == 0 ? *frontier_ < t : t == row_time_)) break;
        lane.last = t;
        lane.row_sample = step;
        lane.in_row = true;
        if (row_count_ == 0) row_time_ = t;
        ++held_;
        if (++row_count_ < lanes_.size()) return Taken::Queued;
        return complete_row();
      }
    }
    if (strategy_ != SynchronizationStrategy::None || !lanes_.empty()) {
      return offer_aligned(step) ? Taken::Lone : Taken::Queued;
    }
    return offer_any(step) ? Taken::Lone : Taken::Queued;
  }
  /// The synchronized steps of the row `take` completed, in the order the
  /// queue would hold them; valid until the next sample is offered.
  std::size_t row_size() const noexcept { return lanes_.size(); }
  const Step<double>& row_step(std::size_t i) const noexcept { return lanes_[i].row_sample; }
  /// Queues the row's steps from `i` on, as if the caller had popped only
  /// those before.
  void requeue_row(std::size_t i) {
    for (; i < lanes_.size(); ++i) output_queue_.push_back(lanes_[i].row_sample);
  }

  /// Takes the oldest queued synchronized step, if any. Inline: the monitor
  /// asks once per released step and once more.
  std::optional<Step<double>> pop() { return output_queue_.pop_front(); }
  /// The oldest queued synchronized step without copying it out, or null;
  /// valid until the queue next changes. `drop` takes it.
  const Step<double>* peek() const noexcept {
    return output_queue_.is_empty() ? nullptr : &output_queue_.front_ref();
  }
  void drop() noexcept { output_queue_.drop_front(1); }
  bool has_pending() const noexcept { return !output_queue_.is_empty(); }

  /// The reason the last offered sample was rejected ("Ignoring step for
  /// signal ..."), taken out; empty when it was not rejected.
  std::string take_rejection() { return std::exchange(rejection_, std::string()); }
  /// Whether the last offered sample was rejected (its reason not yet taken).
  bool has_rejection() const noexcept { return !rejection_.empty(); }

  // Whole rows: a caller that holds every aligned signal's sample of one
  // time point (a row of a wide table) may take them in one step instead of
  // offering them one by one, and feed the released steps itself. (A lone
  // signal gains nothing: `offer` takes its samples inline.)

  /// Where each aligned signal's sample sits in a row of `signals`: true
  /// when each of `signals` is an aligned signal and each aligned signal is
  /// one of them, with `columns[i]` the position of the `i`th signal of a
  /// released row. False otherwise (rows are then offered sample by sample).
  bool row_columns(std::span<const Name> signals, std::vector<std::size_t>& columns) const;
  /// The `i`th signal of a released row (the aligned signals by name).
  Name row_signal(std::size_t i) const noexcept { return lanes_[i].signal; }
  /// Whether a row at `t` with a sample of every aligned signal would be
  /// released whole, with no estimate and no refusal, once its samples were
  /// offered, and be the only steps queued: rows continue, no row is begun,
  /// `t` is past the frontier and nothing is queued.
  bool takes_row(Duration t) const noexcept {
    return in_rows_ && row_count_ == 0 && *frontier_ < t && output_queue_.is_empty();
  }
  /// Takes such a row, `values` in the order of `row_signal`: the state is
  /// then what offering its samples would leave once the caller has popped
  /// the released steps ({row_signal(i), values[i], t}, in that order);
  /// nothing is queued. A step the caller cannot feed goes back with
  /// `requeue`, as one left in the queue.
  void take_row(Duration t, const double* values) noexcept {
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
      Lane& lane = lanes_[i];
      lane.last = t;
      lane.left = Step<double>{lane.signal, values[i], t};
    }
    frontier_ = t;
  }
  void requeue(const Step<double>& step) { output_queue_.push_back(step); }
  /// A row of samples at `t`, `values[i]` that of `signals[i]`: when they
  /// are one sample of each aligned signal, in any order, and `takes_row(t)`,
  /// takes them as offering them one by one would and returns true, with the
  /// released steps left for the caller as `take` leaves a completed row
  /// (`row_step`, `requeue_row`). Otherwise returns false, having changed
  /// nothing: the caller offers them one by one.
  bool offer_row(Duration t, std::span<const Name> signals, const double* values) noexcept {
    if (!takes_row(t) || signals.size() != lanes_.size()) return false;
    // No lane holds a row sample now, so each slot is free to fill. As many
    // signals as lanes, each lane's among them: one sample of each.
    for (Lane& lane : lanes_) {
      std::size_t s = 0;
      while (s < signals.size() && !(signals[s] == lane.signal)) ++s;
      if (s == signals.size()) return false;
      lane.row_sample = Step<double>{lane.signal, values[s], t};
    }
    for (Lane& lane : lanes_) {
      lane.last = t;
      lane.left = lane.row_sample;
    }
    frontier_ = t;
    return true;
  }

  SynchronizationStrategy strategy() const noexcept;

  /// Accepted samples not yet released (always 0 under None, unless in
  /// time order).
  std::size_t held() const noexcept { return held_; }

  /// The queue, every signal's last sample and the samples held back.
  void save_state(snapshot::Writer& out) const;
  /// Reads them back into a synchronizer made for the same formula and
  /// strategy.
  void load_state(snapshot::Reader& in);

 private:
  // One aligned signal (ZeroOrderHold and Linear, or None in time order).
  struct Lane {
    core::OwnedName signal;  // owned: a formula over no signal takes any
    bool seen = false;  // has sent a sample
    Duration last;      // its last accepted sample's time
    // The latest released sample: the left end of the next estimates.
    std::optional<Step<double>> left;
    // Accepted samples after the release frontier, oldest first.
    ring_buffer::RingBuffer<double> waiting;
    // While in rows: its sample of the current row, held here rather than
    // in `waiting` (which is then empty).
    bool in_row = false;
    Step<double> row_sample;
  };

  bool offer_any(const Step<double>& step);
  // A row is complete: every lane's sample there is released, into the
  // queue when something waits there already.
  Taken complete_row() {
    frontier_ = row_time_;
    for (Lane& lane : lanes_) {
      lane.left = lane.row_sample;
      lane.in_row = false;
    }
    held_ = 0;
    row_count_ = 0;
    if (output_queue_.is_empty()) [[likely]] return Taken::Row;
    requeue_row(0);
    return Taken::Queued;
  }
  bool offer_aligned(const Step<double>& step);
  // The common case of offer_aligned, when in_rows_: returns false when the
  // sample does not continue the rows, before changing anything. Inlined
  // into offer_aligned, its only caller.
  [[gnu::always_inline]] inline bool offer_in_row(Lane& lane, const Step<double>& step);
  // Whether the rows' invariant holds again after the general path.
  void check_rows();
  // Leaves the rows: the current row's samples go where the general path
  // looks for them.
  void leave_rows();
  Lane* lane_for(Name signal) {
    for (Lane& lane : lanes_) {
      if (lane.signal == signal) return &lane;
    }
    return fixed_signals_ ? nullptr : add_lane(signal);
  }
  // A new signal's lane, in name order (a formula over no signal takes any).
  Lane* add_lane(Name signal);
  // Moves every time point that no signal can still change into the queue.
  void release();
  void release_time_point(Duration u, bool reached_by_all);
  // The last-step entry of the sample's signal, inserted (holding the
  // sample) when new; remembers the entry, since a trace usually repeats
  // one signal.
  std::pair<Step<double>*, bool> entry_for(const Step<double>& step);
  void reject(Name signal, Duration t, Duration last);

  ring_buffer::RingBuffer<double> output_queue_;
  // Strategy None: every signal's last accepted sample; owns the names that
  // queued and cached steps refer to.
  core::OwnedNameMap<Step<double>> last_steps_;
  SynchronizationStrategy strategy_;
  // ZeroOrderHold and Linear (or None in time order): the aligned signals, ordered by name so that
  // the steps of one time point come in the same order however they arrived.
  std::vector<Lane> lanes_;
  // Strategy None: the signals taken, when fixed_signals_.
  core::NameSet read_;
  bool fixed_signals_ = false;  // only the formula's signals are taken
  // Every time point up to here has been released.
  std::optional<Duration> frontier_;
  std::size_t held_ = 0;
  // Rows: every aligned signal sampled at the same time points, in time
  // order (a logger writing every column per row). While in_rows_, every
  // signal has sent a sample, nothing waits in the lanes, the lanes in_row
  // hold one sample each, at row_time_ (past the frontier), and they are
  // row_count_ (= held_) of them. A row is then released whole once its last signal arrives,
  // without looking for the next time point across the lanes; anything
  // else leaves the rows to the general path, which checks whether they
  // hold again once nothing is held.
  bool in_rows_ = false;
  std::size_t row_count_ = 0;
  Duration row_time_;
  std::string rejection_;
  // The signal looked up last and its entry (map nodes never move).
  Name cached_signal_;
  Step<double>* cached_entry_ = nullptr;
};

}  // namespace pelko::synchronizer
