// The monitor a user configures once and then feeds with samples.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core.hpp"
#include "formula_definition.hpp"
#include "operators/construction.hpp"
#include "synchronizer.hpp"

namespace pelko::operators::fused_formula {
template <class T>
class FusedLanes;
}  // namespace pelko::operators::fused_formula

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

/// The synchronized steps of one update, held inline up to four: one under
/// a single signal, and one per signal when several are sampled together
/// (or two signals, one of them at half the rate), so that the common
/// update allocates nothing.
template <class T>
using Evaluations = core::SmallVector<SyncStepResult<T>, 4>;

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

/// One signal's samples of a columnar batch: timestamps in seconds (each one
/// already known to convert to a Duration) and values. They are read in
/// ascending time through `order` (positions, stably sorted by timestamp),
/// or front to back when `order` is null (the column is already ascending).
struct SampleColumn {
  Name signal;
  const double* timestamps = nullptr;
  const double* values = nullptr;
  std::size_t size = 0;
  const std::size_t* order = nullptr;
};

/// Rows of a wide table, one block of a longer trace: a timestamp per row
/// in seconds (each already known to convert to a Duration) and per signal
/// a value column, NaN where the row holds no sample of that signal.
struct RowBlock {
  const double* timestamps = nullptr;
  const double* const* values = nullptr;  // one column per signal
  std::size_t rows = 0;
};

/// Asked between input samples of a long batch whether to go on (the caller
/// checks for interrupts there). `poll` returns how many input samples to
/// feed before it is asked again, or 0 to stop the batch after the sample
/// just fed; `first` is that count for the first ask (0: never asked).
struct BatchPoll {
  std::size_t (*poll)(void* context) = nullptr;
  void* context = nullptr;
  std::size_t first = 0;
};

enum class BatchEnd { Complete, Failed, Interrupted };

/// How a columnar batch ended. `next` holds, per column, the position (in
/// its ascending order) of the first sample not taken: on failure the
/// failing sample counts as taken (the synchronizer has accepted it, and the
/// tree may have consumed part of it), so the samples from `next` on are
/// exactly the ones never touched. `sample` is the failing sample, or else
/// the last one taken.
struct BatchStatus {
  BatchEnd end = BatchEnd::Complete;
  std::string message;
  std::vector<std::size_t> next;
  Step<double> sample;
  std::size_t taken = 0;
};

/// Verdicts in columns, ascending by time point, the last report of a time
/// point winning: what `MonitorOutput::verdicts()` of one call over the whole
/// batch holds, without keeping the synchronized steps.
template <class T>
struct VerdictColumns {
  std::vector<Duration> timestamps;
  std::vector<T> values;

  void add(const Step<T>& step);
};

/// Leaves an element made without a value unfilled (the standard one
/// zeroes it): a batch grows a column to its reserved room and writes the
/// steps into it through a pointer, with no pass that zeroes the room first.
template <class U>
struct UnfilledAllocator : std::allocator<U> {
  using value_type = U;
  template <class V>
  struct rebind {
    using other = UnfilledAllocator<V>;
  };
  UnfilledAllocator() noexcept = default;
  template <class V>
  UnfilledAllocator(const UnfilledAllocator<V>&) noexcept {}
  template <class V>
  void construct(V* at) noexcept(std::is_nothrow_default_constructible_v<V>) {
    ::new (static_cast<void*>(at)) V;
  }
  template <class V, class... Args>
  void construct(V* at, Args&&... args) {
    ::new (static_cast<void*>(at)) V(std::forward<Args>(args)...);
  }
};

template <class U>
using Column = std::vector<U, UnfilledAllocator<U>>;

/// A MonitorOutput recorded in columns, as a long batch keeps it: about a
/// third of the memory of one record per synchronized step (whose zeroed
/// pages cost more than the evaluation of a simple formula), with the
/// verdicts already in columns. Time points are held as nanoseconds; from
/// the first synchronized step with a time point past 2^64 ns (584 years)
/// on, the rest is held as records in `overflow`, so nothing a monitor can
/// produce is lost.
template <class T>
struct OutputColumns {
  /// bool as one byte, so the column is contiguous.
  using Stored = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;

  Name input_signal;
  Duration input_timestamp;
  double input_value = 0.0;
  std::string rejected;  // as MonitorOutput::rejected

  /// One synchronized step: its time point, value, signal (an index into
  /// `signals`) and how many output steps it gave. One record rather than
  /// four columns: it is written per step but read only whole.
  /// No default values: a batch grows `sync` to its room unfilled.
  struct SyncRecord {
    std::uint64_t nanos;
    double value;
    std::uint32_t signal;
    std::uint32_t outputs;
  };

