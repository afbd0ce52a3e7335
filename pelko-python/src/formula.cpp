#include "formula.hpp"

#include <algorithm>
#include <string>

#include "arguments.hpp"
#include "binding.hpp"
#include "parser.hpp"

namespace pelko::python {

namespace fd = formula_definition;

namespace {

PyFormula* as_formula(PyObject* self) noexcept { return reinterpret_cast<PyFormula*>(self); }

/// Every walk over a formula recurses once per level, so a formula deeper
/// than the limit is refused before it is made.
bool check_depth(std::uint32_t child_depth) noexcept {
  if (child_depth < fd::kMaxNestingDepth) return true;
  raise(PyExc_ValueError, parser::kNestingTooDeep);  // the parser's own refusal
  return false;
}

/// Interval bounds, start first; ValueError with the conversion's message.
std::optional<fd::TimeInterval> interval(double start, double end) noexcept {
  auto from = to_duration(start);
  if (!from) return std::nullopt;
  auto to = to_duration(end);
  if (!to) return std::nullopt;
  return fd::TimeInterval{*from, *to};
}

// --- comparisons ------------------------------------------------------------

constexpr auto kGt = signature("Formula.gt()", "signal", "value");
constexpr auto kLt = signature("Formula.lt()", "signal", "value");
constexpr auto kGtVar = signature("Formula.gt_var()", "signal", "variable");
constexpr auto kLtVar = signature("Formula.lt_var()", "signal", "variable");

constexpr const char kGtDoc[] = R"doc(gt(signal, value)
--

The comparison signal > value (written "x > 0.5" in parse_formula).

Parameters
----------
signal : str
    The signal name, stored as given (not checked against the identifier
    rules of the text form).
value : float
    The constant; int and other numbers are converted, NaN and infinities
    are kept.

Returns
-------
Formula
    Robustness value(t) = signal(t) - value; true when positive.

Raises
------
TypeError
    signal is not a str, or value is not a number.

Example
-------
>>> print(Formula.gt("x", 0.5))
x > 0.5
)doc";

constexpr const char kLtDoc[] = R"doc(lt(signal, value)
--

The comparison signal < value (written "x < 0.5" in parse_formula).

Parameters
----------
signal : str
    The signal name, stored as given.
value : float
    The constant; NaN and infinities are kept.

Returns
-------
Formula
    Robustness value - signal(t); true when positive. (signal >= value is
    Formula.not_(Formula.lt(signal, value)).)

Raises
------
TypeError
    signal is not a str, or value is not a number.

Example
-------
>>> print(Formula.lt("x", -1))
x < -1
)doc";

constexpr const char kGtVarDoc[] = R"doc(gt_var(signal, variable)
--

The comparison signal > $variable, with a runtime variable as threshold.

The variable is read from the monitor's Variables at every update, so the
threshold can change between samples without rebuilding the monitor.

Parameters
----------
signal : str
    The signal name.
variable : str
    The variable name, without "$".

Returns
-------
Formula

Raises
------
TypeError
    signal or variable is not a str.

The monitor raises ValueError "Variable '{name}' not found in context" from
the first update that evaluates the comparison while the variable is unset.

Example
-------
>>> print(Formula.gt_var("speed", "limit"))
speed > $limit
)doc";

constexpr const char kLtVarDoc[] = R"doc(lt_var(signal, variable)
--

The comparison signal < $variable, with a runtime variable as threshold.

Parameters
----------
signal : str
    The signal name.
variable : str
    The variable name, without "$"; read from the monitor's Variables at
    every update.

Returns
-------
Formula

Raises
------
TypeError
    signal or variable is not a str.

Example
-------
>>> print(Formula.lt_var("speed", "limit"))
speed < $limit
)doc";

template <const auto& Sig, class Node>
PyObject* comparison(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<Sig> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    auto signal = extract_name(a[0], "signal");
    if (!signal) return nullptr;
    auto value = extract_f64(a[1], "value");
    if (!value) return nullptr;
    return new_formula(Node{*signal, *value});
  });
}

