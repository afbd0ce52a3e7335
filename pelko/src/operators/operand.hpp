// An operator's owned child, with a shortcut for the usual leaf.
#pragma once

#include <expected>
#include <utility>

#include "core.hpp"
#include "operators/atomic_operators.hpp"

namespace pelko::operators {

/// Owns one child operator. A comparison with a constant never fails and
/// gives exactly one output per step of its signal, at the step's time; its
/// value is computed in place instead of through the virtual update, which
/// is most of its cost.
template <class T>
class Operand {
 public:
  explicit Operand(core::OperatorPtr<T> op) : op_(std::move(op)), leaf_(leaf_of(op_)) {}
  /// A deep copy: the child is cloned.
  Operand(const Operand& other) : Operand(other.op_->clone()) {}
  Operand(Operand&& other) noexcept
      : op_(std::move(other.op_)), leaf_(std::exchange(other.leaf_, nullptr)) {}
  Operand& operator=(const Operand&) = delete;
  Operand& operator=(Operand&&) = delete;

  core::StlOperatorAndSignalIdentifier<T>* operator->() const noexcept { return op_.get(); }
  /// The child when it is a comparison with a constant, else null.
  const atomic_operators::Atomic<T>* leaf() const noexcept { return leaf_; }

  /// The child's update, with the leaf's value computed in place.
  std::expected<void, core::UpdateFailure> update(const core::Step<double>& step,
                                                  core::Outputs<T>& out) {
    if (leaf_ == nullptr) return op_->update(step, out);
    if (step.signal == leaf_->signal()) {
      out.push_back({core::Name::output(), leaf_->compare(step), step.timestamp});
    }
    return {};
  }

 private:
  static const atomic_operators::Atomic<T>* leaf_of(const core::OperatorPtr<T>& op) {
    const auto* atomic = dynamic_cast<const atomic_operators::Atomic<T>*>(op.get());
    return atomic != nullptr && atomic->is_constant_comparison() ? atomic : nullptr;
  }

  core::OperatorPtr<T> op_;
  const atomic_operators::Atomic<T>* leaf_;  // points into *op_, or null
};

}  // namespace pelko::operators
