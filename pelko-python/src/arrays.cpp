/*
 * Brings columns of samples from Python objects into C++ and hands results back as numpy arrays. A
 * DoubleColumn either views a float64 buffer in place or holds converted numbers; timestamps are
 * range checked, and samples out of order get a sorted index list while the data stays where it
 * is. After a run, the unprocessed functions use the batch status to return what was not taken,
 * and verdict_arrays copies verdicts into new arrays. The code works with the interpreter lock
 * held, except poll, which is entered without it and takes it just for the signal check.
 */
#include "arrays.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <string_view>

#include "arguments.hpp"
#include "binding.hpp"

namespace pelko::python {

namespace {

/// numpy, imported on first use and kept for the life of the process (like
/// the type objects). Borrowed; null with ImportError set.
PyObject* numpy() {
  // Stays null after a failed import, so the next call tries again.
  static PyObject* module = nullptr;
  if (module == nullptr) {
    module = PyImport_ImportModule("numpy");
    // Only an ImportError is reworded; whatever else numpy raises while loading passes through
    // unchanged.
    if (module == nullptr && PyErr_ExceptionMatches(PyExc_ImportError)) {
      PyRef cause = take_exception();
      PyErr_SetString(PyExc_ImportError, "pelko_python needs numpy for arrays: pip install numpy");
      PyRef error = take_exception();
      PyException_SetCause(error.get(), cause.release());
      restore_exception(std::move(error));
    }
  }
  return module;
}

/// Formats of a native float64 buffer.
bool is_native_f64(const char* format) {
  if (format == nullptr) return false;  // unsigned bytes
  // A plain "d" and the prefixes "@" and "=" mean native byte order. "<" is little-endian, ">" and
  // "!" are big-endian, so which of them counts as native depends on the machine.
  std::string_view f(format);
  if (f == "d" || f == "@d" || f == "=d") return true;
  if constexpr (std::endian::native == std::endian::little) return f == "<d";
  return f == ">d" || f == "!d";
}

/// "{context}: ..." as a ValueError or TypeError, keeping the original
/// exception (numpy's, a __float__'s) as the cause.
void add_context(const std::string& context) {
  // Exceptions of other kinds, such as MemoryError or KeyboardInterrupt, stay pending as they are.
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
    return;
  }
  // The match includes subclasses, so a UnicodeDecodeError comes out as a plain ValueError with
  // the original as its cause. The type has to be picked before take_exception clears the pending
  // error.
  PyObject* type = PyErr_ExceptionMatches(PyExc_TypeError) ? PyExc_TypeError : PyExc_ValueError;
  PyRef cause = take_exception();
  PyRef text = PyRef::steal(PyObject_Str(cause.get()));
  if (!text) return;
  PyErr_Format(type, "%s: %U", context.c_str(), text.get());
  PyRef renamed = take_exception();
  PyException_SetCause(renamed.get(), cause.release());
  restore_exception(std::move(renamed));
}

/// Python's repr of a float ("nan", "-1.0").
std::string float_repr(double value) {
  // Format 'r' gives the shortest text that reads back as the same double, and the flag adds ".0"
  // to whole numbers. The buffer belongs to the caller and goes back through PyMem_Free.
  char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (text == nullptr) {
    // The text only decorates an error message, so a failure here is dropped: a leftover exception
    // would get in the way of the one about to be raised.
    PyErr_Clear();
    return "?";
  }
  std::string out(text);
  PyMem_Free(text);
  return out;
}

/// The signal name as its repr, so control characters show escaped.
std::string quoted(PyObject* key) {
  // Repr can fail or give text that has no UTF-8 form; as in float_repr, "?" then takes its place
  // so that the real error is still reported.
  PyRef text = PyRef::steal(PyObject_Repr(key));
  if (!text) {
    PyErr_Clear();
    return "?";
  }
  auto utf8 = extract_utf8(text.get(), "signal");
  if (!utf8) {
    PyErr_Clear();
    return "?";
  }
  return std::string(*utf8);
}

/// Checks every timestamp and records whether they ascend; false with
/// ValueError set.
bool check_timestamps(SignalColumns& column, const std::string& context) {
  const double* t = column.timestamps.data();
  const std::size_t n = column.timestamps.size();
  bool ascending = true;
  for (std::size_t i = 0; i < n; ++i) {
    // Exactly the values the conversion to a duration accepts; NaN fails.
    if (!(t[i] >= 0.0 && t[i] < 0x1p64)) [[unlikely]] {
      // The conversion is repeated only to learn its reason for refusing, which goes into the
      // message.
      auto converted = core::Duration::from_secs_f64(t[i]);
      const std::string_view why =
          converted ? std::string_view("not a valid time") : core::message(converted.error());
      const std::string message = context + ": element " + std::to_string(i) + " (" +
                                  float_repr(t[i]) + "): " + std::string(why);
      raise(PyExc_ValueError, message);
      return false;
    }
    // Compares raw seconds, which is cheap. Two values that descend but round to the same
    // nanosecond also clear the flag; the stable sort below then leaves them in their given order.
    if (i > 0 && t[i] < t[i - 1]) ascending = false;
  }
  // An empty order means the samples already ascend and position p is index p. Clearing it also
  // removes an order from an earlier check.
  column.order.clear();
  if (!ascending) {
    // Stable by duration, as update_batch sorts: two seconds values that
    // round to one nanosecond keep their given order.
    std::vector<core::Duration> at(n);
    // The dereference relies on the loop above, which has returned for every value the conversion
    // refuses.
    for (std::size_t i = 0; i < n; ++i) at[i] = *core::Duration::from_secs_f64(t[i]);
    // order[p] is the original index of the sample that comes p-th in time. Timestamps 2, 0, 1
    // give the order 1, 2, 0.
    column.order.resize(n);
    std::iota(column.order.begin(), column.order.end(), std::size_t{0});
    std::stable_sort(column.order.begin(), column.order.end(),
                     [&](std::size_t a, std::size_t b) { return at[a] < at[b]; });
  }
  return true;
}

// The count is appended straight to `where`, so the caller supplies the words or punctuation in
// between. With "argument 'values': ", three timestamps and two values, the message is "argument
// 'values': 3 timestamps but 2 values".
bool check_lengths(const SignalColumns& column, const std::string& where) {
  if (column.timestamps.size() == column.values.size()) return true;
  const std::string message = where + std::to_string(column.timestamps.size()) +
                              " timestamps but " + std::to_string(column.values.size()) + " values";
  raise(PyExc_ValueError, message);
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// DoubleColumn

DoubleColumn::DoubleColumn(DoubleColumn&& other) noexcept
    : view_(std::move(other.view_)),
      owner_(std::move(other.owner_)),
      converted_(std::move(other.converted_)),
      storage_(std::move(other.storage_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {
  // A vector's heap storage stays where it is when the vector moves.
}

// Needs the interpreter lock, since releasing a buffer calls into its exporter. A moved-from
// column has a null view_, so each buffer is released once. This body runs before the members are
// destroyed, so owner_ still holds the exporter at that point.
DoubleColumn::~DoubleColumn() {
  if (view_) PyBuffer_Release(view_.get());
}

// The pointer is taken after the move, from the vector that now owns the numbers. owner_ stays
// empty, which makes tail() copy.
void DoubleColumn::adopt(std::vector<double> numbers) noexcept {
  storage_ = std::move(numbers);
  data_ = storage_.data();
  size_ = storage_.size();
}

// False here is no error: no exception is left pending, and it tells the caller to try another
// way. On true the column reads the object's own memory without a copy.
bool DoubleColumn::use_buffer(PyObject* object) {
  if (!PyObject_CheckBuffer(object)) return false;
  // Kept on the heap so that its address stays the same when the column moves: an exporter may
  // point `shape` into the struct itself, as PyBuffer_FillInfo does.
  auto view = std::make_unique<Py_buffer>();
  if (PyObject_GetBuffer(object, view.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
    // Strided or otherwise unsuitable: converted instead.
    PyErr_Clear();
    return false;
  }
  // The buffer has been acquired by now, so a refusal must release it. float32 or integer data,
  // for example, is turned down here and goes through convert.
  if (view->ndim != 1 || view->itemsize != 8 || !is_native_f64(view->format)) {
    PyBuffer_Release(view.get());
    return false;
  }
  data_ = static_cast<const double*>(view->buf);
  size_ = static_cast<std::size_t>(view->shape[0]);
  view_ = std::move(view);
  // Remembered so that tail() can slice the object itself.
  owner_ = PyRef::borrow(object);
  return true;
}

// Returns the samples from index `from` on, or null with an exception set. A column that views an
// object gives a numpy slice sharing its memory; one that owns its numbers gives a fresh copy.
PyRef DoubleColumn::tail(std::size_t from) const {
  if (owner_) {
    PyObject* np = numpy();
    if (np == nullptr) return {};
    PyRef array = PyRef::steal(PyObject_CallMethod(np, "asarray", "(O)", owner_.get()));
    if (!array) return {};
    PyRef start = PyRef::steal(PyLong_FromSize_t(from));
    if (!start) return {};
    // Builds the slice [from:], with null standing for None as stop and step.
    PyRef range = PyRef::steal(PySlice_New(start.get(), nullptr, nullptr));
    if (!range) return {};
    return PyRef::steal(PyObject_GetItem(array.get(), range.get()));
  }
  void* data = nullptr;
  // Clamping keeps the unsigned subtraction from wrapping: size 3 with from 5 leaves 0 elements.
  const std::size_t n = size_ - std::min(from, size_);
  PyRef array = new_array(n, 'd', 0, &data);
  // The check on n matters for an empty column, whose data_ may be null; memcpy does not allow a
  // null pointer even for zero bytes.
  if (array && n != 0) std::memcpy(data, data_ + from, n * sizeof(double));
  return array;
}

// Lets numpy interpret the object, then goes by the dtype kind: numeric arrays are converted in
// one go, object arrays element by element, the rest is refused with a TypeError. `context` opens
// the messages raised here.
bool DoubleColumn::convert(PyObject* object, const std::string& context) {
  PyObject* np = numpy();
  if (np == nullptr) return false;
  PyRef array = PyRef::steal(PyObject_CallMethod(np, "asarray", "(O)", object));
  if (!array) {
    add_context(context);
    return false;
  }
  PyRef ndim_object = PyRef::steal(PyObject_GetAttrString(array.get(), "ndim"));
  if (!ndim_object) return false;
  const long ndim = PyLong_AsLong(ndim_object.get());
  if (ndim == -1 && PyErr_Occurred() != nullptr) return false;
  // A bare number becomes an array of zero dimensions and a list of equal-length lists one of two;
  // neither is a column.
  if (ndim != 1) {
    PyErr_Format(PyExc_ValueError, "%s: expected a one-dimensional array, got %ld dimensions",
                 context.c_str(), ndim);
    return false;
  }
  PyRef dtype = PyRef::steal(PyObject_GetAttrString(array.get(), "dtype"));
  if (!dtype) return false;
  PyRef kind_object = PyRef::steal(PyObject_GetAttrString(dtype.get(), "kind"));
  if (!kind_object) return false;
  auto kind = extract_utf8(kind_object.get(), "kind");
  if (!kind) return false;
  // numpy's kind codes for bool, signed integer, unsigned integer and float. Integers beyond 2**53
  // may round on the way to float64.
  if (*kind == "b" || *kind == "i" || *kind == "u" || *kind == "f") {
    converted_ =
        PyRef::steal(PyObject_CallMethod(np, "ascontiguousarray", "(Os)", array.get(), "float64"));
    if (!converted_) {
      add_context(context);
      return false;
    }
    // use_buffer leaves no exception behind when it declines, so one has to be raised here.
    if (!use_buffer(converted_.get())) {
      PyErr_Format(PyExc_TypeError, "%s: could not read the converted numbers", context.c_str());
      return false;
    }
    return true;
  }
  if (*kind == "O") {
    // Python objects: each one converted as update() converts a value; a
    // __float__ runs here, with the lock held.
    PyRef items = PyRef::steal(PySequence_Fast(array.get(), "not a sequence"));
    if (!items) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    storage_.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Holds a reference of its own while the item's __float__ may run arbitrary code.
      PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
      auto number = to_f64(item.get());
      if (!number) {
        add_context(context + ": element " + std::to_string(i));
        return false;
      }
      storage_[static_cast<std::size_t>(i)] = *number;
    }
    // Set only after every element has converted, so a failure midway leaves the column without a
    // pointer to half-filled storage.
    data_ = storage_.data();
    size_ = storage_.size();
    return true;
  }
  // Strings, complex numbers and dates end up here, since numpy gives them kinds of their own.
  PyRef dtype_text = PyRef::steal(PyObject_Str(dtype.get()));
  if (!dtype_text) return false;
  PyErr_Format(PyExc_TypeError, "%s: expected numbers, got an array of dtype %U", context.c_str(),
               dtype_text.get());
  return false;
}

bool DoubleColumn::read(PyObject* object, const std::string& context) {
  if (use_buffer(object)) return true;
  // Caught before numpy sees them: it would take a str or bytes object as a single scalar and the
  // error would speak of dimensions. bytes do export a buffer, but one of unsigned bytes, which
  // use_buffer declines.
  if (PyUnicode_Check(object) || PyBytes_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s: expected an array of numbers, got '%s'", context.c_str(),
                 short_name(Py_TYPE(object)));
    return false;
  }
  return convert(object, context);
}

// ---------------------------------------------------------------------------
// Reading signals

bool read_signal(PyObject* signal, PyObject* timestamps, PyObject* values,
                 std::vector<SignalColumns>& out) {
  // Reads one signal from separate arguments. The column is appended only after every check has
  // passed, so a failure leaves `out` as it was.
  auto name = extract_name(signal, "signal");
  if (!name) return false;
  SignalColumns column;
  // The caller's own str object is kept, to serve as the dict key when unprocessed samples are
  // returned.
  column.key = PyRef::borrow(signal);
  column.signal = *name;
  if (!column.timestamps.read(timestamps, "argument 'timestamps'")) return false;
  if (!column.values.read(values, "argument 'values'")) return false;
  if (!check_lengths(column, "argument 'values': ")) return false;
  if (!check_timestamps(column, "argument 'timestamps'")) return false;
  out.push_back(std::move(column));
  return true;
}

// Reads a mapping of signal names to pairs. Signals read before a failing one remain in `out`, so
// a caller that gets false should not use it.
bool read_traces(PyObject* traces, const char* param, std::vector<SignalColumns>& out) {
  const std::string head = std::string("argument '") + param + "'";
  PyRef items;
  if (PyDict_Check(traces)) {
    items = PyRef::steal(PyDict_Items(traces));
  } else if (!PyUnicode_Check(traces) && PyObject_HasAttrString(traces, "items")) {
    items = PyRef::steal(PyMapping_Items(traces));
  } else {
    PyErr_Format(PyExc_TypeError,
                 "%s: '%s' object is not a mapping of signal names to (timestamps, values)",
                 head.c_str(), short_name(Py_TYPE(traces)));
    return false;
  }
  if (!items) return false;
  // `items` is a new list holding every key and value.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* entry = PyList_GET_ITEM(items.get(), i);
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2) {
      PyErr_Format(PyExc_TypeError, "%s: items() must give (key, value) pairs", head.c_str());
      return false;
    }
    PyObject* key = PyTuple_GET_ITEM(entry, 0);
    PyObject* pair = PyTuple_GET_ITEM(entry, 1);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%s: signal name: '%s' object is not an instance of 'str'",
                   head.c_str(), short_name(Py_TYPE(key)));
      return false;
    }
    const std::string where = head + ": signal " + quoted(key);
    // The empty message is never shown: when this fails, its exception is cleared and replaced by
    // one that names the signal.
    PyRef fast = PyRef::steal(PySequence_Fast(pair, ""));
    if (!fast || PySequence_Fast_GET_SIZE(fast.get()) != 2) {
      if (!fast) PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s: expected a (timestamps, values) pair, got '%s'",
                   where.c_str(), short_name(Py_TYPE(pair)));
      return false;
    }
    auto name = extract_name(key, param);
    if (!name) return false;
    SignalColumns column;
    column.key = PyRef::borrow(key);
    column.signal = *name;
    if (!column.timestamps.read(PySequence_Fast_GET_ITEM(fast.get(), 0), where + ": timestamps")) {
      return false;
    }
    if (!column.values.read(PySequence_Fast_GET_ITEM(fast.get(), 1), where + ": values")) {
      return false;
    }
    // With param "traces" and signal x this can read "argument 'traces': signal 'x' has 3
    // timestamps but 2 values".
    if (!check_lengths(column, where + " has ")) return false;
    if (!check_timestamps(column, where + ": timestamps")) return false;
    out.push_back(std::move(column));
  }
  return true;
}

