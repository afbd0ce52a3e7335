// The walk that turns a formula definition into an incremental operator tree.
#pragma once

#include <cstdint>

#include "core.hpp"
#include "formula_definition.hpp"

namespace pelko::operators {

/// Builds the operator for `node` (children first, left before right), with
/// the connective and temporal variants that `semantics` selects; an
/// implication becomes Or(Not(left), right). Does not call
/// get_signal_identifiers: the monitor does that once on the root.
template <class T>
[[nodiscard]] core::OperatorPtr<T> build_incremental_operator(
    const formula_definition::FormulaDefinition& node, core::Semantics semantics,
    const core::Variables& variables);

/// Levels of the operator tree `node` builds to (an implication adds a Not
/// over its left operand): how deep the tree's own walks recurse.
[[nodiscard]] std::uint32_t operator_tree_depth(const formula_definition::FormulaDefinition& node);

}  // namespace pelko::operators