  std::vector<Name> signals;  // the synchronized steps' signals, first seen first
  Column<SyncRecord> sync;
  Column<std::uint64_t> output_nanos;  // every output step, in order
  Column<Stored> output_values;
  /// Whether the output time points strictly ascend: then they are the
  /// verdicts as they stand.
  bool ascending = true;
  Evaluations<T> overflow;

  /// Room for `steps` more synchronized steps with one output each.
  void reserve(std::size_t steps);
  /// Records one synchronized step with its outputs. (A batch writes the
  /// usual step straight into the columns' room; see update_columns.)
  void add(const Step<double>& step, const core::Outputs<T>& outputs);
  void add(const SyncStepResult<T>& evaluation) { add(evaluation.sync_step, evaluation.outputs); }

  std::size_t evaluation_count() const noexcept { return sync.size() + overflow.size(); }
  std::size_t output_count() const noexcept;
  /// The record form, equal to the MonitorOutput the same steps would give.
  MonitorOutput<T> expand() const;
  /// As MonitorOutput::verdicts(), in columns (nanoseconds, values): the
  /// output columns themselves when they ascend. Only without overflow.
  std::pair<std::span<const std::uint64_t>, std::span<const Stored>> verdicts(
      std::vector<std::uint64_t>& nanos, std::vector<Stored>& values) const;
  /// As MonitorOutput::to_string().
  std::string to_string() const;
};

