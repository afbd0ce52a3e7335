/*
 * Exposes the result of one monitor call to Python as an immutable object. The result sits in a
 * variant with a nested form and a column form per value type; each property or query goes through
 * visit() to an overload for the form held, and the column overloads expand to the nested form
 * when the flat columns alone do not suffice. Pickling writes both forms in one column layout
 * through StateWriter, and StateReader takes the fields back in exactly that order. Freed objects
 * pass through a small pool that dealloc() fills and allocate_monitor_output() empties.
 */
#include "monitor_output.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <cstdint>
#include <vector>

#include "arguments.hpp"
#include "arrays.hpp"

namespace pelko::python {

namespace {

// The cast checks nothing, so `self` must be a MonitorOutput instance. Calls made through the
// type's own methods, getters and slots meet this.
const OutputVariant& output_of(PyObject* self) noexcept {
  return reinterpret_cast<PyMonitorOutput*>(self)->output;
}

/// Runs `f` on the core output whatever its domain.
template <class F>
decltype(auto) visit(PyObject* self, F&& f) {
  // std::visit requires `f` to return the same type for each alternative, so a callable must
  // settle on one type, such as PyRef, whatever the domain.
  return std::visit(std::forward<F>(f), output_of(self));
}

// --- dict keys, interned once -------------------------------------------------

enum Key : std::size_t {
  // The enumerators index both kKeyText and the cache in key(). Insert a new key before kKeyCount
  // and put its text at the same position.
  kInputSignal,
  kInputTimestamp,
  kInputValue,
  kEvaluations,
  kSyncStepSignal,
  kSyncStepTimestamp,
  kSyncStepValue,
  kOutputs,
  kTimestamp,
  kValue,
  kKeyCount
};

// Follows the order of Key: kSyncStepSignal is 4, and the text at index 4 is "sync_step_signal". A
// missing text would still compile and leave a null pointer at the end.
constexpr const char* kKeyText[kKeyCount] = {
    "input_signal",        "input_timestamp", "input_value", "evaluations", "sync_step_signal",
    "sync_step_timestamp", "sync_step_value", "outputs",     "timestamp",   "value",
};

/// Borrowed; null with an exception set if the key cannot be made.
PyObject* key(Key k) noexcept {
  // The array owns one reference per key and never gives it up, which is why callers may borrow. A
  // failed creation leaves the slot null, so the next call tries again.
  static PyObject* keys[kKeyCount] = {};
  if (keys[k] == nullptr) keys[k] = PyUnicode_InternFromString(kKeyText[k]);
  return keys[k];
}

// Takes over `value`; the dict adds its own reference, so the one held here is dropped on return.
// A null value, from a conversion that failed, gives false, which lets callers nest to_py() in the
// call and join several calls with ||.
bool set_item(PyObject* dict, Key k, PyRef value) noexcept {
  PyObject* name = key(k);
  return value && name != nullptr && PyDict_SetItem(dict, name, value.get()) == 0;
}

// --- properties ---------------------------------------------------------------

PyObject* input_signal(PyObject* self, void*) {
  return guarded(
      [&] { return visit(self, [](const auto& o) { return to_py(o.input_signal); }).release(); });
}

PyObject* input_timestamp(PyObject* self, void*) {
  return guarded([&] {
    return visit(self, [](const auto& o) { return to_py(o.input_timestamp); }).release();
  });
}

PyObject* input_value(PyObject* self, void*) {
  return guarded(
      [&] { return visit(self, [](const auto& o) { return to_py(o.input_value); }).release(); });
}

PyObject* rejected(PyObject* self, void*) {
  return guarded([&] {
    return visit(self,
                 [](const auto& o) -> PyRef {
                   // An empty text means that nothing was refused, and becomes None rather than an
                   // empty str.
                   if (o.rejected.empty()) return PyRef::borrow(Py_None);
                   // The signal names in it are escaped, so it is valid UTF-8.
                   return PyRef::steal(PyUnicode_FromStringAndSize(
                       o.rejected.data(), static_cast<Py_ssize_t>(o.rejected.size())));
                 })
        .release();
  });
}

// --- methods ------------------------------------------------------------------

/// The queries without arguments share one shape: parse (to refuse
/// arguments with the usual messages), then compute.
template <const auto& Sig, class Compute>
PyObject* query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                Compute compute) {
  // A failed parse returns null before the output is touched. An empty PyRef from `compute` also
  // releases to null, which tells Python that an exception is set.
  return guarded([&]() -> PyObject* {
    Arguments<Sig> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    return visit(self, compute).release();
  });
}

// PyTuple_Pack takes its own references, so `time` and `value` may drop theirs, while
// PyList_SET_ITEM takes over `pair`. Leaving early is fine with part of the list unfilled:
// destroying a list skips its null slots.
template <class T>
PyRef verdict_list(const monitor::MonitorOutput<T>& output) {
  const auto verdicts = output.verdicts();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(verdicts.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    PyRef time = to_py(verdicts[i].timestamp);
    if (!time) return {};
    PyRef value = to_py(verdicts[i].value);
    if (!value) return {};
    PyObject* pair = PyTuple_Pack(2, time.get(), value.get());
    if (pair == nullptr) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

/// The verdicts of columns, handed to `use(nanos, values)` as spans.
template <class T, class Use>
PyRef with_verdicts(const monitor::OutputColumns<T>& output, Use&& use) {
  // Storage for output.verdicts() to fill when it needs to. The spans may point into these
  // vectors, so `use` must finish with them before returning and must not hand them out.
  std::vector<std::uint64_t> nanos;
  std::vector<typename monitor::OutputColumns<T>::Stored> values;
  const auto [at, value] = output.verdicts(nanos, values);
  return use(at, value);
}

// Has to stand after the nested overload. The call on expand() is resolved by ordinary lookup,
// which sees only what is declared above, and argument-dependent lookup searches the namespaces of
// the argument, not this one. The same holds for the other column overloads that expand.
template <class T>
PyRef verdict_list(const monitor::OutputColumns<T>& output) {
  // Evaluations in `overflow` are not in the flat columns, so a single one sends the whole output
  // through the nested form.
  if (!output.overflow.empty()) return verdict_list(output.expand());
  return with_verdicts(output, [](auto at, auto value) -> PyRef {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(at.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < at.size(); ++i) {
      // Converted through Duration so that a time point becomes the same Python value as in the
      // nested overload.
      PyRef time = to_py(core::Duration::from_nanos(at[i]));
      if (!time) return {};
      // The column may store another type than T: a bool verdict is stored as a byte. Without the
      // cast Python would get an int in place of a bool.
      PyRef v = to_py(static_cast<T>(value[i]));
      if (!v) return {};
      PyObject* pair = PyTuple_Pack(2, time.get(), v.get());
      if (pair == nullptr) return {};
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list;
  });
}

template <class T>
PyRef verdict_columns(const monitor::MonitorOutput<T>& output) {
  return verdict_arrays(output.verdicts());
}

template <class T>
PyRef verdict_columns(const monitor::OutputColumns<T>& output) {
  // As in verdict_list(), flat columns are used directly only without overflow. T is spelled out
  // in the other case because the stored element type does not reveal it: bytes stand for bool.
  if (!output.overflow.empty()) return verdict_arrays(output.expand().verdicts());
  return with_verdicts(output, [](auto at, auto value) { return verdict_arrays<T>(at, value); });
}

// One raw output step as a dict. The || chain stops at the first failed conversion or insertion,
// and the half-filled dict is then dropped with its PyRef.
template <class T>
PyRef output_dict(const core::Step<T>& step) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), kTimestamp, to_py(step.timestamp)) ||
      !set_item(dict.get(), kValue, to_py(step.value))) {
    return {};
  }
  return dict;
}

