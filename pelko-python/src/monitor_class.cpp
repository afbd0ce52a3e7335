/*
 * Wraps the core STL monitor as a Python class. Construction picks one of three core monitor types
 * by output domain and keeps it in a variant; calls then reach it through std::visit, so the
 * domain is chosen once and results keep their type. Calls that use an existing monitor take a
 * Borrow on its thread binding before touching the state, and data calls convert their input
 * before feeding the core. Batches become per-signal columns that the core merges by time. Copies
 * and restored monitors go through snapshot bytes and get a fresh wrapper bound to the calling
 * thread.
 */
#include "monitor_class.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "arguments.hpp"
#include "arrays.hpp"
#include "binding.hpp"
#include "formula.hpp"
#include "monitor.hpp"
#include "monitor_output.hpp"
#include "synchronizer.hpp"
#include "variables.hpp"

namespace pelko::python {

namespace {

using core::Algorithm;
using core::RobustnessInterval;
using core::Semantics;
using monitor::StlMonitor;
using synchronizer::SynchronizationStrategy;

/// One alternative per output domain; the core monitor knows its semantics.
using InnerMonitor =
    std::variant<StlMonitor<bool>, StlMonitor<double>, StlMonitor<RobustnessInterval>>;

// Everything a Monitor object owns on the C++ side, held behind one pointer in PyMonitor. create
// and wrap fill it by position, so a new or moved field has to be changed in both places.
struct MonitorState {
  // Holds exactly one core monitor, whose alternative is fixed when the object is made. Its domain
  // has to agree with the semantics text below: bool for the two qualitative options, double for
  // DelayedQuantitative, an interval for Rosi.
  InnerMonitor inner;
  // The options exactly as given.
  std::string semantics;
  // Kept as text for get_algorithm and repr. After a restore it is filled from the core monitor
  // instead of from a constructor argument.
  std::string algorithm;
  // The option that was configured, which can differ from the strategy in effect; str() asks the
  // core monitor, while repr() and the getter use this text.
  std::string synchronization;
  // update() is called in tight loops with the same few str objects:
  // holding them keeps their addresses from being reused, so an identical
  // pointer means an identical name and the name table is not consulted.
  // The names are owned, so the steps made from them stay valid.
  struct CachedSignal {
    // A strong reference to the key object. It is null in an entry not yet used, and a null entry
    // cannot match, because the argument compared with it is a real object.
    PyRef text;
    core::OwnedName name;
  };
  // Four entries are searched one after the other. A formula fed with up to four signals through
  // the same str objects settles into hits; with a fifth in rotation, entries are replaced again
  // and again and the name is looked up anew, which costs time but does not change the result.
  std::array<CachedSignal, 4> signals;
  // Counts 0, 1, 2, 3 and then wraps to 0. It advances only on a miss, so hits do not protect an
  // entry from being replaced.
  std::size_t next_slot = 0;  // the entry replaced next, round robin
};

// The object layout Python allocates. The memory comes from tp_alloc and no C++ constructor runs
// for it, so binding and state are assigned by hand in create and wrap, and dealloc deletes state
// by hand.
struct PyMonitor {
  PyObject ob_base;  // what PyObject_HEAD declares
  // Records the thread the object was made on. The Borrow taken by the methods checks against it,
  // so it must be set before the object is handed to Python.
  ThreadBinding binding;
  // Owned; freed with the object on whichever thread that happens.
  MonitorState* state;
};

// Left undefined on purpose for other types: using DomainOf on something that is not a StlMonitor
// fails to compile. The specialisation below takes T out of StlMonitor<T>, so that visitors can
// declare output columns of the matching type.
template <class M>
struct DomainOfMonitor;
template <class T>
struct DomainOfMonitor<StlMonitor<T>> {
  using type = T;
};
/// The output domain of a core monitor type.
template <class M>
using DomainOf = typename DomainOfMonitor<M>::type;

// Valid only for objects of the Monitor type or a subclass, whose memory begins with a PyMonitor;
// nothing is checked here.
PyMonitor* as_monitor(PyObject* self) noexcept { return reinterpret_cast<PyMonitor*>(self); }

// --- construction -------------------------------------------------------------

struct Config {
  // Borrowed from the Formula argument, which the caller's arguments keep alive during
  // construction. A Config must therefore not outlive the create call.
  const formula_definition::FormulaDefinition* formula;
  // Used at run time inside a monitor of fixed domain: with T = bool it still has to tell the
  // delayed from the eager variant.
  Semantics semantics;
  Algorithm algorithm;
  SynchronizationStrategy synchronization;
  // Either the variables given by the caller or an empty default. build passes it on to the
  // builder.
  core::Variables variables;
};

// Builds the core monitor for one output domain and wraps it in the variant. The caller must
// choose a T that fits config.semantics; the switch in create is the place that keeps the two
// together.
template <class T>
std::optional<InnerMonitor> build(const Config& config) {
  auto built = StlMonitor<T>::builder()
                   .formula(*config.formula)
                   .variables(config.variables)
                   .semantics(config.semantics)
                   .algorithm(config.algorithm)
                   .synchronization_strategy(config.synchronization)
                   .build();
  // The builder turns down combinations that are valid one by one, such as algorithm "Naive" with
  // semantics "Rosi". Its message becomes the ValueError text, and the empty optional tells create
  // to return null.
  if (!built) {
    raise(PyExc_ValueError, built.error());
    return std::nullopt;
  }
  // The alternative is named by type and the monitor is moved straight into it, so no second core
  // monitor is made and no conversion can pick another alternative.
  return InnerMonitor(std::in_place_type<StlMonitor<T>>, std::move(*built));
}

// Only formula is required. The other four arrive as null when omitted, which option() and the
// test on a[4] turn into defaults.
constexpr auto kNew = with_required(signature("Monitor.__new__()", "formula", "semantics",
                                              "algorithm", "synchronization", "variables"),
                                    1);

/// A str option, or its default when omitted.
std::optional<std::string_view> option(PyObject* given, const char* param,
                                       std::string_view fallback) noexcept {
  // Null means the argument was left out. An explicit None is not treated as omitted here; it goes
  // on to the str extraction, unlike the variables argument, where None and omission mean the
  // same.
  if (given == nullptr) return fallback;
  return extract_utf8(given, param);
}

// Implements Monitor(...). Argument types are checked first, then option names, then the
// combination by the builder, and only then is a Python object allocated. A failure at any stage
// thus returns null without a half-made Monitor ever being visible to Python.
PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Arguments<kNew> a;
    if (!a.parse(args, kwargs)) return nullptr;
    const auto* formula = extract_formula(a[0], "formula");
    if (formula == nullptr) return nullptr;
    auto semantics = option(a[1], "semantics", "DelayedQuantitative");
    if (!semantics) return nullptr;
    auto algorithm = option(a[2], "algorithm", "Incremental");
    if (!algorithm) return nullptr;
    auto synchronization = option(a[3], "synchronization", "ZeroOrderHold");
    if (!synchronization) return nullptr;
    // Stays null when no store was given, and an empty one is then made for this monitor. A
    // Variables argument is read through this pointer while `a` still holds it.
    const core::Variables* shared = nullptr;
    if (a[4] != nullptr && a[4] != Py_None) {
      shared = extract_variables(a[4], "variables");
      if (shared == nullptr) return nullptr;
    }

