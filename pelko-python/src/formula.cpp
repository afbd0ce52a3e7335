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

// Static methods: the interpreter passes a null self.
constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

PyMethodDef methods[] = {
    {"gt", method(comparison<kGt, fd::GreaterThan>), kStatic, "gt(signal, value)\n--\n\n"},
    {"lt", method(comparison<kLt, fd::LessThan>), kStatic, "lt(signal, value)\n--\n\n"},
    {"gt_var", method(variable_comparison<kGtVar, fd::GreaterThanVar>), kStatic,
     "gt_var(signal, variable)\n--\n\n"},
    {"lt_var", method(variable_comparison<kLtVar, fd::LessThanVar>), kStatic,
     "lt_var(signal, variable)\n--\n\n"},
    {"true_", method(constant<kTrue, fd::True>), kStatic, "true_()\n--\n\n"},
    {"false_", method(constant<kFalse, fd::False>), kStatic, "false_()\n--\n\n"},
    {"and_", method(binary<kAnd, fd::And>), kStatic, "and_(left, right)\n--\n\n"},
    {"or_", method(binary<kOr, fd::Or>), kStatic, "or_(left, right)\n--\n\n"},
    {"not_", method(not_), kStatic, "not_(child)\n--\n\n"},
    {"implies", method(binary<kImplies, fd::Implies>), kStatic, "implies(left, right)\n--\n\n"},
    {"always", method(unary_temporal<kAlways, fd::Globally>), kStatic,
     "always(start, end, child)\n--\n\n"},
    {"eventually", method(unary_temporal<kEventually, fd::Eventually>), kStatic,
     "eventually(start, end, child)\n--\n\n"},
    {"until", method(until), kStatic, "until(start, end, left, right)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("An immutable STL formula. Build one with the static methods of this "
                       "class or with parse_formula().")},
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
