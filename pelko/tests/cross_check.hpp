// Helpers shared by the tests that check one evaluator against another.
#pragma once

#include <cmath>
#include <type_traits>

#include "formula_definition.hpp"

namespace pelko::testing {

/// The connective or temporal node numbered `choice` (0 not, 1 and, 2 or,
/// 3 implies, 4 eventually, 5 globally, 6 until), with operands from
/// `operand()` and intervals from `interval()`.
template <class Operand, class Interval>
formula_definition::FormulaDefinition random_node(int choice, Operand operand,
                                                  Interval interval) {
  namespace fd = formula_definition;
  switch (choice) {
    case 0:
      return fd::not_(operand());
    case 1:
      return fd::and_(operand(), operand());
    case 2:
      return fd::or_(operand(), operand());
    case 3:
      return fd::implies(operand(), operand());
    case 4:
      return fd::eventually(interval(), operand());
    case 5:
      return fd::globally(interval(), operand());
    default:
      return fd::until(interval(), operand(), operand());
  }
}

/// Equal values, with every NaN equal to every NaN (and 0 equal to -0).
template <class T>
bool same_value(T a, T b) {
  if constexpr (std::is_same_v<T, double>) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  }
  return a == b;
}

}  // namespace pelko::testing