    // The names are checked in the order algorithm, synchronization, semantics, which decides the
    // message when several are wrong: semantics="x" together with algorithm="y" reports the
    // algorithm. Changing the order changes which error callers see.
    auto core_algorithm = core::algorithm_named(*algorithm);
    if (!core_algorithm) {
      raise(PyExc_ValueError, "Invalid algorithm. Use 'Incremental' or 'Naive'");
      return nullptr;
    }
    auto core_synchronization = synchronizer::strategy_named(*synchronization);
    if (!core_synchronization) {
      raise(PyExc_ValueError, "Invalid synchronization. Use 'ZeroOrderHold', 'Linear', or 'None'");
      return nullptr;
    }
    // The semantics written here is only an initial value. It is replaced by the parsed one before
    // config is used, because the semantics name is checked after the other two.
    Config config{formula, Semantics::DelayedQuantitative, *core_algorithm, *core_synchronization,
                  shared != nullptr ? *shared : core::Variables()};
    auto core_semantics = core::semantics_named(*semantics);
    if (!core_semantics) {
      raise(PyExc_ValueError,
            "Invalid semantics. Use 'DelayedQualitative', 'EagerQualitative', "
            "'DelayedQuantitative', or 'Rosi'");
      return nullptr;
    }
    config.semantics = *core_semantics;

    std::optional<InnerMonitor> inner;
    // Chooses the domain from the semantics. Both qualitative options share bool and differ only
    // through config.semantics. For example, "Rosi" is mapped to RobustnessInterval and builds
    // StlMonitor<RobustnessInterval>, whose verdicts are pairs of bounds.
    switch (*core_semantics) {
      case Semantics::DelayedQualitative:
      case Semantics::EagerQualitative:
        inner = build<bool>(config);
        break;
      case Semantics::DelayedQuantitative:
        inner = build<double>(config);
        break;
      case Semantics::RobustnessInterval:
        inner = build<RobustnessInterval>(config);
        break;
    }
    // Covers a failed build, for which the exception has already been raised.
    if (!inner) return nullptr;

    // The state is complete before the object is allocated, and the unique_ptr frees it if
    // tp_alloc fails. The empty braces leave the signal cache without entries, and 0 starts the
    // replacement at the first slot.
    auto state = std::make_unique<MonitorState>(
        MonitorState{std::move(*inner), std::string(*semantics), std::string(*algorithm),
                     std::string(*synchronization), {}, 0});
    // Allocating through the given type, not through a fixed one, is what lets a Python subclass
    // of Monitor get an object of its own class and size.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    as_monitor(self)->binding = ThreadBinding::current();
    // Ownership passes to the object here, after the last step that can return null; from now on
    // dealloc is responsible for deleting it.
    as_monitor(self)->state = state.release();
    return self;
  });
}

// Takes no Borrow, unlike the methods, since it has to work on a thread other than the one in the
// binding.
void dealloc(PyObject* self) {
  auto* m = as_monitor(self);
  // Freed on whatever thread drops the last reference: no thread can be
  // using the monitor any more, and everything it shares (the variable
  // store's handle count, the name table) is safe to release from any thread.
  delete m->state;
  // Has to come after the delete, because the state pointer is read from the memory being given
  // back.
  free_object(self);
}

// --- updates ------------------------------------------------------------------

/// Raises ValueError(message) carrying the outputs computed before the
/// failure as `partial_output`, so a caller that catches it loses no verdict.
template <class T>
PyObject* raise_update_failure(monitor::MonitorFailure<T>&& failure) {
  // The partial output is converted before the message so that the core's columns are moved once
  // and held by a Python reference. If a conversion fails, its own exception is the one the caller
  // sees.
  PyRef partial = PyRef::steal(new_monitor_output(std::move(failure.partial)));
  if (!partial) return nullptr;
  PyRef message = to_py(failure.message);
  if (!message) return nullptr;
  // An exception instance is needed, not just a type and a text, because the partial result is
  // attached to it as an attribute before it is raised.
  PyRef error = PyRef::steal(PyObject_CallOneArg(PyExc_ValueError, message.get()));
  if (!error) return nullptr;
  if (PyObject_SetAttrString(error.get(), "partial_output", partial.get()) < 0) return nullptr;
  PyErr_SetObject(PyExc_ValueError, error.get());
  return nullptr;
}

// The common end of update for the three domains: a result holds either an output or a failure
// with what was computed so far. Both are moved out, so the result must not be used afterwards.
template <class T>
PyObject* finish(monitor::MonitorResult<T>&& result) {
  if (result) return new_monitor_output(std::move(*result));
  return raise_update_failure(std::move(result.error()));
}

// All three parameters are needed in every call, so update reads a[0] to a[2] without testing for
// null.
constexpr auto kUpdate = signature("Monitor.update()", "signal", "value", "timestamp");
constexpr const char kUpdateDoc[] = R"doc(update($self, signal, value, timestamp)
--

Feed one sample and return what it made known.

Parameters
----------
signal : str
    The signal's name, as written in the formula. A signal the formula does
    not read is accepted (it may still close windows of other signals'
    time points).
value : float
    The sample's value; NaN is accepted (see Monitor).
timestamp : float
    Seconds, >= 0, rounded to the nanosecond. Must be later than this
    signal's previous sample: otherwise the sample is refused with a warning
    line on standard error, and the result has is_pending() true.

Returns
-------
MonitorOutput
    verdicts() lists (time point, value) for the time points this sample
    decided (or, under EagerQualitative and Rosi, bounded).

Raises
------
ValueError
    timestamp is negative, NaN, infinite or too large; or a runtime
    variable the formula reads is not set ("Variable 'th' not found in
    context"). In the latter case the exception's partial_output holds the
    verdicts computed before the failure; the monitor stays usable.
TypeError
    An argument has the wrong type.

Example
-------
>>> m = Monitor(parse_formula("x > 0.5"), semantics="DelayedQualitative")
>>> m.update("x", 0.7, 0.0).verdicts()
[(0.0, True)]
)doc";

