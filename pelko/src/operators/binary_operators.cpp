#include "operators/binary_operators.hpp"

#include <algorithm>
#include <utility>

namespace pelko::operators::binary_operators::detail {

namespace {

template <class T, Connective C>
T combine(const T& a, const T& b) {
  if constexpr (C == Connective::And) {
    return Domain<T>::conj(a, b);
  } else {
    return Domain<T>::disj(a, b);
  }
}

// The value that decides the connective whatever the other operand is.
template <class T, Connective C>
T absorbing() {
  if constexpr (C == Connective::And) {
    return Domain<T>::bottom();
  } else {
    return Domain<T>::top();
  }
}

}  // namespace

template <class T, Connective C>
BinaryConnective<T, C>::BinaryConnective(core::OperatorPtr<T> left, core::OperatorPtr<T> right,
                                         Variant variant, Cache left_cache, Cache right_cache)
    : left_(std::move(left)),
      right_(std::move(right)),
      variant_(variant),
      left_cache_(std::move(left_cache)),
      right_cache_(std::move(right_cache)),
      max_lookahead_(std::max(left_->get_max_lookahead(), right_->get_max_lookahead())) {}

template <class T, Connective C>
BinaryConnective<T, C>::BinaryConnective(const BinaryConnective& other)
    : core::StlOperatorAndSignalIdentifier<T>(),
      TimePoints(other),
      left_(other.left_),
      right_(other.right_),
      variant_(other.variant_),
      left_cache_(other.left_cache_),
      right_cache_(other.right_cache_),
      routing_(other.routing_),
      progress_(other.progress_),
      last_left_(other.last_left_),
      last_right_(other.last_right_),
      last_emitted_(other.last_emitted_),
      max_lookahead_(other.max_lookahead_),
      aggregated_(other.aggregated_),
      left_decides_alone_(other.left_decides_alone_),
      right_decides_alone_(other.right_decides_alone_) {}

template <class T, Connective C>
std::string BinaryConnective<T, C>::to_string() const {
  std::string out = "(";
  out += left_->to_string();
  out += C == Connective::And ? ") \u2227 (" : ") v (";
  out += right_->to_string();
  out += ')';
  return out;
}

template <class T, Connective C>
core::NameSet BinaryConnective<T, C>::get_signal_identifiers() {
  routing_.add(left_->get_signal_identifiers(), right_->get_signal_identifiers());
  core::NameSet all = routing_.left();
  all.insert(routing_.right().begin(), routing_.right().end());
  progress_.track(all);
  routing_.track_constants(all, left_, right_);
  std::optional<core::NameSet> left_points = time_point_signals_of(left_.operator->());
  std::optional<core::NameSet> right_points = time_point_signals_of(right_.operator->());
  left_decides_alone_ = covers(left_points, right_points);
  right_decides_alone_ = covers(right_points, left_points);
  if (left_points && right_points) {
    left_points->insert(right_points->begin(), right_points->end());
    time_point_signals_ = std::move(left_points);
  } else {
    time_point_signals_.reset();
  }
  return all;
}

template <class T, Connective C>
void BinaryConnective<T, C>::track_context(const core::NameSet& signals) {
  progress_.track(signals);
  left_->track_context(signals);
  right_->track_context(signals);
}

template <class T, Connective C>
void BinaryConnective<T, C>::mark_aggregated() {
  if (aggregated_) return;
  aggregated_ = true;
  operators::mark_aggregated(left_.operator->());
  operators::mark_aggregated(right_.operator->());
}

template <class T, Connective C>
void BinaryConnective<T, C>::file(const core::Outputs<T>& outputs, Cache& cache) const {
  for (const core::Step<T>& output : outputs) {
    if (last_emitted_) {
      // The delayed and eager variants never report a time point twice; the
      // interval variant keeps refining the oldest one it still reports.
      const bool keep = variant_ == Variant::Interval ? output.timestamp >= *last_emitted_
                                                      : output.timestamp > *last_emitted_;
      if (!keep) continue;
    }
    // Operator outputs already carry the name "output": filed as they are.
    if (cache.is_empty() || cache.back_ref().timestamp < output.timestamp) {
      cache.push_back(output);
      continue;
    }
    const ring_buffer::FindResult place = cache.find_timestamp(output.timestamp);
    if (place.found) {
      cache[place.index] = output;
    } else {
      // A late report goes to its place, so pairing and pruning keep seeing
      // a cache ordered by timestamp.
      cache.insert(place.index, output);
    }
  }
}

template <class T, Connective C>
void BinaryConnective<T, C>::emit(core::Outputs<T>& out, core::Duration timestamp,
                                  const T& value) const {
  // The delayed and eager variants drop what was already reported (late
  // outputs); the interval variant re-reports on purpose.
  if (variant_ != Variant::Interval && last_emitted_ && timestamp <= *last_emitted_) return;
  out.push_back({core::Name::output(), value, timestamp});
}

template <class T, Connective C>
void BinaryConnective<T, C>::pair(core::Outputs<T>& out) {
  if (variant_ == Variant::Interval) {
    // Walk without consuming: paired time points stay until pruned and are
    // reported again, with whatever refinement the children made meanwhile.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < left_cache_.len() && j < right_cache_.len()) {
      const core::Step<T>& l = left_cache_[i];
      const core::Step<T>& r = right_cache_[j];
      if (l.timestamp == r.timestamp) {
        last_left_ = last_right_ = l.timestamp;
        emit(out, l.timestamp, combine<T, C>(l.value, r.value));
        ++i;
        ++j;
      } else if (l.timestamp < r.timestamp) {
        last_left_ = l.timestamp;
        ++i;
      } else {
        last_right_ = r.timestamp;
        ++j;
      }
    }
    return;
  }

