#include "monitor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <type_traits>

#ifdef __linux__
#include <sys/mman.h>
#endif
#include <utility>

#include "naive_operators.hpp"
#include "operators/construction.hpp"
#include "operators/fused_formula.hpp"
#include "snapshot.hpp"
#include "stack_guard.hpp"

namespace pelko::monitor {

using core::RobustnessInterval;

namespace {

constexpr std::string_view kMovedFrom = "Monitor has no evaluation tree (it was moved from)";

template <class T>
constexpr std::string_view domain_name() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, double>) {
    return "double";
  } else {
    return "RobustnessInterval";
  }
}

std::string_view domain_of(Semantics semantics) {
  switch (semantics) {
    case Semantics::RobustnessInterval:
      return "RobustnessInterval";
    case Semantics::DelayedQuantitative:
      return "double";
    case Semantics::DelayedQualitative:
    case Semantics::EagerQualitative:
      break;
  }
  return "bool";
}

template <class T>
void append_sync_step_result(std::string& out, const SyncStepResult<T>& result) {
  out += "SyncStepResult { sync_step: ";
  core::append_debug(out, result.sync_step);
  out += ", outputs: ";
  core::append_debug(out, result.outputs);
  out += " }";
}

// Turns a result under construction into a failure that keeps what it holds.
template <class T>
[[gnu::noinline]] void fail(MonitorResult<T>& result, std::string message) {
  MonitorOutput<T> partial = std::move(*result);
  result = std::unexpected(MonitorFailure<T>{std::move(message), std::move(partial)});
}

// A formula in a snapshot: its node kind (the index of the alternative), then
// the node's fields, children first to last.
void write_formula(snapshot::Writer& out, const FormulaDefinition& f) {
  // The naive evaluator walks in loops and measured no stack at its build.
  if (!core::stack_guard::has_room(core::stack_guard::needed_for(1))) {
    out.fail(std::string(core::stack_guard::kTooDeep));
    return;
  }
  out.u8(static_cast<std::uint8_t>(f.node().index()));
  std::visit(
      [&](const auto& node) {
        using K = std::decay_t<decltype(node)>;
        if constexpr (requires { node.variable; }) {
          out.name(node.signal);
          out.name(node.variable);
        } else if constexpr (requires { node.value; }) {
          out.name(node.signal);
          out.f64(node.value);
        }
        if constexpr (requires { node.interval; }) {
          out.duration(node.interval.start);
          out.duration(node.interval.end);
        }
        if constexpr (requires { node.child; }) write_formula(out, *node.child);
        if constexpr (requires { node.left; }) {
          write_formula(out, *node.left);
          write_formula(out, *node.right);
        }
        (void)sizeof(K);
      },
      f.node());
}

// Reads one node and its subtree; nothing once the reader has failed.
std::optional<FormulaDefinition> read_formula(snapshot::Reader& in, std::uint32_t depth) {
  namespace fd = formula_definition;
  if (depth > fd::kMaxNestingDepth) {
    in.fail("its formula is nested too deeply");
    return std::nullopt;
  }
  // One level of this walk is far smaller than one of an operator tree's.
  if (!core::stack_guard::has_room(core::stack_guard::needed_for(1))) {
    in.fail("its formula is nested too deeply for this thread's stack");
    return std::nullopt;
  }
  const std::uint8_t kind = in.u8();
  // An interval may end before it starts: the builders make such windows
  // (they hold nothing), and a monitor over one must restore like any other.
  auto interval = [&] {
    fd::TimeInterval i{in.duration(), {}};
    i.end = in.duration();
    return i;
  };
  auto child = [&]() -> std::optional<fd::Child> {
    auto node = read_formula(in, depth + 1);
    if (!node) return std::nullopt;
    return fd::Child(std::move(*node));
  };
  auto comparison = [&]<class K>(std::type_identity<K>) -> std::optional<FormulaDefinition> {
    core::OwnedName signal(in.name());
    const double value = in.f64();
    if (!in.ok()) return std::nullopt;
    return K{std::move(signal), value};
  };
  auto variable = [&]<class K>(std::type_identity<K>) -> std::optional<FormulaDefinition> {
    core::OwnedName signal(in.name());
    core::OwnedName name(in.name());
    if (!in.ok()) return std::nullopt;
    return K{std::move(signal), std::move(name)};
  };
  auto binary = [&]<class K>(std::type_identity<K>) -> std::optional<FormulaDefinition> {
    auto left = child();
    auto right = left ? child() : std::nullopt;
    if (!right) return std::nullopt;
    return K{std::move(*left), std::move(*right)};
  };
  auto window = [&]<class K>(std::type_identity<K>) -> std::optional<FormulaDefinition> {
    const fd::TimeInterval i = interval();
    auto c = in.ok() ? child() : std::nullopt;
    if (!c) return std::nullopt;
    return K{i, std::move(*c)};
  };
  if (!in.ok()) return std::nullopt;
  switch (kind) {
    case 0: return comparison(std::type_identity<fd::GreaterThan>());
    case 1: return comparison(std::type_identity<fd::LessThan>());
    case 2: return variable(std::type_identity<fd::GreaterThanVar>());
    case 3: return variable(std::type_identity<fd::LessThanVar>());
    case 4: return FormulaDefinition(fd::True{});
    case 5: return FormulaDefinition(fd::False{});
    case 6: return binary(std::type_identity<fd::And>());
    case 7: return binary(std::type_identity<fd::Or>());
    case 8: {
      auto c = child();
      if (!c) return std::nullopt;
      return FormulaDefinition(fd::Not{std::move(*c)});
    }
    case 9: return binary(std::type_identity<fd::Implies>());
    case 10: return window(std::type_identity<fd::Eventually>());
    case 11: return window(std::type_identity<fd::Globally>());
    case 12: {
      const fd::TimeInterval i = interval();
      auto left = in.ok() ? child() : std::nullopt;
      auto right = left ? child() : std::nullopt;
      if (!right) return std::nullopt;
      return FormulaDefinition(fd::Until{i, std::move(*left), std::move(*right)});
    }
    default:
      in.fail("an unknown formula node");
      return std::nullopt;
  }
}

// The configuration at the front of a snapshot's body.
struct SnapshotConfig {
  Semantics semantics;
  Algorithm algorithm;
  SynchronizationStrategy strategy;
};