// The call for single samples, kept cheap for tight loops. It resolves the name through the cache,
// converts both numbers, and runs one core step. The numbers are checked before process_step, so a
// bad value or timestamp raises without the core monitor having seen the sample.
PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Held until the lambda returns, so it also covers the conversions below, which may call back
    // into Python through __float__.
    Borrow borrow(as_monitor(self)->binding, kMonitorBindingName);
    if (!borrow) return nullptr;
    Arguments<kUpdate> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    MonitorState& state = *as_monitor(self)->state;
    const MonitorState::CachedSignal* signal = nullptr;
    for (const auto& cached : state.signals) {
      // Compares object addresses, not text. An equal name in a different str object counts as a
      // miss and takes a slot of its own; both entries then lead to the same signal.
      if (cached.text.get() == a[0]) signal = &cached;
    }
    if (signal == nullptr) {
      auto name = extract_name(a[0], "signal");
      if (!name) return nullptr;
      // The slot is chosen and the counter advanced before the entry is overwritten: with
      // next_slot at 3 the fourth entry is replaced and (3 + 1) % 4 makes the first entry next.
      auto& slot = state.signals[state.next_slot];
      state.next_slot = (state.next_slot + 1) % state.signals.size();
      // The reference and the name are stored together, replacing the old pair. Keeping them in
      // step is what makes a later pointer match give the right name.
      slot = {PyRef::borrow(a[0]), std::move(*name)};
      signal = &slot;
    }
    auto value = extract_f64(a[1], "value");
    if (!value) return nullptr;
    auto seconds = extract_f64(a[2], "timestamp");
    if (!seconds) return nullptr;
    auto timestamp = to_duration(*seconds);
    if (!timestamp) return nullptr;
    // The step refers to the name held in the cache entry. It is used up before the call ends, and
    // no entry is replaced in between.
    const core::Step<double> step{signal->name, *value, *timestamp};
    return std::visit([&](auto& m) { return finish(m.process_step(step)); }, state.inner);
  });
}

// A single argument, which has to be a dict; the arrays form has its own method and signature.
constexpr auto kUpdateBatch = signature("Monitor.update_batch()", "steps");
constexpr const char kUpdateBatchDoc[] = R"doc(update_batch($self, steps)
--

Feed many samples in one call and return what they made known.

Parameters
----------
steps : dict[str, list[tuple[float, float]]]
    Maps each signal name to a list of (value, timestamp) tuples -- value
    first, then timestamp in seconds. The samples of all signals are sorted
    by timestamp (stably) and processed in that order, exactly as if fed one
    by one with update(). A sample not later than its signal's previous
    one is refused with a warning on standard error.

Returns
-------
MonitorOutput
    One result for the whole batch; verdicts() keeps the last value
    reported for each time point. Its input_* properties describe the last
    sample processed.

Raises
------
ValueError
    No sample at all ("update_batch requires at least one step"); an
    element that is not a 2-tuple ("Each step must be a tuple of (value,
    timestamp)"); a bad timestamp (as in update()); a runtime variable not
    set: the message names the failing sample (signal and timestamp), the
    exception's partial_output holds what was computed before it (its
    input_* are the failing sample's), and its unprocessed holds the samples
    after it in this same dict form: set the variable and pass unprocessed
    to update_batch() again; nothing is lost or reported twice. Argument
    errors are found before any sample is processed.
TypeError
    steps is not a dict, a key is not a str, a value not a list, an element
    not a tuple, or a value or timestamp not a number.

Example
-------
>>> m = Monitor(parse_formula("G[0, 1](x > 0.5)"))
>>> m.update_batch({"x": [(0.9, 0.0), (0.7, 0.5), (0.6, 1.0)]}).verdicts()
[(0.0, 0.09999999999999998)]
)doc";

/// Names the failing item of a batch in the conversion's TypeError; false.
bool rename_item_error(const char* field, Py_ssize_t index, core::Name signal) {
  // Builds the place of the bad item, for example "argument 'steps': value of step 2 of signal
  // 'x'", with the index counted from 0. rename_type_error then puts it into the pending
  // conversion error.
  const std::string context = "argument 'steps': " + std::string(field) + " of step " +
                              std::to_string(index) + " of signal '" + std::string(signal.view()) +
                              "'";
  rename_type_error(context.c_str());
  // Returning false lets collect_signal report the error and leave in a single statement.
  return false;
}

/// Appends the steps of one signal's list as a column; false with an
/// exception set.
bool collect_signal(PyObject* key, PyObject* list, std::vector<SignalColumns>& out) {
  // Checked apart from extract_name so that the message can say that a dictionary key is at fault,
  // not the steps argument as a whole.
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError,
                 "argument 'steps': signal name: '%s' object is not an instance of 'str'",
                 short_name(Py_TYPE(key)));
    return false;
  }
  auto name = extract_name(key, "steps");
  if (!name) return false;
  if (!PyList_Check(list)) {
    PyErr_Format(PyExc_TypeError,
                 "argument 'steps': steps of signal '%U': '%s' object is not an instance of "
                 "'list'",
                 key, short_name(Py_TYPE(list)));
    return false;
  }
  // Two parallel vectors: entry i of one belongs to entry i of the other. They are filled together
  // at the end of each pass, so an item that fails leaves them equally long.
  std::vector<double> timestamps;
  std::vector<double> values;
  // Only a size hint. The list may shrink or grow while items are converted, and the loop bound
  // follows the list, not this value.
  timestamps.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  values.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  // Converting an item may run Python code (__float__) that changes the
  // list, so its length is read afresh and each item is held while in use.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    if (!PyTuple_Check(item.get())) {
      PyErr_Format(PyExc_TypeError,
                   "argument 'steps': step %zd of signal '%U': '%s' object is not an "
                   "instance of 'tuple'",
                   i, key, short_name(Py_TYPE(item.get())));
      return false;
    }
    // The length has to be known before the unchecked PyTuple_GET_ITEM reads below, which would
    // otherwise read outside a shorter tuple.
    if (PyTuple_GET_SIZE(item.get()) != 2) {
      PyErr_SetString(PyExc_ValueError, "Each step must be a tuple of (value, timestamp)");
      return false;
    }
    // The value comes first in the tuple and the timestamp second, the reverse of the (timestamps,
    // values) order used for arrays. In (0.9, 0.5) the sample 0.9 was taken at 0.5 seconds.
    auto value = to_f64(PyTuple_GET_ITEM(item.get(), 0));
    if (!value) return rename_item_error("value", i, *name);
    auto seconds = to_f64(PyTuple_GET_ITEM(item.get(), 1));
    if (!seconds) return rename_item_error("timestamp", i, *name);
    // The converted duration is dropped; the call is made for its range check. Testing each
    // timestamp here is what lets a bad one be reported before any sample of the batch is fed.
    if (!to_duration(*seconds)) return false;
    timestamps.push_back(*seconds);
    values.push_back(*value);
  }
  // The column keeps a reference to the key, and the vectors are moved into it. An empty list also
  // gets here and adds a column without samples.
  add_plain_signal(PyRef::borrow(key), *name, std::move(timestamps), std::move(values), out);
  return true;
}

// Adds up the samples of all columns, not the columns themselves: {"x": [], "y": [(1.0, 0.0)]}
// gives 1 and is accepted, while {"x": []} gives 0 and makes update_batch raise.
std::size_t sample_count(const std::vector<SignalColumns>& columns) noexcept {
  std::size_t total = 0;
  for (const auto& column : columns) total += column.timestamps.size();
  return total;
}

