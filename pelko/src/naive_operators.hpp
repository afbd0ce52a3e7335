// The naive algorithm: a plain formula tree evaluated by direct recursion
// over a buffered input history, recomputed after every step.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core.hpp"
#include "formula_definition.hpp"
#include "operators/progress.hpp"
#include "ring_buffer.hpp"

namespace pelko::naive_operators {

using core::Duration;
using core::Name;
using core::NameSet;
using core::Step;
using formula_definition::TimeInterval;
using ring_buffer::RingBuffer;

class StlOperator;

namespace detail {

/// An owned child that copies deeply.
class Box {
 public:
  explicit Box(StlOperator node);
  Box(const Box& other);
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other);
  Box& operator=(Box&&) noexcept = default;
  ~Box();

  const StlOperator& operator*() const noexcept { return *node_; }
  const StlOperator* operator->() const noexcept { return node_.get(); }

 private:
  std::unique_ptr<StlOperator> node_;
};

}  // namespace detail

struct GreaterThan { core::OwnedName signal; double value; };
struct LessThan { core::OwnedName signal; double value; };
struct True {};
struct False {};
struct Not { detail::Box child; };
struct And { detail::Box left; detail::Box right; };
struct Or { detail::Box left; detail::Box right; };
struct Implies { detail::Box left; detail::Box right; };
struct Globally { detail::Box child; TimeInterval interval; };
struct Eventually { detail::Box child; TimeInterval interval; };
struct Until { detail::Box left; detail::Box right; TimeInterval interval; };

/// A node of the naive formula tree. Immutable once built; copies deeply.
class StlOperator {
 public:
  using Node = std::variant<GreaterThan, LessThan, True, False, Not, And, Or, Implies,
                            Globally, Eventually, Until>;

  StlOperator(Node node);  // NOLINT: implicit, nodes read as formulas
  template <class Kind>
    requires std::is_constructible_v<Node, Kind&&> &&
             (!std::is_same_v<std::remove_cvref_t<Kind>, Node>) &&
             (!std::is_same_v<std::remove_cvref_t<Kind>, StlOperator>)
  StlOperator(Kind&& kind)  // NOLINT
      : StlOperator(Node(std::forward<Kind>(kind))) {}

  const Node& node() const noexcept { return node_; }

  /// How far past a time point the history must reach before the node can
  /// be evaluated there (window ends plus the children's; saturating).
  Duration get_max_lookahead() const noexcept { return lookahead_; }

  /// The node's value at time point t as an "output" step, or nothing when a
  /// comparison finds no sample at exactly that time or a window is not yet
  /// complete. T is bool, double or RobustnessInterval.
  template <class T>
  [[nodiscard]] std::optional<Step<T>> robustness_naive(const RingBuffer<double>& buffer,
                                                        Duration t) const;

  /// Same text as the formula definition prints.
  std::string to_string() const;
  void append_to(std::string& out) const;
  /// Signals of the comparison leaves.
  NameSet get_signal_identifiers() const;

 private:
  Node node_;
  Duration lookahead_;  // cached: the tree never changes
};

/// Converts a formula definition node by node; refuses variable predicates.
[[nodiscard]] std::expected<StlOperator, std::string> build_naive_formula(
    const formula_definition::FormulaDefinition& definition);

/// The naive evaluator behind the operator interface: keeps the input history
/// and evaluates one time point per step, input time minus the lookahead.
template <class T>
class StlFormula final : public core::StlOperatorAndSignalIdentifier<T> {
 public:
  explicit StlFormula(StlOperator root);

  std::unique_ptr<core::StlOperatorAndSignalIdentifier<T>> clone() const override;
  std::string to_string() const override;
  NameSet get_signal_identifiers() override;
  [[nodiscard]] std::expected<void, core::UpdateFailure> update(const Step<double>& step,
                                                                core::Outputs<T>& out) override;
  Duration get_max_lookahead() const override;

  const RingBuffer<double>& buffer() const noexcept { return buffer_; }
  std::optional<Duration> last_evaluated() const noexcept { return last_evaluated_; }

 private:
  RingBuffer<double> buffer_;
  std::optional<Duration> last_evaluated_;
  // Time points whose window some signal has not got to the end of yet,
  // ascending.
  std::vector<Duration> waiting_;
  operators::Progress progress_;  // how far the signals the formula reads have got
  StlOperator root_;
};

}  // namespace pelko::naive_operators