// Builds the list of outputs first and moves it into the dict last, so a failure on the way leaves
// nothing to undo by hand. A step without outputs still gets its dict, with an empty "outputs"
// list.
template <class T>
PyRef evaluation_dict(const monitor::SyncStepResult<T>& evaluation) {
  PyRef outputs = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(evaluation.outputs.size())));
  if (!outputs) return {};
  for (std::size_t i = 0; i < evaluation.outputs.size(); ++i) {
    PyRef item = output_dict(evaluation.outputs[i]);
    if (!item) return {};
    // The list slot takes over the reference, hence release(); with get() both the list and `item`
    // would drop the same one.
    PyList_SET_ITEM(outputs.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  const auto& step = evaluation.sync_step;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), kSyncStepSignal, to_py(step.signal)) ||
      !set_item(dict.get(), kSyncStepTimestamp, to_py(step.timestamp)) ||
      !set_item(dict.get(), kSyncStepValue, to_py(step.value)) ||
      !set_item(dict.get(), kOutputs, std::move(outputs))) {
    return {};
  }
  return dict;
}

// Walks the evaluations as they are stored, without going through verdicts(), so repeated time
// points stay in and the order is the one in which they were produced.
template <class T>
PyRef whole_dict(const monitor::MonitorOutput<T>& output) {
  PyRef evaluations = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(output.evaluations.size())));
  if (!evaluations) return {};
  for (std::size_t i = 0; i < output.evaluations.size(); ++i) {
    PyRef item = evaluation_dict(output.evaluations[i]);
    if (!item) return {};
    PyList_SET_ITEM(evaluations.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), kInputSignal, to_py(output.input_signal)) ||
      !set_item(dict.get(), kInputTimestamp, to_py(output.input_timestamp)) ||
      !set_item(dict.get(), kInputValue, to_py(output.input_value)) ||
      !set_item(dict.get(), kEvaluations, std::move(evaluations))) {
    return {};
  }
  return dict;
}

template <class T>
PyRef whole_dict(const monitor::OutputColumns<T>& output) {
  // No test for overflow is needed here, since the dict has the shape of the nested form and is
  // built from it in either case.
  return whole_dict(output.expand());
}