// Reads blocks of rows that share one time column per block. `out` must come in empty, because the
// final loop counts columns and values from zero.
bool read_rows(PyObject* signals, PyObject* blocks, PyObject* time_name, RowTable& out) {
  if (!PyUnicode_Check(time_name)) {
    raise_not_instance("time", time_name, "str");
    return false;
  }
  const std::string time_label = "time column " + quoted(time_name);
  PyRef names = PyRef::steal(PySequence_Fast(signals, "argument 'signals': expected a sequence"));
  if (!names) return false;
  const Py_ssize_t width = PySequence_Fast_GET_SIZE(names.get());
  for (Py_ssize_t s = 0; s < width; ++s) {
    auto name = extract_name(PySequence_Fast_GET_ITEM(names.get(), s), "signals");
    if (!name) return false;
    out.names.push_back(*name);
  }
  out.signals.assign(out.names.begin(), out.names.end());
  PyRef parts = PyRef::steal(PySequence_Fast(blocks, "argument 'blocks': expected a sequence"));
  if (!parts) return false;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(parts.get());
  // Reserved: the blocks point into `values`, which must not move.
  out.columns.reserve(static_cast<std::size_t>(count * (width + 1)));
  // Each block adds one time column and `width` value columns to `columns`, but only the value
  // pointers to `values`. Two blocks of three signals make 8 columns and 6 pointers.
  out.values.reserve(static_cast<std::size_t>(count * width));
  // The previous row's time, raw and (once asked for) as a duration.
  double previous = -1.0;
  // The start value -1 lies below every accepted time, so the first row can't count as earlier.
  // Both variables carry over from one block to the next, which makes the order hold across the
  // whole table.
  std::size_t previous_row = 0;
  for (Py_ssize_t b = 0; b < count; ++b) {
    const std::string where = "argument 'blocks': block " + std::to_string(b);
    PyObject* part = PySequence_Fast_GET_ITEM(parts.get(), b);
    PyRef pair = PyRef::steal(PySequence_Fast(part, ""));
    if (!pair || PySequence_Fast_GET_SIZE(pair.get()) != 2) {
      if (!pair) PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s: expected a (timestamps, values) pair, got '%s'",
                   where.c_str(), short_name(Py_TYPE(part)));
      return false;
    }
    // This reference stays valid while the value columns are appended below only because `columns`
    // was reserved in full.
    DoubleColumn& times = out.columns.emplace_back();
    if (!times.read(PySequence_Fast_GET_ITEM(pair.get(), 0), where + ": timestamps")) return false;
    PyRef columns =
        PyRef::steal(PySequence_Fast(PySequence_Fast_GET_ITEM(pair.get(), 1), ""));
    if (!columns || PySequence_Fast_GET_SIZE(columns.get()) != width) {
      if (!columns) PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "%s: expected one value column per signal (%zd)",
                   where.c_str(), width);
      return false;
    }
    const double* t = times.data();
    const std::size_t rows = times.size();
    for (Py_ssize_t s = 0; s < width; ++s) {
      DoubleColumn& column = out.columns.emplace_back();
      const std::string what = where + ": values of " +
                               quoted(PySequence_Fast_GET_ITEM(names.get(), s));
      if (!column.read(PySequence_Fast_GET_ITEM(columns.get(), s), what)) return false;
      // The block is described by one row count, so every value column must match the time column
      // exactly.
      if (column.size() != rows) {
        const std::string message = what + ": " + std::to_string(column.size()) +
                                    " values but " + std::to_string(rows) + " timestamps";
        raise(PyExc_ValueError, message);
        return false;
      }
      out.values.push_back(column.data());
    }
    for (std::size_t i = 0; i < rows; ++i) {
      // Rows are numbered through the whole table: after a first block of 3 rows, row 1 of the
      // second block is reported as row 4.
      const std::size_t row = out.rows + i;
      // Exactly the values the conversion to a duration accepts; NaN fails.
      if (!(t[i] >= 0.0 && t[i] < 0x1p64)) [[unlikely]] {
        auto converted = core::Duration::from_secs_f64(t[i]);
        const std::string_view why =
            converted ? std::string_view("not a valid time") : core::message(converted.error());
        const std::string message = "trace: " + time_label + ", row " + std::to_string(row) +
                                    " (" + float_repr(t[i]) + "): " + std::string(why);
        raise(PyExc_ValueError, message);
        return false;
      }
      // Seconds that descend may still round to one nanosecond: a tie.
      if (t[i] < previous && *core::Duration::from_secs_f64(t[i]) <
                                 *core::Duration::from_secs_f64(previous)) [[unlikely]] {
        const std::string message = "trace: " + time_label + ", row " + std::to_string(row) +
                                    " (" + float_repr(t[i]) + "): earlier than row " +
                                    std::to_string(previous_row) + " (" +
                                    float_repr(previous) + ")";
        raise(PyExc_ValueError, message);
        return false;
      }
      // Also runs for a tie, so the next row is compared with this one and an error message names
      // the row directly before.
      previous = t[i];
      previous_row = row;
    }
    // Updated only after the block's rows are checked, because the row numbers above are computed
    // from the total of the earlier blocks.
    out.rows += rows;
  }
  std::size_t column = 0;
  for (Py_ssize_t b = 0; b < count; ++b) {
    const DoubleColumn& times = out.columns[column];
    // With three signals, block 1 has its times at column 4 and its value pointers from index 3
    // on, right after the four columns and three pointers of block 0.
    out.blocks.push_back({times.data(), out.values.data() + b * width, times.size()});
    column += static_cast<std::size_t>(width) + 1;
  }
  return true;
}

