/*
 * Builds STL formula trees from Python arguments and wraps them in Formula objects, and converts
 * such trees to and from a flat tuple. A builder parses its arguments, converts them one by one,
 * stops at the first failure with an exception pending, and passes the finished definition to
 * new_formula. Builders that take operands first check that the result stays within the nesting
 * limit. append_structure and from_structure mirror each other: a change to a node's kind, fields
 * or operand order has to be made in both. The class object must already be stored in types()
 * before new_formula or extract_formula runs, since both read it from there.
 */
#include "formula.hpp"

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "arguments.hpp"
#include "binding.hpp"
#include "parser.hpp"

namespace pelko::python {

namespace fd = formula_definition;

namespace {

// Unchecked cast, so the caller must already know that the object is a Formula: either the
// interpreter passed it as self to one of this type's methods or slots, or extract_formula has
// compared its type.
PyFormula* as_formula(PyObject* self) noexcept { return reinterpret_cast<PyFormula*>(self); }

/// Every walk over a formula recurses once per level, so a formula deeper
/// than the limit is refused before it is made.
bool check_depth(std::uint32_t child_depth) noexcept {
  // The new node adds one level above its deepest operand, hence a strict comparison: with the
  // documented limit of 1000, an operand of depth 999 passes and one of depth 1000 is refused.
  if (child_depth < fd::kMaxNestingDepth) return true;
  raise(PyExc_ValueError, parser::kNestingTooDeep);  // the parser's own refusal
  return false;
}

/// Interval bounds, start first; ValueError with the conversion's message.
std::optional<fd::TimeInterval> interval(double start, double end) noexcept {
  // The start is converted first, so when both bounds are bad the error is about the start. The
  // two bounds are not compared with each other; a start after the end is passed on as given.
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

// The head of the text, up to the "--" line and the blank line after it, is the signature that
// inspect reads, so this layout must be kept. Its parameter names are repeated by hand from the
// signature constant above, and the two have to be changed together.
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

// One instance serves gt and another lt. Sig is a reference template parameter, so the signature
// must be an object with static storage duration, as the namespace-scope constants are. Arguments
// are read by position, which ties the body to the parameter order in Sig: a[0] is the signal and
// a[1] the number.
template <const auto& Sig, class Node>
PyObject* comparison(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<Sig> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    auto signal = extract_name(a[0], "signal");
    if (!signal) return nullptr;
    auto value = extract_f64(a[1], "value");
    if (!value) return nullptr;
    // Node is a plain aggregate that converts to a FormulaDefinition here; the field order
    // (signal, then threshold) matters because the braces fill it by position. There is no depth
    // check because a comparison has no operands.
    return new_formula(Node{*signal, *value});
  });
}

// Same steps as comparison, but the threshold is a name instead of a number. Nothing looks the
// variable up at this point, so a formula can be built before the variable has a value.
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

// The parse still runs although the signature has no parameters, so a call with stray arguments
// goes through the same argument handling as the other builders instead of having them silently
// ignored.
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

// Shared by and_, or_ and implies, which differ just in the signature and the node type. The two
// pointers refer to definitions inside the argument objects, which the caller keeps alive during
// the call. Passing the same Formula twice works, since each side gets its own Child made from a
// const reference.
template <const auto& Sig, class Node>
PyObject* binary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<Sig> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    const auto* left = extract_formula(a[0], "left");
    if (left == nullptr) return nullptr;
    const auto* right = extract_formula(a[1], "right");
    if (right == nullptr) return nullptr;
    // The deeper operand decides: for depths 3 and 7 the check is made on 7 and the result has
    // depth 8. It comes before the Child objects are made, so a refused call does not copy the
    // operands.
    if (!check_depth(std::max(left->depth(), right->depth()))) return nullptr;
    return new_formula(Node{fd::Child(*left), fd::Child(*right)});
  });
}

PyObject* not_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<kNot> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    const auto* child = extract_formula(a[0], "child");
    // The null test must come first because the depth is read through the pointer. Either failure
    // has already set its exception, so returning null is enough for both.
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

// Shared by always and eventually. All three arguments are checked for their type before the
// bounds are checked for their range, so always(-1, 5, "x") reports the TypeError about child and
// not the ValueError about the negative start.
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
    // A failed interval or a failed depth check leaves its own exception pending; the short
    // circuit keeps the second check from running, and perhaps raising again, on top of the first.
    if (!bounds || !check_depth(child->depth())) return nullptr;
    return new_formula(Node{*bounds, fd::Child(*child)});
  });
}

