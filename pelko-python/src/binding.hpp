// Small pieces every class of the module shares: the type registry, the
// C++-exception barrier, exception save/restore, thread binding with the
// borrow flag, object allocation and conversions of core values to Python.
#pragma once

#include <exception>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core.hpp"
#include "py_ref.hpp"

namespace pelko::python {

/// The module's classes. Created once per process by the module's exec step
/// (the module has no per-module state and refuses sub-interpreters with an
/// ImportError), then shared by every later exec of the module.
struct Types {
  PyTypeObject* formula = nullptr;
  PyTypeObject* variables = nullptr;
  PyTypeObject* monitor_output = nullptr;
  PyTypeObject* monitor = nullptr;
};
Types& types() noexcept;

// ---------------------------------------------------------------------------
// Exceptions

/// Translates the C++ exception being handled into the matching Python one:
/// std::bad_alloc -> MemoryError, anything else -> RuntimeError.
void raise_current_cpp_exception() noexcept;

/// Runs `body`, a binding entry point returning a new reference or null;
/// no C++ exception escapes into the interpreter.
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    raise_current_cpp_exception();
    if constexpr (std::is_pointer_v<decltype(body())>) {
      return nullptr;
    } else {
      return -1;
    }
  }
}

/// Takes the pending exception (normalized, with its traceback), or nothing.
PyRef take_exception() noexcept;
/// Makes `exception` (from take_exception) the pending exception again.
void restore_exception(PyRef exception) noexcept;

/// Raises `type` with `message` (any UTF-8 text).
void raise(PyObject* type, std::string_view message) noexcept;

// ---------------------------------------------------------------------------
// Objects bound to their creating thread

/// The core objects behind Monitor and Variables are neither thread-safe nor
/// re-entrant, so each Python object records its creating thread and a flag
/// that is set while one of its methods runs.
struct ThreadBinding {
  unsigned long owner = 0;
  bool busy = false;

  static ThreadBinding current() noexcept { return {PyThread_get_thread_ident(), false}; }
};

/// Entry guard called first in every method of a thread-bound object:
/// refuses calls from another thread and nested calls on the same object
/// (raising RuntimeError), and otherwise holds the busy flag for its scope.
class Borrow {
 public:
  Borrow(ThreadBinding& binding, const char* type_name) noexcept;
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() {
    if (binding_ != nullptr) binding_->busy = false;
  }
  explicit operator bool() const noexcept { return binding_ != nullptr; }

 private:
  ThreadBinding* binding_;
};

/// Only checks the thread (for an object read as another call's argument).
bool check_thread(const ThreadBinding& binding, const char* type_name) noexcept;

// ---------------------------------------------------------------------------
// Objects

/// Allocates an instance of `type` whose C++ member `Object::*field` is then
/// move-constructed from `value`. The move cannot throw, so a half-built
/// object never exists.
template <class Object, class Field, class Value>
PyObject* new_object(PyTypeObject* type, Field Object::*field, Value&& value) noexcept {
  static_assert(std::is_nothrow_constructible_v<Field, Value&&>);
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  ::new (static_cast<void*>(&(reinterpret_cast<Object*>(self)->*field)))
      Field(std::forward<Value>(value));
  return self;
}

/// The tail of every dealloc of a heap type's instance.
inline void free_object(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

/// Creates a class from `spec`, keeping the text signature at the head of its
/// Py_tp_doc visible to inspect on every supported interpreter.
PyRef new_type(PyType_Spec& spec) noexcept;

/// tp_new of the classes that Python code cannot instantiate.
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs);

/// The class name without its module path, as users know it ("int", "Formula").
const char* short_name(PyTypeObject* type) noexcept;

// ---------------------------------------------------------------------------
// Core values as Python objects (new references; null with an exception set)

PyRef to_py(std::string_view utf8) noexcept;
PyRef to_py(const char*) = delete;  // would silently pick the bool overload
PyRef to_py(core::Name name) noexcept;
PyRef to_py(double value) noexcept;
PyRef to_py(bool value) noexcept;
PyRef to_py(const core::RobustnessInterval& value) noexcept;
/// Seconds as a float: the nearest double to the exact duration.
PyRef to_py(core::Duration value) noexcept;

/// Flags of every class: not subclassable, and (where the interpreter can
/// say so) closed to attribute assignment on the class itself.
#ifdef Py_TPFLAGS_IMMUTABLETYPE
inline constexpr unsigned int kTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
#else
inline constexpr unsigned int kTypeFlags = Py_TPFLAGS_DEFAULT;
#endif

/// Casts an entry point of any signature for a PyMethodDef or a type slot.
template <class Function>
void* slot(Function* function) noexcept {
  return reinterpret_cast<void*>(function);
}
template <class Function>
PyCFunction method(Function* function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace pelko::python