/// "{message} (at the sample of signal 'x' at timestamp 1.5)".
PyRef stop_message(const std::string& message, const core::Step<double>& sample) {
  // The name and time are turned into Python objects so that %R can print them as Python would,
  // with quotes around the name and the usual float form. An empty reference is returned if a step
  // fails, with the exception set.
  PyRef signal = to_py(sample.signal);
  if (!signal) return {};
  PyRef time = to_py(sample.timestamp);
  if (!time) return {};
  return PyRef::steal(PyUnicode_FromFormat("%s (at the sample of signal %R at timestamp %R)",
                                           message.c_str(), signal.get(), time.get()));
}

/// A batch stopped before its end: a failing sample raises ValueError, an
/// interrupt keeps the exception its signal handler raised. Either carries
/// `partial_output` (everything computed before the stop) and `unprocessed`
/// (the samples never touched, in the form the batch was given: update_batch's
/// dict of lists, or a dict of (timestamps, values) arrays), so a caller can
/// resend exactly those.
template <class Output>
PyObject* raise_batch_stop(Output&& partial, const monitor::BatchStatus& status,
                           const std::vector<SignalColumns>& columns, bool steps_form) {
  // The pending exception is put aside before anything else, since the Python calls that follow
  // must not run with an exception set. It is restored or replaced at the end.
  PyRef pending = take_exception();
  PyRef output = PyRef::steal(new_monitor_output(std::move(partial)));
  if (!output) return nullptr;
  // The samples go back in the shape they came in, so that the caller can pass the attribute to
  // the same method again.
  PyRef unprocessed =
      steps_form ? unprocessed_steps(columns, status) : unprocessed_arrays(columns, status);
  if (!unprocessed) return nullptr;
  PyRef error;
  // Only an interrupt that really left an exception keeps it. In the other cases a ValueError is
  // made from the status, naming the sample at which the batch stopped.
  if (status.end == monitor::BatchEnd::Interrupted && pending) {
    error = std::move(pending);
  } else {
    PyRef message = stop_message(status.message, status.sample);
    if (!message) return nullptr;
    error = PyRef::steal(PyObject_CallOneArg(PyExc_ValueError, message.get()));
    if (!error) return nullptr;
  }
  // Both attributes are set on the instance before it is raised, so a handler finds them together.
  // A failure to attach them is cleared, so that the error about the batch is not hidden by one
  // about the attribute.
  if (PyObject_SetAttrString(error.get(), "partial_output", output.get()) < 0 ||
      PyObject_SetAttrString(error.get(), "unprocessed", unprocessed.get()) < 0) {
    // An exception type without a __dict__: it goes up as it is.
    PyErr_Clear();
  }
  restore_exception(std::move(error));
  return nullptr;
}

/// Feeds the columns into the monitor, the result as a MonitorOutput.
PyObject* run_update(MonitorState& state, std::vector<SignalColumns>& columns, bool steps_form) {
  // The views point into `columns`, so that vector must stay alive and unchanged until the core
  // call has returned. It is also needed afterwards to work out which samples were not processed.
  const std::vector<monitor::SampleColumn> merged = views(columns);
  return std::visit(
      [&](auto& m) -> PyObject* {
        using T = DomainOf<std::remove_cvref_t<decltype(m)>>;
        // Declared outside the core call because the monitor writes into it as it goes: when the
        // batch stops halfway, what has been collected so far is still here for partial_output.
        monitor::OutputColumns<T> output;
        // run_batch gets the number of samples and a callable to which it supplies the poll
        // object; the core takes that poll so a long batch can be interrupted between samples.
        const monitor::BatchStatus status = run_batch(
            sample_count(columns),
            [&](const monitor::BatchPoll& poll) { return m.update_columns(merged, poll, output); });
        // Complete is the only end that gives a normal return. Failure and interruption both leave
        // through raise_batch_stop.
        if (status.end == monitor::BatchEnd::Complete) {
          return new_monitor_output(std::move(output));
        }
        return raise_batch_stop(std::move(output), status, columns, steps_form);
      },
      state.inner);
}

// Works in two phases: all entries are converted into columns, then the columns are fed in one go.
// An argument error in the last signal therefore leaves the monitor as it was, even when the
// earlier signals were fine.
PyObject* update_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Borrow borrow(as_monitor(self)->binding, kMonitorBindingName);
    if (!borrow) return nullptr;
    Arguments<kUpdateBatch> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    if (!PyDict_Check(a[0])) {
      raise_not_instance("steps", a[0], "dict");
      return nullptr;
    }
    // A snapshot of the entries, holding every key and list: converting the
    // values may run Python code that changes the dict.
    PyRef entries = PyRef::steal(PyDict_Items(a[0]));
    if (!entries) return nullptr;
    std::vector<SignalColumns> columns;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
      PyObject* entry = PyList_GET_ITEM(entries.get(), i);
      if (!collect_signal(PyTuple_GET_ITEM(entry, 0), PyTuple_GET_ITEM(entry, 1), columns)) {
        return nullptr;
      }
    }
    // Catches an empty dict as well as a dict with nothing but empty lists, before the core is
    // called.
    if (sample_count(columns) == 0) {
      raise(PyExc_ValueError, "update_batch requires at least one step");
      return nullptr;
    }
    // The true selects the dict-of-lists form for the unprocessed samples.
    return run_update(*as_monitor(self)->state, columns, true);
  });
}

// Only the first argument is required, because the mapping form has no others. read_arrays checks
// which combination was meant.
constexpr auto kUpdateArrays =
    with_required(signature("Monitor.update_arrays()", "signal", "timestamps", "values"), 1);

/// The two call forms of update_arrays and evaluate's arrays: (signal,
/// timestamps, values) or (traces).
bool read_arrays(PyObject* first, PyObject* timestamps, PyObject* values,
                 std::vector<SignalColumns>& columns) {
  // A str selects the single-signal form, and both arrays must then be present. The test comes
  // first so that a str is never examined as a possible mapping.
  if (PyUnicode_Check(first)) {
    if (timestamps == nullptr || values == nullptr) {
      PyErr_SetString(PyExc_TypeError,
                      "Monitor.update_arrays() with a signal name needs timestamps and values");
      return false;
    }
    return read_signal(first, timestamps, values, columns);
  }
  // An object with an items attribute is accepted besides a dict, so other mapping types can be
  // passed. What is neither gets a message naming both accepted forms.
  if (!PyDict_Check(first) && !PyObject_HasAttrString(first, "items")) {
    PyErr_Format(PyExc_TypeError,
                 "argument 'signal': '%s' object is neither a signal name (str) nor a mapping "
                 "of signal names to (timestamps, values)",
                 short_name(Py_TYPE(first)));
    return false;
  }
  // Refuses a mapping combined with arrays, which would otherwise be ignored without notice.
  if (timestamps != nullptr || values != nullptr) {
    PyErr_SetString(PyExc_TypeError,
                    "Monitor.update_arrays() takes either (signal, timestamps, values) or one "
                    "mapping of signal names to (timestamps, values)");
    return false;
  }
  return read_traces(first, "traces", columns);
}