// Follows the order of unary_temporal with a second operand: numbers, then formulas, then the
// range of the bounds, then the depth of the deeper operand.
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

// --- structure, for pickling and copying -------------------------------------
//
// A formula's structure is a flat tuple of nodes in post-order (children before
// their parent), each node a tuple: its builder's name, then its fields; an
// interval bound is two ints, whole seconds and nanoseconds, so that bounds
// round-trip exactly. Flat, so that neither pickle nor the rebuild recurses
// once per level.

constexpr auto kStructure = signature("Formula._structure()");
constexpr auto kFromStructure = signature("Formula._from_structure()", "structure");

// Merges a set of lambdas into one callable, from which std::visit picks by node type. A node type
// without a matching lambda stops the build, so a new kind of node cannot be forgotten in
// append_structure. from_structure has no such check, because it compares strings.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// The parentheses in the format matter: "(s)" gives a tuple of one item, while a bare "s" would
// give a plain str, which from_structure refuses.
PyRef node_tuple(const char* kind) noexcept { return PyRef::steal(Py_BuildValue("(s)", kind)); }

// The name is passed with its length because a string_view need not end in a null byte. The "#"
// format reads a Py_ssize_t from the variable arguments, where nothing converts the type, hence
// the cast. "d" produces a Python float, which from_structure insists on: a threshold given as -1
// is written as -1.0.
PyRef comparison_tuple(const char* kind, core::Name signal, double value) noexcept {
  const auto text = signal.view();
  return PyRef::steal(
      Py_BuildValue("(ss#d)", kind, text.data(), static_cast<Py_ssize_t>(text.size()), value));
}

// Both names go out as pointer and length, like the signal in comparison_tuple. The signal comes
// first; from_structure reads it from slot 1 and the variable from slot 2.
PyRef variable_tuple(const char* kind, core::Name signal, core::Name variable) noexcept {
  const auto a = signal.view();
  const auto b = variable.view();
  return PyRef::steal(Py_BuildValue("(ss#s#)", kind, a.data(), static_cast<Py_ssize_t>(a.size()),
                                    b.data(), static_cast<Py_ssize_t>(b.size())));
}

PyRef interval_tuple(const char* kind, const fd::TimeInterval& bounds) noexcept {
  return PyRef::steal(Py_BuildValue("(sKIKI)", kind,
                                    static_cast<unsigned long long>(bounds.start.secs),
                                    static_cast<unsigned int>(bounds.start.nanos),
                                    static_cast<unsigned long long>(bounds.end.secs),
                                    static_cast<unsigned int>(bounds.end.nanos)));
}

/// Appends the post-order nodes of `f` to `out`; false with an exception set.
bool append_structure(const fd::FormulaDefinition& f, PyObject* out) {
  // The fold runs from left to right and stops at the first false. Left is therefore appended
  // before right, the order that from_structure relies on, and no further Python call is made once
  // an exception is pending.
  const auto children = [&](auto&... child) { return (append_structure(*child, out) && ...); };
  // In the lambdas for nodes with operands, the children are appended before the node's own tuple
  // is built, which gives the post-order. (x > 0) ∧ (y < 2) is written as ("gt", "x", 0.0), ("lt",
  // "y", 2.0), ("and_",). An empty PyRef stands for failure, whether in a child or in building the
  // tuple.
  PyRef item = std::visit(
      Overloaded{
          [&](const fd::GreaterThan& n) { return comparison_tuple("gt", n.signal, n.value); },
          [&](const fd::LessThan& n) { return comparison_tuple("lt", n.signal, n.value); },
          [&](const fd::GreaterThanVar& n) {
            return variable_tuple("gt_var", n.signal, n.variable);
          },
          [&](const fd::LessThanVar& n) { return variable_tuple("lt_var", n.signal, n.variable); },
          [&](const fd::True&) { return node_tuple("true_"); },
          [&](const fd::False&) { return node_tuple("false_"); },
          [&](const fd::And& n) {
            return children(n.left, n.right) ? node_tuple("and_") : PyRef();
          },
          [&](const fd::Or& n) { return children(n.left, n.right) ? node_tuple("or_") : PyRef(); },
          [&](const fd::Not& n) { return children(n.child) ? node_tuple("not_") : PyRef(); },
          [&](const fd::Implies& n) {
            return children(n.left, n.right) ? node_tuple("implies") : PyRef();
          },
          [&](const fd::Eventually& n) {
            return children(n.child) ? interval_tuple("eventually", n.interval) : PyRef();
          },
          [&](const fd::Globally& n) {
            return children(n.child) ? interval_tuple("always", n.interval) : PyRef();
          },
          [&](const fd::Until& n) {
            return children(n.left, n.right) ? interval_tuple("until", n.interval) : PyRef();
          },
      },
      f.node());
  // PyList_Append takes its own reference, so the one held by item is still released on return. A
  // null item is caught first, leaving the exception that caused it in place.
  return item && PyList_Append(out, item.get()) == 0;
}