// Takes over vectors that were built sample by sample. Each timestamp must already be one the
// conversion accepts: the result of the check is ignored, and a failure would leave an exception
// pending.
void add_plain_signal(PyRef key, core::OwnedName signal, std::vector<double> timestamps,
                      std::vector<double> values, std::vector<SignalColumns>& out) {
  SignalColumns column;
  column.key = std::move(key);
  column.signal = signal;
  column.timestamps.adopt(std::move(timestamps));
  column.values.adopt(std::move(values));
  // Already checked one by one; this only finds the order.
  (void)check_timestamps(column, "");
  out.push_back(std::move(column));
}

// Keeps the order of `columns`; the unprocessed functions likewise pair status.next[c] with
// columns[c].
std::vector<monitor::SampleColumn> views(const std::vector<SignalColumns>& columns) {
  std::vector<monitor::SampleColumn> out;
  out.reserve(columns.size());
  for (const auto& column : columns) out.push_back(column.view());
  return out;
}

namespace {

/// Calls `emit(index)` for the original index of every sample of column `c`
/// not taken, in ascending time.
template <class Emit>
void for_each_left(const SignalColumns& column, std::size_t next, Emit&& emit) {
  // `next` counts positions in time order, not original indices. With the order 1, 2, 0 and next
  // 1, the calls are emit(2) and emit(0).
  for (std::size_t p = next; p < column.timestamps.size(); ++p) {
    emit(column.order.empty() ? p : column.order[p]);
  }
}

}  // namespace

