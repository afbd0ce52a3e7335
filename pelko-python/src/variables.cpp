/*
 * Exposes a core::Variables store to Python as a type whose objects hold a heap-allocated handle
 * and the thread binding they were made with. An object starts either in create, called from
 * Python with a new store, or in new_variables, called from C++ with an existing handle. The
 * methods then follow one path: pass the Borrow check on the binding, parse the arguments, convert
 * them, and only then touch the handle. C++ code goes the other way through extract_variables,
 * which yields the handle inside a Python object. dealloc ends the handle's life, subject to the
 * same binding.
 */
#include "variables.hpp"

#include <memory>
#include <string>

#include "arguments.hpp"

namespace pelko::python {

namespace {

PyVariables* as_variables(PyObject* self) noexcept { return reinterpret_cast<PyVariables*>(self); }

// Tests whether a value is present, not whether it is non-zero: a stored 0.0 comes back as the
// float 0.0, and only an empty optional becomes None. None is borrowed with a reference of its own
// because the caller releases the result as a new reference.
PyRef optional_to_py(std::optional<double> value) noexcept {
  return value ? to_py(*value) : PyRef::borrow(Py_None);
}

constexpr auto kNew = signature("Variables.__new__()");

// The store is built before the Python object, so a failed allocation there leaves no half-made
// object for dealloc to meet. If tp_alloc fails instead, the unique_ptr frees the store on return.
// Ownership passes to the object only at handle.release(), the last step before returning.
PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Arguments<kNew> a;
    if (!a.parse(args, kwargs)) return nullptr;
    auto handle = std::make_unique<core::Variables>();
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    as_variables(self)->binding = ThreadBinding::current();
    as_variables(self)->handle = handle.release();
    return self;
  });
}

// The handle is deleted only when may_release agrees for this object's binding; otherwise it is
// left undeleted. The Python object's own memory is given back in both cases, so nothing may use v
// after free_object.
void dealloc(PyObject* self) {
  auto* v = as_variables(self);
  if (v->handle != nullptr && may_release(v->binding, self, kVariablesBindingName)) {
    delete v->handle;
  }
  free_object(self);
}

// The order of the names fixes the indexes used after parsing: "name" is a[0] and "value" is a[1].
constexpr auto kSet = signature("Variables.set()", "name", "value");
constexpr const char kSetDoc[] = R"doc(set($self, name, value)
--

Set a variable, replacing its value if it is already set.

Monitors sharing this store read the new value at their next update.

Parameters
----------
name : str
    The variable name, without "$" (a formula writes it "$name" or as a
    bare name on the right of a comparison).
value : float
    Any number; NaN and infinities are kept.

Raises
------
TypeError
    name is not a str or value is not a number; the store is unchanged.

Example
-------
>>> v = Variables()
>>> v.set("th", 5)
>>> v
Variables({th: 5})
)doc";

PyObject* set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Borrow borrow(as_variables(self)->binding, kVariablesBindingName);
    if (!borrow) return nullptr;
    Arguments<kSet> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    auto name = extract_name(a[0], "name");
    if (!name) return nullptr;
    // Both conversions come before the write, so a bad value cannot leave the name changed. The
    // check below asks whether the conversion succeeded; a value of 0.0 passes it.
    auto value = extract_f64(a[1], "value");
    if (!value) return nullptr;
    as_variables(self)->handle->set(*name, *value);
    Py_RETURN_NONE;
  });
}

constexpr auto kGet = signature("Variables.get()", "name");
constexpr auto kContains = signature("Variables.contains()", "name");
constexpr auto kRemove = signature("Variables.remove()", "name");
constexpr const char kGetDoc[] = R"doc(get($self, name)
--

The value of a variable.

Parameters
----------
name : str

Returns
-------
float or None
    None when the variable is not set.
)doc";
constexpr const char kContainsDoc[] = R"doc(contains($self, name)
--

Whether a variable is set.

Parameters
----------
name : str

Returns
-------
bool
)doc";
constexpr const char kRemoveDoc[] = R"doc(remove($self, name)
--

Unset a variable. A monitor that reads it fails at its next update
(ValueError "Variable '{name}' not found in context").

Parameters
----------
name : str

Returns
-------
float or None
    The removed value, or None when the variable was not set.
)doc";

/// The methods that take one name: get, contains, remove.
template <const auto& Sig, class Operation>
PyObject* by_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  Operation operation) {
  // Sig selects the signature used for parsing, and operation does the one step that differs
  // between the three methods. operation returns a PyRef, whose reference is handed to the caller;
  // a null one becomes a null return, the sign of failure to Python.
  return guarded([&]() -> PyObject* {
    Borrow borrow(as_variables(self)->binding, kVariablesBindingName);
    if (!borrow) return nullptr;
    Arguments<Sig> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    auto name = extract_name(a[0], "name");
    if (!name) return nullptr;
    return operation(*as_variables(self)->handle, *name).release();
  });
}

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return by_name<kGet>(self, args, nargs, kwnames,
                       [](core::Variables& v, core::Name n) { return optional_to_py(v.get(n)); });
}

PyObject* contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return by_name<kContains>(self, args, nargs, kwnames,
                            [](core::Variables& v, core::Name n) { return to_py(v.contains(n)); });
}

// The store's remove gives back the old value, so one call both unsets the variable and reports
// it. With th set to 5, the first remove("th") returns 5.0 and a second returns None.
PyObject* remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return by_name<kRemove>(self, args, nargs, kwnames, [](core::Variables& v, core::Name n) {
    return optional_to_py(v.remove(n));
  });
}

