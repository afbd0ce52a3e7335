// The Python class Monitor: a core monitor of the domain its semantics selects.
#pragma once

#include "py_ref.hpp"

namespace pelko::python {

inline constexpr const char kMonitorBindingName[] = "pelko_python::Monitor";

PyRef create_monitor_type() noexcept;

}  // namespace pelko::python
