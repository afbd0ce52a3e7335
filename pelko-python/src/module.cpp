// The extension module pelko_python: multi-phase initialisation, the module
// attributes and parse_formula.
#include "arguments.hpp"
#include "binding.hpp"
#include "formula.hpp"
#include "monitor_class.hpp"
#include "monitor_output.hpp"
#include "parser.hpp"
#include "variables.hpp"

namespace pelko::python {

namespace {

// exec publishes this as the module's __version__ attribute, so Python code reads the version from
// here.
constexpr const char kVersion[] = "0.1.0";

// Set by exec as the module's __doc__, which is why the docstring field of module_def stays null.
// The text is shown as it stands by help(), so its examples have to follow the real call forms of
// Formula and Monitor.
constexpr const char kDoc[] =
    R"doc(Online Signal Temporal Logic (STL) monitoring library.

This library provides efficient online monitoring of STL formulas with
multiple semantics:
- DelayedQualitative/EagerQualitative: true/false evaluation
- DelayedQuantitative: robustness as a single float value
- Rosi: robustness as an interval (min, max)

Example using parse_formula (recommended):
------------------------------------------
>>> import pelko_python
>>> # Parse a formula written in the library's formula language
>>> phi = pelko_python.parse_formula("G[0, 5](x > 0.5)")
>>> # Create a monitor with the DelayedQuantitative semantics
>>> monitor = pelko_python.Monitor(phi, semantics='DelayedQuantitative')
>>> # Feed data: signal name, value, timestamp in seconds
>>> output = monitor.update('x', 1.0, 0.0)
>>> # Print the display form
>>> print(output)
>>> # Access structured data
>>> print(output.to_dict())

Example using Formula builder methods:
--------------------------------------
>>> import pelko_python
>>> # Create formula: Always[0,5](x > 0.5)
>>> phi = pelko_python.Formula.always(0, 5, pelko_python.Formula.gt('x', 0.5))
>>> # Create a monitor with the DelayedQuantitative semantics
>>> monitor = pelko_python.Monitor(phi, semantics='DelayedQuantitative')
>>> # Feed data
>>> output = monitor.update('x', 1.0, 0.0)
>>> # __str__ and __repr__ give the library's own text forms
>>> print(str(output))   # display format
>>> print(repr(output))  # debug format
)doc";

// The call signature as a compile-time object: parse_formula passes it as the template argument of
// Arguments. The parameter name here has to match the one in the docstring's first line, since
// introspection shows that one.
constexpr auto kParseFormula = signature("parse_formula()", "formula_str");
// The first line and the "--" line are read by CPython, which cuts them off and offers them as the
// function's text signature. That works only while the text starts with the function's own name
// and a blank line follows the dashes.
constexpr const char kParseFormulaDoc[] =
    R"doc(parse_formula(formula_str)
--

Parse a formula written in the formula language into a Formula.

Parameters
----------
formula_str : str
    The formula text. White space may stand between any two tokens.

Returns
-------
Formula
    The parsed formula; str() shows it fully parenthesised.

Raises
------
ValueError
    "Parse error at position {p}: {message}", p being the byte offset
    (in UTF-8) where the error was found. Nothing is returned on error.
TypeError
    formula_str is not a str.

The language, loosest-binding operator first:

  construct     written as                    groups   example
  ------------  ----------------------------  -------  -------------------
  implication   ->   implies                  right    a > 1 -> b > 2
  disjunction   ||   or                       left     a > 1 || b > 2
  conjunction   &&   and                      left     a > 1 && b > 2
  until         U[a, b]   until[a, b]         left     a > 1 U[0, 3] b > 2
  negation      !   not                       prefix   !(a > 1)
  eventually    F[a, b](...)  eventually[a, b](...)    F[0, 2](a > 1)
  globally      G[a, b](...)  globally[a, b](...)      G[0, 2](a > 1)
  comparison    signal > < >= <= number or variable    speed <= 30.5
  constants     true   false                           true
  grouping      ( ... )                                (a > 1 || b > 2) && c > 0

- Intervals [a, b] are in seconds, 0 <= a <= b, both bounds required; every
  temporal operator is bounded. No white space between U (or until) and "[".
- The operands of U are unary: (a > 1 && b > 0) U[0, 3] c > 2 needs the
  parentheses; without them && binds looser than U.
- Numbers: an optional "-", digits, an optional "." and digits: 5, 5., .5,
  -0.25, 007. No "+", no exponent (3e1), no inf or nan.
- A comparison has a signal on the left and a number or a runtime variable
  on the right. A variable is written $name or as a bare name: a bare
  identifier on the right of a comparison is a runtime variable, never a
  signal. "speed > limit" compares speed with the variable limit, read from
  the monitor's Variables at every update; if limit is not set, the first
  update raises ValueError "Variable 'limit' not found in context".
- Names are case-sensitive identifiers (letters, digits, "_"; Unicode
  letters too). F, G, eventually, globally, not, true and false are
  reserved; always is not a keyword.
- Not in the language: ==, !=, =>, &, |, arithmetic (x + 1, abs(x)), a
  number on the left (5 < x), exponents, unbounded operators (G(x > 1)),
  always[a, b](...), past-time operators.

Examples
--------
>>> print(parse_formula("G[0, 5](x > 0.5)"))
G[0, 5](x > 0.5)
>>> print(parse_formula("speed <= limit -> F[0, 2](brake > 0)"))
(¬(speed > $limit)) → (F[0, 2](brake > 0))
>>> parse_formula("x == 1")
Traceback (most recent call last):
ValueError: Parse error at position 0: Unexpected token: "x"
)doc";