constexpr auto kNames = signature("Variables.names()");
constexpr const char kNamesDoc[] = R"doc(names($self)
--

The names of the variables that are set.

Returns
-------
list[str]
    A new list, in the store's iteration order (not sorted, and not the
    same in every process).
)doc";

PyObject* names(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Borrow borrow(as_variables(self)->binding, kVariablesBindingName);
    if (!borrow) return nullptr;
    Arguments<kNames> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    const auto all = as_variables(self)->handle->names();
    // A list made by PyList_New has null slots until they are filled, so it must not reach Python
    // code before the loop ends. If a name fails to convert at i = 2 of 3, the PyRef drops the
    // list, which frees the two names already placed and skips the empty slot.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(all.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < all.size(); ++i) {
      PyRef name = to_py(all[i]);
      if (!name) return nullptr;
      // PyList_SET_ITEM takes over the reference, hence the release(); keeping it in the PyRef as
      // well would drop it twice.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name.release());
    }
    return list.release();
  });
}

constexpr auto kClear = signature("Variables.clear()");
constexpr const char kClearDoc[] = R"doc(clear($self)
--

Unset every variable of the store (for every monitor that shares it).
)doc";

PyObject* clear(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Borrow borrow(as_variables(self)->binding, kVariablesBindingName);
    if (!borrow) return nullptr;
    Arguments<kClear> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    // Empties the store through the handle and keeps the handle itself, so the object stays usable
    // and set works afterwards.
    as_variables(self)->handle->clear();
    Py_RETURN_NONE;
  });
}

/// "Variables({a: 0.5, b: -2})": names verbatim, values in plain form.
PyObject* text(PyObject* self) {
  return guarded([&]() -> PyObject* {
    Borrow borrow(as_variables(self)->binding, kVariablesBindingName);
    if (!borrow) return nullptr;
    const auto& handle = *as_variables(self)->handle;
    std::string out = "Variables({";
    // Puts the separator before each entry but the first, so an empty store gives "Variables({})"
    // and two entries get a single ", " between them.
    bool first = true;
    for (const auto& [name, value] : handle.iter()) {
      if (!first) out += ", ";
      first = false;
      out += name.view();
      out += ": ";
      core::append_plain(out, value);
    }
    out += "})";
    return to_py(out).release();
  });
}

// With these flags Python passes a C array: nargs positional values first, then the keyword
// values, whose names are in kwnames. Each function in the table below must have this
// four-parameter form.
constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"set", method(set), kMethod, kSetDoc},
    {"get", method(get), kMethod, kGetDoc},
    {"contains", method(contains), kMethod, kContainsDoc},
    {"names", method(names), kMethod, kNamesDoc},
    {"remove", method(remove), kMethod, kRemoveDoc},
    {"clear", method(clear), kMethod, kClearDoc},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kVariablesDoc[] = R"doc(Variables()
--

Runtime variables read by comparisons such as x > $th. Shared with every
monitor given this object.

A store of named float values. A comparison with a variable ("x > $th", or
"x > th": a bare name on the right of a comparison is a variable) reads it
at every update, so a threshold can change between samples without
rebuilding the monitor. Pass the store to Monitor(..., variables=v), or
take a monitor's own with Monitor.get_variables(): every handle to a store
sees the same values. An unset variable makes the update that reads it
raise ValueError. A Variables object is bound to the thread that created it.

Example
-------
>>> v = Variables()
>>> m = Monitor(parse_formula("speed > $limit"), variables=v)
>>> v.set("limit", 30)
>>> m.update("speed", 32.5, 0.0).verdicts()
[(0.0, 2.5)]
>>> v.set("limit", 35)
>>> m.update("speed", 32.5, 1.0).verdicts()
[(1.0, -2.5)]
)doc";

// str() and repr() share text, so both give the same output. The zero entry ends the table and
// must stay last.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kVariablesDoc)},
    {Py_tp_new, slot(create)},
    {Py_tp_dealloc, slot(dealloc)},
    {Py_tp_str, slot(text)},
    {Py_tp_repr, slot(text)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

// The size given here makes tp_alloc reserve room for the binding and the handle, which create and
// new_variables then fill in.
PyRef create_variables_type() noexcept {
  PyType_Spec spec = {"pelko_python.pelko_python.Variables", sizeof(PyVariables), 0, kTypeFlags,
                      slots};
  return new_type(spec);
}

// Copies the handle, so the new object owns and later deletes its own copy while the caller keeps
// the original. The object is bound to the thread that makes this call. As in create, the copy
// precedes tp_alloc and is freed if that fails.
PyObject* new_variables(const core::Variables& handle) noexcept {
  return guarded([&]() -> PyObject* {
    auto copy = std::make_unique<core::Variables>(handle);
    PyTypeObject* type = types().variables;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    as_variables(self)->binding = ThreadBinding::current();
    as_variables(self)->handle = copy.release();
    return self;
  });
}

// Accepts the exact type only; an instance of a subclass would be refused. The type test must come
// first, since as_variables is an unchecked cast. The returned pointer is still owned by the
// Python object, so the caller must not delete it or use it after that object is gone.
const core::Variables* extract_variables(PyObject* object, const char* param) noexcept {
  if (!Py_IS_TYPE(object, types().variables)) {
    raise_not_instance(param, object, "Variables");
    return nullptr;
  }
  auto* v = as_variables(object);
  if (!check_thread(v->binding, kVariablesBindingName)) return nullptr;
  return v->handle;
}

}  // namespace pelko::python