template <class T>
std::size_t raw_output_count(const monitor::OutputColumns<T>& output) noexcept {
  return output.output_count();
}

// Relies on raw_output_count() for columns being declared above it, for the lookup reason given at
// verdict_list().
template <class T>
bool any_output(const monitor::OutputColumns<T>& output) noexcept {
  return raw_output_count(output) != 0;
}

// Counts evaluations, not outputs: a step that was evaluated but produced nothing yet is not
// pending, although any_output() is false for it.
template <class T>
bool pending(const monitor::OutputColumns<T>& output) noexcept {
  return output.evaluation_count() == 0;
}

template <class T>
bool pending(const monitor::MonitorOutput<T>& output) noexcept {
  return output.evaluations.empty();
}

template <class T>
std::string debug_text(const monitor::MonitorOutput<T>& output) {
  return output.to_debug_string();
}

template <class T>
std::string debug_text(const monitor::OutputColumns<T>& output) {
  return output.expand().to_debug_string();
}

// Stops at the first evaluation with an output. With evaluations of 0, 2 and 1 outputs it returns
// at the second, where raw_output_count() goes on to 3.
template <class T>
bool any_output(const monitor::MonitorOutput<T>& output) noexcept {
  for (const auto& evaluation : output.evaluations) {
    if (!evaluation.outputs.empty()) return true;
  }
  return false;
}

template <class T>
std::size_t raw_output_count(const monitor::MonitorOutput<T>& output) noexcept {
  std::size_t count = 0;
  for (const auto& evaluation : output.evaluations) count += evaluation.outputs.size();
  return count;
}

// These are passed to query() and entry() as template arguments by reference, which needs objects
// of static storage such as these. A deprecated alias has its own signature, though it shares its
// compute type with the newer name.
constexpr auto kVerdicts = signature("MonitorOutput.verdicts()");
constexpr auto kVerdictArrays = signature("MonitorOutput.verdict_arrays()");
constexpr auto kFinalize = signature("MonitorOutput.finalize()");
constexpr auto kToDict = signature("MonitorOutput.to_dict()");
constexpr auto kHasVerdicts = signature("MonitorOutput.has_verdicts()");
constexpr auto kHasOutputs = signature("MonitorOutput.has_outputs()");
constexpr auto kTotalRawOutputs = signature("MonitorOutput.total_raw_outputs()");
constexpr auto kTotalOutputs = signature("MonitorOutput.total_outputs()");
constexpr auto kIsPending = signature("MonitorOutput.is_pending()");
constexpr auto kIsEmpty = signature("MonitorOutput.is_empty()");

// The first line and the "--" below it are a format that CPython parses: it cuts them off the
// docstring and offers them as __text_signature__. Keep both, and the blank line after them, when
// editing the text.
constexpr const char kVerdictsDoc[] = R"doc(verdicts($self)
--

The verdicts this call made known, one per time point, in time order.

Returns
-------
list[tuple[float, value]]
    (time point in seconds, value) pairs; the value is a bool under
    DelayedQualitative and EagerQualitative, a float robustness under
    DelayedQuantitative, a (lower, upper) tuple under Rosi. When a call
    reports a time point more than once (Rosi refining an interval, or a
    batch), the last report wins.

Example
-------
>>> m = Monitor(parse_formula("x > 0.5"), semantics="Rosi")
>>> m.update("x", 1.0, 0.5).verdicts()
[(0.5, (0.5, 0.5))]
)doc";

constexpr const char kToDictDoc[] = R"doc(to_dict($self)
--

Everything the call computed, as new nested dicts and lists.

Returns
-------
dict
    {"input_signal": str, "input_timestamp": float, "input_value": float,
     "evaluations": [{"sync_step_signal": str, "sync_step_timestamp": float,
                      "sync_step_value": float,
                      "outputs": [{"timestamp": float, "value": value}]}]}
    with one evaluation per synchronized step (sync_step_value may be an
    estimate made by the synchronization strategy) and every output step
    in the order produced, repeats included. Use verdicts() for the
    verdicts themselves.
)doc";

constexpr const char kHasVerdictsDoc[] = R"doc(has_verdicts($self)
--

Whether the call produced at least one output.

Returns
-------
bool
)doc";

constexpr const char kTotalRawOutputsDoc[] = R"doc(total_raw_outputs($self)
--

The number of output steps the call produced, repeats of a time point
counted each time (so it may exceed len(verdicts())).

Returns
-------
int
)doc";

constexpr const char kIsPendingDoc[] = R"doc(is_pending($self)
--

Whether the call evaluated nothing at all: its sample (or every sample of
its batch) was refused as out of order.

Returns
-------
bool
    False as soon as one sample was evaluated, even if no verdict is final
    yet (then has_verdicts() may still be False).
)doc";