// The arrays counterpart of update_batch: it differs in how the columns are read and in the form
// of the unprocessed samples, and shares run_update for the rest. The argument errors found by
// read_arrays come before the first sample is fed.
PyObject* update_arrays(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Borrow borrow(as_monitor(self)->binding, kMonitorBindingName);
    if (!borrow) return nullptr;
    Arguments<kUpdateArrays> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    std::vector<SignalColumns> columns;
    if (!read_arrays(a[0], a[1], a[2], columns)) return nullptr;
    if (sample_count(columns) == 0) {
      raise(PyExc_ValueError, "update_arrays requires at least one sample");
      return nullptr;
    }
    // The false asks for unprocessed samples as arrays per signal, which update_arrays accepts as
    // its mapping form.
    return run_update(*as_monitor(self)->state, columns, false);
  });
}

/// The end of a verdicts-only batch: its arrays, or the error it stopped on
/// (an interrupt keeps the exception its signal handler raised). Nothing
/// partial is handed back: these calls are made afresh by `evaluate`.
template <class T>
PyObject* finish_verdicts(const monitor::BatchStatus& status,
                          const monitor::VerdictColumns<T>& verdicts) {
  // Null without raising anything new: the exception set by the signal handler is still pending
  // and goes up unchanged.
  if (status.end == monitor::BatchEnd::Interrupted) return nullptr;
  if (status.end == monitor::BatchEnd::Failed) {
    PyRef message = stop_message(status.message, status.sample);
    // If the message could not be made, an exception from that attempt is already set and is left
    // in place.
    if (message) PyErr_SetObject(PyExc_ValueError, message.get());
    return nullptr;
  }
  // release() gives the reference to the caller, as the method protocol expects of a returned
  // object.
  return verdict_arrays(verdicts).release();
}

constexpr auto kEvaluateArrays = signature("Monitor._evaluate_arrays()", "traces");

// Runs a batch and keeps verdicts only, which spares the memory for the synchronized steps that
// update_arrays returns. It does not raise on empty input, unlike the update methods.
PyObject* evaluate_arrays(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Borrow borrow(as_monitor(self)->binding, kMonitorBindingName);
    if (!borrow) return nullptr;
    Arguments<kEvaluateArrays> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    std::vector<SignalColumns> columns;
    if (!read_traces(a[0], "trace", columns)) return nullptr;
    // As in run_update, these views borrow from `columns`, which lives until the end of the
    // lambda.
    const std::vector<monitor::SampleColumn> merged = views(columns);
    return std::visit(
        [&](auto& m) -> PyObject* {
          using T = DomainOf<std::remove_cvref_t<decltype(m)>>;
          monitor::VerdictColumns<T> verdicts;
          monitor::BatchStatus status;
          // Without columns the core is not called; the default status and the empty verdicts go
          // on to finish_verdicts.
          if (!merged.empty()) {
            status = run_batch(sample_count(columns), [&](const monitor::BatchPoll& poll) {
              return m.evaluate_columns(merged, poll, verdicts);
            });
          }
          return finish_verdicts(status, verdicts);
        },
        as_monitor(self)->state->inner);
  });
}

constexpr auto kEvaluateRows = signature("Monitor._evaluate_rows()", "signals", "blocks", "time");

// The variant for tables in which all signals share a time column. Rows are read into a RowTable
// and fed directly, without first making a separate column for each signal.
PyObject* evaluate_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Borrow borrow(as_monitor(self)->binding, kMonitorBindingName);
    if (!borrow) return nullptr;
    Arguments<kEvaluateRows> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    // Owned by this call and passed to the core by reference, so it has to stay alive until
    // run_batch returns.
    RowTable table;
    if (!read_rows(a[0], a[1], a[2], table)) return nullptr;
    return std::visit(
        [&](auto& m) -> PyObject* {
          using T = DomainOf<std::remove_cvref_t<decltype(m)>>;
          monitor::VerdictColumns<T> verdicts;
          const monitor::BatchStatus status =
              run_batch(table.rows * table.signals.size(), [&](const monitor::BatchPoll& poll) {
                // The size given to run_batch counts cells: 1000 rows of 3 signals make 3000.
                // Cells holding NaN are included although they stand for no sample, so the figure
                // is an upper bound.
                return m.evaluate_rows(table.signals, table.blocks, poll, verdicts);
              });
          return finish_verdicts(status, verdicts);
        },
        as_monitor(self)->state->inner);
  });
}

// --- getters ------------------------------------------------------------------

/// The getters share one shape: thread and borrow check, no arguments, then
/// `Read` the state.
template <const auto& Sig, auto Read>
PyObject* getter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Each pair of Sig and Read gives a separate function, which is what the method table needs,
  // since it stores plain function pointers. Parsing against an empty signature makes stray
  // arguments raise an error.
  return guarded([&]() -> PyObject* {
    Borrow borrow(as_monitor(self)->binding, kMonitorBindingName);
    if (!borrow) return nullptr;
    Arguments<Sig> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    return Read(*as_monitor(self)->state).release();
  });
}

/// Runs `f` on the core monitor whatever its domain.
template <class F>
decltype(auto) on_core(MonitorState& state, F&& f) {
  // decltype(auto) passes a reference result on as a reference, which read_variables depends on.
  // The callable must return the same type for all three domains, as std::visit demands.
  return std::visit(std::forward<F>(f), state.inner);
}

// Copies the core's name set into a new Python set. If a name cannot be converted or added, the
// unfinished set is released and an empty reference reports the error.
constexpr auto read_signal_identifiers = [](MonitorState& state) -> PyRef {
  const core::NameSet names = on_core(state, [](auto& m) { return m.signal_identifiers(); });
  PyRef set = PyRef::steal(PySet_New(nullptr));
  if (!set) return {};
  for (core::Name name : names) {
    PyRef text = to_py(name);
    if (!text || PySet_Add(set.get(), text.get()) < 0) return {};
  }
  return set;
};
// The inner lambda states a reference return type; without it the deduced type would be a value
// and a copy would be made before new_variables sees it.
constexpr auto read_variables = [](MonitorState& state) {
  return PyRef::steal(new_variables(
      on_core(state, [](auto& m) -> const core::Variables& { return m.variables(); })));
};
// Text of the evaluation tree from the core, so it reflects the operators as built and can differ
// from str() of the Formula.
constexpr auto read_specification = [](MonitorState& state) {
  return to_py(on_core(state, [](auto& m) { return m.specification(); }));
};
constexpr auto read_temporal_depth = [](MonitorState& state) {
  return to_py(on_core(state, [](auto& m) { return m.temporal_depth(); }));
};
// This and the next two read the text stored in MonitorState and do not consult the core monitor.
constexpr auto read_algorithm = [](MonitorState& state) { return to_py(state.algorithm); };
constexpr auto read_semantics = [](MonitorState& state) { return to_py(state.semantics); };
constexpr auto read_synchronization = [](MonitorState& state) {
  return to_py(state.synchronization);
};