// Builds a dict from signal name to a (timestamps, values) pair of arrays, or returns null with an
// exception set.
PyRef unprocessed_arrays(const std::vector<SignalColumns>& columns,
                         const monitor::BatchStatus& status) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const SignalColumns& column = columns[c];
    // A column the status has no entry for counts as untouched, so all its samples are returned.
    const std::size_t next = c < status.next.size() ? status.next[c] : 0;
    const std::size_t left = column.timestamps.size() - next;
    // Signals with nothing left get no key, so a fully processed batch gives an empty dict.
    if (left == 0) continue;
    if (column.order.empty()) {
      // In order: the rest is a tail of each array, handed back as views.
      PyRef pair = PyRef::steal(PyTuple_New(2));
      if (!pair) return {};
      PyRef times = column.timestamps.tail(next);
      if (!times) return {};
      PyRef values = column.values.tail(next);
      if (!values) return {};
      // PyTuple_SET_ITEM steals the reference, hence the release; both arrays exist by now, so no
      // half-filled tuple is left on an error.
      PyTuple_SET_ITEM(pair.get(), 0, times.release());
      PyTuple_SET_ITEM(pair.get(), 1, values.release());
      if (PyDict_SetItem(dict.get(), column.key.get(), pair.get()) < 0) return {};
      continue;
    }
    void* t = nullptr;
    void* v = nullptr;
    // What is left of an unsorted column lies scattered over the given arrays, so it is gathered
    // into new ones. The result is in ascending time, not in the order the caller passed.
    PyRef times = new_array(left, 'd', 0, &t);
    if (!times) return {};
    PyRef values = new_array(left, 'd', 0, &v);
    if (!values) return {};
    auto* td = static_cast<double*>(t);
    auto* vd = static_cast<double*>(v);
    std::size_t k = 0;
    for_each_left(column, next, [&](std::size_t i) {
      td[k] = column.timestamps.data()[i];
      vd[k] = column.values.data()[i];
      ++k;
    });
    // Unlike PyTuple_SET_ITEM, PyTuple_Pack takes its own references, so `times` and `values` keep
    // theirs.
    PyRef pair = PyRef::steal(PyTuple_Pack(2, times.get(), values.get()));
    if (!pair || PyDict_SetItem(dict.get(), column.key.get(), pair.get()) < 0) return {};
  }
  return dict;
}