// The nodes are gathered in a list because their number is not known in advance, then copied to a
// tuple, the type that from_structure accepts. The list is released when nodes goes out of scope,
// on failure as well.
PyObject* structure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<kStructure> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    PyRef nodes = PyRef::steal(PyList_New(0));
    if (!nodes || !append_structure(as_formula(self)->definition, nodes.get())) return nullptr;
    return PyList_AsTuple(nodes.get());
  });
}

/// Raises ValueError "invalid formula structure: node {index}: {why}".
std::nullptr_t bad_structure(Py_ssize_t index, const char* why) noexcept {
  // The null pointer result lets a caller raise and leave in one statement, as in "return
  // bad_structure(i, ...)", inside a function that returns PyObject*. The index counts nodes from
  // zero.
  PyErr_Format(PyExc_ValueError, "invalid formula structure: node %zd: %s", index, why);
  return nullptr;
}

/// Reads one interval bound from two ints of `node` at `at`.
std::optional<core::Duration> bound(PyObject* node, Py_ssize_t at, Py_ssize_t index) {
  // These are borrowed references read without a bounds check. The caller must have confirmed the
  // tuple's size first; from_structure does so with arity(4, ...), which covers slots 1 to 4.
  PyObject* secs = PyTuple_GET_ITEM(node, at);
  PyObject* nanos = PyTuple_GET_ITEM(node, at + 1);
  if (!PyLong_Check(secs) || !PyLong_Check(nanos)) {
    bad_structure(index, "an interval bound must be two ints (seconds, nanoseconds)");
    return std::nullopt;
  }
  const unsigned long long s = PyLong_AsUnsignedLongLong(secs);
  // The largest unsigned value is both the error result and a valid number of seconds, so the
  // pending exception has to tell them apart: 2**64 - 1 is accepted, while 2**64 and -1 are
  // refused.
  const bool secs_ok = !(s == static_cast<unsigned long long>(-1) && PyErr_Occurred());
  // Drops the converter's OverflowError. The next conversion then starts with no exception
  // pending, and the caller sees the ValueError that names the node.
  PyErr_Clear();
  const unsigned long long ns = PyLong_AsUnsignedLongLong(nanos);
  const bool nanos_ok = !(ns == static_cast<unsigned long long>(-1) && PyErr_Occurred());
  PyErr_Clear();
  // The nanoseconds must be less than one full second: 999999999 passes, 1000000000 does not and
  // is not carried into the seconds. The limit also ensures that the cast to 32 bits below loses
  // nothing.
  if (!secs_ok || !nanos_ok || ns >= core::Duration::kNanosPerSec) {
    bad_structure(index, "an interval bound is out of range");
    return std::nullopt;
  }
  return core::Duration{static_cast<std::uint64_t>(s), static_cast<std::uint32_t>(ns)};
}

