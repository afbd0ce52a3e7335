/*
 * Turns each incoming step into an output value stamped with a step's own time, by comparing it or
 * by giving a constant. Comparisons react to steps of their own signal alone and carry nothing
 * from one step to the next. A constant answers every step at once until track_context gives it
 * signals; from then on its steps pass through report_in_order, which holds times in waiting_
 * until progress_ has reached them. Saved state is just this tracking data, so it must be loaded
 * into a leaf already built with the same kind and operands.
 */
#include "operators/atomic_operators.hpp"

#include <algorithm>
#include <utility>

#include "operators/domain.hpp"

namespace pelko::operators::atomic_operators {

template <class T>
std::unique_ptr<Atomic<T>> Atomic<T>::greater_than(core::Name signal, double value) {
  // The constructor is private, so std::make_unique cannot reach it and the factories call new
  // themselves.
  return std::unique_ptr<Atomic>(
      new Atomic(AtomicKind::GreaterThan, signal, value, core::Name(), std::nullopt));
}

template <class T>
std::unique_ptr<Atomic<T>> Atomic<T>::less_than(core::Name signal, double value) {
  return std::unique_ptr<Atomic>(
      new Atomic(AtomicKind::LessThan, signal, value, core::Name(), std::nullopt));
}

template <class T>
std::unique_ptr<Atomic<T>> Atomic<T>::greater_than_var(core::Name signal, core::Name variable,
                                                       core::Variables context) {
  // The 0.0 is a filler: for variable kinds, update takes the threshold from the context instead.
  return std::unique_ptr<Atomic>(
      new Atomic(AtomicKind::GreaterThanVar, signal, 0.0, variable, std::move(context)));
}

template <class T>
std::unique_ptr<Atomic<T>> Atomic<T>::less_than_var(core::Name signal, core::Name variable,
                                                    core::Variables context) {
  return std::unique_ptr<Atomic>(
      new Atomic(AtomicKind::LessThanVar, signal, 0.0, variable, std::move(context)));
}

template <class T>
std::unique_ptr<Atomic<T>> Atomic<T>::true_() {
  return std::unique_ptr<Atomic>(
      new Atomic(AtomicKind::True, core::Name(), 0.0, core::Name(), std::nullopt));
}

template <class T>
std::unique_ptr<Atomic<T>> Atomic<T>::false_() {
  return std::unique_ptr<Atomic>(
      new Atomic(AtomicKind::False, core::Name(), 0.0, core::Name(), std::nullopt));
}

template <class T>
core::OperatorPtr<T> Atomic<T>::clone() const {
  // The copy shares the variables store (the handle is copied, not the store).
  return std::unique_ptr<Atomic>(new Atomic(*this));
}

template <class T>
std::string Atomic<T>::to_string() const {
  std::string out;
  switch (kind_) {
    case AtomicKind::GreaterThan:
    case AtomicKind::LessThan:
      out += signal_.view();
      out += kind_ == AtomicKind::GreaterThan ? " > " : " < ";
      core::append_plain(out, value_);
      break;
    case AtomicKind::GreaterThanVar:
    case AtomicKind::LessThanVar:
      out += signal_.view();
      // The $ tells a variable from a number: signal x against variable limit prints as "x >
      // $limit".
      out += kind_ == AtomicKind::GreaterThanVar ? " > $" : " < $";
      out += variable_.view();
      break;
    case AtomicKind::True:
      out += "True";
      break;
    case AtomicKind::False:
      out += "False";
      break;
  }
  return out;
}

// More than a getter: it also records the leaf's signals in time_point_signals_ of the TimePoints
// base, an empty set for constants.
template <class T>
core::NameSet Atomic<T>::get_signal_identifiers() {
  if (kind_ == AtomicKind::True || kind_ == AtomicKind::False) {
    time_point_signals_.emplace();
    return {};
  }
  time_point_signals_ = core::NameSet{signal_};
  return core::NameSet{signal_};
}

template <class T>
void Atomic<T>::track_context(const core::NameSet& signals) {
  if (kind_ == AtomicKind::True || kind_ == AtomicKind::False) progress_.track(signals);
}

template <class T>
std::expected<void, core::UpdateFailure> Atomic<T>::update(const core::Step<double>& step,
                                                           core::Outputs<T>& out) {
  using D = Domain<T>;
  T value{};
  switch (kind_) {
    case AtomicKind::True:
    case AtomicKind::False:
      value = kind_ == AtomicKind::True ? D::top() : D::bottom();
      // Without tracked signals a constant falls through to the shared push at the end, whatever
      // signal the step carries.
      if (progress_.is_tracking_any()) {
        report_in_order(step, value, out);
        return {};
      }
      break;
    case AtomicKind::GreaterThan:
    case AtomicKind::LessThan:
      // Interned names: pointer equality is byte-for-byte text equality.
      if (!(step.signal == signal_)) return {};
      value = compare(step);
      break;
    case AtomicKind::GreaterThanVar:
    case AtomicKind::LessThanVar: {
      if (!(step.signal == signal_)) return {};
      // Looked up after the signal check, so an unset variable fails only on steps of this leaf's
      // signal, and before anything is added to out.
      const std::optional<double> threshold = context_->get(variable_);
      if (!threshold) {
        std::string message = "Variable '";
        message += variable_.view();
        message += "' not found in context";
        return std::unexpected(core::UpdateFailure{std::move(message)});
      }
      value = kind_ == AtomicKind::GreaterThanVar ? D::greater(step.value, *threshold)
                                                  : D::less(step.value, *threshold);
      break;
    }
  }
  out.push_back({core::Name::output(), value, step.timestamp});
  return {};
}

template <class T>
void Atomic<T>::report_in_order(const core::Step<double>& step, const T& value,
                                core::Outputs<T>& out) {
  const core::Duration t = step.timestamp;
  if (!progress_.tracks(step.signal)) return;  // no time point of the signals around
  // A time at or before the last reported one is not queued again, yet its step still advances
  // progress_ below.
  if (!last_reported_ || *last_reported_ < t) {
    // Inserting at the lower bound keeps waiting_ ascending, and signals sampled at the same time
    // share one entry.
    const auto at = std::lower_bound(waiting_.begin(), waiting_.end(), t);
    if (at == waiting_.end() || *at != t) waiting_.insert(at, t);
  }
  const std::optional<core::Duration> reached = progress_.advance(step);
  if (!reached) return;
  // The upper bound includes the reached time itself. With 1, 2 and 4 waiting and 2 reached, 1 and
  // 2 go out, last_reported_ becomes 2 and 4 stays.
  const auto end = std::upper_bound(waiting_.begin(), waiting_.end(), *reached);
  for (auto it = waiting_.begin(); it != end; ++it) {
    out.push_back({core::Name::output(), value, *it});
  }
  // Read before the erase, which invalidates end; the guard avoids stepping before begin when
  // nothing was due.
  if (end != waiting_.begin()) last_reported_ = *(end - 1);
  waiting_.erase(waiting_.begin(), end);
}

template <class T>
void Atomic<T>::save_state(snapshot::Writer& out) const {
  out.tag(snapshot::Tag::Atomic);
  progress_.save(out);
  out.durations(waiting_);
  out.optional_duration(last_reported_);
}

template <class T>
void Atomic<T>::load_state(snapshot::Reader& in) {
  // Fields are read in the order save_state writes them; change both together.
  in.expect(snapshot::Tag::Atomic);
  progress_.load(in);
  in.durations(waiting_);
  // The binary searches in report_in_order rely on strictly ascending times, so duplicates are
  // refused too.
  for (std::size_t i = 1; i < waiting_.size(); ++i) {
    if (!(waiting_[i - 1] < waiting_[i])) in.fail("time points out of order");
  }
  last_reported_ = in.optional_duration();
}

// The header declares these instantiations extern, so another value type needs a line in both
// places.
template class Atomic<bool>;
template class Atomic<double>;
template class Atomic<core::RobustnessInterval>;

}  // namespace pelko::operators::atomic_operators
