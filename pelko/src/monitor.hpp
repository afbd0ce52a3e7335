// The monitor a user configures once and then feeds with samples.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core.hpp"
#include "formula_definition.hpp"
#include "synchronizer.hpp"

namespace pelko::monitor {

using core::Algorithm;
using core::Duration;
using core::Name;
using core::NameSet;
using core::Semantics;
using core::Step;
using core::Variables;
using formula_definition::FormulaDefinition;
using synchronizer::SynchronizationStrategy;

/// One synchronized step and the outputs the root returned for it. One
/// output is the common case and is held inline.
template <class T>
struct SyncStepResult {
  SyncStepResult() = default;
  explicit SyncStepResult(const Step<double>& step) : sync_step(step) {}
  SyncStepResult(const Step<double>& step, core::SmallVector<Step<T>, 1> steps)
      : sync_step(step), outputs(std::move(steps)) {}

  Step<double> sync_step;
  core::SmallVector<Step<T>, 1> outputs;
};

/// The synchronized steps of one update: one is the common case.
template <class T>
using Evaluations = core::SmallVector<SyncStepResult<T>, 1>;

template <class T>
struct MonitorOutput {
  Name input_signal;
  Duration input_timestamp;
  double input_value = 0.0;
  Evaluations<T> evaluations;
  /// Why input was refused, empty when every sample given was accepted: for
  /// each refused sample (in the order processed) one line "Ignoring step
  /// for signal '...' at ... Timestamp must be strictly increasing (last:
  /// ...).", lines joined by "\n".
  std::string rejected;

  /// One step per time point, ascending; the last report of a time point in
  /// this call wins. Built on demand.
  std::vector<Step<T>> verdicts() const;
  /// "No verdicts available\n" or the "t={}: {}" lines.
  std::string to_string() const;
  /// The record form: MonitorOutput { input_signal: ..., evaluations: [...] }
  std::string to_debug_string() const;
};

/// A failed update: the message, plus everything evaluated in the same call
/// before the failure (with the call's input fields), so no verdict is lost.
template <class T>
struct MonitorFailure {
  std::string message;
  MonitorOutput<T> partial;
};

template <class T>
using MonitorResult = std::expected<MonitorOutput<T>, MonitorFailure<T>>;

template <class T>
class StlMonitor;

template <class T>
class StlMonitorBuilder {
 public:
  StlMonitorBuilder& formula(FormulaDefinition definition);
  StlMonitorBuilder& variables(Variables handle);
  StlMonitorBuilder& semantics(Semantics value);
  StlMonitorBuilder& algorithm(Algorithm value);
  StlMonitorBuilder& synchronization_strategy(SynchronizationStrategy value);

  /// The monitor, or the configuration error's message.
  [[nodiscard]] std::expected<StlMonitor<T>, std::string> build();

 private:
  std::optional<FormulaDefinition> formula_;
  Variables variables_;
  Semantics semantics_ = Semantics::DelayedQuantitative;
  SynchronizationStrategy strategy_ = SynchronizationStrategy::ZeroOrderHold;
  Algorithm algorithm_ = Algorithm::Incremental;
};

/// T is the output domain: bool, double (robustness) or RobustnessInterval.
template <class T>
class StlMonitor {
 public:
  static StlMonitorBuilder<T> builder();

  StlMonitor(StlMonitor&&) noexcept;
  StlMonitor& operator=(StlMonitor&&) noexcept;
  ~StlMonitor();

  /// Feeds one sample through the synchronizer and the evaluation tree.
  /// Flattened: the whole per-sample path up to the root is one body.
  [[nodiscard, gnu::flatten]] MonitorResult<T> process_step(const Step<double>& step);
  /// Feeds many samples, each carrying its own signal, in the order collected
  /// (the map's iteration order, each signal's list in its order); they are
  /// stably sorted by timestamp first. Fails on an empty batch.
  [[nodiscard]] MonitorResult<T> update_batch(std::vector<Step<double>> steps);

  std::string specification() const;  // the root's text form
  Duration temporal_depth() const;     // the root's max lookahead
  NameSet signal_identifiers();
  const Variables& variables() const noexcept;
  Algorithm algorithm() const noexcept;
  Semantics semantics() const noexcept;
  /// The effective strategy (None when the formula reads at most one signal).
  SynchronizationStrategy synchronization_strategy() const noexcept;
  /// "STL Monitor Configuration:\n  Specification: ...".
  std::string to_string() const;

  /// Whether the monitor holds an evaluation tree (false only once moved from).
  bool is_valid() const noexcept { return root_ != nullptr; }

 private:
  friend class StlMonitorBuilder<T>;

  StlMonitor(SynchronizationStrategy strategy, const NameSet& read, core::OperatorPtr<T> root,
             Variables variables, Algorithm algorithm, Semantics semantics);

  // Feeds one synchronized step to the root and records its outputs.
  [[nodiscard]] std::expected<void, core::UpdateFailure> feed(const Step<double>& step,
                                                              Evaluations<T>& evaluations);
  // Feeds every queued synchronized step to the root, recording each step's
  // outputs; stops at the first failing step, leaving the rest queued.
  [[nodiscard]] std::expected<void, core::UpdateFailure> drain(
      Evaluations<T>& evaluations);
  // Passes one input sample through the synchronizer and the tree; a
  // refused sample's reason is added to `output.rejected`.
  [[nodiscard]] std::expected<void, core::UpdateFailure> offer(const Step<double>& step,
                                                               MonitorOutput<T>& output);

  synchronizer::Synchronizer synchronizer_;
  core::OperatorPtr<T> root_;
  Variables variables_;
  Algorithm algorithm_;
  Semantics semantics_;
};

}  // namespace pelko::monitor
