#include "operators/until_operator.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace pelko::operators::until_operator {

using core::Name;
using core::Outputs;
using core::RobustnessInterval;
using core::Step;

// ---------------------------------------------------------------------------
// Until

namespace {

// Files an operand output into its cache so that the cache stays sorted by
// timestamp (the pairing looks entries up by binary search): a report for a
// known time point replaces the entry (a refined interval), any other one
// goes to its place, which is the back for in-order reports.
template <class T>
void file(ring_buffer::RingBuffer<T>& cache, const Step<T>& s) {
  if (cache.is_empty() || cache.back_ref().timestamp < s.timestamp) {
    cache.push_back(s);
    return;
  }
  const ring_buffer::FindResult at = cache.find_timestamp(s.timestamp);
  if (at.found) {
    cache[at.index] = s;
  } else {
    cache.insert(at.index, s);
  }
}

// Where t is, or would go, in a cache sorted by timestamp, given that every
// entry before `from` is earlier. The pass visits the pending time points in
// ascending order, each search starting where the last one ended, and the
// caches are pruned up to the oldest of them: the answers lie at or just
// after where the search starts.
template <class T>
ring_buffer::FindResult find_from(const ring_buffer::RingBuffer<T>& cache, std::size_t from,
                                  Duration t) {
  const std::size_t at = cache.lower_bound_from(from, t);
  return {at < cache.len() && cache[at].timestamp == t, at};
}

// Every pending time point is later than `last_finished`, so a report at or
// before it is neither owed an output nor a candidate of one.
template <class T>
void ingest(const Outputs<T>& outputs, ring_buffer::RingBuffer<T>& cache, Duration& newest,
            TimePointSet& pending, const std::optional<Duration>& last_finished,
            detail::UntilWindow<T>& window) {
  for (const Step<T>& s : outputs) {
    if (newest < s.timestamp) newest = s.timestamp;
    if (last_finished && s.timestamp <= *last_finished) continue;
    pending.insert(s.timestamp);
    file(cache, s);
    window.filed(s.timestamp);
  }
}

// Whether no value at most `bound` can raise `value` under disjunction.
bool cannot_rise_above(bool bound, bool value) { return !bound || value; }
bool cannot_rise_above(double bound, double value) { return bound <= value; }
bool cannot_rise_above(const RobustnessInterval& bound, const RobustnessInterval& value) {
  return bound.lower <= value.lower && bound.upper <= value.upper;
}

}  // namespace

template <class T>
Until<T>::Until(TimeInterval interval, core::OperatorPtr<T> left, core::OperatorPtr<T> right,
                Variant variant, Cache left_cache, Cache right_cache)
    : interval_(interval),
      left_(std::move(left)),
      right_(std::move(right)),
      variant_(variant),
      max_lookahead_(interval.end.saturating_add(
          std::max(left_->get_max_lookahead(), right_->get_max_lookahead()))),
      left_cache_(std::move(left_cache)),
      right_cache_(std::move(right_cache)) {
  operators::mark_aggregated(left_.operator->());
  operators::mark_aggregated(right_.operator->());
}

template <class T>
Until<T>::Until(const Until& other)
    : core::StlOperatorAndSignalIdentifier<T>(),
      TimePoints(other),
      interval_(other.interval_),
      left_(other.left_),
      right_(other.right_),
      progress_(other.progress_),
      variant_(other.variant_),
      max_lookahead_(other.max_lookahead_),
      left_cache_(other.left_cache_),
      right_cache_(other.right_cache_),
      newest_left_(other.newest_left_),
      newest_right_(other.newest_right_),
      last_finished_(other.last_finished_),
      routing_(other.routing_),
      pending_(other.pending_),
      window_(other.window_),
      scan_(other.scan_) {}

template <class T>
core::OperatorPtr<T> Until<T>::clone() const {
  return std::make_unique<Until>(*this);
}

template <class T>
std::string Until<T>::to_string() const {
  std::string text = "(";
  text += left_->to_string();
  text += ") U[";
  core::append_plain(text, interval_.start.as_secs_f64());
  text += ", ";
  core::append_plain(text, interval_.end.as_secs_f64());
  text += "] (";
  text += right_->to_string();
  text += ')';
  return text;
}

