// The Python class Formula: one immutable formula definition.
#pragma once

#include "formula_definition.hpp"
#include "py_ref.hpp"

namespace pelko::python {

struct PyFormula {
  PyObject ob_base;  // what PyObject_HEAD declares
  formula_definition::FormulaDefinition definition;
};

/// Creates the class (a new reference, or null with an exception set).
PyRef create_formula_type() noexcept;

/// A new Formula holding `definition`.
PyObject* new_formula(formula_definition::FormulaDefinition&& definition) noexcept;

/// The definition held by `object` if it is a Formula; otherwise raises
/// TypeError naming `param` and returns null.
const formula_definition::FormulaDefinition* extract_formula(PyObject* object,
                                                             const char* param) noexcept;

}  // namespace pelko::python
