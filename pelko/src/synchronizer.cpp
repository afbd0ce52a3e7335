#include "synchronizer.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "unicode.hpp"

namespace pelko::synchronizer {

std::string_view to_string(SynchronizationStrategy strategy) noexcept {
  switch (strategy) {
    case SynchronizationStrategy::None:
      return "None";
    case SynchronizationStrategy::ZeroOrderHold:
      return "ZeroOrderHold";
    case SynchronizationStrategy::Linear:
      return "Linear";
  }
  return "";
}

std::optional<SynchronizationStrategy> strategy_named(std::string_view text) noexcept {
  if (text == "ZeroOrderHold") return SynchronizationStrategy::ZeroOrderHold;
  if (text == "Linear") return SynchronizationStrategy::Linear;
  if (text == "None") return SynchronizationStrategy::None;
  return std::nullopt;
}

namespace {

// The reason a sample is refused, as written after "Warning: " on standard
// error. The name is escaped: it may come from an untrusted trace, and a
// line break or terminal control in it must not forge log lines.
std::string out_of_order_reason(Name signal, Duration t, Duration last) {
  std::string line = "Ignoring step for signal '";
  core::unicode::append_escaped(line, signal.view(), '\'');
  line += "' at ";
  core::append_duration(line, t);
  line += ". Timestamp must be strictly increasing (last: ";
  core::append_duration(line, last);
  line += ").";
  return line;
}

}  // namespace

Synchronizer::Synchronizer(SynchronizationStrategy strategy) : strategy_(strategy) {}

Synchronizer::Synchronizer(SynchronizationStrategy strategy, const core::NameSet& read,
                           bool in_time_order)
    : strategy_(strategy) {
  // A formula over no signal takes its time points from every sample.
  if (read.empty()) return;
  fixed_signals_ = true;
  if (strategy_ == SynchronizationStrategy::None && !(in_time_order && read.size() > 1)) {
    read_ = read;
    return;
  }
  for (const Name name : read) {
    lanes_.push_back(Lane{core::OwnedName(name), false, {}, std::nullopt, {}, false, {}});
  }
  std::sort(lanes_.begin(), lanes_.end(),
            [](const Lane& a, const Lane& b) { return a.signal.view() < b.signal.view(); });
}

Synchronizer::Synchronizer(Synchronizer&& other) noexcept
    : output_queue_(std::move(other.output_queue_)),
      last_steps_(std::move(other.last_steps_)),
      strategy_(other.strategy_),
      lanes_(std::move(other.lanes_)),
      read_(std::move(other.read_)),
      fixed_signals_(other.fixed_signals_),
      frontier_(other.frontier_),
      held_(other.held_),
      in_rows_(other.in_rows_),
      row_count_(other.row_count_),
      row_time_(other.row_time_),
      rejection_(std::move(other.rejection_)),
      cached_signal_(other.cached_signal_),
      cached_entry_(std::exchange(other.cached_entry_, nullptr)) {}

Synchronizer& Synchronizer::operator=(Synchronizer&& other) noexcept {
  if (this != &other) {
    output_queue_ = std::move(other.output_queue_);
    last_steps_ = std::move(other.last_steps_);
    strategy_ = other.strategy_;
    lanes_ = std::move(other.lanes_);
    read_ = std::move(other.read_);
    fixed_signals_ = other.fixed_signals_;
    frontier_ = other.frontier_;
    held_ = other.held_;
    in_rows_ = other.in_rows_;
    row_count_ = other.row_count_;
    row_time_ = other.row_time_;
    rejection_ = std::move(other.rejection_);
    cached_signal_ = other.cached_signal_;
    cached_entry_ = std::exchange(other.cached_entry_, nullptr);
  }
  return *this;
}

void Synchronizer::reject(Name signal, Duration t, Duration last) {
  rejection_ = out_of_order_reason(signal, t, last);
  std::string line = "Warning: ";
  line += rejection_;
  line += '\n';
  // One write of the whole line, so that it cannot interleave with other
  // output on the stream.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::pair<Step<double>*, bool> Synchronizer::entry_for(const Step<double>& step) {
  if (cached_entry_ != nullptr && cached_signal_ == step.signal) return {cached_entry_, false};
  auto entry = last_steps_.find(step.signal);
  const bool inserted = entry == last_steps_.end();
  if (inserted) entry = last_steps_.emplace(core::OwnedName(step.signal), step).first;
  cached_signal_ = step.signal;
  cached_entry_ = &entry->second;
  return {cached_entry_, inserted};
}

bool Synchronizer::offer_any(const Step<double>& step) {
  if (strategy_ != SynchronizationStrategy::None || !lanes_.empty()) return offer_aligned(step);
  // A signal the formula does not read: ignored (not remembered either).
  if (fixed_signals_ && !read_.contains(step.signal)) return false;
  auto [entry, inserted] = entry_for(step);
  if (!inserted && entry->timestamp >= step.timestamp) {
    reject(step.signal, step.timestamp, entry->timestamp);
    return false;
  }
  *entry = step;
  // Steps left queued by a failed update go first.
  if (output_queue_.is_empty()) return true;
  output_queue_.push_back(step);
  return false;
}

Synchronizer::Lane* Synchronizer::add_lane(Name signal) {
  const auto at = std::lower_bound(
      lanes_.begin(), lanes_.end(), signal,
      [](const Lane& lane, Name name) { return lane.signal.view() < name.view(); });
  return &*lanes_.insert(at,
                         Lane{core::OwnedName(signal), false, {}, std::nullopt, {}, false, {}});
}

// Exactly what the general path does for a sample that continues the rows:
// a row's first sample waits (every other signal is behind it), a sample of
// the row waits until the row is complete, and the complete row is the only
// time point to release, every signal with its own sample there.
inline bool Synchronizer::offer_in_row(Lane& lane, const Step<double>& step) {
  const Duration t = step.timestamp;
  if (row_count_ == 0) {
    // Every lane's samples are released, so each is at or before the
    // frontier, and a sample past it opens the next row.
    if (!(*frontier_ < t)) return false;
    row_time_ = t;
  } else if (!(t == row_time_)) {
    return false;
  }
  // A lane in the row has its last sample at row_time_, so `t` (past the
  // lane's last) is its first there.
  lane.last = t;
  lane.row_sample = step;
  lane.in_row = true;
  ++held_;
  if (++row_count_ < lanes_.size()) return true;
  if (complete_row() == Taken::Row) requeue_row(0);
  return true;
}

// Time points are released in ascending order, each once no signal can still
// add a sample at or before it: every aligned signal has a sample there or
// later. Until then a signal's estimate there could still change (a sample
// of the signal between its neighbours) and another signal could still bring
// that time point or an earlier one. So every signal gets the same steps
// whatever order the signals' samples arrive in.
bool Synchronizer::offer_aligned(const Step<double>& step) {
  Lane* lane = lane_for(step.signal);
  if (lane == nullptr) return false;  // a signal the formula does not read
  const Duration t = step.timestamp;
  if (lane->seen && lane->last >= t) {
    reject(step.signal, t, lane->last);
    return false;
  }
  if (in_rows_) {
    if (offer_in_row(*lane, step)) return false;
    leave_rows();
  }
  lane->seen = true;
  lane->last = t;
  if (frontier_ && t <= *frontier_) {
    // Under None a sample stands alone: one that lagged past kMaxHeld goes
    // on late, as it arrived, rather than being lost.
    if (strategy_ == SynchronizationStrategy::None) {
      output_queue_.push_back(step);
      return false;
    }
    // The others went on without this signal (it lagged past kMaxHeld):
    // its time points there were dropped, so its late samples only serve
    // as the left end of its next estimates.
    lane->left = step;
    return false;
  }
  lane->waiting.push_back(step);
  ++held_;
  release();
  check_rows();
  return false;
}

bool Synchronizer::row_columns(std::span<const Name> signals,
                               std::vector<std::size_t>& columns) const {
  columns.assign(lanes_.size(), signals.size());
  // Rows need two or more aligned signals, a fixed set (see check_rows).
  if (!fixed_signals_ || lanes_.size() < 2 || signals.size() != lanes_.size()) return false;
  for (std::size_t s = 0; s < signals.size(); ++s) {
    const auto lane = std::find_if(lanes_.begin(), lanes_.end(),
                                   [&](const Lane& each) { return each.signal == signals[s]; });
    if (lane == lanes_.end()) return false;
    std::size_t& column = columns[static_cast<std::size_t>(lane - lanes_.begin())];
    if (column != signals.size()) return false;  // a signal named twice
    column = s;
  }
  return true;
}

void Synchronizer::leave_rows() {
  in_rows_ = false;
  for (Lane& lane : lanes_) {
    if (!lane.in_row) continue;
    lane.waiting.push_back(lane.row_sample);
    lane.in_row = false;
  }
}

void Synchronizer::check_rows() {
  // Only a fixed set of two or more signals: a lane added later would not
  // have sent a sample.
  if (held_ != 0 || !fixed_signals_ || lanes_.size() < 2 || !frontier_) return;
  for (const Lane& lane : lanes_) {
    if (!lane.seen) return;
  }
  in_rows_ = true;
  row_count_ = 0;
}

void Synchronizer::release() {
  for (;;) {
    // The next time point: the earliest sample held back.
    std::optional<Duration> next;
    std::optional<Duration> reached;  // how far every signal has got
    bool all_seen = true;
    for (const Lane& lane : lanes_) {
      if (!lane.waiting.is_empty()) {
        const Duration front = lane.waiting.front_ref().timestamp;
        if (!next || front < *next) next = front;
      }
      all_seen = all_seen && lane.seen;
      if (!reached || lane.last < *reached) reached = lane.last;
    }
    if (!next) return;
    const bool reached_by_all = all_seen && !(*reached < *next);
    if (!reached_by_all && held_ < kMaxHeld) return;
    release_time_point(*next, reached_by_all);
  }
}

// A time point that a lagging signal has not reached is dropped rather than
// released when too much is held: no verdict can be given there without that
// signal's value, and operators would keep the other signals' steps waiting
// for it. Under None it is released all the same: each sample stands alone.
void Synchronizer::release_time_point(Duration u, bool reached_by_all) {
  frontier_ = u;
  for (Lane& lane : lanes_) {
    if (!lane.waiting.is_empty() && lane.waiting.front_ref().timestamp == u) {
      const Step<double> sample = lane.waiting.front_ref();
      lane.waiting.drop_front(1);
      --held_;
      // Under None nothing is estimated, so nothing is missing there.
      if (reached_by_all || strategy_ == SynchronizationStrategy::None) {
        output_queue_.push_back(sample);
      }
      lane.left = sample;
      continue;
    }
    if (strategy_ == SynchronizationStrategy::None) continue;
    // No estimate before a signal's first sample.
    if (!reached_by_all || !lane.left || lane.waiting.is_empty()) continue;
    const Step<double>& previous = *lane.left;
    const Step<double>& following = lane.waiting.front_ref();
    if (strategy_ == SynchronizationStrategy::ZeroOrderHold) {
      output_queue_.push_back({lane.signal, previous.value, u});
    } else {
      // Evaluated exactly as written (the build keeps the compiler from
      // fusing the multiply-add), so every platform gives the same bits.
      const double t0 = previous.timestamp.as_secs_f64();
      const double span = following.timestamp.as_secs_f64() - t0;
      const double fraction = span == 0.0 ? 0.0 : (u.as_secs_f64() - t0) / span;
      const double value = previous.value + (following.value - previous.value) * fraction;
      output_queue_.push_back({lane.signal, value, u});
    }
  }
}

void Synchronizer::save_state(snapshot::Writer& out) const {
  out.tag(snapshot::Tag::Synchronizer);
  out.u8(static_cast<std::uint8_t>(strategy_));
  out.steps(output_queue_);
  out.u64(last_steps_.size());
  for (const auto& [name, step] : last_steps_) out.step(step);
  out.u64(lanes_.size());
  for (const Lane& lane : lanes_) {
    out.name(lane.signal);
    out.flag(lane.seen);
    out.duration(lane.last);
    out.flag(lane.left.has_value());
    if (lane.left) out.step(*lane.left);
    if (lane.in_row) {
      // As `waiting` holding the one sample (it holds nothing in rows).
      out.u64(1);
      out.step(lane.row_sample);
    } else {
      out.steps(lane.waiting);
    }
  }
  out.optional_duration(frontier_);
}

void Synchronizer::load_state(snapshot::Reader& in) {
  constexpr auto kStepBytes = snapshot::Reader::step_bytes<double>();
  in.expect(snapshot::Tag::Synchronizer);
  if (in.u8() != static_cast<std::uint8_t>(strategy_)) {
    in.fail("its synchronization does not match the monitor's");
  }
  // Queued steps of several signals interleave by arrival: not sorted.
  in.steps(output_queue_, false);
  cached_entry_ = nullptr;
  last_steps_.clear();
  const std::size_t entries = in.count(kStepBytes);
  for (std::size_t i = 0; i < entries && in.ok(); ++i) {
    const Step<double> step = in.step<double>();
    if (!last_steps_.emplace(core::OwnedName(step.signal), step).second) {
      in.fail("a signal is listed twice");
    }
  }
  const std::size_t lanes = in.count(4 + 1 + 12 + 1 + 8);
  if (fixed_signals_ && lanes != lanes_.size()) in.fail("its signals do not match the formula");
  std::vector<Lane> loaded;
  loaded.reserve(lanes);
  held_ = 0;
  for (std::size_t i = 0; i < lanes && in.ok(); ++i) {
    Lane lane{core::OwnedName(in.name()), false, {}, std::nullopt, {}, false, {}};
    // Ordered by name, as lane_for keeps them; a fixed set is the formula's.
    if ((!loaded.empty() && !(loaded.back().signal.view() < lane.signal.view())) ||
        (fixed_signals_ && !(lanes_[i].signal == lane.signal))) {
      in.fail("its signals do not match the formula");
    }
    lane.seen = in.flag();
    lane.last = in.duration();
    if (in.flag()) lane.left = in.step<double>();
    in.steps(lane.waiting, true);
    held_ += lane.waiting.len();
    loaded.push_back(std::move(lane));
  }
  lanes_ = std::move(loaded);
  frontier_ = in.optional_duration();
  // Found again by the general path once nothing is held.
  in_rows_ = false;
  row_count_ = 0;
}

SynchronizationStrategy Synchronizer::strategy() const noexcept { return strategy_; }

}  // namespace pelko::synchronizer
