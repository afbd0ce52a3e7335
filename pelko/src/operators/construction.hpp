// The walk that turns a formula definition into an incremental operator tree.
#pragma once

#include <cstdint>
#include <vector>

#include "core.hpp"
#include "formula_definition.hpp"

namespace pelko::operators {

// Whether the flat programs evaluate what they can. Off only to test or
// measure the operator tree alone: the outputs are the same either way.
#ifndef PELKO_FAST_SUBPROGRAMS
#define PELKO_FAST_SUBPROGRAMS 1
#endif
inline constexpr bool kFastSubprogramsByDefault = PELKO_FAST_SUBPROGRAMS != 0;

/// Builds the operator for `node` (children first, left before right), with
/// the connective and temporal variants that `semantics` selects; an
/// implication becomes Or(Not(left), right). With `fast_subprograms`, every
/// largest subtree the flat program evaluates becomes one node (see the
/// source for which); `aligned` says that the monitor synchronizes the
/// signals by zero-order hold or linear interpolation, which lets a flat
/// program read several. Does not call get_signal_identifiers: the monitor
/// does that once on the root.
template <class T>
[[nodiscard]] core::OperatorPtr<T> build_incremental_operator(
    const formula_definition::FormulaDefinition& node, core::Semantics semantics,
    const core::Variables& variables, bool fast_subprograms = kFastSubprogramsByDefault,
    bool aligned = false);

/// The subtrees that build_incremental_operator hands to the flat program
/// under `semantics`, left to right (see the source for the rule).
[[nodiscard]] std::vector<const formula_definition::FormulaDefinition*> flat_subtrees(
    const formula_definition::FormulaDefinition& root, core::Semantics semantics,
    bool aligned = false);

/// Levels of the operator tree `node` builds to (an implication adds a Not
/// over its left operand): how deep the tree's own walks recurse.
[[nodiscard]] std::uint32_t operator_tree_depth(const formula_definition::FormulaDefinition& node);

}  // namespace pelko::operators