template <const auto& Sig, class Node>
PyObject* variable_comparison(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<Sig> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    auto signal = extract_name(a[0], "signal");
    if (!signal) return nullptr;
    auto variable = extract_name(a[1], "variable");
    if (!variable) return nullptr;
    return new_formula(Node{*signal, *variable});
  });
}

// --- constants ----------------------------------------------------------------

constexpr auto kTrue = signature("Formula.true_()");
constexpr auto kFalse = signature("Formula.false_()");

constexpr const char kTrueDoc[] = R"doc(true_()
--

The constant true (written "true" in parse_formula); robustness +inf.

Returns
-------
Formula

Example
-------
>>> print(Formula.true_())
True
)doc";

constexpr const char kFalseDoc[] = R"doc(false_()
--

The constant false (written "false" in parse_formula); robustness -inf.

Returns
-------
Formula

Example
-------
>>> print(Formula.false_())
False
)doc";

template <const auto& Sig, class Node>
PyObject* constant(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<Sig> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    return new_formula(Node{});
  });
}

// --- connectives --------------------------------------------------------------

constexpr auto kAnd = signature("Formula.and_()", "left", "right");
constexpr auto kOr = signature("Formula.or_()", "left", "right");
constexpr auto kImplies = signature("Formula.implies()", "left", "right");
constexpr auto kNot = signature("Formula.not_()", "child");

constexpr const char kAndDoc[] = R"doc(and_(left, right)
--

The conjunction left AND right (written "&&" or "and" in parse_formula).

Parameters
----------
left, right : Formula
    The operands; both are copied, so they stay usable and unchanged.

Returns
-------
Formula
    Robustness: the minimum of the operands'.

Raises
------
TypeError
    An operand is not a Formula.
ValueError
    The result would nest deeper than 1000 levels.

Example
-------
>>> print(Formula.and_(Formula.gt("x", 0), Formula.lt("y", 2)))
(x > 0) ∧ (y < 2)
)doc";

constexpr const char kOrDoc[] = R"doc(or_(left, right)
--

The disjunction left OR right (written "||" or "or" in parse_formula).

Parameters
----------
left, right : Formula
    The operands; both are copied.

Returns
-------
Formula
    Robustness: the maximum of the operands'.

Raises
------
TypeError
    An operand is not a Formula.
ValueError
    The result would nest deeper than 1000 levels.

Example
-------
>>> print(Formula.or_(Formula.gt("x", 0), Formula.lt("y", 2)))
(x > 0) v (y < 2)
)doc";

constexpr const char kImpliesDoc[] = R"doc(implies(left, right)
--

The implication left -> right (written "->" or "implies" in parse_formula);
it is monitored as (not left) or right.

Parameters
----------
left, right : Formula
    The operands; both are copied.

Returns
-------
Formula

Raises
------
TypeError
    An operand is not a Formula.
ValueError
    The result would nest deeper than 1000 levels.

Example
-------
>>> print(Formula.implies(Formula.gt("a", 1), Formula.lt("b", 2)))
(a > 1) → (b < 2)
)doc";

constexpr const char kNotDoc[] = R"doc(not_(child)
--

The negation of child (written "!" or "not" in parse_formula).

Parameters
----------
child : Formula
    The operand; it is copied.

Returns
-------
Formula
    Robustness: the operand's, negated.

Raises
------
TypeError
    child is not a Formula.
ValueError
    The result would nest deeper than 1000 levels.

Example
-------
>>> print(Formula.not_(Formula.gt("x", 5)))
¬(x > 5)
)doc";

template <const auto& Sig, class Node>
PyObject* binary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<Sig> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    const auto* left = extract_formula(a[0], "left");
    if (left == nullptr) return nullptr;
    const auto* right = extract_formula(a[1], "right");
    if (right == nullptr) return nullptr;
    if (!check_depth(std::max(left->depth(), right->depth()))) return nullptr;
    return new_formula(Node{fd::Child(*left), fd::Child(*right)});
  });
}