// Works as a stack machine over the post-order nodes: a leaf pushes a formula, and an operator
// pops its operands and pushes the combined one. For gt, lt, and_ the stack holds 1, 2 and then 1
// formulas. The tuple may come from any Python caller, so its shape is checked before unchecked
// macros read it.
PyObject* from_structure(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<kFromStructure> a;
    if (!a.parse(args, nargs, kwnames)) return nullptr;
    PyObject* nodes = a[0];
    if (!PyTuple_Check(nodes)) {
      raise_not_instance("structure", nodes, "tuple");
      return nullptr;
    }
    // Holds the finished subformulas that no parent has claimed yet, in the order they were read.
    // It lives on the C++ side, so an early return destroys whatever has been built so far.
    std::vector<fd::FormulaDefinition> stack;
    const Py_ssize_t count = PyTuple_GET_SIZE(nodes);
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* node = PyTuple_GET_ITEM(nodes, i);
      // The order of the tests matters: the size is read after the object is known to be a tuple,
      // and slot 0 after the tuple is known not to be empty.
      if (!PyTuple_Check(node) || PyTuple_GET_SIZE(node) == 0 ||
          !PyUnicode_Check(PyTuple_GET_ITEM(node, 0))) {
        return bad_structure(i, "expected a tuple starting with the node's kind");
      }
      auto kind = extract_utf8(PyTuple_GET_ITEM(node, 0), "structure");
      if (!kind) return nullptr;
      const Py_ssize_t size = PyTuple_GET_SIZE(node);
      // The extra one is slot 0, the kind. An until has four fields and two operands, so it needs
      // a tuple of size 5 and at least two formulas on the stack. This must be tested before
      // name_at, bound or pop, none of which checks for itself that the slot or the operand
      // exists.
      const auto arity = [&](Py_ssize_t fields, std::size_t operands) {
        return size == fields + 1 && stack.size() >= operands;
      };
      // Requires a stack that is not empty. The formula is moved out before pop_back destroys the
      // element.
      const auto pop = [&] {
        fd::FormulaDefinition top = std::move(stack.back());
        stack.pop_back();
        return top;
      };
      // The type is tested here so that the message names the offending node. extract_name still
      // does the conversion and can fail on its own, so callers test the result.
      const auto name_at = [&](Py_ssize_t at) -> std::optional<core::OwnedName> {
        PyObject* item = PyTuple_GET_ITEM(node, at);
        if (!PyUnicode_Check(item)) {
          bad_structure(i, "a name must be a str");
          return std::nullopt;
        }
        return extract_name(item, "structure");
      };
      // The flat input puts no bound on depth, as a long run of not_ nodes shows, so the limit is
      // enforced after each node and not once at the end. The new node is already counted in
      // f.depth(), hence ">" here where check_depth compares the operand's depth with "<"; both
      // allow the same depth.
      const auto push = [&](fd::FormulaDefinition f) {
        if (f.depth() > fd::kMaxNestingDepth) {
          raise(PyExc_ValueError, parser::kNestingTooDeep);
          return false;
        }
        stack.push_back(std::move(f));
        return true;
      };
      bool pushed = false;
      if (*kind == "gt" || *kind == "lt") {
        // PyFloat_AS_DOUBLE below does not check its argument, so the float test has to pass
        // first. An int is refused: ("gt", "x", 1) is an error and ("gt", "x", 1.0) is accepted.
        if (!arity(2, 0) || !PyFloat_Check(PyTuple_GET_ITEM(node, 2))) {
          return bad_structure(i, "a comparison needs a signal name and a float");
        }
        auto signal = name_at(1);
        if (!signal) return nullptr;
        const double value = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(node, 2));
        pushed = *kind == "gt" ? push(fd::GreaterThan{*signal, value})
                               : push(fd::LessThan{*signal, value});
      } else if (*kind == "gt_var" || *kind == "lt_var") {
        if (!arity(2, 0)) return bad_structure(i, "a comparison needs a signal and a variable");
        auto signal = name_at(1);
        if (!signal) return nullptr;
        auto variable = name_at(2);
        if (!variable) return nullptr;
        pushed = *kind == "gt_var" ? push(fd::GreaterThanVar{*signal, *variable})
                                   : push(fd::LessThanVar{*signal, *variable});
      } else if (*kind == "true_" || *kind == "false_") {
        if (!arity(0, 0)) return bad_structure(i, "a constant has no fields");
        pushed = *kind == "true_" ? push(fd::True{}) : push(fd::False{});
      } else if (*kind == "not_") {
        if (!arity(0, 1)) return bad_structure(i, "not_ needs one operand before it");
        pushed = push(fd::Not{fd::Child(pop())});
      } else if (*kind == "and_" || *kind == "or_" || *kind == "implies") {
        if (!arity(0, 2)) return bad_structure(i, "a connective needs two operands before it");
        // Right was written last and so lies on top: for a → b the stack ends in a, b. The pops
        // are separate statements because inside the braces they would run from left to right and
        // put b in the place of a, which turns an implication around.
        fd::FormulaDefinition right = pop();
        fd::FormulaDefinition left = pop();
        if (*kind == "and_") {
          pushed = push(fd::And{fd::Child(std::move(left)), fd::Child(std::move(right))});
        } else if (*kind == "or_") {
          pushed = push(fd::Or{fd::Child(std::move(left)), fd::Child(std::move(right))});
        } else {
          pushed = push(fd::Implies{fd::Child(std::move(left)), fd::Child(std::move(right))});
        }
      } else if (*kind == "always" || *kind == "eventually" || *kind == "until") {
        const std::size_t operands = *kind == "until" ? 2 : 1;
        if (!arity(4, operands)) {
          return bad_structure(i, "a temporal operator needs four ints and its operands before it");
        }
        // Both bounds are read before any operand is popped. As in the builders, a start after the
        // end is not refused, so a formula built that way can also be rebuilt.
        auto start = bound(node, 1, i);
        if (!start) return nullptr;
        auto end = bound(node, 3, i);
        if (!end) return nullptr;
        const fd::TimeInterval bounds{*start, *end};
        if (*kind == "until") {
          // Right comes off the stack first, as for the connectives; until is not symmetric, so
          // swapping the two would change its meaning.
          fd::FormulaDefinition right = pop();
          fd::FormulaDefinition left = pop();
          pushed = push(fd::Until{bounds, fd::Child(std::move(left)), fd::Child(std::move(right))});
        } else if (*kind == "always") {
          pushed = push(fd::Globally{bounds, fd::Child(pop())});
        } else {
          pushed = push(fd::Eventually{bounds, fd::Child(pop())});
        }
      } else {
        return bad_structure(i, "unknown kind");
      }
      // push has already raised the nesting error, so nothing is raised here.
      if (!pushed) return nullptr;
    }
    // A complete structure leaves just its root. An empty tuple ends with 0 formulas, and two
    // constants without a connective end with 2; both are refused. The check also guarantees that
    // back() below has an element.
    if (stack.size() != 1) {
      PyErr_Format(PyExc_ValueError, "invalid formula structure: %zu formulas left instead of one",
                   stack.size());
      return nullptr;
    }
    return new_formula(std::move(stack.back()));
  });
}