constexpr auto kGetSignalIdentifiers = signature("Monitor.get_signal_identifiers()");
constexpr auto kGetVariables = signature("Monitor.get_variables()");
constexpr auto kGetSpecification = signature("Monitor.get_specification()");
constexpr auto kGetAlgorithm = signature("Monitor.get_algorithm()");
constexpr auto kGetSemantics = signature("Monitor.get_semantics()");
constexpr auto kGetSynchronizationStrategy = signature("Monitor.get_synchronization_strategy()");
constexpr auto kGetTemporalDepth = signature("Monitor.get_temporal_depth()");

constexpr const char kGetSignalIdentifiersDoc[] = R"doc(get_signal_identifiers($self)
--

The names of the signals the formula reads.

Returns
-------
set[str]

Example
-------
>>> sorted(Monitor(parse_formula("x > 0 && F[0, 1](y < $th)")).get_signal_identifiers())
['x', 'y']
)doc";

constexpr const char kGetVariablesDoc[] = R"doc(get_variables($self)
--

The monitor's runtime variables.

Returns
-------
Variables
    A new Variables object sharing the monitor's store: values set through
    it are read by the monitor's next update.

Example
-------
>>> m = Monitor(parse_formula("x > $th"))
>>> m.get_variables().set("th", 0.5)
>>> m.update("x", 1.0, 0.0).verdicts()
[(0.0, 0.5)]
)doc";

constexpr const char kGetSpecificationDoc[] = R"doc(get_specification($self)
--

The text form of the evaluation tree the monitor runs.

Returns
-------
str
    Operators as built (under Incremental, an implication appears as a
    disjunction with a negated left operand), not the formula's own text.
)doc";

constexpr const char kGetAlgorithmDoc[] = R"doc(get_algorithm($self)
--

The algorithm option as given to the constructor.

Returns
-------
str
    "Incremental" or "Naive".
)doc";

constexpr const char kGetSemanticsDoc[] = R"doc(get_semantics($self)
--

The semantics option as given to the constructor.

Returns
-------
str
    "DelayedQualitative", "EagerQualitative", "DelayedQuantitative" or
    "Rosi".
)doc";

constexpr const char kGetSynchronizationStrategyDoc[] =
    R"doc(get_synchronization_strategy($self)
--

The synchronization option as given to the constructor.

Returns
-------
str
    "ZeroOrderHold", "Linear" or "None" -- the option given, not the
    effective strategy: a formula over one signal needs no alignment and
    runs with None whatever was given, which str(monitor) shows.
)doc";

constexpr const char kGetTemporalDepthDoc[] = R"doc(get_temporal_depth($self)
--

How far ahead of a time point the formula looks, in seconds: the time
after t by which the samples must have arrived for t to be final.

Returns
-------
float

Example
-------
>>> Monitor(parse_formula("G[0, 5](F[0, 1](x > 1))")).get_temporal_depth()
6.0
)doc";

// --- snapshots and copies ------------------------------------------------------

/// The option text a semantics is given by.
std::string_view semantics_option(Semantics semantics) noexcept {
  // Gives back the spelling the constructor accepts, so get_semantics and repr on a restored
  // monitor agree with those of the original. The interval case leaves the switch and returns
  // "Rosi", which also gives the function a return after the switch.
  switch (semantics) {
    case Semantics::DelayedQualitative:
      return "DelayedQualitative";
    case Semantics::EagerQualitative:
      return "EagerQualitative";
    case Semantics::DelayedQuantitative:
      return "DelayedQuantitative";
    case Semantics::RobustnessInterval:
      break;
  }
  return "Rosi";
}

/// A new Monitor object of `type` around a core monitor, bound to this
/// thread, its options those the core monitor was configured with.
PyObject* wrap(PyTypeObject* type, InnerMonitor&& inner) {
  // The options are read before `inner` is moved into the state below; afterwards it would no
  // longer hold the monitor to ask. configured_strategy is used so that the copy reports the
  // option given, not the effective strategy.
  auto [semantics, algorithm, synchronization] = std::visit(
      [](auto& m) {
        return std::tuple(semantics_option(m.semantics()), core::to_string(m.algorithm()),
                          synchronizer::to_string(m.configured_strategy()));
      },
      inner);
  // The signal cache starts empty: it only speeds up name lookup and is not part of what a copy
  // has to carry over.
  auto state = std::make_unique<MonitorState>(
      MonitorState{std::move(inner), std::string(semantics), std::string(algorithm),
                   std::string(synchronization), {}, 0});
  // Same order as in create: state first, then the object, then the transfer of ownership, so a
  // failed allocation leaks nothing.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  as_monitor(self)->binding = ThreadBinding::current();
  as_monitor(self)->state = state.release();
  return self;
}

/// The core monitor restored from `bytes` in the domain its semantics
/// selects; ValueError with the reader's message otherwise.
std::optional<InnerMonitor> restore(std::string_view bytes, const core::Variables* shared) {
  // The semantics is read from the bytes first, because the C++ type of the monitor has to be
  // chosen before the rest can be restored into it.
  auto semantics = monitor::snapshot_semantics(bytes);
  if (!semantics) {
    raise(PyExc_ValueError, semantics.error());
    return std::nullopt;
  }
  // The type_identity argument carries only a type, so one lambda can serve the three domains. It
  // raises the reader's message itself, and the switch can return its result directly.
  auto into = [&]<class T>(std::type_identity<T>) -> std::optional<InnerMonitor> {
    auto restored = StlMonitor<T>::restore(bytes, shared);
    if (!restored) {
      raise(PyExc_ValueError, restored.error());
      return std::nullopt;
    }
    return InnerMonitor(std::in_place_type<StlMonitor<T>>, std::move(*restored));
  };
  // Must map semantics to domains exactly as the switch in create does, or a restored monitor
  // would give verdicts of another type than the original.
  switch (*semantics) {
    case Semantics::DelayedQualitative:
    case Semantics::EagerQualitative:
      return into(std::type_identity<bool>());
    case Semantics::DelayedQuantitative:
      return into(std::type_identity<double>());
    case Semantics::RobustnessInterval:
      break;
  }
  return into(std::type_identity<RobustnessInterval>());
}

/// The monitor's snapshot bytes; ValueError when it cannot be taken.
std::optional<std::string> take_snapshot(MonitorState& state) {
  // A snapshot can fail, in which case the core's message is raised as ValueError and copy_of and
  // snapshot both return null.
  auto bytes = on_core(state, [](auto& m) { return m.snapshot(); });
  if (!bytes) {
    raise(PyExc_ValueError, bytes.error());
    return std::nullopt;
  }
  return std::move(*bytes);
}

