// The leaves of the incremental operator tree: comparisons of a signal with a
// constant or a runtime variable, and the two constants.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core.hpp"
#include "operators/domain.hpp"
#include "operators/progress.hpp"
#include "operators/time_points.hpp"

namespace pelko::operators::atomic_operators {

enum class AtomicKind { GreaterThan, LessThan, GreaterThanVar, LessThanVar, True, False };

/// One output per step of its signal (every step for True/False), at the
/// step's timestamp. Stateless, except for a constant inside a formula that
/// reads signals (see `track_context`).
template <class T>
class Atomic final : public core::StlOperatorAndSignalIdentifier<T>, public TimePoints {
 public:
  [[nodiscard]] static std::unique_ptr<Atomic> greater_than(core::Name signal, double value);
  [[nodiscard]] static std::unique_ptr<Atomic> less_than(core::Name signal, double value);
  [[nodiscard]] static std::unique_ptr<Atomic> greater_than_var(core::Name signal,
                                                                core::Name variable,
                                                                core::Variables context);
  [[nodiscard]] static std::unique_ptr<Atomic> less_than_var(core::Name signal,
                                                             core::Name variable,
                                                             core::Variables context);
  [[nodiscard]] static std::unique_ptr<Atomic> true_();
  [[nodiscard]] static std::unique_ptr<Atomic> false_();

  AtomicKind kind() const noexcept { return kind_; }

  /// Whether this is a comparison with a constant: such a leaf never fails
  /// and gives exactly one output per step of its signal, at the step's
  /// time, so a parent may take the value from `compare` instead of calling
  /// `update` (no virtual call, no output list).
  bool is_constant_comparison() const noexcept {
    return kind_ == AtomicKind::GreaterThan || kind_ == AtomicKind::LessThan;
  }
  core::Name signal() const noexcept { return signal_; }
  /// The value of a constant comparison at `step`, which must be of its signal.
  T compare(const core::Step<double>& step) const noexcept {
    return kind_ == AtomicKind::GreaterThan ? Domain<T>::greater(step.value, value_)
                                            : Domain<T>::less(step.value, value_);
  }

  core::OperatorPtr<T> clone() const override;
  std::string to_string() const override;
  core::NameSet get_signal_identifiers() override;
  /// A constant reports at the time points of the signals around it, and
  /// only at theirs: a step of a signal the formula does not read still
  /// reaches it, but is no time point of its neighbours. With several
  /// signals arriving out of step those times go back and forth, and a parent
  /// that has already reported a later time point would drop an earlier one.
  /// Tracking them, it reports each time point once, in ascending order, as
  /// soon as every signal has got that far.
  void track_context(const core::NameSet& signals) override;
  [[nodiscard, gnu::flatten]] std::expected<void, core::UpdateFailure> update(
      const core::Step<double>& step, core::Outputs<T>& out) override;
  core::Duration get_max_lookahead() const override { return core::Duration::zero(); }
  void save_state(snapshot::Writer& out) const override;
  void load_state(snapshot::Reader& in) override;

 private:
  Atomic(AtomicKind kind, core::Name signal, double value, core::Name variable,
         std::optional<core::Variables> context)
      : kind_(kind),
        signal_(signal),
        value_(value),
        variable_(variable),
        context_(std::move(context)) {}
  // Deep copy, tracking state included.
  Atomic(const Atomic& other)
      : core::StlOperatorAndSignalIdentifier<T>(),
        TimePoints(other),
        kind_(other.kind_),
        signal_(other.signal_),
        value_(other.value_),
        variable_(other.variable_),
        context_(other.context_),
        progress_(other.progress_),
        waiting_(other.waiting_),
        last_reported_(other.last_reported_) {}

  void report_in_order(const core::Step<double>& step, const T& value, core::Outputs<T>& out);

  AtomicKind kind_;
  core::OwnedName signal_;
  double value_;
  core::OwnedName variable_;
  // Shared with the monitor: the variable is read at every evaluation, so a
  // value set after the build is seen from the next step on.
  std::optional<core::Variables> context_;
  // A constant among several signals: how far they have got, the step times
  // not reported yet (ascending, distinct) and the last one reported.
  Progress progress_;
  std::vector<core::Duration> waiting_;
  std::optional<core::Duration> last_reported_;
};

extern template class Atomic<bool>;
extern template class Atomic<double>;
extern template class Atomic<core::RobustnessInterval>;

}  // namespace pelko::operators::atomic_operators