  for (;;) {
    const bool left_empty = left_cache_.is_empty();
    const bool right_empty = right_cache_.is_empty();
    if (!left_empty && !right_empty) {
      const core::Step<T>& l = left_cache_.front_ref();
      const core::Step<T>& r = right_cache_.front_ref();
      if (l.timestamp == r.timestamp) {
        last_left_ = last_right_ = l.timestamp;
        emit(out, l.timestamp, combine<T, C>(l.value, r.value));
        left_cache_.drop_front(1);
        right_cache_.drop_front(1);
      } else if (l.timestamp < r.timestamp) {
        // The right child has moved past this time point: it never pairs.
        last_left_ = l.timestamp;
        left_cache_.drop_front(1);
      } else {
        last_right_ = r.timestamp;
        right_cache_.drop_front(1);
      }
      continue;
    }
    if (variant_ != Variant::Eager || (left_empty && right_empty)) return;
    // Eager: an absorbing front decides without the other operand. Only the
    // front is looked at; an absorbing value behind it waits. Below a window
    // or until, only if the other operand reports that time point too:
    // otherwise the delayed semantics has no such time point, and the window
    // would fold in a verdict that exists only here.
    if (aggregated_ && !(left_empty ? right_decides_alone_ : left_decides_alone_)) return;
    Cache& cache = left_empty ? right_cache_ : left_cache_;
    const core::Step<T>& front = cache.front_ref();
    const T decided = absorbing<T, C>();
    if (!(front.value == decided)) return;
    emit(out, front.timestamp, decided);
    (left_empty ? last_right_ : last_left_) = front.timestamp;
    cache.drop_front(1);
  }
}

template <class T, Connective C>
bool BinaryConnective<T, C>::single_report(bool from_left, core::Outputs<T>& out) {
  const core::Outputs<T>& fresh = from_left ? left_scratch_ : right_scratch_;
  Cache& own = from_left ? left_cache_ : right_cache_;
  Cache& other = from_left ? right_cache_ : left_cache_;
  if (fresh.size() != 1) return false;
  const core::Step<T>& report = fresh[0];
  // What filing would drop or put in its place takes the general path.
  if (last_emitted_ && !(*last_emitted_ < report.timestamp)) return false;
  if (!own.is_empty() && !(own.back_ref().timestamp < report.timestamp)) return false;
  if (other.is_empty()) {
    // Filed at the back; pairing finds nothing, and the pruning bounds are
    // the same as before.
    own.push_back(report);
    const core::Duration protected_time =
        std::min(last_left_, last_right_).saturating_sub(max_lookahead_);
    Cache::guarded_prune(own, max_lookahead_, protected_time);
    return true;
  }
  if (!own.is_empty() || !(other.front_ref().timestamp == report.timestamp)) return false;
  // Pairs with the other's oldest report and leaves nothing of its own; the
  // other's next report is newer than this time point, so pruning drops
  // nothing.
  const core::Step<T>& waiting = other.front_ref();
  const T value = from_left ? combine<T, C>(report.value, waiting.value)
                            : combine<T, C>(waiting.value, report.value);
  out.push_back({core::Name::output(), value, report.timestamp});
  last_left_ = last_right_ = report.timestamp;
  last_emitted_ = report.timestamp;
  other.drop_front(1);
  return true;
}