/// A copy through a snapshot: the same state, and the original's store
/// when `share_store`, else a store of its own with the same values.
PyObject* copy_of(PyObject* self, bool share_store) {
  // The borrow is taken here, not in shallow_copy and deep_copy, which only parse their arguments
  // and pass the flag.
  Borrow borrow(as_monitor(self)->binding, kMonitorBindingName);
  if (!borrow) return nullptr;
  MonitorState& state = *as_monitor(self)->state;
  auto bytes = take_snapshot(state);
  if (!bytes) return nullptr;
  // Held in a local so that the pointer given to restore stays valid during that call. It is
  // passed on only for a shallow copy; with null the new monitor takes the values carried in the
  // bytes.
  const core::Variables store =
      on_core(state, [](auto& m) -> core::Variables { return m.variables(); });
  auto inner = restore(*bytes, share_store ? &store : nullptr);
  if (!inner) return nullptr;
  // Uses the type of the original, so a copy of a subclass instance is again of that subclass.
  // wrap binds the copy to the thread doing the copying.
  return wrap(Py_TYPE(self), std::move(*inner));
}

constexpr auto kSnapshot = signature("Monitor.snapshot()");
constexpr const char kSnapshotDoc[] = R"doc(snapshot($self)
--

The monitor's whole state as bytes: a checkpoint to resume from.

The bytes hold the configuration, the formula, the runtime variables'
values, the samples held for alignment and every operator's windows and
caches. Their size follows what the windows hold, not how many samples the
monitor has seen. Monitor.from_snapshot() makes a monitor that goes on
exactly as this one would from here: the same outputs, warnings and errors
for every later call. pickle and copy use the same form.

Returns
-------
bytes
    Starts with a format version; only a pelko that reads that version
    restores it.
)doc";

// Returns the same bytes that copy_of uses internally, so checkpoints and copies depend on one
// format.
PyObject* snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Borrow borrow(as_monitor(self)->binding, kMonitorBindingName);
    if (!borrow) return nullptr;
    Arguments<kSnapshot> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    auto bytes = take_snapshot(*as_monitor(self)->state);
    if (!bytes) return nullptr;
    // The length is passed explicitly because the data is binary and may contain zero bytes.
    // Python gets its own copy, so the local string can go.
    return PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size()));
  });
}

constexpr auto kFromSnapshot =
    with_required(signature("Monitor.from_snapshot()", "data", "variables"), 1);
constexpr const char kFromSnapshotDoc[] = R"doc(from_snapshot($type, data, variables=None)
--

A monitor in the state snapshot() captured in data.

Parameters
----------
data : bytes
    What Monitor.snapshot() returned (bytes, bytearray or another buffer).
variables : Variables or None
    None gives the monitor a store of its own holding the values the
    snapshot carries. A Variables object is shared with the monitor and
    left as it is: the monitor reads the values set there.

Returns
-------
Monitor
    Bound to the calling thread, with the options of the monitor that took
    the snapshot.

Raises
------
ValueError
    The bytes are no monitor snapshot ("Not a monitor snapshot"), were
    written in another format version ("Monitor snapshot has format version
    ..."), or are damaged ("Monitor snapshot is damaged: ...").
TypeError
    data is not a bytes-like object, or variables not a Variables.
)doc";

// A class method: the first parameter is the class it was called on, not a Monitor. There is no
// existing monitor to borrow, and the new one is bound to the calling thread by wrap.
PyObject* from_snapshot(PyObject* type, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<kFromSnapshot> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    Py_buffer view;
    // Asks for one contiguous run of bytes. When the object cannot give that, the buffer error is
    // cleared and replaced by a TypeError naming the argument `data`.
    if (PyObject_GetBuffer(a[0], &view, PyBUF_SIMPLE) < 0) {
      PyErr_Clear();
      raise_not_instance("data", a[0], "bytes");
      return nullptr;
    }
    // Copied out: the buffer's owner may be changed by Python code while
    // the monitor is restored.
    std::string bytes(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    // Released as soon as the copy exists, so the returns further down need not take care of the
    // buffer.
    PyBuffer_Release(&view);
    const core::Variables* shared = nullptr;
    if (a[1] != nullptr && a[1] != Py_None) {
      shared = extract_variables(a[1], "variables");
      if (shared == nullptr) return nullptr;
    }
    auto inner = restore(bytes, shared);
    if (!inner) return nullptr;
    return wrap(reinterpret_cast<PyTypeObject*>(type), std::move(*inner));
  });
}

constexpr auto kCopy = signature("Monitor.__copy__()");
constexpr auto kDeepCopy = signature("Monitor.__deepcopy__()", "memo");

// Passes true: both monitors then read one variable store, and a threshold set through either is
// seen by both, while windows and pending samples are separate.
PyObject* shallow_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<kCopy> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    return copy_of(self, true);
  });
}

// The memo argument is required by the protocol and parsed, but not consulted. Passing false gives
// the copy its own store.
PyObject* deep_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<kDeepCopy> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    return copy_of(self, false);
  });
}

// Text from the core monitor, which shows the strategy in effect.
PyObject* str(PyObject* self) {
  return guarded([&]() -> PyObject* {
    Borrow borrow(as_monitor(self)->binding, kMonitorBindingName);
    if (!borrow) return nullptr;
    return to_py(on_core(*as_monitor(self)->state, [](auto& m) { return m.to_string(); }))
        .release();
  });
}

// Shows the stored options, for instance Monitor(semantics='Rosi', algorithm='Incremental',
// synchronization='Linear'). The formula is not included, so the text is not enough to rebuild the
// monitor.
PyObject* repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    Borrow borrow(as_monitor(self)->binding, kMonitorBindingName);
    if (!borrow) return nullptr;
    const MonitorState& state = *as_monitor(self)->state;
    return to_py("Monitor(semantics='" + state.semantics + "', algorithm='" + state.algorithm +
                 "', synchronization='" + state.synchronization + "')")
        .release();
  });
}

constexpr const char kMonitorDoc[] =
    R"doc(Monitor(formula, semantics="DelayedQuantitative", algorithm="Incremental", synchronization="ZeroOrderHold", variables=None)
--

Monitors one formula over timestamped samples fed with update() or
update_batch().

Parameters
----------
formula : Formula
    The formula to monitor (from parse_formula() or the Formula builders).
semantics : str
    What a verdict is; the type of the values in MonitorOutput.verdicts():
      "DelayedQualitative"   bool, once the time point's window is complete
      "EagerQualitative"     bool, as soon as the samples decide it
      "DelayedQuantitative"  float robustness, once the window is complete:
                             > 0 satisfied, < 0 violated, by that margin
      "Rosi"                 (lower, upper) tuple of floats: the robustness
                             values still possible. Reported while the
                             window is open and again as it narrows; final
                             once the window is complete.
algorithm : str
    "Incremental" (the default; every semantics) or "Naive" (recomputes
    over a buffered history; the two Delayed semantics only).
synchronization : str
    How samples of different signals are aligned in time: "ZeroOrderHold"
    (a signal keeps its last value until its next sample), "Linear"
    (interpolated between its samples) or "None" (no estimates). A formula
    over one signal needs no alignment and runs with None whatever is
    given; str(monitor) shows the effective strategy.
variables : Variables or None
    A store of runtime variables ($name thresholds) to share with this
    monitor; None gives the monitor an empty store of its own
    (get_variables()).

