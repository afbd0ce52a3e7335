// The naive algorithm: a plain formula tree evaluated by direct recursion
// over a buffered input history, recomputed after every step.
#pragma once

#include <cstdint>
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

enum class Kind : std::uint8_t {
  GreaterThan,
  LessThan,
  True,
  False,
  Not,
  And,
  Or,
  Implies,
  Globally,
  Eventually,
  Until
};

/// One node of the evaluation order of a formula definition: its kind and
/// what the evaluation reads of it. Operands are node numbers: `left` is a
/// unary node's only operand.
struct Node {
  Kind kind;
  core::OwnedName signal;   // comparisons
  double value = 0.0;       // comparisons
  TimeInterval interval{};  // Globally, Eventually, Until
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  Duration lookahead;  // how far past a time point the node reads
};

namespace detail {
template <class T>
class Table;
}  // namespace detail

/// A formula definition with its nodes laid out flat for evaluation: in an
/// array, every node after its operands, the root last. Every walk over it
/// (copy, destruction, evaluation) is a loop, so a deep formula needs no
/// deep stack. Immutable once built: copies share the definition.
class StlOperator {
 public:
  /// `nodes`: the nodes of `definition`, operands before the nodes that
  /// use them (see build_naive_formula).
  StlOperator(std::shared_ptr<const formula_definition::FormulaDefinition> definition,
              std::vector<Node> nodes);

  const std::vector<Node>& nodes() const noexcept { return nodes_; }
  const Node& root() const noexcept { return nodes_.back(); }

  /// How far past a time point the history must reach before the formula
  /// can be evaluated there (window ends plus the operands'; saturating).
  Duration get_max_lookahead() const noexcept { return root().lookahead; }

  /// The formula's value at time point t as an "output" step, or nothing
  /// when a comparison finds no sample at exactly that time or a window is
  /// not yet complete. T is bool, double or RobustnessInterval.
  template <class T>
  [[nodiscard]] std::optional<Step<T>> robustness_naive(const RingBuffer<double>& buffer,
                                                        Duration t) const;

  std::string to_string() const { return definition_->to_string(); }
  /// Signals of the comparison leaves.
  NameSet get_signal_identifiers() const { return definition_->get_signal_identifiers(); }

 private:
  std::shared_ptr<const formula_definition::FormulaDefinition> definition_;
  std::vector<Node> nodes_;
};

namespace detail {

/// The values of every node at every time point of one history: each
/// (node, time point) is evaluated once per update, however many windows
/// read it. Reused across updates, so its storage stays allocated.
template <class T>
class Table {
 public:
  /// Evaluates `formula` over `buffer` at the buffered time points and at
  /// `extra` (ascending).
  void fill(const StlOperator& formula, const RingBuffer<double>& buffer,
            const std::vector<Duration>& extra);
  /// The root's value at t, which must be one of the time points filled.
  std::optional<T> root_at(Duration t) const;
  /// Buffered steps read by the windows in the last fill: at most the nodes
  /// times the time points times the longest window (twice for until).
  std::size_t visits() const noexcept { return visits_; }

 private:
  std::vector<Duration> points_;          // distinct time points, ascending
  std::vector<std::uint32_t> slot_;       // per buffered step: its time point's number
  std::vector<Duration> times_;           // per buffered step: its timestamp
  std::vector<std::optional<T>> values_;  // node-major: node * points + point
  std::size_t root_ = 0;
  std::size_t visits_ = 0;
};

}  // namespace detail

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
  void save_state(snapshot::Writer& out) const override;
  void load_state(snapshot::Reader& in) override;

  const RingBuffer<double>& buffer() const noexcept { return buffer_; }
  /// The scratch table of the last update that evaluated a time point.
  const detail::Table<T>& table() const noexcept { return table_; }
  std::optional<Duration> last_evaluated() const noexcept { return last_evaluated_; }

 private:
  RingBuffer<double> buffer_;
  std::optional<Duration> last_evaluated_;
  detail::Table<T> table_;  // scratch of one update
  // Time points whose window some signal has not got to the end of yet,
  // ascending.
  std::vector<Duration> waiting_;
  operators::Progress progress_;  // how far the signals the formula reads have got
  StlOperator root_;
};

}  // namespace pelko::naive_operators
