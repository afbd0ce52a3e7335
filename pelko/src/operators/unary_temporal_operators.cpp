#include "operators/unary_temporal_operators.hpp"

#include <algorithm>
#include <optional>

namespace pelko::operators::unary_temporal_operators {

using core::RobustnessInterval;
using core::Step;

namespace detail {

const std::uint64_t* RunBreaks::search(std::uint64_t position) const noexcept {
  return std::lower_bound(begin(), end(), position);
}

void RunBreaks::set(std::uint64_t position, bool is_break) {
  auto at = items_.begin() + (lower_bound(position) - items_.data());
  const bool present = at != items_.end() && *at == position;
  if (is_break && !present) items_.insert(at, position);
  if (!is_break && present) {
    items_.erase(at);
    if (head_ == items_.size()) clear();
  }
}

void RunBreaks::erase_through_slow(std::uint64_t position) noexcept {
  while (head_ < items_.size() && items_[head_] <= position) ++head_;
  if (head_ == items_.size()) {
    clear();
  } else if (head_ >= 16 && head_ * 2 >= items_.size()) {
    // Moves at most as many items as were erased: amortised constant.
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void RunBreaks::shift_from(std::uint64_t position) noexcept {
  for (std::size_t i = head_; i < items_.size(); ++i) {
    if (items_[i] >= position) ++items_[i];
  }
}

template <class T, Direction D>
WindowOperator<T, D>::WindowOperator(TimeInterval interval, core::OperatorPtr<T> child,
                                     Variant variant, Cache cache, TimePointSet pending)
    : cache_(std::move(cache)),
      max_lookahead_(interval.end.saturating_add(child->get_max_lookahead())),
      interval_(interval),
      child_(std::move(child)),
      pending_(std::move(pending)),
      variant_(variant) {
  for (std::size_t i = 1; i < cache_.len(); ++i) refresh_break(i);
  refresh_evict_floor();
  operators::mark_aggregated(child_.operator->());
}

template <class T, Direction D>
WindowOperator<T, D>::WindowOperator(const WindowOperator& other)
    : core::StlOperatorAndSignalIdentifier<T>(),
      TimePoints(other),
      cache_(other.cache_),
      max_lookahead_(other.max_lookahead_),
      interval_(other.interval_),
      child_(other.child_),
      progress_(other.progress_),
      pending_(other.pending_),
      variant_(other.variant_),
      dropped_(other.dropped_),
      breaks_(other.breaks_),
      last_finished_(other.last_finished_),
      evict_floor_(other.evict_floor_),
      eviction_(other.eviction_) {}

template <class T, Direction D>
std::string WindowOperator<T, D>::to_string() const {
  std::string text = D == Direction::Down ? "G[" : "F[";
  core::append_plain(text, interval_.start.as_secs_f64());
  text += ", ";
  core::append_plain(text, interval_.end.as_secs_f64());
  text += "](";
  text += child_->to_string();
  text += ')';
  return text;
}

template <class T, Direction D>
void WindowOperator<T, D>::refresh_break(std::size_t index) {
  if (index == 0 || index >= cache_.len()) return;
  breaks_.set(dropped_ + index,
              !Aggregate<T, D>::continues_run(cache_[index - 1].value, cache_[index].value));
}

template <class T, Direction D>
void WindowOperator<T, D>::cache_push_back(const Step<T>& s) {
  if (!cache_.is_empty() && !Aggregate<T, D>::continues_run(cache_.back_ref().value, s.value)) {
    breaks_.push_back(dropped_ + cache_.len());
  }
  cache_.push_back(s);
}

template <class T, Direction D>
void WindowOperator<T, D>::cache_pop_back() {
  breaks_.pop_back_if(dropped_ + cache_.len() - 1);
  cache_.drop_back(1);
}

template <class T, Direction D>
void WindowOperator<T, D>::cache_replace(std::size_t index, const Step<T>& s) {
  cache_[index] = s;
  refresh_break(index);
  refresh_break(index + 1);
}

template <class T, Direction D>
void WindowOperator<T, D>::cache_insert(std::size_t index, const Step<T>& s) {
  breaks_.shift_from(dropped_ + index);
  cache_.insert(index, s);
  refresh_break(index);
  refresh_break(index + 1);
}

template <class T, Direction D>
void WindowOperator<T, D>::cache_prune(Duration protected_time) {
  const std::size_t before = cache_.len();
  Cache::guarded_prune(cache_, max_lookahead_, protected_time);
  dropped_ += before - cache_.len();
  // A break at the new front would join it to an entry that is gone.
  breaks_.erase_through(dropped_);
}

template <class T, Direction D>
void WindowOperator<T, D>::refresh_evict_floor() noexcept {
  if constexpr (kBranchFreeEviction) evict_floor_ = EvictionGuard::floor(interval_, pending_);
}

template <class T, Direction D>
void WindowOperator<T, D>::evict_dominated_by(const Step<T>& s) {
  // s is not earlier than the back entry, so neither is it than any entry
  // before it. The safety check matters whenever one update brings several
  // child outputs: a pending time point may still need an entry that a later
  // one dominates. The loop below sets it up only once there is a candidate.
  auto dominated = [&s](const T& back) { return Aggregate<T, D>::dominates(s.value, back); };
  if constexpr (kBranchFreeEviction) {
    if (eviction_.judges(cache_.len()) && breaks_.is_empty() &&
        !(evict_floor_ < s.timestamp)) {
      // Every candidate may go (the safety check's quick answer), and
      // without breaks there are none to drop with the entries. (A NaN at
      // the back breaks no run: the entries are not known to be monotone.)
      eviction_.judge<false>(CacheView{this}, dominated);
      return;
    }
    if (!eviction_.starts(CacheView{this}, dominated)) return;
  } else {
    if (cache_.is_empty() || !dominated(cache_.back_ref().value)) return;
  }
  const EvictionGuard guard(s.timestamp, interval_, pending_);
  do {
    if (!guard.allows(cache_.back_ref().timestamp)) return;
    cache_pop_back();
  } while (!cache_.is_empty() && dominated(cache_.back_ref().value));
}

template <class T, Direction D>
void WindowOperator<T, D>::ingest_late_interval(const Step<T>& s) {
  const auto found = cache_.find_timestamp(s.timestamp);
  if (found.found) {
    cache_replace(found.index, s);
  } else if (!pending_.contains(s.timestamp)) {
    // First reported after later ones (signals arriving out of step): every
    // window that holds it needs it. A pending time point missing from the
    // cache was evicted instead, by an entry that dominates every refinement
    // of it.
    cache_insert(found.index, s);
  }
  pending_.insert(s.timestamp);
  refresh_evict_floor();
}

template <class T, Direction D>
void WindowOperator<T, D>::ingest(const Step<T>& s) {
  const bool late = !cache_.is_empty() && s.timestamp < cache_.back_ref().timestamp;
  if (variant_ == Variant::Interval) {
    // Taken in again, a finished time point would be evaluated anew over a
    // cache already pruned past its window.
    if (last_finished_ && s.timestamp <= *last_finished_) return;
    if (late) {
      ingest_late_interval(s);
      return;
    }
    pending_.insert(s.timestamp);
    if (pending_.len() == 1) refresh_evict_floor();  // only the first one moves the minimum
    // A refined interval for a known time point replaces it; usually that
    // is the newest entry, or the time point is new.
    if (!cache_.is_empty() && s.timestamp == cache_.back_ref().timestamp) {
      cache_replace(cache_.len() - 1, s);
      return;
    }
    evict_dominated_by(s);
    cache_push_back(s);
    return;
  }
  if (late) [[unlikely]] {
    // A child never reports out of order here; if one does, keep the cache
    // sorted so that every window scan stays exact. Nothing is evicted for
    // it: the entries after it are later.
    pending_.insert(s.timestamp);
    refresh_evict_floor();
    cache_insert(cache_.upper_bound_from_back(s.timestamp), s);
    return;
  }
  // Delayed and eager variants evict alike: clearing the cache on a deciding
  // value without the safety check would drop entries an earlier pending time
  // point still needs.
  evict_dominated_by(s);
  pending_.insert(s.timestamp);
  if (pending_.len() == 1) refresh_evict_floor();  // only the first one moves the minimum
  cache_push_back(s);
}

template <class T, Direction D>
T WindowOperator<T, D>::window_value(Duration t) const {
  using W = Aggregate<T, D>;
  // Sums saturate at Duration::max(), an instant that is never reached: a
  // window starting there holds nothing.
  const Duration start = t.saturating_add(interval_.start);
  if (start == Duration::max()) return W::empty();
  const Duration end = t.saturating_add(interval_.end);
  // The cache is sorted by timestamp, so the window is one slice [first, last).
  // Usually the slice reaches both ends of the pruned cache: check that before
  // searching. A window starts near the front of the pruned cache and ends
  // near its back, so each search gallops from that end.
  const std::size_t len = cache_.len();
  if (len == 0) return W::empty();
  const std::size_t first =
      start <= cache_.front_ref().timestamp ? 0 : cache_.lower_bound_from(0, start);
  const std::size_t last =
      cache_.back_ref().timestamp <= end ? len : cache_.upper_bound_from_back(end);
  if (first >= last) return W::empty();
  // On monotone stretches Lemire's deque holds the whole window; folding only
  // the first entry of each monotone run keeps this logarithmic there.
  T value = W::combine(W::empty(), cache_[first].value);
  const std::uint64_t stop = dropped_ + last;
  for (const std::uint64_t* p = breaks_.lower_bound(dropped_ + first + 1);
       p != breaks_.end() && *p < stop; ++p) {
    value = W::combine(value, cache_[static_cast<std::size_t>(*p - dropped_)].value);
  }
  return value;
}

template <class T, Direction D>
T WindowOperator<T, D>::window_value_by_scan(Duration t) const {
  using W = Aggregate<T, D>;
  const Duration start = t.saturating_add(interval_.start);
  if (start == Duration::max()) return W::empty();
  const Duration end = t.saturating_add(interval_.end);
  const std::size_t len = cache_.len();
  std::size_t i = 0;
  while (i < len && cache_[i].timestamp < start) ++i;
  T value = W::empty();
  for (; i < len && !(end < cache_[i].timestamp); ++i) value = W::combine(value, cache_[i].value);
  return value;
}

template <class T, Direction D>
std::optional<Duration> WindowOperator<T, D>::latest_complete(Duration now) const noexcept {
  // t + L <= now  <=>  t <= now - L. A horizon saturated at Duration::max()
  // is never reached, even by a step at that very instant (the true sum lies
  // beyond it), so at that instant only t + L < max counts.
  const Duration lookahead = max_lookahead_;
  if (now < lookahead) return std::nullopt;
  if (now != Duration::max()) return now.minus(lookahead);
  const Duration last = now.saturating_sub(lookahead);
  if (last == Duration::zero()) return std::nullopt;
  return last.saturating_sub(Duration{0, 1});
}

template <class T, Direction D>
std::optional<Duration> WindowOperator<T, D>::interval_now(const Step<double>& step) noexcept {
  return progress_.advance(step);
}

template <class T, Direction D>
std::expected<void, core::UpdateFailure> WindowOperator<T, D>::update(const Step<double>& step,
                                                                    core::Outputs<T>& out) {
  using W = Aggregate<T, D>;
  // A leaf's one output goes straight in, without the output list.
  if (const auto* leaf = child_.leaf()) {
    if (step.signal == leaf->signal()) {
      ingest({core::Name::output(), leaf->compare(step), step.timestamp});
    }
  } else {
    child_out_.clear();
    if (auto result = child_->update(step, child_out_); !result) return result;
    for (const Step<T>& s : child_out_) ingest(s);
  }

  // Completeness follows the time every signal the child reads has reached,
  // under every variant: the child's intervals for time points up to
  // `now` minus its lookahead are final by then, as its delayed values are
  // reported by then. (Waiting for a child output at or after the window's
  // end instead would wait for good where the child has no time point there.)
  const std::optional<Duration> now =
      variant_ != Variant::Interval ? progress_.advance(step) : interval_now(step);
  // Pruning only drops entries older than the oldest pending time point,
  // which no pending window holds, so it may as well come before the
  // emission pass: the windows then start at the front of the cache.
  cache_prune(pending_.is_empty() ? Duration::zero() : pending_.min());

  const std::optional<Duration> latest = now ? latest_complete(*now) : std::nullopt;
  const core::Name output = core::Name::output();
  std::size_t finished = 0;  // finished time points always form a prefix
  if (variant_ == Variant::Delayed) {
    // Complete time points form a prefix of the pending ones.
    if (latest) {
      const std::size_t count = pending_.len();
      for (; finished < count; ++finished) {
        const Duration t = pending_[finished];
        if (*latest < t) break;
        out.push_back({output, window_value(t), t});
      }
    }
    pending_.erase_front(finished);
    if (finished > 0) refresh_evict_floor();
    return {};
  }
  for (const Duration t : pending_) {
    const bool complete = latest && t <= *latest;
    const T value = window_value(t);
    if (variant_ == Variant::Interval) {
      if (complete) {
        out.push_back({output, value, t});
        ++finished;
      } else if (auto p = W::provisional(value)) {
        out.push_back({output, *p, t});
      }
      continue;
    }
    if (!complete && !(variant_ == Variant::Eager && value == W::absorbing())) break;
    out.push_back({output, value, t});
    ++finished;
  }

  if (variant_ == Variant::Interval && finished > 0) last_finished_ = pending_[finished - 1];
  pending_.erase_front(finished);
  if (finished > 0) refresh_evict_floor();
  return {};
}

template <class T, Direction D>
void WindowOperator<T, D>::save_state(snapshot::Writer& out) const {
  out.tag(D == Direction::Down ? snapshot::Tag::Globally : snapshot::Tag::Eventually);
  out.steps(cache_);
  progress_.save(out);
  pending_.save(out);
  out.optional_duration(last_finished_);
  out.u8(static_cast<std::uint8_t>(eviction_.calm()));
  child_->save_state(out);
}

template <class T, Direction D>
void WindowOperator<T, D>::load_state(snapshot::Reader& in) {
  in.expect(D == Direction::Down ? snapshot::Tag::Globally : snapshot::Tag::Eventually);
  in.steps(cache_, true);
  progress_.load(in);
  pending_.load(in);
  last_finished_ = in.optional_duration();
  eviction_.set_calm(in.u8());
  // The run breaks and the eviction floor follow from the cache and the
  // pending set, as when a window is built with a preset cache; positions
  // count from the first entry loaded.
  dropped_ = 0;
  breaks_ = RunBreaks();
  for (std::size_t i = 1; i < cache_.len(); ++i) refresh_break(i);
  refresh_evict_floor();
  if (in.ok()) child_->load_state(in);
}

template class WindowOperator<bool, Direction::Down>;
template class WindowOperator<bool, Direction::Up>;
template class WindowOperator<double, Direction::Down>;
template class WindowOperator<double, Direction::Up>;
template class WindowOperator<RobustnessInterval, Direction::Down>;
template class WindowOperator<RobustnessInterval, Direction::Up>;

}  // namespace detail

template class Globally<bool>;
template class Globally<double>;
template class Globally<RobustnessInterval>;
template class Eventually<bool>;
template class Eventually<double>;
template class Eventually<RobustnessInterval>;

}  // namespace pelko::operators::unary_temporal_operators