template <class T, Connective C>
core::Duration BinaryConnective<T, C>::refinable_from(const core::Step<double>& step,
                                                      core::Duration paired_until) {
  // A child's interval for a time point is refined until every signal it
  // reads has passed its lookahead: a report for a later time point, made
  // while another signal lags, does not make the earlier ones final.
  const std::optional<core::Duration> reached = progress_.advance(step);
  return reached ? std::min(paired_until, *reached) : core::Duration::zero();
}

template <class T, Connective C>
std::expected<void, core::UpdateFailure> BinaryConnective<T, C>::update(
    const core::Step<double>& step, core::Outputs<T>& out) {
  const Routing::Route route = routing_.route(step.signal);
  if (route.left) {
    left_scratch_.clear();
    if (auto result = left_.update(step, left_scratch_); !result) return result;
  }
  if (route.right) {
    right_scratch_.clear();
    if (auto result = right_.update(step, right_scratch_); !result) {
      // What the left child reported for this step is kept: it has moved on
      // and will not report it again.
      if (route.left) file(left_scratch_, left_cache_);
      return result;
    }
  }
  // The usual case: nothing is waiting and both children report the same
  // new time point. Filing both and pairing them would leave the caches
  // empty again and nothing to prune, so pair them directly.
  if (route.left && route.right && variant_ != Variant::Interval && left_cache_.is_empty() &&
      right_cache_.is_empty() && left_scratch_.size() == 1 && right_scratch_.size() == 1) {
    const core::Step<T>& l = left_scratch_[0];
    const core::Step<T>& r = right_scratch_[0];
    if (l.timestamp == r.timestamp && (!last_emitted_ || *last_emitted_ < l.timestamp)) {
      last_left_ = last_right_ = l.timestamp;
      out.push_back({core::Name::output(), combine<T, C>(l.value, r.value), l.timestamp});
      last_emitted_ = l.timestamp;
      return {};
    }
  }
  // Operands that read different signals get their steps one at a time,
  // each reporting in time order: the new report either waits for the other
  // operand (nothing of it waiting) or pairs with the other's oldest one.
  if (route.left != route.right && variant_ == Variant::Delayed &&
      single_report(route.left, out)) {
    return {};
  }
  if (route.left) file(left_scratch_, left_cache_);
  if (route.right) file(right_scratch_, right_cache_);

  const std::size_t first = out.size();
  pair(out);

  // Keep what either child may still pair with, given how far ahead they look.
  core::Duration paired_until = std::min(last_left_, last_right_);
  if (variant_ == Variant::Interval) paired_until = refinable_from(step, paired_until);
  const core::Duration protected_time = paired_until.saturating_sub(max_lookahead_);
  Cache::guarded_prune(left_cache_, max_lookahead_, protected_time);
  Cache::guarded_prune(right_cache_, max_lookahead_, protected_time);

  if (out.size() > first) {
    last_emitted_ = variant_ == Variant::Interval ? out[first].timestamp : out.back().timestamp;
  }
  return {};
}

template <class T, Connective C>
void BinaryConnective<T, C>::save_state(snapshot::Writer& out) const {
  out.tag(C == Connective::And ? snapshot::Tag::And : snapshot::Tag::Or);
  out.steps(left_cache_);
  out.steps(right_cache_);
  progress_.save(out);
  out.duration(last_left_);
  out.duration(last_right_);
  out.optional_duration(last_emitted_);
  left_->save_state(out);
  right_->save_state(out);
}

template <class T, Connective C>
void BinaryConnective<T, C>::load_state(snapshot::Reader& in) {
  in.expect(C == Connective::And ? snapshot::Tag::And : snapshot::Tag::Or);
  in.steps(left_cache_, true);
  in.steps(right_cache_, true);
  progress_.load(in);
  last_left_ = in.duration();
  last_right_ = in.duration();
  last_emitted_ = in.optional_duration();
  if (in.ok()) left_->load_state(in);
  if (in.ok()) right_->load_state(in);
}

template class BinaryConnective<bool, Connective::And>;
template class BinaryConnective<double, Connective::And>;
template class BinaryConnective<core::RobustnessInterval, Connective::And>;
template class BinaryConnective<bool, Connective::Or>;
template class BinaryConnective<double, Connective::Or>;
template class BinaryConnective<core::RobustnessInterval, Connective::Or>;

}  // namespace pelko::operators::binary_operators::detail