PyObject* not_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<kNot> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    const auto* child = extract_formula(a[0], "child");
    if (child == nullptr || !check_depth(child->depth())) return nullptr;
    return new_formula(fd::Not{fd::Child(*child)});
  });
}

// --- temporal operators -------------------------------------------------------

constexpr auto kAlways = signature("Formula.always()", "start", "end", "child");
constexpr auto kEventually = signature("Formula.eventually()", "start", "end", "child");
constexpr auto kUntil = signature("Formula.until()", "start", "end", "left", "right");

constexpr const char kAlwaysDoc[] = R"doc(always(start, end, child)
--

Globally: child holds at every time point in [t + start, t + end]
(written "G[start, end](...)" or "globally[start, end](...)" in
parse_formula).

Parameters
----------
start, end : float
    The window in seconds, rounded to the nanosecond. Unlike the text form,
    start > end is not refused here.
child : Formula
    The operand; it is copied.

Returns
-------
Formula
    Robustness: the minimum of child's over the window.

Raises
------
TypeError
    A bound is not a number, or child is not a Formula.
ValueError
    A bound is negative, NaN, infinite or 2**64 s or more; or the result
    would nest deeper than 1000 levels.

Example
-------
>>> print(Formula.always(0, 5, Formula.gt("x", 0.5)))
G[0, 5](x > 0.5)
)doc";

constexpr const char kEventuallyDoc[] = R"doc(eventually(start, end, child)
--

Eventually: child holds at some time point in [t + start, t + end]
(written "F[start, end](...)" or "eventually[start, end](...)" in
parse_formula).

Parameters
----------
start, end : float
    The window in seconds, rounded to the nanosecond (start > end is not
    refused here).
child : Formula
    The operand; it is copied.

Returns
-------
Formula
    Robustness: the maximum of child's over the window.

Raises
------
TypeError
    A bound is not a number, or child is not a Formula.
ValueError
    A bound is negative, NaN, infinite or 2**64 s or more; or the result
    would nest deeper than 1000 levels.

Example
-------
>>> print(Formula.eventually(0, 2.5, Formula.gt("x", 1)))
F[0, 2.5](x > 1)
)doc";

constexpr const char kUntilDoc[] = R"doc(until(start, end, left, right)
--

Bounded until, left U[start, end] right (written "U[start, end]" or
"until[start, end]" in parse_formula): right holds at some time point t'
in [t + start, t + end] and left holds until then. The Incremental
algorithm reads left on [t, t'] (left at the instant t' counts); the Naive
algorithm reads it on [t + start, t') (see Monitor).

Parameters
----------
start, end : float
    The window in seconds, rounded to the nanosecond (start > end is not
    refused here).
left, right : Formula
    The operands; both are copied.

Returns
-------
Formula

Raises
------
TypeError
    A bound is not a number, or an operand is not a Formula.
ValueError
    A bound is negative, NaN, infinite or 2**64 s or more; or the result
    would nest deeper than 1000 levels.

Example
-------
>>> print(Formula.until(0.5, 2, Formula.gt("a", 1), Formula.lt("b", 2)))
(a > 1) U[0.5, 2] (b < 2)
)doc";

template <const auto& Sig, class Node>
PyObject* unary_temporal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<Sig> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    auto start = extract_f64(a[0], "start");
    if (!start) return nullptr;
    auto end = extract_f64(a[1], "end");
    if (!end) return nullptr;
    const auto* child = extract_formula(a[2], "child");
    if (child == nullptr) return nullptr;
    auto bounds = interval(*start, *end);
    if (!bounds || !check_depth(child->depth())) return nullptr;
    return new_formula(Node{*bounds, fd::Child(*child)});
  });
}