SnapshotConfig read_config(snapshot::Reader& in) {
  const std::uint8_t semantics = in.u8();
  const std::uint8_t algorithm = in.u8();
  const std::uint8_t strategy = in.u8();
  if (semantics > static_cast<std::uint8_t>(Semantics::EagerQualitative) ||
      algorithm > static_cast<std::uint8_t>(Algorithm::Incremental) ||
      strategy > static_cast<std::uint8_t>(SynchronizationStrategy::Linear)) {
    in.fail("an unknown configuration");
  }
  return {static_cast<Semantics>(semantics), static_cast<Algorithm>(algorithm),
          static_cast<SynchronizationStrategy>(strategy)};
}

}  // namespace

std::expected<Semantics, std::string> snapshot_semantics(std::string_view snapshot) {
  auto reader = snapshot::Reader::open(snapshot);
  if (!reader) return std::unexpected(std::move(reader.error()));
  const SnapshotConfig config = read_config(*reader);
  if (!reader->ok()) return std::unexpected(reader->error());
  return config.semantics;
}

// ---------------------------------------------------------------------------
// MonitorOutput

template <class T>
std::vector<Step<T>> MonitorOutput<T>::verdicts() const {
  std::size_t count = 0;
  for (const auto& evaluation : evaluations) count += evaluation.outputs.size();
  std::vector<Step<T>> out;
  out.reserve(count);
  for (const auto& evaluation : evaluations) {
    for (const auto& step : evaluation.outputs) {
      out.push_back({input_signal, step.value, step.timestamp});
    }
  }
  // Stable, so among reports of one time point the last one stays last.
  std::stable_sort(out.begin(), out.end(),
                   [](const Step<T>& a, const Step<T>& b) { return a.timestamp < b.timestamp; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (kept > 0 && out[kept - 1].timestamp == out[i].timestamp) {
      out[kept - 1] = out[i];
    } else {
      out[kept++] = out[i];
    }
  }
  out.resize(kept);
  return out;
}

template <class T>
std::string MonitorOutput<T>::to_string() const {
  const auto steps = verdicts();
  if (steps.empty()) return "No verdicts available\n";
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) out += '\n';
    out += "t=";
    core::append_duration(out, steps[i].timestamp);
    out += ": ";
    core::append_debug(out, steps[i].value);
  }
  return out;
}

template <class T>
std::string MonitorOutput<T>::to_debug_string() const {
  std::string out = "MonitorOutput { input_signal: ";
  core::append_debug(out, input_signal);
  out += ", input_timestamp: ";
  core::append_duration(out, input_timestamp);
  out += ", input_value: ";
  core::append_debug(out, input_value);
  out += ", evaluations: [";
  for (std::size_t i = 0; i < evaluations.size(); ++i) {
    if (i > 0) out += ", ";
    append_sync_step_result(out, evaluations[i]);
  }
  out += "] }";
  return out;
}

// ---------------------------------------------------------------------------
// Builder

template <class T>
StlMonitorBuilder<T>& StlMonitorBuilder<T>::formula(FormulaDefinition definition) {
  formula_ = std::move(definition);
  return *this;
}

template <class T>
StlMonitorBuilder<T>& StlMonitorBuilder<T>::variables(Variables handle) {
  variables_ = std::move(handle);
  return *this;
}

template <class T>
StlMonitorBuilder<T>& StlMonitorBuilder<T>::semantics(Semantics value) {
  semantics_ = value;
  return *this;
}

template <class T>
StlMonitorBuilder<T>& StlMonitorBuilder<T>::algorithm(Algorithm value) {
  algorithm_ = value;
  return *this;
}

template <class T>
StlMonitorBuilder<T>& StlMonitorBuilder<T>::fast_subprograms(bool value) {
  fast_subprograms_ = value;
  return *this;
}

template <class T>
StlMonitorBuilder<T>& StlMonitorBuilder<T>::synchronization_strategy(
    SynchronizationStrategy value) {
  strategy_ = value;
  return *this;
}

template <class T>
std::expected<StlMonitor<T>, std::string> StlMonitorBuilder<T>::build() {
  if (!formula_) return std::unexpected(std::string("Formula definition is required"));
  const FormulaDefinition& definition = *formula_;

  if (domain_of(semantics_) != domain_name<T>()) {
    std::string message = "Semantics ";
    message += core::to_string(semantics_);
    message += " produces ";
    message += domain_of(semantics_);
    message += " values, but the monitor's output type is ";
    message += domain_name<T>();
    return std::unexpected(std::move(message));
  }

  core::OperatorPtr<T> root;
  std::size_t stack_needed = 0;
  if (algorithm_ == Algorithm::Naive) {
    if (semantics_ != Semantics::DelayedQuantitative &&
        semantics_ != Semantics::DelayedQualitative) {
      return std::unexpected(std::string("Naive algorithm does not support RoSI/Eaver evaluation"));
    }
    auto tree = naive_operators::build_naive_formula(definition);
    if (!tree) return std::unexpected(std::move(tree.error()));
    root = std::make_unique<naive_operators::StlFormula<T>>(std::move(*tree));
  } else {
    // The operator tree's walks recurse once per level: refuse a tree this
    // thread's stack cannot walk (the naive evaluator walks in loops).
    stack_needed = core::stack_guard::needed_for(operators::operator_tree_depth(definition));
    if (!core::stack_guard::has_room(stack_needed)) {
      return std::unexpected(std::string(core::stack_guard::kTooDeep));
    }
    // Synchronized steps let a flat program take several signals.
    const bool aligned = definition.get_signal_identifiers().size() > 1 &&
                         strategy_ != SynchronizationStrategy::None;
    root = operators::build_incremental_operator<T>(definition, semantics_, variables_,
                                                    fast_subprograms_, aligned);
    if (!root) return std::unexpected(std::string("Could not build the operator tree"));
    // Fills the routing sets of And, Or and Until; the set itself is not needed.
    (void)root->get_signal_identifiers();
  }

  // Alignment only matters when the formula reads more than one signal.
  const NameSet read = definition.get_signal_identifiers();
  const auto strategy = read.size() > 1 ? strategy_ : SynchronizationStrategy::None;
  StlMonitor<T> monitor(strategy, read, std::move(root), variables_, algorithm_, semantics_);
  monitor.stack_needed_ = stack_needed;
  // Printed and collected once here, where the stack was measured.
  monitor.specification_ = monitor.root_->to_string();
  monitor.signal_identifiers_ = monitor.root_->get_signal_identifiers();
  monitor.formula_ = definition;
  monitor.configured_strategy_ = strategy_;
  return monitor;
}

// ---------------------------------------------------------------------------
// Monitor

