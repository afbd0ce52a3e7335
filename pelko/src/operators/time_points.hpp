// Which time points a subtree reports, as far as a parent needs to know.
#pragma once

#include <optional>

#include "core.hpp"

namespace pelko::operators {

/// What an operator tells its parent about the time points it reports. A
/// comparison reports at the steps of its signal, a connective at the time
/// points both operands report, a window at its child's, until at its left
/// operand's, and a constant at every step of the signals around it. So a
/// subtree reports exactly the time points at which each signal of its
/// `time_point_signals` has a step (a constant has none: it reports wherever
/// its neighbours do).
///
/// The eager connectives need this: one operand's absorbing value decides a
/// time point only if the other operand reports it too. Where nothing
/// aggregates the time points (above every window and until), deciding at
/// once is harmless: a time point the other operand never reports is merely
/// one more verdict. Below a window or until it would be a value the window
/// folds in although the delayed semantics never has it.
class TimePoints {
 public:
  /// Known once the subtree's signal identifiers have been asked for;
  /// nothing while they have not, or when a part of the subtree does not say.
  const std::optional<core::NameSet>& time_point_signals() const noexcept {
    return time_point_signals_;
  }
  /// Tells the subtree that a window or until folds its time points
  /// together. Connectives pass it on; windows and until tell their own
  /// operands when they are built.
  virtual void mark_aggregated() {}

 protected:
  TimePoints() = default;
  TimePoints(const TimePoints&) = default;
  TimePoints& operator=(const TimePoints&) = default;
  ~TimePoints() = default;

  std::optional<core::NameSet> time_point_signals_;
};

/// The time-point side of an operator, or null for one that does not say.
template <class T>
TimePoints* time_points_of(core::StlOperatorAndSignalIdentifier<T>* op) noexcept {
  return dynamic_cast<TimePoints*>(op);
}

/// The time-point signals of an operator (nothing if it does not say).
template <class T>
std::optional<core::NameSet> time_point_signals_of(core::StlOperatorAndSignalIdentifier<T>* op) {
  const TimePoints* points = time_points_of(op);
  return points != nullptr ? points->time_point_signals() : std::nullopt;
}

/// Marks a subtree as folded by a window or until.
template <class T>
void mark_aggregated(core::StlOperatorAndSignalIdentifier<T>* op) {
  if (TimePoints* points = time_points_of(op)) points->mark_aggregated();
}

/// Whether every signal of `other` is in `own`: then wherever `own`'s
/// operand reports a time point, `other`'s reports it too.
inline bool covers(const std::optional<core::NameSet>& own,
                   const std::optional<core::NameSet>& other) {
  if (!own || !other) return false;
  for (const core::Name name : *other) {
    if (!own->contains(name)) return false;
  }
  return true;
}

}  // namespace pelko::operators
