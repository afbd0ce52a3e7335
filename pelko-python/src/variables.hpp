// The Python class Variables (binding-side PyVariables): a handle to a shared
// runtime-variable store.
#pragma once

#include "binding.hpp"
#include "core.hpp"
#include "py_ref.hpp"

namespace pelko::python {

inline constexpr const char kVariablesBindingName[] = "pelko_python::PyVariables";

struct PyVariables {
  PyObject ob_base;  // what PyObject_HEAD declares
  ThreadBinding binding;
  // Owned; freed with the object on whichever thread that happens.
  core::Variables* handle;
};

PyRef create_variables_type() noexcept;

/// A new Variables object, bound to the calling thread, sharing `handle`'s store.
PyObject* new_variables(const core::Variables& handle) noexcept;

/// The handle of `object` if it is a Variables usable on this thread;
/// otherwise raises (TypeError naming `param`, or the thread error).
const core::Variables* extract_variables(PyObject* object, const char* param) noexcept;

}  // namespace pelko::python