template <class T>
StlMonitorBuilder<T> StlMonitor<T>::builder() {
  return StlMonitorBuilder<T>();
}

namespace {

// The output domains the flat program has (see FusedLanes).
template <class T>
constexpr bool kFlatDomain = std::is_same_v<T, bool> || std::is_same_v<T, double>;

// A row into the flat program at the root (see StlMonitor::rows_), when
// there is one and it takes the row; row_lane then reports each lane's step.
template <class T>
bool begin_row(operators::fused_formula::FusedLanes<T>* rows, Duration t, const double* values) {
  if constexpr (kFlatDomain<T>) {
    return rows != nullptr && rows->begin_row(t, values);
  } else {
    return false;
  }
}
template <class T>
void row_lane(operators::fused_formula::FusedLanes<T>* rows, std::size_t lane,
              core::Outputs<T>& out) {
  if constexpr (kFlatDomain<T>) rows->row_lane(static_cast<std::uint32_t>(lane), out);
}

}  // namespace

template <class T>
StlMonitor<T>::StlMonitor(SynchronizationStrategy strategy, const NameSet& read,
                          core::OperatorPtr<T> root, Variables variables, Algorithm algorithm,
                          Semantics semantics)
    // An eager verdict that one signal decides alone is reported only if
    // the other signals have not yet passed its time point: in time order,
    // which time points are reported depends on the samples alone.
    : synchronizer_(strategy, read, semantics == Semantics::EagerQualitative),
      root_(std::move(root)),
      variables_(std::move(variables)),
      algorithm_(algorithm),
      semantics_(semantics) {
  using Lanes = operators::fused_formula::FusedLanes<T>;
  if constexpr (!kFlatDomain<T>) {
    // No flat program over intervals.
  } else if (auto* lanes = dynamic_cast<Lanes*>(root_.get())) {
    const auto names = lanes->lanes();
    bool same = names.size() == synchronizer_.row_size();
    for (std::size_t i = 0; same && i < names.size(); ++i) {
      same = names[i].name() == synchronizer_.row_signal(i);
    }
    if (same) rows_.program = lanes;
  }
}

template <class T>
StlMonitor<T>::StlMonitor(StlMonitor&&) noexcept = default;
template <class T>
StlMonitor<T>& StlMonitor<T>::operator=(StlMonitor&&) noexcept = default;
template <class T>
StlMonitor<T>::~StlMonitor() {
  // The tree's destruction recurses once per level, and the last reference
  // may go on a thread with less stack than the build had: there it is
  // destroyed on a helper thread (or, if none can be made, left alone).
  if (!root_ || core::stack_guard::has_room(stack_needed_)) return;
  auto* root = root_.release();
  [[maybe_unused]] const bool freed = core::stack_guard::run_with_stack(
      stack_needed_,
      [](void* p) { delete static_cast<core::StlOperatorAndSignalIdentifier<T>*>(p); }, root);
}

namespace {

// Records each synchronized step as a SyncStepResult: the root appends
// straight into the record, and a failed step's record is dropped.
template <class T>
struct RecordSink {
  Evaluations<T>& evaluations;

  core::Outputs<T>& open(const Step<double>& step) {
    return evaluations.emplace_back(step).outputs;
  }
  void close(const Step<double>&) {}
  void drop() { evaluations.pop_back(); }
};

// Records each synchronized step in columns, from one buffer reused across
// steps: no record is built per step only to be copied. The columns are
// grown to their reserved room while the batch runs and the usual step (the
// first signal, one output, time points that fit, room left) is written
// through cursors with one test; any other step goes through
// OutputColumns::add, with the columns cut to what is written around it.
// `finish` cuts them for good.
template <class T>
class ColumnSink {
 public:
  explicit ColumnSink(OutputColumns<T>& output) : output_(output) { open_room(); }

  core::Outputs<T>& open(const Step<double>&) {
    buffer_.clear();
    return buffer_;
  }
  void close(const Step<double>& step) {
    if (sync_at_ != sync_end_ && step.timestamp.secs < detail::kWideSecs) [[likely]] {
      std::uint32_t signal = 0;
      if (!(step.signal == first_)) [[unlikely]] {
        signal = index_of(step.signal);
        if (signal == 0) return close_other(step);
      }
      const std::size_t count = buffer_.size();
      if (count == 1 && buffer_.front().timestamp.secs < detail::kWideSecs) [[likely]] {
        // The room opens only after a first output, so there is one before.
        const std::uint64_t ns = detail::nanos_of(buffer_.front().timestamp);
        if (ns <= nanos_at_[-1]) [[unlikely]] ascending_ = false;
        *sync_at_++ = {detail::nanos_of(step.timestamp), step.value, signal, 1};
        *nanos_at_++ = ns;
        *values_at_++ = static_cast<Stored>(buffer_.front().value);
        return;
      }
      if (count == 0) {
        *sync_at_++ = {detail::nanos_of(step.timestamp), step.value, signal, 0};
        return;
      }
    }
    close_other(step);
  }
  void drop() {}
  void finish() {
    output_.ascending = ascending_;
    output_.sync.resize(static_cast<std::size_t>(sync_at_ - output_.sync.data()));
    output_.output_nanos.resize(static_cast<std::size_t>(nanos_at_ - nanos_begin_));
    output_.output_values.resize(static_cast<std::size_t>(values_at_ - output_.output_values.data()));
  }

 private:
  using Stored = typename OutputColumns<T>::Stored;
  using SyncRecord = typename OutputColumns<T>::SyncRecord;

  // The index of a signal other than the first among those recorded; 0
  // when it is new.
  std::uint32_t index_of(Name signal) const noexcept {
    const std::vector<Name>& known = output_.signals;
    for (std::size_t i = 1; i < known.size(); ++i) {
      if (known[i] == signal) return static_cast<std::uint32_t>(i);
    }
    return 0;
  }

