// A move-only owner of one strong reference to a Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace pelko::python {

/// Every new reference the binding layer makes is held by a PyRef, so no
/// early return can leak it and no path can release it twice. Borrowed
/// references (parameters, items of containers the caller keeps alive) stay
/// raw pointers.
class PyRef {
 public:
  PyRef() noexcept = default;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef old(std::move(*this));
    object_ = std::exchange(other.object_, nullptr);
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  /// Takes over a new reference (possibly null, the result of a failed call).
  [[nodiscard]] static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  /// Adds a reference of its own to a borrowed object.
  [[nodiscard]] static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  /// Hands the reference to the caller (a function returning a new reference).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset() noexcept { PyRef old(std::move(*this)); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace pelko::python
