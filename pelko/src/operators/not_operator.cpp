/*
 * Negates a child operator's outputs step by step: the child runs first, then the outputs it added
 * are renamed and negated, with timestamps untouched. Nothing is buffered here, so a snapshot is
 * just a tag followed by the child's state.
 */
#include "operators/not_operator.hpp"

#include <utility>

#include "operators/domain.hpp"

namespace pelko::operators::not_operator {

template <class T>
Not<T>::Not(core::OperatorPtr<T> child)
    : child_(std::move(child)), max_lookahead_(child_->get_max_lookahead()) {}

template <class T>
core::OperatorPtr<T> Not<T>::clone() const {
  auto copy = std::make_unique<Not>(child_->clone());
  // The constructor leaves these unset; without the copy, a parent of the clone would find no
  // time-point signals until identifiers are asked for again.
  copy->time_point_signals_ = time_point_signals_;
  return copy;
}

template <class T>
std::string Not<T>::to_string() const {
  std::string out = "\u00AC(";
  out += child_->to_string();
  out += ')';
  return out;
}

template <class T>
std::expected<void, core::UpdateFailure> Not<T>::update(const core::Step<double>& step,
                                                        core::Outputs<T>& out) {
  // The child appends straight into `out`; only its part is rewritten.
  const std::size_t first = out.size();
  if (auto result = child_.update(step, out); !result) return result;
  // With two outputs already in the list and one added by the child, only index 2 changes.
  for (std::size_t i = first; i < out.size(); ++i) {
    out[i].signal = core::Name::output();
    out[i].value = Domain<T>::negate(out[i].value);
  }
  return {};
}

template <class T>
void Not<T>::save_state(snapshot::Writer& out) const {
  out.tag(snapshot::Tag::Not);
  child_->save_state(out);
}

template <class T>
void Not<T>::load_state(snapshot::Reader& in) {
  in.expect(snapshot::Tag::Not);
  // After a wrong tag the child keeps its state.
  if (in.ok()) child_->load_state(in);
}

template class Not<bool>;
template class Not<double>;
template class Not<core::RobustnessInterval>;

}  // namespace pelko::operators::not_operator