  // Any other step: through the cursors while it fits in the room, else
  // through OutputColumns::add.
  [[gnu::noinline]] void close_other(const Step<double>& step) {
    OutputColumns<T>& o = output_;
    const std::size_t count = buffer_.size();
    bool fits = !o.signals.empty() && o.overflow.empty() &&
                sync_at_ != o.sync.data() + o.sync.size() &&
                count <= static_cast<std::size_t>(nanos_end_ - nanos_at_) &&
                step.timestamp.secs < detail::kWideSecs;
    for (const auto& out : buffer_) fits = fits && out.timestamp.secs < detail::kWideSecs;
    const auto signal = std::find(o.signals.begin(), o.signals.end(), step.signal);
    if (!fits || signal == o.signals.end()) {
      finish();
      o.add(step, buffer_);
      open_room();
      return;
    }
    *sync_at_++ = {detail::nanos_of(step.timestamp), step.value,
                   static_cast<std::uint32_t>(signal - o.signals.begin()),
                   static_cast<std::uint32_t>(count)};
    for (const auto& out : buffer_) {
      const std::uint64_t ns = detail::nanos_of(out.timestamp);
      if (nanos_at_ != nanos_begin_ && ns <= nanos_at_[-1]) ascending_ = false;
      *nanos_at_++ = ns;
      *values_at_++ = static_cast<Stored>(out.value);
    }
    // The usual step's room, as open_room sets it.
    const auto room = std::min(o.sync.data() + o.sync.size() - sync_at_, nanos_end_ - nanos_at_);
    sync_end_ = nanos_at_ == nanos_begin_ ? sync_at_ : sync_at_ + room;
  }

  void open_room() {
    OutputColumns<T>& o = output_;
    const std::size_t steps = o.sync.size();
    const std::size_t outputs = o.output_nanos.size();
    o.sync.resize(o.sync.capacity());
    o.output_nanos.resize(o.output_nanos.capacity());
    o.output_values.resize(o.output_values.capacity());
    // A usual step fills one place of each column, so the room is the least
    // of the three and one end marks it.
    const std::size_t room =
        std::min({o.sync.size() - steps, o.output_nanos.size() - outputs,
                  o.output_values.size() - outputs});
    sync_at_ = o.sync.data() + steps;
    sync_end_ = sync_at_ + room;
    nanos_begin_ = o.output_nanos.data();
    nanos_at_ = nanos_begin_ + outputs;
    nanos_end_ = nanos_begin_ + std::min(o.output_nanos.size(), o.output_values.size());
    values_at_ = o.output_values.data() + outputs;
    ascending_ = o.ascending;
    // Only steps of known signals take the cursors, and none before there
    // is one, before the first output (the cursor path compares with the one
    // before) or once a step has overflowed: no room then.
    if (!o.signals.empty()) first_ = o.signals.front();
    if (o.signals.empty() || outputs == 0 || !o.overflow.empty()) sync_end_ = sync_at_;
  }

  OutputColumns<T>& output_;
  core::Outputs<T> buffer_;
  Name first_;
  SyncRecord* sync_at_ = nullptr;
  SyncRecord* sync_end_ = nullptr;
  std::uint64_t* nanos_begin_ = nullptr;
  std::uint64_t* nanos_at_ = nullptr;
  std::uint64_t* nanos_end_ = nullptr;
  Stored* values_at_ = nullptr;
  bool ascending_ = true;
};

// Keeps only the verdicts.
template <class T>
struct VerdictSink {
  VerdictColumns<T>& verdicts;
  core::Outputs<T> buffer;

  core::Outputs<T>& open(const Step<double>&) {
    buffer.clear();
    return buffer;
  }
  void close(const Step<double>&) {
    for (const auto& out : buffer) verdicts.add(out);
  }
  void drop() {}
};

}  // namespace

template <class T>
template <class Sink>
std::expected<void, core::UpdateFailure> StlMonitor<T>::feed(const Step<double>& step,
                                                             Sink& sink) {
  if (auto fed = root_->update(step, sink.open(step)); !fed) [[unlikely]] {
    sink.drop();
    return fed;
  }
  sink.close(step);
  return {};
}

template <class T>
template <class Sink>
std::expected<void, core::UpdateFailure> StlMonitor<T>::drain(Sink& sink) {
  // Fed in place: the tree does not touch the queue. A step is taken
  // whether or not the tree accepts it, as popping it would.
  while (const Step<double>* step = synchronizer_.peek()) {
    auto fed = feed(*step, sink);
    synchronizer_.drop();
    if (!fed) [[unlikely]] return fed;
  }
  return {};
}

template <class T>
template <class Sink>
std::expected<void, core::UpdateFailure> StlMonitor<T>::feed_row(Sink& sink) {
  const std::size_t size = synchronizer_.row_size();
  if (rows_.program != nullptr) [[likely]] {
    // One flat program over the lanes takes the row whole (and never fails).
    double values[operators::fused_formula::detail::kMaxLanes];
    for (std::size_t i = 0; i < size; ++i) values[i] = synchronizer_.row_step(i).value;
    if (begin_row(rows_.program, synchronizer_.row_step(0).timestamp, values)) [[likely]] {
      for (std::size_t i = 0; i < size; ++i) {
        const Step<double>& step = synchronizer_.row_step(i);
        row_lane(rows_.program, i, sink.open(step));
        sink.close(step);
      }
      return {};
    }
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (auto fed = feed(synchronizer_.row_step(i), sink); !fed) [[unlikely]] {
      // As drain leaves them: the failing step taken, the rest queued.
      synchronizer_.requeue_row(i + 1);
      return fed;
    }
  }
  return {};
}

template <class T>
template <class Sink>
std::expected<void, core::UpdateFailure> StlMonitor<T>::offer(const Step<double>& step,
                                                              Sink& sink,
                                                              std::string& rejected) {
  using Taken = synchronizer::Synchronizer::Taken;
  // A lone step under None and a completed row skip the queue.
  switch (synchronizer_.take(step)) {
    case Taken::Lone:
      return feed(step, sink);
    case Taken::Row:
      return feed_row(sink);
    case Taken::Queued:
      break;
  }
  // Asked first: taking the reason builds a string on every sample.
  if (synchronizer_.has_rejection()) [[unlikely]] {
    if (!rejected.empty()) rejected += '\n';
    rejected += synchronizer_.take_rejection();
  }
  return drain(sink);
}

template <class T>
MonitorResult<T> StlMonitor<T>::process_step(const Step<double>& step) {
  // Filled in place and returned by name on every path: the output holds its
  // first entries inline, so each move would copy them.
  MonitorResult<T> result(std::in_place, step.signal, step.timestamp, step.value);
  RecordSink<T> sink{result->evaluations};
  if (!root_) [[unlikely]] {
    fail(result, std::string(kMovedFrom));
  } else if (!core::stack_guard::has_room(stack_needed_)) [[unlikely]] {
    fail(result, std::string(core::stack_guard::kTooDeep));
  } else if (auto fed = offer(step, sink, result->rejected); !fed) [[unlikely]] {
    fail(result, std::move(fed.error().message));
  }
  return result;
}