Samples
-------
Timestamps are seconds (float, >= 0, nanosecond resolution). Batch entries
are (value, timestamp) tuples: the value comes first. Each signal's samples
must come in strictly increasing time order; a sample that is not later
than its signal's previous one is refused with a warning line on standard
error and the call returns normally (is_pending() is true when nothing was
evaluated). Signals may interleave. NaN values are accepted: a comparison
with NaN is false under the qualitative semantics, and its robustness is
NaN, which minimum and maximum over windows skip (IEEE minNum/maxNum).

Results
-------
Every call returns a MonitorOutput; its verdicts() lists the (time point,
value) pairs the call made known, in time order.

Raises
------
ValueError
    An unknown option ("Invalid semantics. Use ..."; options are
    case-sensitive), or algorithm "Naive" with semantics "Rosi" or
    "EagerQualitative". From update() and update_batch(): a bad timestamp
    or batch, or a runtime variable that is not set. A ValueError from an
    update carries partial_output, a MonitorOutput with the verdicts
    computed before the failure; the monitor stays usable.
TypeError
    An argument of the wrong type.

Until
-----
The two algorithms read left U[a, b] right differently: both look for a
time point t' in [t + a, t + b] where right holds, but Incremental requires
left on [t, t'] (so left at the instant of right counts), while Naive
requires left on [t + a, t') only.

A Monitor is bound to the thread that created it.

Example
-------
>>> m = Monitor(parse_formula("G[0, 1](x > 0.5)"), semantics="DelayedQualitative")
>>> [m.update("x", v, t).verdicts() for t, v in [(0.0, 0.9), (0.5, 0.7), (1.0, 0.2)]]
[[], [], [(0.0, False)]]
)doc";

// Arguments come as a C array plus a tuple of keyword names, which matches the four-parameter form
// of the methods here. Entries that work on the class add METH_CLASS.
constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;

// Must have static storage, because the method objects of the type keep pointing into it. In the
// docstrings, $self and $type mark the bound first parameter, which Python leaves out of the
// signature shown for a bound method.
PyMethodDef methods[] = {
    {"update", method(update), kMethod, kUpdateDoc},
    {"update_batch", method(update_batch), kMethod, kUpdateBatchDoc},
    {"update_arrays", method(update_arrays), kMethod,
     "update_arrays($self, signal, timestamps=None, values=None)\n--\n\n"
     "Feeds a whole recorded trace from arrays: update_arrays(signal, timestamps, values)\n"
     "for one signal, or update_arrays(traces) with a mapping of signal names to\n"
     "(timestamps, values) pairs, each signal with its own timestamps (seconds).\n"
     "\n"
     "float64 buffers (numpy arrays, array.array('d'), memoryview) are read in place;\n"
     "other array-likes (lists, int or float32 arrays, pandas columns) are converted\n"
     "once. The samples are merged by timestamp exactly as update_batch() merges them\n"
     "and the result is that of update() called for each in that order. Bad shapes,\n"
     "non-numeric data and invalid timestamps raise ValueError or TypeError naming\n"
     "the argument before anything is fed.\n"
     "\n"
     "If a sample fails (a runtime variable that is not set), the ValueError names it\n"
     "and carries partial_output (what was computed before it) and unprocessed: a dict\n"
     "of signal -> (timestamps, values) numpy arrays holding the samples after it,\n"
     "to be sent again with update_arrays(e.unprocessed). Ctrl-C stops a long batch\n"
     "between two samples; the KeyboardInterrupt carries the same two attributes."},
    {"_evaluate_arrays", method(evaluate_arrays), kMethod,
     "_evaluate_arrays($self, traces)\n--\n\n"
     "The engine of pelko_python.evaluate(): feeds the mapping as update_arrays() does\n"
     "and returns only the verdicts, as verdict_arrays() would, without keeping the\n"
     "synchronized steps."},
    {"_evaluate_rows", method(evaluate_rows), kMethod,
     "_evaluate_rows($self, signals, blocks, time)\n--\n\n"
     "The engine of pelko_python.evaluate() for wide tables: signals share one time\n"
     "column, given in blocks of (timestamps, [values per signal]) whose time points\n"
     "do not descend; NaN means no sample of that signal in that row. Returns the\n"
     "verdicts as _evaluate_arrays() does for the same samples as per-signal columns.\n"
     "`time` names the time column in messages."},
    {"get_signal_identifiers", method(getter<kGetSignalIdentifiers, read_signal_identifiers>),
     kMethod, kGetSignalIdentifiersDoc},
    {"get_variables", method(getter<kGetVariables, read_variables>), kMethod, kGetVariablesDoc},
    {"get_specification", method(getter<kGetSpecification, read_specification>), kMethod,
     kGetSpecificationDoc},
    {"get_algorithm", method(getter<kGetAlgorithm, read_algorithm>), kMethod, kGetAlgorithmDoc},
    {"get_semantics", method(getter<kGetSemantics, read_semantics>), kMethod, kGetSemanticsDoc},
    {"get_synchronization_strategy",
     method(getter<kGetSynchronizationStrategy, read_synchronization>), kMethod,
     kGetSynchronizationStrategyDoc},
    {"get_temporal_depth", method(getter<kGetTemporalDepth, read_temporal_depth>), kMethod,
     kGetTemporalDepthDoc},
    {"snapshot", method(snapshot), kMethod, kSnapshotDoc},
    {"from_snapshot", method(from_snapshot), kMethod | METH_CLASS, kFromSnapshotDoc},
    {"__copy__", method(shallow_copy), kMethod,
     "__copy__($self)\n--\n\n"
     "A monitor in this one's state that shares its variables store (as a second\n"
     "monitor made with the same Variables would); its evaluation state is its own."},
    {"__deepcopy__", method(deep_copy), kMethod,
     "__deepcopy__($self, memo)\n--\n\n"
     "A monitor in this one's state with a variables store of its own, holding\n"
     "the same values: nothing is shared with the original."},
    // Generic in the type stubs (by verdict type), so Monitor[float] must
    // also work in annotations evaluated at run time.
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "See PEP 585."},
    {nullptr, nullptr, 0, nullptr},
};

// Connects the functions above to the type. No tp_init is given, since create does all the work in
// tp_new and a monitor is complete once it returns.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kMonitorDoc)},
    {Py_tp_new, slot(create)},
    {Py_tp_dealloc, slot(dealloc)},
    {Py_tp_str, slot(str)},
    {Py_tp_repr, slot(repr)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

// Called once by create_types. CPython splits the name at the last dot, giving __module__
// "pelko_python.pelko_python" and __name__ "Monitor". The size has to be that of PyMonitor so that
// binding and state fit; 0 means no variable-sized part.
PyRef create_monitor_type() noexcept {
  PyType_Spec spec = {"pelko_python.pelko_python.Monitor", sizeof(PyMonitor), 0, kTypeFlags, slots};
  return new_type(spec);
}

}  // namespace pelko::python