// The query types from here on are empty, so entry() can take them as template arguments and
// create them on the spot. Their operator() is generic, and the overload is chosen by the static
// type of the alternative that visit() passes in.
struct VerdictList {
  PyRef operator()(const auto& o) const { return verdict_list(o); }
};
struct VerdictArrays {
  PyRef operator()(const auto& o) const { return verdict_columns(o); }
};
struct WholeDict {
  PyRef operator()(const auto& o) const { return whole_dict(o); }
};
struct HasVerdicts {
  PyRef operator()(const auto& o) const { return to_py(any_output(o)); }
};
struct TotalRawOutputs {
  PyRef operator()(const auto& o) const {
    return PyRef::steal(PyLong_FromSize_t(raw_output_count(o)));
  }
};
struct IsPending {
  PyRef operator()(const auto& o) const { return to_py(pending(o)); }
};

// --- state, for pickling ------------------------------------------------------
//
// The state is bytes: a tag, a version, the domain, then the columns of
// OutputColumns (an output made by update() is first put in columns), all
// little-endian. Loading checks every count against the bytes left before
// allocating and every invariant the methods rely on, so bytes that are not
// a state give ValueError.

constexpr std::string_view kStateTag = "pelko.MonitorOutput";
// Goes up whenever state_of() changes what it writes. The loader refuses any other number, and
// without that step bytes in the old layout would be read as the new one.
constexpr std::uint32_t kStateVersion = 1;

// Part of the stored bytes, so the numbers must keep their meaning. A further value type would
// also fall into 2 and be taken for RobustnessInterval, so it needs a case of its own here and in
// monitor_output_from_state().
template <class T>
constexpr std::uint8_t kDomain = std::is_same_v<T, bool>     ? 0
                                 : std::is_same_v<T, double> ? 1
                                                             : 2;

// Its own inverse, so writer and reader share it. The version 1 is stored as the bytes 1, 0, 0, 0
// on either kind of machine.
template <class U>
U little(U value) noexcept {
  if constexpr (std::endian::native == std::endian::big) return std::byteswap(value);
  return value;
}

// Appends values back to back, with no padding and no type marks, so the reader can only follow by
// asking for the same types in the same order.
class StateWriter {
 public:
  std::string bytes;

  template <class U>
  void put(U value) {
    if constexpr (std::is_same_v<U, double>) {
      // Stores the bit pattern, so NaN, infinities and negative zero come back exactly.
      put(std::bit_cast<std::uint64_t>(value));
    } else if constexpr (std::is_same_v<U, core::RobustnessInterval>) {
      put(value.lower);
      put(value.upper);
    } else {
      value = little(value);
      bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
  }
  void put(core::Duration d) {
    put(d.secs);
    put(d.nanos);
  }
  // The length goes first, as 64 bits, and no terminator follows: a text of 3 bytes takes 11.
  void put(std::string_view text) {
    put(std::uint64_t{text.size()});
    bytes.append(text);
  }
  // Written as text, which StateReader interns again, so the state does not depend on the names
  // alive in the process that loads it.
  void put(core::Name name) { put(name.view()); }
  template <class U, class A>
  void put_column(const std::vector<U, A>& column) {
    put(std::uint64_t{column.size()});
    if constexpr (std::endian::native == std::endian::little) {
      // Copies the whole column at once, yet must give the same bytes as put() on each element,
      // because get_column() reads element by element. A struct element therefore needs its fields
      // in the order put() writes them, with no padding.
      bytes.append(reinterpret_cast<const char*>(column.data()), column.size() * sizeof(U));
    } else {
      for (const U& value : column) put(value);
    }
  }
};

// The field order here is the format. After the tag, version and domain, which
// monitor_output_from_state() consumes, read_state() repeats it line by line, so the two functions
// must change together.
template <class T>
std::string state_of(const monitor::OutputColumns<T>& o) {
  StateWriter w;
  w.bytes.append(kStateTag);
  w.put(kStateVersion);
  w.put(kDomain<T>);
  w.put(o.input_signal);
  w.put(o.input_timestamp);
  w.put(o.input_value);
  // The conversion is needed: a std::string would match the template put() exactly, and the bytes
  // of the string object would be written instead of its text.
  w.put(std::string_view(o.rejected));
  w.put(std::uint64_t{o.signals.size()});
  for (const core::Name name : o.signals) w.put(name);
  w.put(std::uint64_t{o.sync.size()});
  // A record refers to its signal by index into `signals`, so the names are written before the
  // records and are known when the index is checked on loading.
  for (const auto& record : o.sync) {
    w.put(record.nanos);
    w.put(record.value);
    w.put(record.signal);
    w.put(record.outputs);
  }
  // The outputs of all records share these two columns, and each record holds only its count.
  // Counts of 2, 0 and 1 go with 3 times and 3 values.
  w.put_column(o.output_nanos);
  w.put_column(o.output_values);
  // Overflow evaluations carry their own signal, time and outputs and do not use the columns. The
  // `ascending` flag is not written, since read_state() works it out from the times.
  w.put(std::uint64_t{o.overflow.size()});
  for (const auto& evaluation : o.overflow) {
    w.put(evaluation.sync_step.signal);
    w.put(evaluation.sync_step.value);
    w.put(evaluation.sync_step.timestamp);
    w.put(std::uint64_t{evaluation.outputs.size()});
    for (const auto& out : evaluation.outputs) {
      w.put(out.timestamp);
      w.put(out.value);
    }
  }
  // `bytes` is a member, not a local variable, so without std::move the return would copy the
  // whole state.
  return std::move(w.bytes);
}

// Goes through columns so that there is one format to read; restore() therefore builds an
// OutputColumns whichever form was pickled. add() is given evaluations only, so the fields outside
// them are copied by hand, and a new one must be added here too.
template <class T>
std::string state_of(const monitor::MonitorOutput<T>& o) {
  monitor::OutputColumns<T> columns;
  columns.input_signal = o.input_signal;
  columns.input_timestamp = o.input_timestamp;
  columns.input_value = o.input_value;
  columns.rejected = o.rejected;
  for (const auto& evaluation : o.evaluations) columns.add(evaluation);
  return state_of(columns);
}

/// Reads a state; every get is false once the bytes run out or a value is
/// out of its range, with `why` saying what.
class StateReader {
 public:
  // Keeps a view, not a copy: the bytes must stay alive and unchanged while the reader is in use.
  explicit StateReader(std::string_view bytes) noexcept : rest_(bytes) {}