template <class T>
core::NameSet Until<T>::get_signal_identifiers() {
  routing_.add(left_->get_signal_identifiers(), right_->get_signal_identifiers());
  core::NameSet all = routing_.left();
  all.insert(routing_.right().begin(), routing_.right().end());
  progress_.track(all);
  routing_.track_constants(all, left_, right_);
  // Until reports the time points of its left operand only.
  time_point_signals_ = time_point_signals_of(left_.operator->());
  return all;
}

template <class T>
void Until<T>::track_context(const core::NameSet& signals) {
  progress_.track(signals);
  left_->track_context(signals);
  right_->track_context(signals);
}

template <class T>
std::expected<void, core::UpdateFailure> Until<T>::update(const Step<double>& step,
                                                          Outputs<T>& out) {
  left_out_.clear();
  right_out_.clear();
  const Routing::Route route = routing_.route(step.signal);
  if (route.left) {
    if (auto result = left_.update(step, left_out_); !result) return result;
  }
  // The left outputs are filed before the right operand runs: if the right
  // operand fails, the left one has moved on and would never repeat them.
  ingest(left_out_, left_cache_, newest_left_, pending_, last_finished_, window_);
  if (route.right) {
    if (auto result = right_.update(step, right_out_); !result) return result;
  }
  ingest(right_out_, right_cache_, newest_right_, pending_, last_finished_, window_);
  const std::optional<Duration> reached = progress_.advance(step);

  if (left_cache_.is_empty() || right_cache_.is_empty()) return {};

  finished_.clear();
  if (!pending_.is_empty()) emission_pass(step.timestamp, reached, out);

  // Every pending time point needs the entries from its own timestamp on.
  const Duration t_min = pending_.is_empty() ? Duration::zero() : pending_[0];
  const std::size_t left_len = left_cache_.len();
  const std::size_t right_len = right_cache_.len();
  Cache::guarded_prune(left_cache_, max_lookahead_, t_min);
  Cache::guarded_prune(right_cache_, max_lookahead_, t_min);
  window_.dropped(left_len - left_cache_.len(), right_len - right_cache_.len());
  // These two variants finish time points strictly in ascending order (the
  // interval variant also drops time points behind one still refined, and
  // records its complete ones in the pass).
  if (!finished_.empty() && variant_ != Variant::Interval) {
    last_finished_ = pending_[finished_.back()];
  }
  pending_.erase_positions(finished_);
  return {};
}

template <class T>
void Until<T>::emission_pass(Duration now, std::optional<Duration> reached, Outputs<T>& out) {
  using Dom = Domain<T>;
  const Name output = Name::output();
  // Where the searches for the next time point may start.
  std::size_t left_from = 0;
  std::size_t right_from = 0;
  for (std::size_t i = 0; i < pending_.len(); ++i) {
    const Duration t = pending_[i];
    const ring_buffer::FindResult at = find_from(left_cache_, left_from, t);
    left_from = at.index;
    if (!at.found) {
      // The left operand has gone past t without reporting it: φ says nothing
      // there, so t is no time point of the until, just as a conjunction
      // drops a time point that only one operand reports.
      if (newest_left_ > t) {
        finished_.push_back(i);
        continue;
      }
      // Otherwise t waits for the left operand, and so do the later ones,
      // which it reports after t.
      return;
    }

    const bool complete = reached && *reached >= t.saturating_add(max_lookahead_);
    if (variant_ == Variant::Delayed && !complete) return;
    right_from = right_cache_.lower_bound_from(right_from, t);
    if constexpr (!std::is_same_v<T, RobustnessInterval>) {
      if (variant_ == Variant::Delayed && !scan_) {
        const Duration upper = std::min(t.saturating_add(interval_.end), now);
        out.push_back({output,
                       window_.evaluate(left_cache_, right_cache_, at.index, right_from, t,
                                        t.saturating_add(interval_.start), upper),
                       t});
        finished_.push_back(i);
        continue;
      }
    }
    const Evaluation e = evaluate(t, at.index, right_from, now);
    // No candidate in the window (it starts after the data, or the φ-run
    // broke before it): nothing witnesses ψ, so the value is bottom rather
    // than a reason to stop the pass for good.
    const T value = e.has_candidate ? e.value : Dom::bottom();

    switch (variant_) {
      case Variant::Delayed:
        out.push_back({output, value, t});
        finished_.push_back(i);
        break;
      case Variant::Eager:
        // A true candidate cannot be outdone and a broken φ-run admits no
        // further candidate; anything else waits for the whole window.
        if (!complete && !e.decided && !(e.has_candidate && value == Dom::top())) return;
        out.push_back({output, value, t});
        finished_.push_back(i);
        break;
      case Variant::Interval:
        if (complete) {
          out.push_back({output, value, t});
          finished_.push_back(i);
          // Complete time points form a prefix: every earlier one is final.
          last_finished_ = t;
        } else {
          // More candidates can only raise the value, as for Eventually.
          if (auto p = Aggregate<T, Direction::Up>::provisional(value)) {
            out.push_back({output, *p, t});
          }
        }
        break;
    }
  }
}

