#include "synchronizer.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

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

namespace detail {

void TimePoints::insert(Duration t) {
  if (points_.size() == head_ || points_.back() < t) {
    points_.push_back(t);
    return;
  }
  auto it = std::lower_bound(points_.begin() + static_cast<std::ptrdiff_t>(head_),
                             points_.end(), t);
  if (it != points_.end() && *it == t) return;
  points_.insert(it, t);
}

void TimePoints::drop_earlier_than(Duration bound) {
  while (head_ < points_.size() && points_[head_] < bound) ++head_;
  // Compact once the dead prefix outweighs the live part: amortised constant
  // work per time point, and the vector keeps its capacity.
  if (head_ == points_.size()) {
    points_.clear();
    head_ = 0;
  } else if (head_ > 32 && head_ * 2 > points_.size()) {
    points_.erase(points_.begin(), points_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

std::pair<std::size_t, std::size_t> TimePoints::between(Duration lo, Duration hi) const {
  const auto begin = points_.begin() + static_cast<std::ptrdiff_t>(head_);
  const auto first = std::upper_bound(begin, points_.end(), lo);
  auto last = first;
  while (last != points_.end() && *last < hi) ++last;
  return {static_cast<std::size_t>(first - begin), static_cast<std::size_t>(last - begin)};
}

}  // namespace detail

namespace {

void warn_out_of_order(Name signal, Duration t, Duration last) {
  std::string line = "Warning: Ignoring step for signal '";
  line += signal.view();
  line += "' at ";
  core::append_duration(line, t);
  line += ". Timestamp must be strictly increasing (last: ";
  core::append_duration(line, last);
  line += ").\n";
  // One write of the whole line, so that it cannot interleave with other
  // output on the stream.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Synchronizer::Synchronizer(SynchronizationStrategy strategy) : strategy_(strategy) {}

Synchronizer::Synchronizer(Synchronizer&& other) noexcept
    : output_queue_(std::move(other.output_queue_)),
      last_steps_(std::move(other.last_steps_)),
      timestamps_(std::move(other.timestamps_)),
      strategy_(other.strategy_),
      min_last_(other.min_last_),
      cached_signal_(other.cached_signal_),
      cached_entry_(std::exchange(other.cached_entry_, nullptr)) {}

Synchronizer& Synchronizer::operator=(Synchronizer&& other) noexcept {
  if (this != &other) {
    output_queue_ = std::move(other.output_queue_);
    last_steps_ = std::move(other.last_steps_);
    timestamps_ = std::move(other.timestamps_);
    strategy_ = other.strategy_;
    min_last_ = other.min_last_;
    cached_signal_ = other.cached_signal_;
    cached_entry_ = std::exchange(other.cached_entry_, nullptr);
  }
  return *this;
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
  const Duration t = step.timestamp;
  const bool first_signal = last_steps_.empty();
  auto [entry, inserted] = entry_for(step);
  if (!inserted && entry->timestamp >= t) {
    warn_out_of_order(step.signal, t, entry->timestamp);
    return false;
  }

  if (strategy_ == SynchronizationStrategy::None) {
    *entry = step;
    // Steps left queued by a failed update go first.
    if (output_queue_.is_empty()) return true;
    output_queue_.push_back(step);
    return false;
  }

  timestamps_.insert(t);
  Duration previous_time;
  if (!inserted) {
    const Step<double> previous = *entry;
    previous_time = previous.timestamp;
    const auto [first, last] = timestamps_.between(previous.timestamp, t);
    if (strategy_ == SynchronizationStrategy::ZeroOrderHold) {
      for (std::size_t i = first; i < last; ++i) {
        output_queue_.push_back({step.signal, previous.value, timestamps_[i]});
      }
    } else {
      // Evaluated exactly as written (the build keeps the compiler from
      // fusing the multiply-add), so every platform gives the same bits.
      const double t0 = previous.timestamp.as_secs_f64();
      const double span = t.as_secs_f64() - t0;
      for (std::size_t i = first; i < last; ++i) {
        const Duration u = timestamps_[i];
        const double fraction = span == 0.0 ? 0.0 : (u.as_secs_f64() - t0) / span;
        const double value = previous.value + (step.value - previous.value) * fraction;
        output_queue_.push_back({step.signal, value, u});
      }
    }
    *entry = step;
  }
  output_queue_.push_back(step);

  if (first_signal) {
    min_last_ = t;
  } else if (inserted) {
    min_last_ = std::min(min_last_, t);
  } else if (previous_time == min_last_) {
    refresh_min_last();
  }
  timestamps_.drop_earlier_than(min_last_);
  return false;
}

void Synchronizer::refresh_min_last() {
  auto it = last_steps_.begin();
  Duration m = it->second.timestamp;
  for (++it; it != last_steps_.end(); ++it) m = std::min(m, it->second.timestamp);
  min_last_ = m;
}

std::optional<Step<double>> Synchronizer::pop() { return output_queue_.pop_front(); }

bool Synchronizer::has_pending() const noexcept { return !output_queue_.is_empty(); }

SynchronizationStrategy Synchronizer::strategy() const noexcept { return strategy_; }

}  // namespace pelko::synchronizer