template <class T>
MonitorResult<T> StlMonitor<T>::process_row(std::span<const Name> signals,
                                            std::span<const double> values, Duration timestamp) {
  // Filled in place and returned by name on every path, as in process_step.
  MonitorResult<T> result(std::in_place, signals.empty() ? Name() : signals.back(), timestamp,
                          values.empty() ? 0.0 : values.back());
  RecordSink<T> sink{result->evaluations};
  if (signals.empty() || signals.size() != values.size()) [[unlikely]] {
    fail(result, std::string(signals.empty() ? "process_row requires at least one sample"
                                             : "process_row requires one value per signal"));
  } else if (!root_) [[unlikely]] {
    fail(result, std::string(kMovedFrom));
  } else if (!core::stack_guard::has_room(stack_needed_)) [[unlikely]] {
    fail(result, std::string(core::stack_guard::kTooDeep));
  } else if (synchronizer_.offer_row(timestamp, signals, values.data())) [[likely]] {
    if (auto fed = feed_row(sink); !fed) [[unlikely]] fail(result, std::move(fed.error().message));
  } else {
    for (std::size_t i = 0; i < signals.size(); ++i) {
      const Step<double> step{signals[i], values[i], timestamp};
      if (auto fed = offer(step, sink, result->rejected); !fed) [[unlikely]] {
        fail(result, std::move(fed.error().message));
        break;
      }
    }
  }
  return result;
}

template <class T>
MonitorResult<T> StlMonitor<T>::update_batch(std::vector<Step<double>> steps) {
  if (steps.empty()) {
    return std::unexpected(
        MonitorFailure<T>{std::string("update_batch requires at least one step"), {}});
  }
  std::stable_sort(steps.begin(), steps.end(), [](const Step<double>& a, const Step<double>& b) {
    return a.timestamp < b.timestamp;
  });
  const Step<double>& last = steps.back();
  MonitorOutput<T> output{last.signal, last.timestamp, last.value, {}, {}};
  if (!root_) return std::unexpected(MonitorFailure<T>{std::string(kMovedFrom), std::move(output)});
  if (!core::stack_guard::has_room(stack_needed_)) {
    return std::unexpected(
        MonitorFailure<T>{std::string(core::stack_guard::kTooDeep), std::move(output)});
  }
  RecordSink<T> sink{output.evaluations};
  for (const auto& step : steps) {
    if (auto fed = offer(step, sink, output.rejected); !fed) {
      return std::unexpected(MonitorFailure<T>{std::move(fed.error().message), std::move(output)});
    }
  }
  return output;
}

template <class T>
void VerdictColumns<T>::add(const Step<T>& step) {
  // Reports come almost always for the newest time point or one still
  // inside a window, so the search starts from the back.
  if (timestamps.empty() || timestamps.back() < step.timestamp) {
    timestamps.push_back(step.timestamp);
    values.push_back(step.value);
    return;
  }
  if (timestamps.back() == step.timestamp) {
    values.back() = step.value;
    return;
  }
  const auto at = std::lower_bound(timestamps.begin(), timestamps.end(), step.timestamp);
  const auto index = at - timestamps.begin();
  if (*at == step.timestamp) {
    values[static_cast<std::size_t>(index)] = step.value;
  } else {
    timestamps.insert(at, step.timestamp);
    values.insert(values.begin() + index, step.value);
  }
}

