// The Python class MonitorOutput (binding-side PyMonitorOutput): the
// immutable result of one Monitor.update or Monitor.update_batch call.
#pragma once

#include <algorithm>
#include <new>
#include <type_traits>
#include <optional>
#include <variant>

#include "binding.hpp"
#include "monitor.hpp"
#include "py_ref.hpp"

namespace pelko::python {

/// One core result per output domain: bool (the qualitative semantics),
/// robustness, robustness interval (Rosi); as records (one call's few steps)
/// or in columns (a long batch of arrays).
using OutputVariant =
    std::variant<monitor::MonitorOutput<bool>, monitor::MonitorOutput<double>,
                 monitor::MonitorOutput<core::RobustnessInterval>, monitor::OutputColumns<bool>,
                 monitor::OutputColumns<double>, monitor::OutputColumns<core::RobustnessInterval>>;

/// One or two names is the common case, held inline.
using OutputNames = core::SmallVector<core::OwnedName, 2>;

struct PyMonitorOutput {
  PyObject ob_base;  // what PyObject_HEAD declares
  OutputVariant output;
  // One owner reference per distinct name the output's steps refer to, so
  // they stay valid after the monitor that made them is gone.
  OutputNames names;
};

PyRef create_monitor_output_type() noexcept;

/// The MonitorOutput whose state (from MonitorOutput._state()) is `state`;
/// null with ValueError set when the bytes are not such a state.
PyObject* monitor_output_from_state(PyObject* state) noexcept;

/// The distinct signal names of `output`'s input and synchronized steps
/// (output steps carry the fixed name "output").
template <class T>
OutputNames names_of(const monitor::MonitorOutput<T>& output) {
  OutputNames names;
  names.emplace_back(output.input_signal);
  std::optional<core::NameSet> seen;  // only once there are many
  for (const auto& evaluation : output.evaluations) {
    const core::Name name = evaluation.sync_step.signal;
    if (name == names.front() || name == names.back()) continue;  // the usual case
    if (seen) {
      if (!seen->insert(name).second) continue;
    } else if (std::find(names.begin(), names.end(), name) != names.end()) {
      continue;
    } else if (names.size() == 8) {
      seen.emplace(names.begin(), names.end());
      seen->insert(name);
    }
    names.emplace_back(name);
  }
  return names;
}

template <class T>
OutputNames names_of(const monitor::OutputColumns<T>& output) {
  OutputNames names;
  names.emplace_back(output.input_signal);
  for (const core::Name name : output.signals) names.emplace_back(name);
  for (const auto& evaluation : output.overflow) names.emplace_back(evaluation.sync_step.signal);
  return names;
}

/// A new MonitorOutput object with its fields not yet constructed: a block
/// that an earlier one left behind, or a new one (null with MemoryError).
PyObject* allocate_monitor_output() noexcept;

/// Wraps `output`, moving it in (its lists are not copied).
template <class Output>
PyObject* new_monitor_output(Output&& output) noexcept {
  return guarded([&]() -> PyObject* {
    OutputNames names = names_of(output);
    PyObject* self = allocate_monitor_output();
    if (self == nullptr) return nullptr;
    auto* object = reinterpret_cast<PyMonitorOutput*>(self);
    static_assert(std::is_nothrow_constructible_v<OutputVariant, Output&&>);
    ::new (static_cast<void*>(&object->output)) OutputVariant(std::move(output));
    ::new (static_cast<void*>(&object->names)) OutputNames(std::move(names));
    return self;
  });
}

}  // namespace pelko::python
