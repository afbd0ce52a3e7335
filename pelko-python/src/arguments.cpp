/*
 * Sorts the arguments of a Python call into one slot per parameter, then converts single slots to
 * C++ values. Both place overloads fill the positions first, then the keywords through
 * place_keyword, and finish with check_required, so a required slot still null by then was given
 * neither way. The interned keyword objects belong to the table and serve later calls too. A
 * failure leaves a Python exception pending and, where there is a result, comes back as false or
 * an empty optional.
 */
#include "arguments.hpp"

#include <cstdio>
#include <string>

#include "binding.hpp"

namespace pelko::python {
namespace detail {
namespace {

// The result is false in both branches, so place can return this call directly. With required 1,
// count 3 and four arguments the text reads "takes from 1 to 3 positional arguments but 4 were
// given".
bool too_many_positional(const Table& table, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  if (table.required != table.count) {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                 table.callable, table.required, table.count, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                 table.callable, table.count, given, verb);
  }
  return false;
}

bool intern_names(const Table& table) {
  // Entry 0 alone tells whether the table is filled. This holds because a failure below clears the
  // entries made so far, so the next keyword call starts again from null.
  if (table.count == 0 || table.interned[0] != nullptr) return true;
  for (std::size_t i = 0; i < table.count; ++i) {
    // Kept for the life of the process, like the type objects.
    PyObject* name = PyUnicode_InternFromString(table.names[i]);
    if (name == nullptr) {
      for (std::size_t j = 0; j < i; ++j) Py_CLEAR(table.interned[j]);
      return false;
    }
    table.interned[i] = name;
  }
  return true;
}

// Stores `value` as a borrowed reference, so the slot is good only while the caller's arguments
// live.
bool place_keyword(const Table& table, PyObject* name, PyObject* value, PyObject** slots) {
  if (!PyUnicode_Check(name)) {
    PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    return false;
  }
  // `count` stands for "not found", one past the last valid index.
  std::size_t index = table.count;
  // Keyword names in calling code are interned, so identity almost always
  // decides; the text comparison catches names built at run time.
  for (std::size_t i = 0; i < table.count; ++i) {
    if (table.interned[i] == name) {
      index = i;
      break;
    }
  }
  if (index == table.count) {
    for (std::size_t i = 0; i < table.count; ++i) {
      if (PyUnicode_CompareWithASCIIString(name, table.names[i]) == 0) {
        index = i;
        break;
      }
    }
  }
  if (index == table.count) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", table.callable,
                 name);
    return false;
  }
  // Slots start out null, so a filled one means the parameter already came by position or through
  // an earlier keyword.
  if (slots[index] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", table.callable,
                 table.names[index]);
    return false;
  }
  slots[index] = value;
  return true;
}

bool check_required(const Table& table, PyObject* const* slots) {
  std::size_t missing = 0;
  for (std::size_t i = 0; i < table.required; ++i) missing += slots[i] == nullptr ? 1 : 0;
  if (missing == 0) return true;
  // "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
  std::string names;
  std::size_t listed = 0;
  for (std::size_t i = 0; i < table.required; ++i) {
    if (slots[i] != nullptr) continue;
    // The last name is the one where listed + 1 equals missing. With three missing, the second is
    // preceded by ", " and the third by ", and "; with two, the comma is dropped and only " and "
    // remains.
    if (listed != 0) {
      if (missing > 2) names += ',';
      names += listed + 1 == missing ? " and " : " ";
    }
    names += '\'';
    names += table.names[i];
    names += '\'';
    ++listed;
  }
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional argument%s: %s", table.callable,
               missing, missing == 1 ? "" : "s", names.c_str());
  return false;
}

}  // namespace

// `slots` must hold `count` nulls on entry. `kwnames` carries names only: the values follow the
// positional ones in `args`, so keyword i has its value at args[nargs + i].
bool place(const Table& table, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           PyObject** slots) {
  // Must come before the copy, which would otherwise write past the last slot.
  if (static_cast<std::size_t>(nargs) > table.count) return too_many_positional(table, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (kwnames != nullptr) {
    if (!intern_names(table)) return false;
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      if (!place_keyword(table, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], slots)) {
        return false;
      }
    }
  }
  return check_required(table, slots);
}

bool place(const Table& table, PyObject* args, PyObject* kwargs, PyObject** slots) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (static_cast<std::size_t>(nargs) > table.count) return too_many_positional(table, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  // An empty dict is treated like none, which spares the interning.
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
    if (!intern_names(table)) return false;
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    // No Python code runs while the dict is walked, so borrowing is safe.
    while (PyDict_Next(kwargs, &position, &name, &value)) {
      if (!place_keyword(table, name, value, slots)) return false;
    }
  }
  return check_required(table, slots);
}

}  // namespace detail

void raise_not_instance(const char* param, PyObject* object, const char* expected) noexcept {
  if (object == Py_None) {
    PyErr_Format(PyExc_TypeError, "argument '%s': 'None' is not an instance of '%s'", param,
                 expected);
  } else {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object is not an instance of '%s'", param,
                 short_name(Py_TYPE(object)), expected);
  }
}

std::optional<std::string_view> extract_utf8(PyObject* object, const char* param) noexcept {
  if (!PyUnicode_Check(object)) {
    raise_not_instance(param, object, "str");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // The UTF-8 text is cached inside the str, which is why a view can be returned. The explicit
  // size keeps a NUL within the text from cutting it short.
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<std::size_t>(size));
}

std::optional<core::OwnedName> extract_name(PyObject* object, const char* param) {
  auto text = extract_utf8(object, param);
  if (!text) return std::nullopt;
  return core::OwnedName::intern(*text);
}

std::optional<double> to_f64(PyObject* object) noexcept {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  // -1.0 is also a valid number, so only a pending exception tells a failure apart.
  if (value == -1.0 && PyErr_Occurred() != nullptr) return std::nullopt;
  return value;
}

void rename_type_error(const char* context) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  // The exception is taken out first, so that str() runs with none pending.
  PyRef cause = take_exception();
  PyRef text = PyRef::steal(PyObject_Str(cause.get()));
  if (!text) return;  // the failure of str() is the error now
  PyErr_Format(PyExc_TypeError, "%s: %U", context, text.get());
  PyRef renamed = take_exception();
  // PyException_SetCause steals the reference to the cause, hence the release.
  PyException_SetCause(renamed.get(), cause.release());
  restore_exception(std::move(renamed));
}

std::optional<double> extract_f64(PyObject* object, const char* param) noexcept {
  auto value = to_f64(object);
  if (!value) {
    char context[96];
    // snprintf cuts a very long parameter name to fit the buffer.
    std::snprintf(context, sizeof context, "argument '%s'", param);
    rename_type_error(context);
  }
  return value;
}

std::optional<core::Duration> to_duration(double seconds) noexcept {
  auto duration = core::Duration::from_secs_f64(seconds);
  if (duration) return *duration;
  raise(PyExc_ValueError, core::message(duration.error()));
  return std::nullopt;
}

}  // namespace pelko::python
