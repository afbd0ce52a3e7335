// Conjunction and disjunction: pair the output streams of two children by
// timestamp, in the delayed, eager or interval variant.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core.hpp"
#include "operators/domain.hpp"
#include "operators/operand.hpp"
#include "operators/progress.hpp"
#include "operators/routing.hpp"
#include "operators/time_points.hpp"
#include "ring_buffer.hpp"

namespace pelko::operators::binary_operators {

namespace detail {

enum class Connective { And, Or };

/// Everything And and Or share; they differ only in the combination, the
/// absorbing value of the eager variant and the connective's text.
template <class T, Connective C>
class BinaryConnective : public core::StlOperatorAndSignalIdentifier<T>, public TimePoints {
 public:
  using Cache = ring_buffer::RingBuffer<T>;

  /// `left` and `right` must not be null. The caches are normally empty.
  BinaryConnective(core::OperatorPtr<T> left, core::OperatorPtr<T> right, Variant variant,
                   Cache left_cache = {}, Cache right_cache = {});

  std::string to_string() const override;
  core::NameSet get_signal_identifiers() override;
  void track_context(const core::NameSet& signals) override;
  void mark_aggregated() override;
  // Flattened: filing, pairing and emission are inlined into it.
  [[nodiscard, gnu::flatten]] std::expected<void, core::UpdateFailure> update(
      const core::Step<double>& step, core::Outputs<T>& out) override;
  core::Duration get_max_lookahead() const override { return max_lookahead_; }
  void save_state(snapshot::Writer& out) const override;
  void load_state(snapshot::Reader& in) override;

  Variant variant() const noexcept { return variant_; }
  const Cache& left_cache() const noexcept { return left_cache_; }
  const Cache& right_cache() const noexcept { return right_cache_; }

 protected:
  /// Deep copy: both children, caches, routing sets and bookkeeping.
  BinaryConnective(const BinaryConnective& other);

 private:
  void file(const core::Outputs<T>& outputs, Cache& cache) const;
  void pair(core::Outputs<T>& out);
  void emit(core::Outputs<T>& out, core::Duration timestamp, const T& value) const;
  // Delayed variant, a step that reached one operand only: files or pairs
  // its one report the way filing, pairing and pruning would, when that is
  // the usual case; false (nothing changed) otherwise.
  bool single_report(bool from_left, core::Outputs<T>& out);
  // Interval variant: the time before which the children's reports are final
  // (paired_until, or earlier while one of their signals lags).
  [[gnu::noinline]] core::Duration refinable_from(const core::Step<double>& step,
                                                  core::Duration paired_until);

  Operand<T> left_;
  Operand<T> right_;
  Variant variant_;
  Cache left_cache_;
  Cache right_cache_;
  Routing routing_;
  Progress progress_;  // interval variant: how far the children's signals have got
  core::Duration last_left_;
  core::Duration last_right_;
  std::optional<core::Duration> last_emitted_;
  core::Duration max_lookahead_;
  // Eager variant: whether a window or until folds this node's time points,
  // and, for each operand, whether the other one reports every time point it
  // reports, so that its absorbing value may decide the time point alone.
  bool aggregated_ = false;
  bool left_decides_alone_ = false;
  bool right_decides_alone_ = false;
  // Reused for the children's outputs so that steady state allocates nothing.
  core::Outputs<T> left_scratch_;
  core::Outputs<T> right_scratch_;
};

extern template class BinaryConnective<bool, Connective::And>;
extern template class BinaryConnective<double, Connective::And>;
extern template class BinaryConnective<core::RobustnessInterval, Connective::And>;
extern template class BinaryConnective<bool, Connective::Or>;
extern template class BinaryConnective<double, Connective::Or>;
extern template class BinaryConnective<core::RobustnessInterval, Connective::Or>;

}  // namespace detail

/// Conjunction: "({}) ∧ ({})"; min / logical and; false absorbs.
template <class T>
class And final : public detail::BinaryConnective<T, detail::Connective::And> {
  using Base = detail::BinaryConnective<T, detail::Connective::And>;

 public:
  using Base::Base;
  core::OperatorPtr<T> clone() const override { return std::unique_ptr<And>(new And(*this)); }

 private:
  And(const And& other) = default;
};

/// Disjunction: "({}) v ({})"; max / logical or; true absorbs.
template <class T>
class Or final : public detail::BinaryConnective<T, detail::Connective::Or> {
  using Base = detail::BinaryConnective<T, detail::Connective::Or>;

 public:
  using Base::Base;
  core::OperatorPtr<T> clone() const override { return std::unique_ptr<Or>(new Or(*this)); }

 private:
  Or(const Or& other) = default;
};

}  // namespace pelko::operators::binary_operators