  const char* why = nullptr;
  std::vector<core::OwnedName> names;  // keeps every name read alive

  // Keeps the first reason, the one closest to the cause, and returns false so that a caller can
  // fail and return in one statement.
  bool fail(const char* reason) noexcept {
    if (why == nullptr) why = reason;
    return false;
  }
  bool done() const noexcept { return rest_.empty(); }
  std::size_t left() const noexcept { return rest_.size(); }
  bool take(std::string_view tag) {
    if (!rest_.starts_with(tag)) return fail("it does not start with the MonitorOutput tag");
    rest_.remove_prefix(tag.size());
    return true;
  }

  template <class U>
  bool get(U& value) {
    if constexpr (std::is_same_v<U, double>) {
      std::uint64_t bits = 0;
      if (!get(bits)) return false;
      value = std::bit_cast<double>(bits);
      return true;
    } else if constexpr (std::is_same_v<U, core::RobustnessInterval>) {
      // && fixes the order, lower before upper, to match the writer.
      return get(value.lower) && get(value.upper);
    } else if constexpr (std::is_same_v<U, bool>) {
      // Read as a byte and checked before it becomes a bool, since copying a byte such as 2
      // straight into a bool would be undefined behaviour.
      std::uint8_t byte = 0;
      if (!get(byte)) return false;
      if (byte > 1) return fail("a bool verdict is neither 0 nor 1");
      value = byte != 0;
      return true;
    } else {
      // Tested before anything is consumed. memcpy is used because values lie at arbitrary offsets
      // in the bytes and may not be aligned for U.
      if (rest_.size() < sizeof value) return fail("it ends too early");
      std::memcpy(&value, rest_.data(), sizeof value);
      rest_.remove_prefix(sizeof value);
      value = little(value);
      return true;
    }
  }
  bool get(core::Duration& d) {
    if (!get(d.secs) || !get(d.nanos)) return false;
    // Keeps the fraction below one second: 999999999 nanoseconds pass, 1000000000 do not, as they
    // belong in `secs`.
    if (d.nanos >= core::Duration::kNanosPerSec) return fail("a time has 10^9 nanoseconds or more");
    return true;
  }
  bool get(std::string& text) {
    std::uint64_t size = 0;
    if (!get(size)) return false;
    // Compared before the text is assigned, so the length read can never reach past the bytes
    // left.
    if (size > rest_.size()) return fail("it ends too early");
    text.assign(rest_.data(), size);
    rest_.remove_prefix(size);
    // Texts go to Python as str.
    PyRef check =
        PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(size), "strict"));
    // The decoded str serves only as a test and is dropped at once. The exception is cleared
    // because the reason travels in `why`; left set, it would keep monitor_output_from_state()
    // from raising its own message.
    if (!check) {
      PyErr_Clear();
      return fail("a text is not UTF-8");
    }
    return true;
  }
  bool get(core::Name& name) {
    std::string text;
    if (!get(text)) return false;
    // The owner is stored in `names` and the plain Name taken from it there; a temporary owner
    // would be gone at the end of the statement. The name is thus good for as long as the reader
    // lives.
    name = names.emplace_back(core::OwnedName::intern(text)).name();
    return true;
  }
  template <class U, class A>
  bool get_column(std::vector<U, A>& column) {
    std::uint64_t size = 0;
    if (!get(size)) return false;
    // Checked before allocating: a damaged count must not ask for terabytes.
    if (size > rest_.size() / sizeof(U)) return fail("it ends too early");
    // The division in the test above cannot overflow, as size * sizeof(U) could. With 40 bytes
    // left and elements of 8 bytes, 5 are accepted and 6 refused.
    column.resize(size);
    for (U& value : column) {
      if (!get(value)) return false;
    }
    return true;
  }

 private:
  std::string_view rest_;
};