// --- special methods ----------------------------------------------------------

PyObject* str(PyObject* self) {
  // release hands the reference over to the interpreter; without it the PyRef would drop the
  // string on return. If to_py fails, the null passes through with its exception.
  return guarded(
      [&]() -> PyObject* { return to_py(as_formula(self)->definition.to_string()).release(); });
}

PyObject* repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    // The formula is appended to the same buffer, so the text is the str() form between "Formula("
    // and ")", without a second string in between.
    std::string text = "Formula(";
    as_formula(self)->definition.append_to(text);
    text += ')';
    return to_py(text).release();
  });
}

// new_object built the member with placement new in memory from tp_alloc, and tp_free runs no C++
// destructor, so the definition has to be destroyed by hand, and before the memory is given back.
// The type is created without the garbage collector flag, so there is nothing to untrack first.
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

// The class keeps pointing into this table, which therefore needs static storage; the null entry
// marks its end. Builder names double as the kinds written by append_structure, so renaming one
// here alone would make the two differ. always maps to the Globally node.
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
    {"_structure", method(structure), METH_FASTCALL | METH_KEYWORDS,
     "_structure($self)\n--\n\n"
     "The formula as a flat tuple of nodes in post-order, for pickling."},
    {"_from_structure", method(from_structure), kStatic,
     "_from_structure(structure)\n--\n\n"
     "Rebuilds a formula from what _structure() returned."},
    {nullptr, nullptr, 0, nullptr},
};

// tp_new must be set: the inherited object.__new__ would return an instance whose definition was
// never constructed, and dealloc would then run a destructor on it. There is no comparison slot,
// so == tests identity, and two formulas with the same text are not equal.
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

// The spec may be a local variable, but the tables it refers to may not, since the class outlives
// this call. The part of the name after the last dot becomes the class name and the rest its
// module.
PyRef create_formula_type() noexcept {
  PyType_Spec spec = {"pelko_python.pelko_python.Formula", sizeof(PyFormula), 0, kTypeFlags, slots};
  return new_type(spec);
}

// Returns a new reference, or null with an exception set if the allocation fails; in that case the
// definition has not been moved from. No depth check is made here, so callers that combine
// formulas must do it beforehand.
PyObject* new_formula(fd::FormulaDefinition&& definition) noexcept {
  return new_object(types().formula, &PyFormula::definition, std::move(definition));
}

// An exact type test is enough because the class cannot be subclassed. The result points into the
// Python object and is valid just as long as that object lives; it is const because formulas are
// shared freely and must not change. On a mismatch the error names param, such as "left".
const fd::FormulaDefinition* extract_formula(PyObject* object, const char* param) noexcept {
  if (Py_IS_TYPE(object, types().formula)) return &as_formula(object)->definition;
  raise_not_instance(param, object, "Formula");
  return nullptr;
}

}  // namespace pelko::python