// Gives the same samples as unprocessed_arrays, but as a list of tuples per signal. Mind the order
// inside each tuple: value first, then time, the reverse of the array form.
PyRef unprocessed_steps(const std::vector<SignalColumns>& columns,
                        const monitor::BatchStatus& status) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const SignalColumns& column = columns[c];
    const std::size_t next = c < status.next.size() ? status.next[c] : 0;
    const std::size_t left = column.timestamps.size() - next;
    if (left == 0) continue;
    // Created at full length with empty entries. If a step fails to build, the partly filled list
    // is simply dropped, as its deallocation copes with nulls.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(left)));
    if (!list) return {};
    Py_ssize_t k = 0;
    bool ok = true;
    for_each_left(column, next, [&](std::size_t i) {
      // for_each_left has no way to stop early, so after a failure the remaining calls do nothing
      // and the first exception stays pending.
      if (!ok) return;
      PyRef value = to_py(column.values.data()[i]);
      PyRef time = to_py(column.timestamps.data()[i]);
      PyObject* step = value && time ? PyTuple_Pack(2, value.get(), time.get()) : nullptr;
      if (step == nullptr) {
        ok = false;
        return;
      }
      PyList_SET_ITEM(list.get(), k++, step);
    });
    if (!ok || PyDict_SetItem(dict.get(), column.key.get(), list.get()) < 0) return {};
  }
  return dict;
}