namespace {

// Asks for huge pages under a large buffer about to be filled front to back:
// a record of 10^7 steps otherwise costs 10^5 or more page faults, a good
// part of the time per sample. Only advice; nothing changes if refused.
void advise_huge_pages([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t bytes) {
#ifdef __linux__
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  if (bytes < 4 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

template <class Vector>
void reserve_for(Vector& vector, std::size_t more) {
  const std::size_t before = vector.capacity();
  vector.reserve(vector.size() + more);
  if (vector.capacity() != before) {
    advise_huge_pages(vector.data(), vector.capacity() * sizeof(typename Vector::value_type));
  }
}

// Seconds to a duration, exactly as Duration::from_secs_f64 rounds, for a
// value that passed the caller's check (so the conversion cannot fail).
// Whole seconds and the fraction split exactly; the fraction times 1e9 is
// off by at most half an ulp (< 2^-23 below 1e9), so unless it lies that
// close to a rounding tie, rounding it gives the exact result. Ties and
// values too large for the split take the exact 128-bit path.
// The exact path, out of line: the fast one below inlines into the loops.
[[gnu::noinline]] Duration to_duration_exact(double seconds) noexcept {
  auto converted = Duration::from_secs_f64(seconds);
  return converted ? *converted : Duration::max();
}

std::size_t sample_count(std::span<const SampleColumn> columns) noexcept {
  std::size_t samples = 0;
  for (const SampleColumn& column : columns) samples += column.size;
  return samples;
}

/// A batch's record names the sample it stopped at (or its last one).
template <class Output>
void record_input(Output& output, const BatchStatus& status) {
  output.input_signal = status.sample.signal;
  output.input_timestamp = status.sample.timestamp;
  output.input_value = status.sample.value;
}

[[gnu::always_inline]] inline Duration to_duration(double seconds) noexcept {
  if (seconds < 0x1p52) {
    const auto secs = static_cast<std::uint64_t>(seconds);
    const double nanos = (seconds - static_cast<double>(secs)) * 1e9;
    // Truncation is the floor here (0 <= nanos <= 1e9), and needs no call.
    const double whole = static_cast<double>(static_cast<std::uint32_t>(nanos));
    const double above = nanos - whole;
    if (above < 0.5 - 0x1p-20 || above > 0.5 + 0x1p-20) {
      const auto n = static_cast<std::uint32_t>(above < 0.5 ? whole : whole + 1);
      if (n < Duration::kNanosPerSec) return Duration{secs, n};
      return Duration{secs + 1, 0};
    }
  }
  return to_duration_exact(seconds);
}

}  // namespace

// ---------------------------------------------------------------------------
// OutputColumns

template <class T>
void OutputColumns<T>::reserve(std::size_t steps) {
  reserve_for(sync, steps);
  reserve_for(output_nanos, steps);
  reserve_for(output_values, steps);
}

template <class T>
void OutputColumns<T>::add(const Step<double>& step, const core::Outputs<T>& outputs) {
  bool fits = overflow.empty() && step.timestamp.secs < detail::kWideSecs;
  for (const auto& out : outputs) fits = fits && out.timestamp.secs < detail::kWideSecs;
  if (!fits) {
    overflow.emplace_back(step, outputs);
    return;
  }
  std::uint32_t signal = 0;
  if (signals.empty() || !(step.signal == signals.front())) {
    const auto at = std::find(signals.begin(), signals.end(), step.signal);
    signal = static_cast<std::uint32_t>(at - signals.begin());
    if (at == signals.end()) signals.push_back(step.signal);
  }
  sync.push_back({detail::nanos_of(step.timestamp), step.value, signal,
                  static_cast<std::uint32_t>(outputs.size())});
  for (const auto& out : outputs) {
    const std::uint64_t ns = detail::nanos_of(out.timestamp);
    if (!output_nanos.empty() && ns <= output_nanos.back()) ascending = false;
    output_nanos.push_back(ns);
    output_values.push_back(static_cast<Stored>(out.value));
  }
}

template <class T>
std::size_t OutputColumns<T>::output_count() const noexcept {
  std::size_t count = output_nanos.size();
  for (const auto& evaluation : overflow) count += evaluation.outputs.size();
  return count;
}

template <class T>
MonitorOutput<T> OutputColumns<T>::expand() const {
  MonitorOutput<T> out{input_signal, input_timestamp, input_value, {}, rejected};
  out.evaluations.reserve(evaluation_count());
  std::size_t k = 0;
  for (const SyncRecord& record : sync) {
    SyncStepResult<T>& evaluation = out.evaluations.emplace_back(
        Step<double>{signals[record.signal], record.value, Duration::from_nanos(record.nanos)});
    for (std::uint32_t j = 0; j < record.outputs; ++j, ++k) {
      evaluation.outputs.push_back(Step<T>{Name::output(), static_cast<T>(output_values[k]),
                                           Duration::from_nanos(output_nanos[k])});
    }
  }
  for (const auto& evaluation : overflow) out.evaluations.push_back(evaluation);
  return out;
}

template <class T>
auto OutputColumns<T>::verdicts(std::vector<std::uint64_t>& nanos,
                                std::vector<Stored>& values) const
    -> std::pair<std::span<const std::uint64_t>, std::span<const Stored>> {
  if (ascending) return {output_nanos, output_values};
  std::vector<std::size_t> order(output_nanos.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so among reports of one time point the last one stays last.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return output_nanos[a] < output_nanos[b]; });
  nanos.clear();
  values.clear();
  for (const std::size_t i : order) {
    if (!nanos.empty() && nanos.back() == output_nanos[i]) {
      values.back() = output_values[i];
    } else {
      nanos.push_back(output_nanos[i]);
      values.push_back(output_values[i]);
    }
  }
  return {nanos, values};
}

template <class T>
std::string OutputColumns<T>::to_string() const {
  if (!overflow.empty()) return expand().to_string();
  std::vector<std::uint64_t> nanos;
  std::vector<Stored> values;
  const auto [at, value] = verdicts(nanos, values);
  if (at.empty()) return "No verdicts available\n";
  std::string out;
  for (std::size_t i = 0; i < at.size(); ++i) {
    if (i > 0) out += '\n';
    out += "t=";
    core::append_duration(out, Duration::from_nanos(at[i]));
    out += ": ";
    core::append_debug(out, static_cast<T>(value[i]));
  }
  return out;
}

template <class T>
template <class Take>
BatchStatus StlMonitor<T>::merge_columns(std::span<const SampleColumn> columns,
                                         const BatchPoll& poll, Take&& take) {
  BatchStatus status;
  status.next.assign(columns.size(), 0);
  if (!root_) {
    status.end = BatchEnd::Failed;
    status.message = std::string(kMovedFrom);
    return status;
  }
  std::size_t countdown = poll.poll != nullptr ? poll.first : 0;
  // After each taken sample: false when the poll says stop.
  const auto go_on = [&]() {
    if (countdown == 0 || --countdown != 0) return true;
    countdown = poll.poll(poll.context);
    return countdown != 0;
  };
  if (columns.size() == 1) {
    // One signal: no merge, the column in its order.
    // The column's fields and the position are held in locals: the step
    // fed is passed on by reference, so fields read through `column` or
    // `status` would be read again for every sample.
    const SampleColumn& column = columns[0];
    const Name signal = column.signal;
    const double* const timestamps = column.timestamps;
    const double* const values = column.values;
    const std::size_t* const order = column.order;
    const std::size_t size = column.size;
    std::size_t at = 0;
    const auto stop = [&](BatchEnd end) {
      status.end = end;
      status.next[0] = at;
      status.taken = at;
    };
    while (at < size) {
      const std::size_t i = order != nullptr ? order[at] : at;
      status.sample = Step<double>{signal, values[i], to_duration(timestamps[i])};
      ++at;
      if (auto fed = take(status.sample); !fed) [[unlikely]] {
        stop(BatchEnd::Failed);
        status.message = std::move(fed.error().message);
        return status;
      }
      if (!go_on()) [[unlikely]] {
        stop(BatchEnd::Interrupted);
        return status;
      }
    }
    stop(BatchEnd::Complete);
    return status;
  }
  // The head of every column as a duration; max() marks an exhausted column
  // (no valid timestamp reaches it).
  std::vector<Duration> heads(columns.size(), Duration::max());
  const auto position = [&](std::size_t c) {
    const SampleColumn& column = columns[c];
    const std::size_t at = status.next[c];
    return column.order != nullptr ? column.order[at] : at;
  };
  const auto refresh = [&](std::size_t c) {
    heads[c] = status.next[c] < columns[c].size ? to_duration(columns[c].timestamps[position(c)])
                                                : Duration::max();
  };
  for (std::size_t c = 0; c < columns.size(); ++c) refresh(c);

  for (;;) {
    std::size_t best = columns.size();
    Duration earliest = Duration::max();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (heads[c] < earliest) {
        earliest = heads[c];
        best = c;
      }
    }
    if (best == columns.size()) break;
    const SampleColumn& column = columns[best];
    status.sample = Step<double>{column.signal, column.values[position(best)], earliest};
    ++status.next[best];
    ++status.taken;
    refresh(best);
    if (auto fed = take(status.sample); !fed) [[unlikely]] {
      status.end = BatchEnd::Failed;
      status.message = std::move(fed.error().message);
      return status;
    }
    if (!go_on()) [[unlikely]] {
      status.end = BatchEnd::Interrupted;
      return status;
    }
  }
  return status;
}

template <class T>
BatchStatus StlMonitor<T>::update_columns(std::span<const SampleColumn> columns,
                                          const BatchPoll& poll, MonitorOutput<T>& output) {
  // Every input sample gives at least one synchronized step unless refused.
  // Reserved once: growing by doubling would copy the whole record each
  // time (a second or more at 10^7 samples, with no interrupt check).
  const std::size_t samples = sample_count(columns);
  reserve_for(output.evaluations, samples);
  RecordSink<T> sink{output.evaluations};
  BatchStatus status = merge_columns(columns, poll, [&](const Step<double>& step) {
    return offer(step, sink, output.rejected);
  });
  record_input(output, status);
  return status;
}

template <class T>
BatchStatus StlMonitor<T>::update_columns(std::span<const SampleColumn> columns,
                                          const BatchPoll& poll, OutputColumns<T>& output) {
  const std::size_t samples = sample_count(columns);
  output.reserve(samples);
  // A failing sample's earlier synchronized steps are kept, as above.
  ColumnSink<T> sink(output);
  BatchStatus status = merge_columns(columns, poll, [&](const Step<double>& step) {
    return offer(step, sink, output.rejected);
  });
  sink.finish();
  record_input(output, status);
  return status;
}

template <class T>
BatchStatus StlMonitor<T>::evaluate_columns(std::span<const SampleColumn> columns,
                                            const BatchPoll& poll, VerdictColumns<T>& verdicts) {
  // Under the delayed semantics each sample judges at most one time point.
  const std::size_t samples = sample_count(columns);
  reserve_for(verdicts.timestamps, samples);
  if constexpr (!std::is_same_v<T, bool>) reserve_for(verdicts.values, samples);
  // What a failing sample's earlier synchronized steps computed is kept, as
  // a MonitorOutput's partial result keeps it.
  VerdictSink<T> sink{verdicts, {}};
  // Verdict columns have no place for the reasons of refused samples; the
  // warning line on standard error still names each.
  std::string rejected;
  return merge_columns(columns, poll, [&](const Step<double>& step) {
    auto fed = offer(step, sink, rejected);
    rejected.clear();
    return fed;
  });
}

template <class T>
BatchStatus StlMonitor<T>::evaluate_rows(std::span<const Name> signals,
                                         std::span<const RowBlock> blocks, const BatchPoll& poll,
                                         VerdictColumns<T>& verdicts) {
  BatchStatus status;
  if (!root_) {
    status.end = BatchEnd::Failed;
    status.message = std::string(kMovedFrom);
    return status;
  }
  std::size_t rows = 0;
  for (const RowBlock& block : blocks) rows += block.rows;
  reserve_for(verdicts.timestamps, rows);
  if constexpr (!std::is_same_v<T, bool>) reserve_for(verdicts.values, rows);
  VerdictSink<T> sink{verdicts, {}};
  std::string rejected;  // as in evaluate_columns: the warning names each
  std::size_t countdown = poll.poll != nullptr ? poll.first : 0;
  // Feeds one sample; false when the batch stops there.
  const auto take = [&](std::size_t s, double value, Duration at) {
    status.sample = Step<double>{signals[s], value, at};
    ++status.taken;
    auto fed = offer(status.sample, sink, rejected);
    rejected.clear();
    if (!fed) [[unlikely]] {
      status.end = BatchEnd::Failed;
      status.message = std::move(fed.error().message);
      return false;
    }
    if (countdown == 0 || --countdown != 0) return true;
    countdown = poll.poll(poll.context);
    if (countdown == 0) status.end = BatchEnd::Interrupted;
    return countdown != 0;
  };
  // A cursor over the rows of all blocks, with the time point of the row
  // it is at (max() past the end: no valid timestamp reaches it).
  struct Cursor {
    std::size_t block = 0;
    std::size_t row = 0;
    Duration at = Duration::max();
  };
  const auto settle = [&](Cursor& c) {
    while (c.block < blocks.size() && c.row >= blocks[c.block].rows) {
      ++c.block;
      c.row = 0;
    }
    c.at = c.block < blocks.size() ? to_duration(blocks[c.block].timestamps[c.row])
                                   : Duration::max();
  };
  const auto value = [&](const Cursor& c, std::size_t s) {
    return blocks[c.block].values[s][c.row];
  };
  // Whole rows: while the synchronizer is in rows, a row with a sample of
  // every signal releases exactly its own samples in the synchronizer's
  // order, which are fed here without queueing them. Only when each signal
  // is one aligned signal: then a row's samples are all its columns.
  std::vector<std::size_t> lane_columns;
  const bool whole_rows = synchronizer_.row_columns(signals, lane_columns);
  const std::size_t lanes = lane_columns.size();
  std::vector<Name> lane_signals(lanes);
  for (std::size_t i = 0; i < lanes; ++i) lane_signals[i] = synchronizer_.row_signal(i);
  std::vector<double> row(lanes);
  // Feeds the row at `c` whole; false when it is not whole or when the poll
  // would have been asked within it (it then goes sample by sample, so the
  // batch stops where it would). A failure ends the batch, as `take` does.
  const auto take_row = [&](const Cursor& c) {
    if (countdown != 0 && countdown <= lanes) return false;
    if (!synchronizer_.takes_row(c.at)) return false;
    const RowBlock& block = blocks[c.block];
    for (std::size_t i = 0; i < lanes; ++i) {
      row[i] = block.values[lane_columns[i]][c.row];
      if (std::isnan(row[i])) return false;
    }
    synchronizer_.take_row(c.at, row.data());
    // The row's last sample, as if offered one by one.
    const std::size_t last = signals.size() - 1;
    status.sample = Step<double>{signals[last], block.values[last][c.row], c.at};
    status.taken += lanes;
    if (countdown != 0) countdown -= lanes;
    // The row's steps report into one buffer: the tree appends to it.
    core::Outputs<T>& out = sink.open(status.sample);
    if (begin_row(rows_.program, c.at, row.data())) [[likely]] {
      for (std::size_t i = 0; i < lanes; ++i) row_lane(rows_.program, i, out);
      sink.close(status.sample);
      return true;
    }
    for (std::size_t i = 0; i < lanes; ++i) {
      const std::size_t before = out.size();
      const Step<double> step{lane_signals[i], row[i], c.at};
      if (auto fed = root_->update(step, out); !fed) [[unlikely]] {
        // As the queue would have held them: the failing step taken, the
        // later ones left for the next update.
        for (std::size_t j = i + 1; j < lanes; ++j) {
          synchronizer_.requeue(Step<double>{lane_signals[j], row[j], c.at});
        }
        while (out.size() > before) out.pop_back();
        sink.close(status.sample);
        status.end = BatchEnd::Failed;
        status.message = std::move(fed.error().message);
        return true;
      }
    }
    sink.close(status.sample);
    return true;
  };
  Cursor here;
  settle(here);
  std::vector<Cursor> tied;
  while (here.block < blocks.size()) {
    Cursor next{here.block, here.row + 1};
    settle(next);
    if (next.at < here.at) [[unlikely]] {
      status.end = BatchEnd::Failed;
      status.message = "the time points of the rows descend";
      return status;
    }
    if (next.at != here.at) [[likely]] {
      if (whole_rows && take_row(here)) {
        if (status.end == BatchEnd::Failed) [[unlikely]] return status;
        here = next;
        continue;
      }
      // A time point of its own: the row's samples, signal after signal.
      for (std::size_t s = 0; s < signals.size(); ++s) {
        const double v = value(here, s);
        if (!std::isnan(v) && !take(s, v, here.at)) return status;
      }
      here = next;
      continue;
    }
    // Rows sharing a time point: each signal's samples in row order, as
    // the merge of per-signal columns gives them.
    tied.assign({here});
    while (next.at == here.at) {
      tied.push_back(next);
      Cursor after{next.block, next.row + 1};
      settle(after);
      next = after;
    }
    if (next.at < here.at) [[unlikely]] {
      status.end = BatchEnd::Failed;
      status.message = "the time points of the rows descend";
      return status;
    }
    for (std::size_t s = 0; s < signals.size(); ++s) {
      for (const Cursor& c : tied) {
        const double v = value(c, s);
        if (!std::isnan(v) && !take(s, v, here.at)) return status;
      }
    }
    here = next;
  }
  return status;
}

template <class T>
std::string StlMonitor<T>::specification() const {
  return root_ ? specification_ : std::string();
}

template <class T>
Duration StlMonitor<T>::temporal_depth() const {
  return root_ ? root_->get_max_lookahead() : Duration::zero();
}

template <class T>
NameSet StlMonitor<T>::signal_identifiers() {
  return root_ ? signal_identifiers_ : NameSet{};
}

template <class T>
const Variables& StlMonitor<T>::variables() const noexcept {
  return variables_;
}

template <class T>
Algorithm StlMonitor<T>::algorithm() const noexcept {
  return algorithm_;
}

template <class T>
Semantics StlMonitor<T>::semantics() const noexcept {
  return semantics_;
}

template <class T>
SynchronizationStrategy StlMonitor<T>::synchronization_strategy() const noexcept {
  return synchronizer_.strategy();
}

template <class T>
std::string StlMonitor<T>::to_string() const {
  std::string out = "STL Monitor Configuration:\n  Specification: ";
  out += specification();
  out += "\n  Algorithm: ";
  out += core::to_string(algorithm_);
  out += "\n  Semantics: ";
  out += core::to_string(semantics_);
  out += "\n  Synchronization: ";
  out += synchronizer::to_string(synchronizer_.strategy());
  out += "\n  Temporal Depth: ";
  core::append_duration(out, temporal_depth());
  out += '\n';
  if (!variables_.is_empty()) {
    out += "  Variables:\n";
    for (const auto& [name, value] : variables_.iter()) {
      out += "    $";
      out += name.view();
      out += " = ";
      core::append_plain(out, value);
      out += '\n';
    }
  }
  return out;
}

template <class T>
std::expected<std::string, std::string> StlMonitor<T>::snapshot() const {
  if (!root_ || !formula_) return std::unexpected(std::string(kMovedFrom));
  if (!core::stack_guard::has_room(stack_needed_)) {
    return std::unexpected(std::string(core::stack_guard::kTooDeep));
  }
  snapshot::Writer out;
  out.u8(static_cast<std::uint8_t>(semantics_));
  out.u8(static_cast<std::uint8_t>(algorithm_));
  out.u8(static_cast<std::uint8_t>(configured_strategy_));
  write_formula(out, *formula_);
  const auto values = variables_.iter();
  out.u64(values.size());
  for (const auto& [name, value] : values) {
    out.name(name);
    out.f64(value);
  }
  synchronizer_.save_state(out);
  root_->save_state(out);
  out.tag(snapshot::Tag::End);
  if (!out.error().empty()) return std::unexpected(out.error());
  return out.finish();
}

template <class T>
std::expected<StlMonitor<T>, std::string> StlMonitor<T>::restore(std::string_view bytes,
                                                                 const Variables* shared) {
  auto reader = snapshot::Reader::open(bytes);
  if (!reader) return std::unexpected(std::move(reader.error()));
  snapshot::Reader& in = *reader;
  const SnapshotConfig config = read_config(in);
  std::optional<FormulaDefinition> formula = read_formula(in, 1);
  Variables variables = shared != nullptr ? *shared : Variables();
  const std::size_t count = in.count(4 + 8);
  for (std::size_t i = 0; i < count && in.ok(); ++i) {
    const Name name = in.name();
    const double value = in.f64();
    if (shared == nullptr && in.ok()) variables.set(name, value);
  }
  if (!in.ok()) return std::unexpected(in.error());

  auto built = StlMonitor<T>::builder()
                   .formula(std::move(*formula))
                   .variables(std::move(variables))
                   .semantics(config.semantics)
                   .algorithm(config.algorithm)
                   .synchronization_strategy(config.strategy)
                   .build();
  if (!built) {
    // The stack check is about this thread, not the bytes.
    if (built.error() == core::stack_guard::kTooDeep) return std::unexpected(built.error());
    return std::unexpected("Monitor snapshot does not describe a monitor: " + built.error());
  }
  StlMonitor<T>& monitor = *built;
  monitor.synchronizer_.load_state(in);
  if (in.ok()) monitor.root_->load_state(in);
  in.expect(snapshot::Tag::End);
  if (in.ok() && !in.at_end()) in.fail("bytes follow its end");
  if (!in.ok()) return std::unexpected(in.error());
  monitor.snapshot_names_ = in.take_names();
  return std::move(monitor);
}

template struct VerdictColumns<bool>;
template struct VerdictColumns<double>;
template struct VerdictColumns<RobustnessInterval>;
template struct OutputColumns<bool>;
template struct OutputColumns<double>;
template struct OutputColumns<RobustnessInterval>;
template struct MonitorOutput<bool>;
template struct MonitorOutput<double>;
template struct MonitorOutput<RobustnessInterval>;
template class StlMonitorBuilder<bool>;
template class StlMonitorBuilder<double>;
template class StlMonitorBuilder<RobustnessInterval>;
template class StlMonitor<bool>;
template class StlMonitor<double>;
template class StlMonitor<RobustnessInterval>;

}  // namespace pelko::monitor