// Turns one str into a Formula in three steps, each of which can stop the call with null: argument
// parsing, text extraction, then the parser. Formula objects are made only after the whole text
// has been accepted, so a failed call leaves nothing behind.
PyObject* parse_formula(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<kParseFormula> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    auto text = extract_utf8(a[0], "formula_str");
    if (!text) return nullptr;
    // The parser reports failure as a value holding the position and message, not as a Python
    // exception, so the ValueError has to be raised here before null is returned.
    auto parsed = parser::parse_stl(*text);
    if (!parsed) {
      raise(PyExc_ValueError, parsed.error().to_string());
      return nullptr;
    }
    // The definition is moved into the new object, so `parsed` must not be read after this line.
    return new_formula(std::move(*parsed));
  });
}

// Static because function objects keep pointing at their table entry. The all-null entry ends the
// table; new functions go above it.
PyMethodDef functions[] = {
    {"parse_formula", method(parse_formula), METH_FASTCALL | METH_KEYWORDS, kParseFormulaDoc},
    {nullptr, nullptr, 0, nullptr},
};

/// The classes are made once per process; a second execution of the module
/// (a re-import after removal from sys.modules) adds the same ones, so
/// objects made before and after stay interchangeable.
bool create_types() noexcept {
  // A reference to the process-wide record of classes, so the assignments below are what later
  // executions of the module find.
  Types& t = types();
  // monitor is the last of the four fields to be assigned, so a non-null value means that the
  // other three are set too. Keep it last if a class is added.
  if (t.monitor != nullptr) return true;
  // All four classes are held in local references first. If the third creation fails, the first
  // two are released on return and the shared record still has no entry, so a later import starts
  // again from nothing.
  PyRef formula = create_formula_type();
  if (!formula) return false;
  PyRef variables = create_variables_type();
  if (!variables) return false;
  PyRef output = create_monitor_output_type();
  if (!output) return false;
  PyRef monitor = create_monitor_type();
  if (!monitor) return false;
  // release() hands each reference over to the shared record, which then keeps the class alive
  // independently of any module object.
  t.formula = reinterpret_cast<PyTypeObject*>(formula.release());
  t.variables = reinterpret_cast<PyTypeObject*>(variables.release());
  t.monitor_output = reinterpret_cast<PyTypeObject*>(output.release());
  t.monitor = reinterpret_cast<PyTypeObject*>(monitor.release());
  return true;
}

// Runs on a module object that the import machinery has already made. Returns 0, or -1 to make the
// import fail. The classes must exist before the loop reads them from types().
int exec(PyObject* module) {
  return guarded([&]() -> int {
    if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) return -1;
    if (PyModule_AddStringConstant(module, "__doc__", kDoc) < 0) return -1;
    if (PyModule_AddFunctions(module, functions) < 0) return -1;
    if (!create_types()) return -1;
    const Types& t = types();
    // PyModule_AddType takes a reference of its own and uses the part of the class name after the
    // last dot as the attribute name, so the record's references remain valid if the module goes
    // away.
    for (PyTypeObject* type : {t.formula, t.variables, t.monitor_output, t.monitor}) {
      if (PyModule_AddType(module, type) < 0) return -1;
    }
    return 0;
  });
}

// The zero entry ends the list. The interpreter slot is compiled in from Python 3.12 on, where
// that slot was introduced.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, slot(exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // The classes and interned keywords are process-wide.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// Multi-phase initialisation requires a state size that is not negative; 0 fits because the shared
// data lives in process-wide objects.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "pelko_python",
    nullptr,  // the docstring is set by exec
    0,        // no per-module state
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace pelko::python

// Returns the definition, not a finished module: the import system creates the module and then
// runs exec. The suffix after PyInit_ must equal the module's name, or the import cannot find this
// function.
PyMODINIT_FUNC PyInit_pelko_python() { return PyModuleDef_Init(&pelko::python::module_def); }
