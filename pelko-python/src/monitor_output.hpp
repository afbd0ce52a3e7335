// The Python class MonitorOutput (binding-side PyMonitorOutput): the
// immutable result of one Monitor.update or Monitor.update_batch call.
#pragma once

#include <variant>
#include <vector>

#include "binding.hpp"
#include "monitor.hpp"
#include "py_ref.hpp"

namespace pelko::python {

/// One core result per output domain: bool (the qualitative semantics),
/// robustness, robustness interval (Rosi).
using OutputVariant = std::variant<monitor::MonitorOutput<bool>, monitor::MonitorOutput<double>,
                                   monitor::MonitorOutput<core::RobustnessInterval>>;

struct PyMonitorOutput {
  PyObject ob_base;  // what PyObject_HEAD declares
  OutputVariant output;
  // One owner reference per distinct name the output's steps refer to, so
  // they stay valid after the monitor that made them is gone.
  std::vector<core::OwnedName> names;
};

PyRef create_monitor_output_type() noexcept;

/// The distinct signal names of `output`'s input and synchronized steps
/// (output steps carry the fixed name "output").
template <class T>
std::vector<core::OwnedName> names_of(const monitor::MonitorOutput<T>& output) {
  std::vector<core::OwnedName> names;
  core::NameSet seen;
  auto keep = [&](core::Name name) {
    if (!names.empty() && names.back() == name) return;
    if (names.size() < 8) {
      for (const core::OwnedName& n : names) {
        if (n == name) return;
      }
    } else {
      if (seen.empty()) seen.insert(names.begin(), names.end());
      if (!seen.insert(name).second) return;
    }
    names.emplace_back(name);
  };
  keep(output.input_signal);
  for (const auto& evaluation : output.evaluations) keep(evaluation.sync_step.signal);
  return names;
}

/// Wraps `output`, moving it in (its lists are not copied).
template <class T>
PyObject* new_monitor_output(monitor::MonitorOutput<T>&& output) noexcept {
  return guarded([&]() -> PyObject* {
    std::vector<core::OwnedName> names = names_of(output);
    PyObject* self =
        new_object(types().monitor_output, &PyMonitorOutput::output, std::move(output));
    if (self == nullptr) return nullptr;
    ::new (static_cast<void*>(&reinterpret_cast<PyMonitorOutput*>(self)->names))
        std::vector<core::OwnedName>(std::move(names));
    return self;
  });
}

}  // namespace pelko::python