// ---------------------------------------------------------------------------
// Running without the lock

namespace detail {

// Call with the lock held. If the main thread's ident can't be found, the error is cleared and the
// answer is false, which makes poll skip its signal checks; the next call asks again.
bool is_main_thread() {
  // Only the main thread runs signal handlers; its ident is asked once.
  static unsigned long main_ident = 0;
  if (main_ident == 0) {
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    PyRef main = threading
                     ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr))
                     : PyRef();
    PyRef ident = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
    if (!ident) {
      PyErr_Clear();
      return false;
    }
    main_ident = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      // A failed conversion returns the largest unsigned long, which would otherwise be cached as
      // the ident. Zero means "not known yet".
      main_ident = 0;
      return false;
    }
  }
  return PyThread_get_thread_ident() == main_ident;
}

// Returns 0 once a signal handler has raised, otherwise the stride, which is tuned by the time
// between calls.
std::size_t poll(void* context) {
  using namespace std::chrono_literals;
  auto& state = *static_cast<PollState*>(context);
  const auto now = std::chrono::steady_clock::now();
  // Ask about every millisecond or two whatever one sample costs (a naive
  // or Rosi step can take milliseconds, an incremental one nanoseconds).
  const auto since = now - state.last_poll;
  if (since < 1ms) {
    // Called again after 0.3 ms, a stride of 64 doubles to 128; after 5 ms it halves to 32.
    // Between 1 and 4 ms it stays. The upper limit is 1048576, and the lower limit of 1 keeps the
    // stride apart from the 0 that reports a failure.
    state.stride = std::min<std::size_t>(state.stride * 2, std::size_t{1} << 20);
  } else if (since > 4ms) {
    state.stride = std::max<std::size_t>(state.stride / 2, 1);
  }
  state.last_poll = now;
  // Taking the lock may mean waiting for other Python threads, so it happens at most every 40 ms,
  // and not at all off the main thread, where no handler would run.
  if (!state.main_thread || now - state.last_check < 40ms) return state.stride;
  state.last_check = now;
  // Handlers are Python code, so the lock must be held around PyErr_CheckSignals. The state saved
  // afterwards replaces the old one, because whoever takes the lock next must restore the latest.
  PyEval_RestoreThread(state.saved);
  const int failed = PyErr_CheckSignals();
  // The exception a handler raised stays pending in this thread's state.
  state.saved = PyEval_SaveThread();
  return failed < 0 ? 0 : state.stride;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Arrays out

PyRef new_array(std::size_t rows, char kind, std::size_t columns, void** data) {
  // The array comes from numpy's empty, so its contents are undefined until the caller fills them.
  // `*data` is set only on success and is good only while the array lives.
  PyObject* np = numpy();
  if (np == nullptr) return {};
  // Zero columns means a one-dimensional array. Otherwise the rows lie one after another, so with
  // two columns the pair of row i sits at 2 * i and 2 * i + 1.
  PyRef shape = columns == 0 ? PyRef::steal(Py_BuildValue("(n)", static_cast<Py_ssize_t>(rows)))
                             : PyRef::steal(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(rows),
                                                          static_cast<Py_ssize_t>(columns)));
  if (!shape) return {};
  PyRef array = PyRef::steal(
      PyObject_CallMethod(np, "empty", "(Os)", shape.get(), kind == '?' ? "bool" : "float64"));
  if (!array) return {};
  Py_buffer view;
  // Asks for writable, C-contiguous memory, since callers fill the array through one flat pointer.
  if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return {};
  // numpy keeps the storage with the array; the view is only a way in.
  *data = view.buf;
  PyBuffer_Release(&view);
  return array;
}