namespace detail {
// Time points from here on do not fit 64 bits of nanoseconds.
inline constexpr std::uint64_t kWideSecs = UINT64_MAX / Duration::kNanosPerSec;

inline std::uint64_t nanos_of(Duration d) noexcept {
  return d.secs * Duration::kNanosPerSec + d.nanos;
}
}  // namespace detail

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
  /// For tests and benchmarks: off, the operator tree evaluates the whole
  /// formula (the outputs are the same).
  StlMonitorBuilder& fast_subprograms(bool value);

  /// The monitor, or the configuration error's message.
  [[nodiscard]] std::expected<StlMonitor<T>, std::string> build();

 private:
  std::optional<FormulaDefinition> formula_;
  Variables variables_;
  Semantics semantics_ = Semantics::DelayedQuantitative;
  SynchronizationStrategy strategy_ = SynchronizationStrategy::ZeroOrderHold;
  Algorithm algorithm_ = Algorithm::Incremental;
  bool fast_subprograms_ = operators::kFastSubprogramsByDefault;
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
  /// Feeds one time point's samples of several signals, `values[i]` that of
  /// `signals[i]`: the same as update_batch of those samples in this order
  /// (the output's input fields are those of the last one), for a caller that
  /// holds a whole row of a wide table. A row with one sample of each signal
  /// the monitor aligns, once the rows before were whole, is taken in one
  /// step without queueing its samples. Fails when the row is empty or the
  /// spans differ in length. Flattened, as process_step.
  [[nodiscard, gnu::flatten]] MonitorResult<T> process_row(std::span<const Name> signals,
                                                           std::span<const double> values,
                                                           Duration timestamp);
  /// Feeds many samples, each carrying its own signal, in the order collected
  /// (the map's iteration order, each signal's list in its order); they are
  /// stably sorted by timestamp first. Fails on an empty batch.
  [[nodiscard]] MonitorResult<T> update_batch(std::vector<Step<double>> steps);
  /// Feeds the samples of several columns merged by timestamp exactly as
  /// update_batch merges them (ties go to the earlier column, then to the
  /// earlier position), recording every synchronized step in `output`; its
  /// input fields become those of `status.sample`. Stops at the first failing
  /// sample or when `poll` says so. `columns` holds at least one sample.
  BatchStatus update_columns(std::span<const SampleColumn> columns, const BatchPoll& poll,
                             MonitorOutput<T>& output);
  /// As update_columns, recording in columns.
  BatchStatus update_columns(std::span<const SampleColumn> columns, const BatchPoll& poll,
                             OutputColumns<T>& output);
  /// As update_columns, keeping only the verdicts. Flattened as
  /// evaluate_rows.
  [[gnu::flatten]] BatchStatus evaluate_columns(std::span<const SampleColumn> columns,
                                                const BatchPoll& poll,
                                                VerdictColumns<T>& verdicts);

  /// As evaluate_columns for a wide table: the signals share one time
  /// column, read block after block, whose time points must not descend.
  /// Each value that is not NaN is a sample of its column's signal, fed in
  /// the order evaluate_columns merges per-signal columns (by time, ties to
  /// the earlier signal, then to the earlier row), without the merge. A
  /// descending time point fails the batch there. `status.next` stays empty.
  /// Flattened, as process_step: the row loop and everything up to the
  /// root's update are one body.
  [[gnu::flatten]] BatchStatus evaluate_rows(std::span<const Name> signals,
                                             std::span<const RowBlock> blocks,
                                             const BatchPoll& poll, VerdictColumns<T>& verdicts);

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

  /// The whole state as bytes (see snapshot.hpp): configuration, formula,
  /// the variables' values, the synchronizer and every operator's state.
  /// Its size follows what the windows and queues hold, not how many
  /// samples were seen. Fails only for a moved-from monitor or a tree too
  /// deep for this thread's stack.
  [[nodiscard]] std::expected<std::string, std::string> snapshot() const;
  /// A monitor in the state `snapshot` was taken in: fed the same samples
  /// from there, it gives the same outputs as the monitor that took it.
  /// With `shared` it reads that store, left as it is; otherwise a store of
  /// its own holding the values the snapshot carries. Bytes of another
  /// format version, damaged or of another output domain are refused with
  /// a message.
  [[nodiscard]] static std::expected<StlMonitor, std::string> restore(
      std::string_view snapshot, const Variables* shared = nullptr);
  /// The synchronization strategy as configured (before a formula over one
  /// signal forces None).
  SynchronizationStrategy configured_strategy() const noexcept { return configured_strategy_; }

 private:
  friend class StlMonitorBuilder<T>;

  StlMonitor(SynchronizationStrategy strategy, const NameSet& read, core::OperatorPtr<T> root,
             Variables variables, Algorithm algorithm, Semantics semantics);

  // Feeds one synchronized step to the root and records its outputs in
  // `sink`: its `open(step)` gives the buffer the root appends to, its
  // `close(step)` records the step once it succeeded (a failed step is
  // recorded nowhere). A sink per kind of record lets each batch write
  // straight into its own form.
  template <class Sink>
  [[nodiscard]] std::expected<void, core::UpdateFailure> feed(const Step<double>& step,
                                                              Sink& sink);
  // Feeds every queued synchronized step to the root, recording each step's
  // outputs; stops at the first failing step, leaving the rest queued.
  template <class Sink>
  [[nodiscard]] std::expected<void, core::UpdateFailure> drain(Sink& sink);
  // Feeds the row of synchronized steps the synchronizer has just completed
  // (see Synchronizer::take); on failure the steps after the failing one
  // stay queued.
  template <class Sink>
  [[nodiscard]] std::expected<void, core::UpdateFailure> feed_row(Sink& sink);
  // Passes one input sample through the synchronizer and the tree; a
  // refused sample's reason is added to `rejected` as a line of its own.
  template <class Sink>
  [[nodiscard]] std::expected<void, core::UpdateFailure> offer(const Step<double>& step,
                                                               Sink& sink,
                                                               std::string& rejected);

  // The merge behind update_columns and evaluate_columns; `take` offers one
  // input sample and records what it produced.
  template <class Take>
  BatchStatus merge_columns(std::span<const SampleColumn> columns, const BatchPoll& poll,
                            Take&& take);

  // Names a restored snapshot refers to: first, so that they outlive every
  // member that holds them.
  std::vector<core::OwnedName> snapshot_names_;
  synchronizer::Synchronizer synchronizer_;
  core::OperatorPtr<T> root_;
  // The root, when it is one flat program over the synchronizer's lanes in
  // the same order: a whole row then goes into it in one call. A move
  // leaves it null in the moved-from monitor, as it leaves the tree.
  struct RowsRoot {
    operators::fused_formula::FusedLanes<T>* program = nullptr;
    RowsRoot() = default;
    RowsRoot(RowsRoot&& other) noexcept : program(std::exchange(other.program, nullptr)) {}
    RowsRoot& operator=(RowsRoot&& other) noexcept {
      program = std::exchange(other.program, nullptr);
      return *this;
    }
  };
  RowsRoot rows_;
  Variables variables_;
  Algorithm algorithm_;
  Semantics semantics_;
  // Stack the tree's recursive walks need: checked before each is started.
  std::size_t stack_needed_ = 0;
  std::string specification_;  // the root's text form
  NameSet signal_identifiers_;  // the root's signals
  // What a snapshot needs to build the same monitor again.
  std::optional<FormulaDefinition> formula_;
  SynchronizationStrategy configured_strategy_ = SynchronizationStrategy::ZeroOrderHold;
};

/// The semantics a monitor snapshot was taken under (which output domain
/// restores it), or why the bytes are no snapshot this version reads.
[[nodiscard]] std::expected<Semantics, std::string> snapshot_semantics(std::string_view snapshot);

}  // namespace pelko::monitor