PyObject* until(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<kUntil> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    auto start = extract_f64(a[0], "start");
    if (!start) return nullptr;
    auto end = extract_f64(a[1], "end");
    if (!end) return nullptr;
    const auto* left = extract_formula(a[2], "left");
    if (left == nullptr) return nullptr;
    const auto* right = extract_formula(a[3], "right");
    if (right == nullptr) return nullptr;
    auto bounds = interval(*start, *end);
    if (!bounds || !check_depth(std::max(left->depth(), right->depth()))) return nullptr;
    return new_formula(fd::Until{*bounds, fd::Child(*left), fd::Child(*right)});
  });
}

// --- special methods ----------------------------------------------------------

PyObject* str(PyObject* self) {
  return guarded(
      [&]() -> PyObject* { return to_py(as_formula(self)->definition.to_string()).release(); });
}

PyObject* repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    std::string text = "Formula(";
    as_formula(self)->definition.append_to(text);
    text += ')';
    return to_py(text).release();
  });
}

void dealloc(PyObject* self) {
  as_formula(self)->definition.~FormulaDefinition();
  free_object(self);
}

constexpr const char kFormulaDoc[] = R"doc(An immutable STL formula.

A Formula is made by parse_formula() from text, or by the static builder
methods of this class: gt, lt, gt_var, lt_var (comparisons), true_, false_, and_, or_,
not_, implies, always, eventually, until. It cannot be called or changed:
every builder returns a new Formula holding copies of its operands. Hand it
to Monitor to monitor it; str() gives its text form.

Example
-------
>>> phi = Formula.always(0, 5, Formula.gt("x", 0.5))
>>> str(phi) == str(parse_formula("G[0, 5](x > 0.5)"))
True
>>> phi
Formula(G[0, 5](x > 0.5))
)doc";

// Static methods: the interpreter passes a null self.
constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

PyMethodDef methods[] = {
    {"gt", method(comparison<kGt, fd::GreaterThan>), kStatic, kGtDoc},
    {"lt", method(comparison<kLt, fd::LessThan>), kStatic, kLtDoc},
    {"gt_var", method(variable_comparison<kGtVar, fd::GreaterThanVar>), kStatic, kGtVarDoc},
    {"lt_var", method(variable_comparison<kLtVar, fd::LessThanVar>), kStatic, kLtVarDoc},
    {"true_", method(constant<kTrue, fd::True>), kStatic, kTrueDoc},
    {"false_", method(constant<kFalse, fd::False>), kStatic, kFalseDoc},
    {"and_", method(binary<kAnd, fd::And>), kStatic, kAndDoc},
    {"or_", method(binary<kOr, fd::Or>), kStatic, kOrDoc},
    {"not_", method(not_), kStatic, kNotDoc},
    {"implies", method(binary<kImplies, fd::Implies>), kStatic, kImpliesDoc},
    {"always", method(unary_temporal<kAlways, fd::Globally>), kStatic, kAlwaysDoc},
    {"eventually", method(unary_temporal<kEventually, fd::Eventually>), kStatic, kEventuallyDoc},
    {"until", method(until), kStatic, kUntilDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kFormulaDoc)},
    {Py_tp_new, slot(refuse_construction)},
    {Py_tp_dealloc, slot(dealloc)},
    {Py_tp_str, slot(str)},
    {Py_tp_repr, slot(repr)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

PyRef create_formula_type() noexcept {
  PyType_Spec spec = {"pelko_python.pelko_python.Formula", sizeof(PyFormula), 0, kTypeFlags, slots};
  return new_type(spec);
}

PyObject* new_formula(fd::FormulaDefinition&& definition) noexcept {
  return new_object(types().formula, &PyFormula::definition, std::move(definition));
}

const fd::FormulaDefinition* extract_formula(PyObject* object, const char* param) noexcept {
  if (Py_IS_TYPE(object, types().formula)) return &as_formula(object)->definition;
  raise_not_instance(param, object, "Formula");
  return nullptr;
}

}  // namespace pelko::python