// Expects the reader just behind the domain byte. On false `o` may be partly filled and has to be
// dropped, as restore() does.
template <class T>
bool read_state(StateReader& r, monitor::OutputColumns<T>& o) {
  std::uint64_t count = 0;
  if (!r.get(o.input_signal) || !r.get(o.input_timestamp) || !r.get(o.input_value) ||
      !r.get(o.rejected) || !r.get(count)) {
    return false;
  }
  // The count needs no check of its own: each name takes at least the 8 bytes of its length, so a
  // count that is too large fails when the bytes run out, and the vector grows only with what was
  // really read.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!r.get(o.signals.emplace_back())) return false;
  }
  std::uint64_t steps = 0;
  if (!r.get(steps)) return false;
  // A record takes 24 bytes: a count beyond what is left is damage.
  if (steps > r.left() / 24) return r.fail("it ends too early");
  // Allocates all records at once, hence the test before it: with 47 bytes left one record is
  // accepted and two are refused.
  o.sync.resize(steps);
  std::uint64_t outputs = 0;
  for (auto& record : o.sync) {
    if (!r.get(record.nanos) || !r.get(record.value) || !r.get(record.signal) ||
        !r.get(record.outputs)) {
      return false;
    }
    // Also refuses any record when the list of signals is empty, because index 0 is then out of
    // range already.
    if (record.signal >= o.signals.size()) return r.fail("a signal index is out of range");
    outputs += record.outputs;  // < 2^32 * 2^61: no overflow
  }
  if (!r.get_column(o.output_nanos) || !r.get_column(o.output_values)) return false;
  // Ties three things together: the sum of the record counts and the lengths of both columns. Code
  // that walks the records can then take outputs from the columns without running past their end.
  if (outputs != o.output_nanos.size() || outputs != o.output_values.size()) {
    return r.fail("its output counts do not match its outputs");
  }
  if constexpr (std::is_same_v<T, bool>) {
    // The column was read as plain bytes, so the test in get() for bool did not apply to it and is
    // made here.
    for (const std::uint8_t value : o.output_values) {
      if (value > 1) return r.fail("a bool verdict is neither 0 nor 1");
    }
  }
  // Works out again the flag the state leaves out. Equal neighbours clear it too: the times 5, 7,
  // 7 are not ascending, 5, 7, 9 are. Columns of no or one entry never enter the loop.
  for (std::size_t i = 1; i < o.output_nanos.size(); ++i) {
    if (o.output_nanos[i] <= o.output_nanos[i - 1]) o.ascending = false;
  }
  if (!r.get(count)) return false;
  // As with the signals, each round uses up bytes, so a count that is too large ends in a failed
  // read rather than one large allocation.
  for (std::uint64_t i = 0; i < count; ++i) {
    auto& evaluation = o.overflow.emplace_back();
    std::uint64_t n = 0;
    if (!r.get(evaluation.sync_step.signal) || !r.get(evaluation.sync_step.value) ||
        !r.get(evaluation.sync_step.timestamp) || !r.get(n)) {
      return false;
    }
    for (std::uint64_t j = 0; j < n; ++j) {
      // The state holds no name for an output step, so it gets the fixed output name; the value
      // and time are placeholders until the two reads below.
      core::Step<T> out{core::Name::output(), T{}, core::Duration{}};
      if (!r.get(out.timestamp) || !r.get(out.value)) return false;
      evaluation.outputs.push_back(out);
    }
  }
  // A state must fill its bytes exactly, so two states joined together are refused instead of the
  // second being dropped silently.
  if (!r.done()) return r.fail("bytes follow its end");
  return true;
}

// Null can come back without an exception set, namely when read_state() fails; the reason is then
// in `r` and monitor_output_from_state() raises it.
template <class T>
PyObject* restore(StateReader& r) {
  monitor::OutputColumns<T> output;
  if (!read_state(r, output)) return nullptr;
  // The reader's names stay alive until the output holds its own.
  return new_monitor_output(std::move(output));
}

constexpr auto kState = signature("MonitorOutput._state()");
constexpr auto kFromState = signature("MonitorOutput._from_state()", "state");

struct State {
  PyRef operator()(const auto& o) const {
    const std::string bytes = state_of(o);
    return PyRef::steal(
        PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  }
};

// Registered as a static method, so the first parameter carries no object and is ignored. The type
// of the argument is checked further on, in monitor_output_from_state().
PyObject* from_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<kFromState> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    return monitor_output_from_state(a[0]);
  });
}

/// A METH_FASTCALL | METH_KEYWORDS entry for the query `Compute` named by `Sig`.
template <const auto& Sig, class Compute>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Each pair of `Sig` and `Compute` gives a separate plain function, whose address the method
  // table can hold; a lambda with captures could not go there.
  return query<Sig>(self, args, nargs, kwnames, Compute{});
}