template <class T>
auto Until<T>::evaluate(Duration t, std::size_t left_index, std::size_t right_index,
                        Duration now) const -> Evaluation {
  using Dom = Domain<T>;
  const Duration upper = std::min(t.saturating_add(interval_.end), now);
  const Duration first_candidate = t.saturating_add(interval_.start);

  Evaluation e{Dom::bottom(), false, false};
  T run = Dom::top();
  // Latest candidate time point whose ψ the right operand has not reported.
  bool psi_unknown = false;
  Duration latest_unknown;

  // Walk both caches from t on, pairing entries by timestamp.
  std::size_t li = left_index;
  std::size_t ri = right_index;
  const std::size_t left_len = left_cache_.len();
  const std::size_t right_len = right_cache_.len();
  while (li < left_len) {
    const Step<T>& l = left_cache_[li];
    const Duration tp = l.timestamp;
    if (tp > upper) break;
    // A time point before tp that only the right operand reported: φ is not
    // known there, so the run cannot be carried past it.
    if (ri < right_len && right_cache_[ri].timestamp < tp) break;
    ++li;
    run = Dom::conj(run, l.value);
    const bool has_psi = ri < right_len && right_cache_[ri].timestamp == tp;
    // A missing ψ witnesses nothing. (For intervals this is [-inf, -inf]; a
    // provisional output opens its upper bound anyway, and a complete time
    // point has heard from the right operand all it is ever going to say.)
    const T psi = has_psi ? right_cache_[ri].value : Dom::bottom();
    if (has_psi) ++ri;

    if (tp >= first_candidate) {
      const T candidate = Dom::conj(psi, run);
      e.value = e.has_candidate ? Dom::disj(e.value, candidate) : candidate;
      e.has_candidate = true;
    }
    if (run == Dom::bottom()) {
      // Every later candidate is bottom too. The value is settled once the
      // right operand has gone past every earlier candidate it left open.
      e.decided = variant_ == Variant::Eager && (!psi_unknown || latest_unknown < newest_right_);
      break;
    }
    if (tp >= first_candidate && !has_psi) {
      psi_unknown = true;
      latest_unknown = tp;
    }
    // Every later candidate is at most the run, which only falls, and the
    // aggregate keeps its earlier operand on ties: once the run is no higher
    // than the value, the rest of the window cannot change it.
    if (e.has_candidate && cannot_rise_above(run, e.value)) break;
  }
  return e;
}

template <class T>
void Until<T>::save_state(snapshot::Writer& out) const {
  out.tag(snapshot::Tag::Until);
  out.steps(left_cache_);
  out.steps(right_cache_);
  progress_.save(out);
  out.duration(newest_left_);
  out.duration(newest_right_);
  out.optional_duration(last_finished_);
  pending_.save(out);
  left_->save_state(out);
  right_->save_state(out);
}

template <class T>
void Until<T>::load_state(snapshot::Reader& in) {
  in.expect(snapshot::Tag::Until);
  in.steps(left_cache_, true);
  in.steps(right_cache_, true);
  progress_.load(in);
  newest_left_ = in.duration();
  newest_right_ = in.duration();
  last_finished_ = in.optional_duration();
  pending_.load(in);
  if (in.ok()) left_->load_state(in);
  if (in.ok()) right_->load_state(in);
}

template class Until<bool>;
template class Until<double>;
template class Until<RobustnessInterval>;

}  // namespace pelko::operators::until_operator
