// Whole traces as arrays: reading columns of float64 from Python objects
// (through the buffer protocol, without a copy where possible), making numpy
// arrays for results, and running a core batch without the interpreter lock
// while still answering Ctrl-C.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "monitor.hpp"
#include "py_ref.hpp"

namespace pelko::python {

/// One column of float64 read from a Python object. Holds the object's
/// buffer (so its owner cannot resize or free it) or a converted copy; the
/// data stay valid while the column lives. Release it with the lock held.
class DoubleColumn {
 public:
  DoubleColumn() noexcept = default;
  DoubleColumn(const DoubleColumn&) = delete;
  DoubleColumn& operator=(const DoubleColumn&) = delete;
  DoubleColumn(DoubleColumn&& other) noexcept;
  DoubleColumn& operator=(DoubleColumn&&) = delete;
  ~DoubleColumn();

  /// Reads `object`: a one-dimensional buffer of float64 is used in place;
  /// other numbers (lists, int or float32 arrays, pandas columns, objects
  /// with __float__) are converted once. False with TypeError or ValueError
  /// set, the message starting with `context`.
  bool read(PyObject* object, const std::string& context);
  /// Takes numbers already converted.
  void adopt(std::vector<double> numbers) noexcept;

  /// The numbers from position `from` on as a numpy array: a view of the
  /// buffer read (no copy), or a new array for converted numbers.
  PyRef tail(std::size_t from) const;

  const double* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  bool use_buffer(PyObject* object);
  bool convert(PyObject* object, const std::string& context);

  // On the heap: some exporters point the view's shape into the view
  // itself, so it must not move.
  std::unique_ptr<Py_buffer> view_;
  PyRef owner_;  // the object whose buffer view_ is
  PyRef converted_;
  std::vector<double> storage_;
  const double* data_ = nullptr;
  std::size_t size_ = 0;
};

/// One signal's samples read from Python, with what the core merge needs.
struct SignalColumns {
  PyRef key;  // the signal name as given
  core::OwnedName signal;  // owned: the samples refer to it through the call
  DoubleColumn timestamps;
  DoubleColumn values;
  std::vector<std::size_t> order;  // empty when the timestamps ascend

  monitor::SampleColumn view() const noexcept {
    return {signal, timestamps.data(), values.data(), timestamps.size(),
            order.empty() ? nullptr : order.data()};
  }
};

/// Reads `traces`, one of:
///   - (str, timestamps, values): one signal;
///   - a mapping of str to (timestamps, values) pairs: several signals.
/// Checks lengths and timestamps (each must convert to a duration); false
/// with an exception set, nothing read kept. `param` names the argument.
bool read_signal(PyObject* signal, PyObject* timestamps, PyObject* values,
                 std::vector<SignalColumns>& out);
bool read_traces(PyObject* traces, const char* param, std::vector<SignalColumns>& out);

/// A wide table read from Python for StlMonitor::evaluate_rows: per block
/// its time column and one value column per signal (NaN: no sample), each
/// held while the table lives. Release it with the lock held.
struct RowTable {
  std::vector<core::OwnedName> names;  // owned: the samples refer to them
  std::vector<core::Name> signals;
  std::vector<DoubleColumn> columns;  // per block: the time column, then the signals'
  std::vector<const double*> values;  // per block: the signals' columns
  std::vector<monitor::RowBlock> blocks;
  std::size_t rows = 0;
};

/// Reads `signals` (a sequence of str) and `blocks` (a sequence of
/// (timestamps, values) pairs, `values` a sequence of one column per
/// signal). Checks the lengths and the timestamps: each must convert to a
/// duration, and the time points must not descend through all blocks.
/// False with an exception set; a bad timestamp is named by its row,
/// counted through all blocks from 0, and `time_name`.
bool read_rows(PyObject* signals, PyObject* blocks, PyObject* time_name, RowTable& out);

/// Adds one signal read from plain numbers (update_batch's lists), checked
/// like the others.
void add_plain_signal(PyRef key, core::OwnedName signal, std::vector<double> timestamps,
                      std::vector<double> values, std::vector<SignalColumns>& out);

/// The core views of `columns`.
std::vector<monitor::SampleColumn> views(const std::vector<SignalColumns>& columns);

/// The samples from `status.next` on, per signal, as a new dict of
/// signal -> (timestamps, values) numpy arrays (signals with nothing left
/// omitted).
PyRef unprocessed_arrays(const std::vector<SignalColumns>& columns,
                         const monitor::BatchStatus& status);
/// The same as update_batch's dict of signal -> [(value, timestamp), ...].
PyRef unprocessed_steps(const std::vector<SignalColumns>& columns,
                        const monitor::BatchStatus& status);

/// Runs `work(poll)` (a core batch of `samples` input samples). A large
/// batch runs without the interpreter lock, so monitors on other threads run
/// meanwhile; on the main thread the lock is taken back every few tens of
/// milliseconds to run signal handlers, and a handler that raises (Ctrl-C:
/// KeyboardInterrupt) stops the batch between two samples. `work` must not
/// touch Python objects.
template <class Work>
auto run_batch(std::size_t samples, Work&& work);

/// New numpy arrays. `kind`: 'd' float64 or '?' bool; `columns` 0 for one
/// dimension, else the second dimension. `data` receives the writable
/// storage (C order).
PyRef new_array(std::size_t rows, char kind, std::size_t columns, void** data);

/// The verdicts as (timestamps, values) numpy arrays.
template <class T>
PyRef verdict_arrays(const monitor::VerdictColumns<T>& verdicts);
template <class T>
PyRef verdict_arrays(const std::vector<core::Step<T>>& verdicts);
/// The verdicts of OutputColumns<T> (time points in nanoseconds, values
/// as stored), copied column by column.
template <class T>
PyRef verdict_arrays(std::span<const std::uint64_t> nanos,
                     std::span<const typename monitor::OutputColumns<T>::Stored> values);

// ---------------------------------------------------------------------------

namespace detail {

struct PollState {
  PyThreadState* saved = nullptr;  // null while the lock is held
  bool main_thread = false;
  std::size_t stride = 64;
  std::chrono::steady_clock::time_point last_poll;
  std::chrono::steady_clock::time_point last_check;
};

std::size_t poll(void* context);
bool is_main_thread();

/// Batches below this size run with the lock held: they take less time than
/// handing the lock over would.
inline constexpr std::size_t kReleaseFrom = 256;

}  // namespace detail

template <class Work>
auto run_batch(std::size_t samples, Work&& work) {
  detail::PollState state;
  monitor::BatchPoll poll;
  if (samples >= detail::kReleaseFrom) {
    state.main_thread = detail::is_main_thread();
    state.last_poll = state.last_check = std::chrono::steady_clock::now();
    poll = {detail::poll, &state, state.stride};
    state.saved = PyEval_SaveThread();
  }
  struct Relock {
    detail::PollState& state;
    ~Relock() {
      if (state.saved != nullptr) PyEval_RestoreThread(state.saved);
    }
  } relock{state};
  return work(poll);
}

}  // namespace pelko::python
