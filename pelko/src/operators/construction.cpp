#include "operators/construction.hpp"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "operators/atomic_operators.hpp"
#include "operators/binary_operators.hpp"
#include "operators/domain.hpp"
#include "operators/not_operator.hpp"
#include "operators/unary_temporal_operators.hpp"
#include "operators/until_operator.hpp"

namespace pelko::operators {

namespace fd = formula_definition;

namespace {

// The node's children in order (left or child first); null where it has
// none.
std::pair<const fd::FormulaDefinition*, const fd::FormulaDefinition*> children(
    const fd::FormulaDefinition& node) {
  return std::visit(
      [](const auto& kind)
          -> std::pair<const fd::FormulaDefinition*, const fd::FormulaDefinition*> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (requires { kind.left; }) {
          return {&*kind.left, &*kind.right};
        } else if constexpr (requires { kind.child; }) {
          return {&*kind.child, nullptr};
        } else {
          (void)sizeof(K);
          return {nullptr, nullptr};
        }
      },
      node.node());
}

}  // namespace

template <class T>
core::OperatorPtr<T> build_incremental_operator(const fd::FormulaDefinition& root,
                                                core::Semantics semantics,
                                                const core::Variables& variables) {
  using atomic_operators::Atomic;
  using binary_operators::And;
  using binary_operators::Or;
  using not_operator::Not;
  using unary_temporal_operators::Eventually;
  using unary_temporal_operators::Globally;
  using until_operator::Until;

  const Variant variant = variant_for(semantics);

  // A loop over an explicit list instead of recursion, so that a deep
  // formula needs no deep stack here. Each node is visited twice: first to
  // schedule its children (left before right), then to make its operator
  // from theirs, which lie on top of `built`.
  enum class Stage { Open, NegateLeft, Make };
  struct Task {
    const fd::FormulaDefinition* node;
    Stage stage;
  };
  std::vector<Task> tasks{{&root, Stage::Open}};
  std::vector<core::OperatorPtr<T>> built;
  auto take = [&] {
    core::OperatorPtr<T> op = std::move(built.back());
    built.pop_back();
    return op;
  };

  while (!tasks.empty()) {
    const Task task = tasks.back();
    tasks.pop_back();
    const fd::FormulaDefinition& node = *task.node;
    if (task.stage == Stage::Open) {
      const auto [first, second] = children(node);
      if (first != nullptr) {
        tasks.push_back({&node, Stage::Make});
        if (second != nullptr) tasks.push_back({second, Stage::Open});
        // No implication operator: a -> b is (not a) or b, and the Not is
        // made as soon as a is.
        if (std::holds_alternative<fd::Implies>(node.node())) {
          tasks.push_back({&node, Stage::NegateLeft});
        }
        tasks.push_back({first, Stage::Open});
        continue;
      }
    } else if (task.stage == Stage::NegateLeft) {
      built.push_back(std::make_unique<Not<T>>(take()));
      continue;
    }
    built.push_back(std::visit(
        [&](const auto& kind) -> core::OperatorPtr<T> {
          using K = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<K, fd::GreaterThan>) {
            return Atomic<T>::greater_than(kind.signal, kind.value);
          } else if constexpr (std::is_same_v<K, fd::LessThan>) {
            return Atomic<T>::less_than(kind.signal, kind.value);
          } else if constexpr (std::is_same_v<K, fd::GreaterThanVar>) {
            return Atomic<T>::greater_than_var(kind.signal, kind.variable, variables);
          } else if constexpr (std::is_same_v<K, fd::LessThanVar>) {
            return Atomic<T>::less_than_var(kind.signal, kind.variable, variables);
          } else if constexpr (std::is_same_v<K, fd::True>) {
            return Atomic<T>::true_();
          } else if constexpr (std::is_same_v<K, fd::False>) {
            return Atomic<T>::false_();
          } else if constexpr (std::is_same_v<K, fd::Not>) {
            return std::make_unique<Not<T>>(take());
          } else if constexpr (std::is_same_v<K, fd::Eventually>) {
            return std::make_unique<Eventually<T>>(kind.interval, take(), variant);
          } else if constexpr (std::is_same_v<K, fd::Globally>) {
            return std::make_unique<Globally<T>>(kind.interval, take(), variant);
          } else {
            core::OperatorPtr<T> right = take();
            core::OperatorPtr<T> left = take();
            if constexpr (std::is_same_v<K, fd::And>) {
              return std::make_unique<And<T>>(std::move(left), std::move(right), variant);
            } else if constexpr (std::is_same_v<K, fd::Or> || std::is_same_v<K, fd::Implies>) {
              return std::make_unique<Or<T>>(std::move(left), std::move(right), variant);
            } else {
              static_assert(std::is_same_v<K, fd::Until>);
              return std::make_unique<Until<T>>(kind.interval, std::move(left), std::move(right),
                                                variant);
            }
          }
        },
        node.node()));
  }
  return take();
}

std::uint32_t operator_tree_depth(const fd::FormulaDefinition& root) {
  // Each node with the depth of the operator built for its parent.
  std::vector<std::pair<const fd::FormulaDefinition*, std::uint32_t>> open{{&root, 0}};
  std::uint32_t deepest = 0;
  while (!open.empty()) {
    const auto [node, above] = open.back();
    open.pop_back();
    const std::uint32_t level = above + 1;
    deepest = std::max(deepest, level);
    const auto [first, second] = children(*node);
    // The left operand of an implication sits below an added Not.
    const bool negated = std::holds_alternative<fd::Implies>(node->node());
    if (first != nullptr) open.emplace_back(first, negated ? level + 1 : level);
    if (second != nullptr) open.emplace_back(second, level);
  }
  return deepest;
}

template core::OperatorPtr<bool> build_incremental_operator<bool>(const fd::FormulaDefinition&,
                                                                  core::Semantics,
                                                                  const core::Variables&);
template core::OperatorPtr<double> build_incremental_operator<double>(
    const fd::FormulaDefinition&, core::Semantics, const core::Variables&);
template core::OperatorPtr<core::RobustnessInterval>
build_incremental_operator<core::RobustnessInterval>(const fd::FormulaDefinition&,
                                                     core::Semantics, const core::Variables&);

}  // namespace pelko::operators
