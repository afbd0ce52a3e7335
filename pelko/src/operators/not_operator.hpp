// Negation: rewrites each of its child's outputs in place, adding no delay.
#pragma once

#include <string>

#include "core.hpp"
#include "operators/operand.hpp"
#include "operators/time_points.hpp"

namespace pelko::operators::not_operator {

template <class T>
class Not final : public core::StlOperatorAndSignalIdentifier<T>, public TimePoints {
 public:
  /// `child` must not be null.
  explicit Not(core::OperatorPtr<T> child);

  core::OperatorPtr<T> clone() const override;
  std::string to_string() const override;
  core::NameSet get_signal_identifiers() override {
    // Has to come first: asking the child for its identifiers is what makes its time-point signals
    // known. Negation reports at the child's time points, so it takes them over unchanged.
    core::NameSet signals = child_->get_signal_identifiers();
    time_point_signals_ = time_point_signals_of(child_.operator->());
    return signals;
  }
  void track_context(const core::NameSet& signals) override { child_->track_context(signals); }
  // Qualified because this method hides the free function, which does nothing for a child that is
  // not a TimePoints.
  void mark_aggregated() override { operators::mark_aggregated(child_.operator->()); }
  [[nodiscard, gnu::flatten]] std::expected<void, core::UpdateFailure> update(
      const core::Step<double>& step, core::Outputs<T>& out) override;
  core::Duration get_max_lookahead() const override { return max_lookahead_; }
  void save_state(snapshot::Writer& out) const override;
  void load_state(snapshot::Reader& in) override;

 private:
  // Declared before max_lookahead_, whose initialiser reads it after the constructor's parameter
  // has been moved from.
  Operand<T> child_;
  core::Duration max_lookahead_;
};

// Instantiated once in the .cpp; a further T needs a line in both places.
extern template class Not<bool>;
extern template class Not<double>;
extern template class Not<core::RobustnessInterval>;

}  // namespace pelko::operators::not_operator
