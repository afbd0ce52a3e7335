/*
 * Carries errors and values across the border between C++ and the Python C API, and guards objects
 * against use from a foreign thread or from inside their own calls. Failures follow the Python
 * convention: an empty PyRef, a null pointer or false comes back with an exception set, so callers
 * pass it on at once. The exception helpers move the interpreter's pending error into an owned
 * object and back, hiding the API change of Python 3.12. All of it but the type table and the name
 * lookup needs the interpreter lock held.
 */
#include "binding.hpp"

#include <cstring>
#include <string>

namespace pelko::python {

// Built on the first call; later calls return the same instance by reference, so changes are seen
// by all callers.
Types& types() noexcept {
  static Types instance;
  return instance;
}

// Call only from within a catch block: the bare rethrow ends the process when no exception is
// being handled. bad_alloc is caught first because it derives from std::exception.
void raise_current_cpp_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

// Clears the interpreter's error indicator and hands its exception to the caller; empty if none
// was set.
PyRef take_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return {};
  PyErr_NormalizeException(&type, &value, &traceback);
  // SetTraceback takes its own reference, so the fetched one must still be dropped below.
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
#endif
}

void restore_exception(PyRef exception) noexcept {
  if (!exception) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception.get()));
  // PyErr_Restore steals all three references, but Py_TYPE only lends one.
  Py_INCREF(type);
  PyObject* traceback = PyException_GetTraceback(exception.get());
  PyErr_Restore(type, exception.release(), traceback);
#endif
}

// If the message is not valid UTF-8, the decoding error stays set instead, so an exception is
// pending either way.
void raise(PyObject* type, std::string_view message) noexcept {
  PyRef text = to_py(message);
  if (text) PyErr_SetObject(type, text.get());
}

// ---------------------------------------------------------------------------

bool check_thread(const ThreadBinding& binding, const char* type_name) noexcept {
  if (binding.owner == PyThread_get_thread_ident()) return true;
  PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but sent to another thread", type_name);
  return false;
}

// On failure binding_ stays null and an exception is set. The owner check comes first, so a
// foreign thread never reaches the busy flag.
Borrow::Borrow(ThreadBinding& binding, const char* type_name) noexcept : binding_(nullptr) {
  if (!check_thread(binding, type_name)) return;
  if (binding.busy) {
    PyErr_Format(PyExc_RuntimeError,
                 "%s is already in use: it was called again from inside one of its "
                 "own methods",
                 type_name);
    return;
  }
  binding.busy = true;
  binding_ = &binding;
}

// ---------------------------------------------------------------------------

PyRef new_type(PyType_Spec& spec) noexcept {
  PyRef type = PyRef::steal(PyType_FromSpec(&spec));
#if PY_VERSION_HEX < 0x030A0000
  // Python 3.9 stores a heap type's doc without its signature line, so
  // __text_signature__ and inspect.signature(cls) find nothing. __doc__ is
  // already set from the stripped text; tp_doc gets the whole text back.
  if (!type) return type;
  for (const PyType_Slot* s = spec.slots; s->slot != 0; ++s) {
    if (s->slot != Py_tp_doc || s->pfunc == nullptr) continue;
    const std::size_t size = std::strlen(static_cast<const char*>(s->pfunc)) + 1;
    auto* doc = static_cast<char*>(PyObject_Malloc(size));
    if (doc == nullptr) {
      PyErr_NoMemory();
      return {};
    }
    std::memcpy(doc, s->pfunc, size);
    auto* t = reinterpret_cast<PyTypeObject*>(type.get());
    // The old text goes back to Python's object allocator, which is why the copy comes from
    // PyObject_Malloc too.
    PyObject_Free(const_cast<char*>(t->tp_doc));
    t->tp_doc = doc;
  }
#endif
  return type;
}

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", short_name(type));
  return nullptr;
}

// Points into tp_name, so it must not outlive the type: "pkg.mod.Thing" gives "Thing".
const char* short_name(PyTypeObject* type) noexcept {
  // tp_name of a class made in C carries its module path; Python classes and
  // builtins have the bare name already.
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot != nullptr ? dot + 1 : type->tp_name;
}

// ---------------------------------------------------------------------------

PyRef to_py(std::string_view utf8) noexcept {
  return PyRef::steal(
      PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict"));
}

PyRef to_py(core::Name name) noexcept { return to_py(name.view()); }

PyRef to_py(double value) noexcept { return PyRef::steal(PyFloat_FromDouble(value)); }

PyRef to_py(bool value) noexcept { return PyRef::borrow(value ? Py_True : Py_False); }

// Gives the tuple (lower, upper). SET_ITEM steals its reference, hence the release calls.
PyRef to_py(const core::RobustnessInterval& value) noexcept {
  PyRef lower = to_py(value.lower);
  if (!lower) return {};
  PyRef upper = to_py(value.upper);
  if (!upper) return {};
  PyRef pair = PyRef::steal(PyTuple_New(2));
  if (!pair) return {};
  PyTuple_SET_ITEM(pair.get(), 0, lower.release());
  PyTuple_SET_ITEM(pair.get(), 1, upper.release());
  return pair;
}

PyRef to_py(core::Duration value) noexcept { return to_py(value.as_secs_f64()); }

}  // namespace pelko::python