PyObject* str(PyObject* self) {
  return guarded(
      [&] { return to_py(visit(self, [](const auto& o) { return o.to_string(); })).release(); });
}

// Uses debug_text() rather than a member of the output, because columns have to be expanded before
// they can give this text; str() can ask either form directly.
PyObject* repr(PyObject* self) {
  return guarded(
      [&] { return to_py(visit(self, [](const auto& o) { return debug_text(o); })).release(); });
}

// Blocks of MonitorOutput objects that were freed, kept for the next ones: a
// monitor fed sample by sample makes and drops one object per call, and the
// object is too big for Python's small-object allocator, so each would cost a
// malloc, a clearing of the block and a free. Guarded by the GIL.
#ifndef Py_GIL_DISABLED
struct SpareBlocks {
  // Entries below `size` are raw blocks whose C++ members are destroyed and which hold no
  // reference to the type; entries from `size` on are stale.
  std::array<PyObject*, 16> blocks{};
  std::size_t size = 0;
};
SpareBlocks spare;
#endif

// Python allocated the memory, so C++ runs no destructor by itself and both members are destroyed
// by hand. The output goes first, since `names` holds the names it refers to.
void dealloc(PyObject* self) {
  reinterpret_cast<PyMonitorOutput*>(self)->output.~OutputVariant();
  reinterpret_cast<PyMonitorOutput*>(self)->names.~OutputNames();
#ifndef Py_GIL_DISABLED
  PyTypeObject* type = Py_TYPE(self);
  // Only blocks of exactly this type are kept, so that a reused one has the right size. When 16
  // are waiting, the next block is freed as usual.
  if (spare.size < spare.blocks.size() && type == types().monitor_output) {
    spare.blocks[spare.size++] = self;
    Py_DECREF(type);  // as free_object does; taken again when the block is reused
    return;
  }
#endif
  free_object(self);
}

constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;

// Serves both table entries: the second argument is null for __copy__ and the memo for
// __deepcopy__, and neither is used. The caller owns what a method returns, hence the new
// reference.
PyObject* same_object(PyObject* self, PyObject*) {
  // Immutable: a copy, shallow or deep, is the object itself (as for tuple).
  return Py_NewRef(self);
}

