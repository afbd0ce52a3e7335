// The Python class MonitorOutput (binding-side PyMonitorOutput): the
// immutable result of one Monitor.update or Monitor.update_batch call.
#pragma once

#include <variant>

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
};

PyRef create_monitor_output_type() noexcept;

/// Wraps `output`, moving it in (its lists are not copied).
template <class T>
PyObject* new_monitor_output(monitor::MonitorOutput<T>&& output) noexcept {
  return new_object(types().monitor_output, &PyMonitorOutput::output, std::move(output));
}

}  // namespace pelko::python