namespace {

template <class T>
PyRef value_array(std::span<const T> values) {
  void* data = nullptr;
  if constexpr (std::is_same_v<T, bool>) {
    PyRef array = new_array(values.size(), '?', 0, &data);
    if (!array) return {};
    auto* out = static_cast<unsigned char*>(data);
    // numpy stores a bool as one byte, written here as exactly 0 or 1.
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] ? 1 : 0;
    return array;
  } else if constexpr (std::is_same_v<T, double>) {
    PyRef array = new_array(values.size(), 'd', 0, &data);
    if (!array) return {};
    // An empty span may have a null data pointer, which memcpy does not accept.
    if (!values.empty()) std::memcpy(data, values.data(), values.size() * sizeof(double));
    return array;
  } else {
    // An interval becomes one row of two columns, lower bound first: element 1 fills out[2] and
    // out[3].
    PyRef array = new_array(values.size(), 'd', 2, &data);
    if (!array) return {};
    auto* out = static_cast<double*>(data);
    for (std::size_t i = 0; i < values.size(); ++i) {
      out[2 * i] = values[i].lower;
      out[2 * i + 1] = values[i].upper;
    }
    return array;
  }
}

PyRef pair_of(PyRef times, PyRef values) {
  // Accepts null on purpose, so callers can pass on the result of a failed step unchecked; its
  // exception is already pending.
  if (!times || !values) return {};
  return PyRef::steal(PyTuple_Pack(2, times.get(), values.get()));
}

}  // namespace