// CPython's method descriptors point into this array, so it must live as long as the type. The
// null entry ends it. Deprecated names run the same compute type as their successors, so the two
// cannot drift apart.
PyMethodDef methods[] = {
    {"verdicts", method(entry<kVerdicts, VerdictList>), kMethod, kVerdictsDoc},
    {"verdict_arrays", method(entry<kVerdictArrays, VerdictArrays>), kMethod,
     "verdict_arrays($self)\n--\n\n"
     "The verdicts as columns: a (timestamps, values) pair of numpy arrays with the\n"
     "content and order of verdicts(). timestamps is float64 seconds; values is bool\n"
     "under DelayedQualitative and EagerQualitative, float64 under\n"
     "DelayedQuantitative, and an (n, 2) float64 array of lower and upper bounds\n"
     "under Rosi."},
    {"to_dict", method(entry<kToDict, WholeDict>), kMethod, kToDictDoc},
    {"has_verdicts", method(entry<kHasVerdicts, HasVerdicts>), kMethod, kHasVerdictsDoc},
    {"total_raw_outputs", method(entry<kTotalRawOutputs, TotalRawOutputs>), kMethod,
     kTotalRawOutputsDoc},
    {"is_pending", method(entry<kIsPending, IsPending>), kMethod, kIsPendingDoc},
    {"has_outputs", method(entry<kHasOutputs, HasVerdicts>), kMethod,
     "has_outputs($self)\n--\n\nDeprecated: use has_verdicts() instead."},
    {"total_outputs", method(entry<kTotalOutputs, TotalRawOutputs>), kMethod,
     "total_outputs($self)\n--\n\nDeprecated: use total_raw_outputs() instead."},
    {"is_empty", method(entry<kIsEmpty, IsPending>), kMethod,
     "is_empty($self)\n--\n\nDeprecated: use is_pending() instead."},
    {"finalize", method(entry<kFinalize, VerdictList>), kMethod,
     "finalize($self)\n--\n\nDeprecated: use verdicts() instead."},
    {"_state", method(entry<kState, State>), kMethod,
     "_state($self)\n--\n\nThe output as bytes, for pickling."},
    {"_from_state", method(from_state), kMethod | METH_STATIC,
     "_from_state(state)\n--\n\nRebuilds an output from what _state() returned; ValueError "
     "for bytes that are not such a state."},
    {"__copy__", same_object, METH_NOARGS,
     "__copy__($self, /)\n--\n\nThe output itself: it never changes."},
    {"__deepcopy__", same_object, METH_O,
     "__deepcopy__($self, memo, /)\n--\n\nThe output itself: it never changes."},
    // Generic in the type stubs (by verdict type), so MonitorOutput[float]
    // must also work in annotations evaluated at run time.
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "See PEP 585."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make the attributes read-only: assigning to one raises AttributeError.
PyGetSetDef properties[] = {
    {"input_signal", input_signal, nullptr, "The signal of the sample given to the call.", nullptr},
    {"input_timestamp", input_timestamp, nullptr, "That sample's timestamp in seconds.", nullptr},
    {"input_value", input_value, nullptr, "That sample's value.", nullptr},
    {"rejected", rejected, nullptr,
     "None when every sample given was accepted; otherwise why not, one line per refused "
     "sample: \"Ignoring step for signal '...' at ... Timestamp must be strictly increasing "
     "(last: ...).\"",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kMonitorOutputDoc[] =
    R"doc(The result of one Monitor.update or Monitor.update_batch call.

It owns its data and never changes. verdicts() gives the (time point,
value) pairs the call made known; the value type follows the monitor's
semantics (bool, float robustness, or a (lower, upper) tuple under Rosi).
to_dict() gives every synchronized step with its raw outputs; str() and
repr() give the library's text forms. input_signal, input_timestamp and
input_value describe the sample given to the call (for a batch, the last
one processed). MonitorOutput objects are made by Monitor only; they
pickle, and copy.copy and copy.deepcopy return the object itself.

Example
-------
>>> m = Monitor(parse_formula("x > 0"), semantics="DelayedQualitative")
>>> out = m.update("x", 1.0, 0.5)
>>> out.verdicts(), out.input_timestamp
([(0.5, True)], 0.5)
>>> print(out)
t=500ms: true
)doc";

// A slot holds a void*, so the docstring needs the const_cast. tp_new refuses calls from Python,
// which leaves allocate_monitor_output() as the way to get a block; the zero entry ends the list.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kMonitorOutputDoc)},
    {Py_tp_new, slot(refuse_construction)},
    {Py_tp_dealloc, slot(dealloc)},
    {Py_tp_str, slot(str)},
    {Py_tp_repr, slot(repr)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {0, nullptr},
};

}  // namespace

PyObject* monitor_output_from_state(PyObject* state) noexcept {
  return guarded([&]() -> PyObject* {
    if (!PyBytes_Check(state)) {
      raise_not_instance("state", state, "bytes");
      return nullptr;
    }
    // Views the buffer of the bytes object without copying it, so `state` must stay referenced
    // until the call returns.
    StateReader r(std::string_view(PyBytes_AS_STRING(state),
                                   static_cast<std::size_t>(PyBytes_GET_SIZE(state))));
    std::uint32_t version = 0;
    std::uint8_t domain = 0;
    PyObject* made = nullptr;
    if (r.take(kStateTag) && r.get(version)) {
      // Checked before anything else is read, because the layout behind the version is known for
      // this version only. It has its own message, so that a state from another version is not
      // reported as invalid bytes.
      if (version != kStateVersion) {
        PyErr_Format(PyExc_ValueError,
                     "not a MonitorOutput state this version can read: its version is %lu, "
                     "this one reads %lu",
                     static_cast<unsigned long>(version), static_cast<unsigned long>(kStateVersion));
        return nullptr;
      }
      if (r.get(domain)) {
        // The domain byte picks T for all that follows. An unknown one, such as 3, only records a
        // reason; `made` stays null and the error is raised below.
        switch (domain) {
          case kDomain<bool>: made = restore<bool>(r); break;
          case kDomain<double>: made = restore<double>(r); break;
          case kDomain<core::RobustnessInterval>: made = restore<core::RobustnessInterval>(r); break;
          default: r.fail("its value type is unknown");
        }
      }
    }
    // An exception already set, for instance while the object was being made, is kept; only a
    // plain read failure is turned into ValueError with the reader's reason.
    if (made == nullptr && !PyErr_Occurred()) {
      PyErr_Format(PyExc_ValueError, "not a valid MonitorOutput state: %s",
                   r.why != nullptr ? r.why : "it could not be read");
    }
    return made;
  });
}

// The caller must construct `output` and `names` in the block before the object can be released,
// since dealloc() destroys both unconditionally.
PyObject* allocate_monitor_output() noexcept {
  PyTypeObject* type = types().monitor_output;
#ifndef Py_GIL_DISABLED
  // PyObject_Init sets the type and the reference count and takes the reference to the type that
  // dealloc() gave back. It does not clear the rest, so unlike a block from tp_alloc this one
  // still holds old bytes, and the caller must not count on zeros.
  if (spare.size > 0) return PyObject_Init(spare.blocks[--spare.size], type);
#endif
  return type->tp_alloc(type, 0);
}

PyRef create_monitor_output_type() noexcept {
  // The part of the name before the last dot becomes __module__, the rest __name__. The size given
  // here is that of each block, the spare ones included.
  PyType_Spec spec = {"pelko_python.pelko_python.MonitorOutput", sizeof(PyMonitorOutput), 0,
                      kTypeFlags, slots};
  return new_type(spec);
}

}  // namespace pelko::python