template <class T>
PyRef verdict_arrays(const monitor::VerdictColumns<T>& verdicts) {
  void* data = nullptr;
  PyRef times = new_array(verdicts.timestamps.size(), 'd', 0, &data);
  if (!times) return {};
  // The times go out as float64 seconds. Entry i belongs to entry i of the values, which are built
  // separately below.
  auto* out = static_cast<double*>(data);
  for (std::size_t i = 0; i < verdicts.timestamps.size(); ++i) {
    out[i] = verdicts.timestamps[i].as_secs_f64();
  }
  if constexpr (std::is_same_v<T, bool>) {
    // std::vector<bool> has no contiguous storage to view.
    std::unique_ptr<bool[]> values(new bool[verdicts.values.size()]);
    for (std::size_t i = 0; i < verdicts.values.size(); ++i) values[i] = verdicts.values[i];
    return pair_of(std::move(times),
                   value_array(std::span<const bool>(values.get(), verdicts.values.size())));
  } else {
    return pair_of(std::move(times), value_array(std::span<const T>(verdicts.values)));
  }
}

// The same pair of arrays from verdicts stored as steps, whose timestamps and values first have to
// be taken apart.
template <class T>
PyRef verdict_arrays(const std::vector<core::Step<T>>& verdicts) {
  void* data = nullptr;
  PyRef times = new_array(verdicts.size(), 'd', 0, &data);
  if (!times) return {};
  auto* out = static_cast<double*>(data);
  for (std::size_t i = 0; i < verdicts.size(); ++i) out[i] = verdicts[i].timestamp.as_secs_f64();
  if constexpr (std::is_same_v<T, bool>) {
    // std::vector<bool> has no contiguous storage to view.
    std::unique_ptr<bool[]> values(new bool[verdicts.size()]);
    for (std::size_t i = 0; i < verdicts.size(); ++i) values[i] = verdicts[i].value;
    return pair_of(std::move(times),
                   value_array(std::span<const bool>(values.get(), verdicts.size())));
  } else {
    // Within the steps each value sits beside its timestamp, so the values are gathered into
    // contiguous storage before value_array can view them as a span.
    std::vector<T> values(verdicts.size());
    for (std::size_t i = 0; i < verdicts.size(); ++i) values[i] = verdicts[i].value;
    return pair_of(std::move(times), value_array(std::span<const T>(values)));
  }
}

// For verdicts already held as columns of raw nanoseconds and stored values; only the times need
// converting one by one.
template <class T>
PyRef verdict_arrays(std::span<const std::uint64_t> nanos,
                     std::span<const typename monitor::OutputColumns<T>::Stored> values) {
  void* data = nullptr;
  PyRef times = new_array(nanos.size(), 'd', 0, &data);
  if (!times) return {};
  auto* out = static_cast<double*>(data);
  for (std::size_t i = 0; i < nanos.size(); ++i) {
    out[i] = core::Duration::from_nanos(nanos[i]).as_secs_f64();
  }
  // The stored values have numpy's layout already (a bool as one byte 0 or
  // 1, an interval as its two doubles): one copy of the whole column.
  static_assert(sizeof(core::RobustnessInterval) == 2 * sizeof(double));
  // `data` is pointed at the second array here, which is fine because `out` has finished with the
  // first. An interval needs two columns, a bool or double a flat array.
  PyRef array = new_array(values.size(), std::is_same_v<T, bool> ? '?' : 'd',
                          std::is_same_v<T, core::RobustnessInterval> ? 2 : 0, &data);
  if (!array) return {};
  // size_bytes covers whole elements: three intervals are 48 bytes, the size of a 3 by 2 float64
  // array.
  if (!values.empty()) std::memcpy(data, values.data(), values.size_bytes());
  return pair_of(std::move(times), std::move(array));
}

// The templates are defined in this source file, so other files can link only to the versions
// instantiated here. A new verdict type needs its own line for each overload it uses.
template PyRef verdict_arrays<bool>(std::span<const std::uint64_t>, std::span<const std::uint8_t>);
template PyRef verdict_arrays<double>(std::span<const std::uint64_t>, std::span<const double>);
template PyRef verdict_arrays<core::RobustnessInterval>(std::span<const std::uint64_t>,
                                                        std::span<const core::RobustnessInterval>);
template PyRef verdict_arrays(const std::vector<core::Step<bool>>&);
template PyRef verdict_arrays(const std::vector<core::Step<double>>&);
template PyRef verdict_arrays(const std::vector<core::Step<core::RobustnessInterval>>&);
template PyRef verdict_arrays(const monitor::VerdictColumns<bool>&);
template PyRef verdict_arrays(const monitor::VerdictColumns<double>&);
template PyRef verdict_arrays(const monitor::VerdictColumns<core::RobustnessInterval>&);

}  // namespace pelko::python
