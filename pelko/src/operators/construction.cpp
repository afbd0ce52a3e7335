#include "operators/construction.hpp"

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "operators/atomic_operators.hpp"
#include "operators/binary_operators.hpp"
#include "operators/domain.hpp"
#include "operators/not_operator.hpp"
#include "operators/unary_temporal_operators.hpp"
#include "operators/until_operator.hpp"

namespace pelko::operators {

namespace fd = formula_definition;

template <class T>
core::OperatorPtr<T> build_incremental_operator(const fd::FormulaDefinition& node,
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
  auto build = [&](const fd::FormulaDefinition& child) {
    return build_incremental_operator<T>(child, semantics, variables);
  };

  return std::visit(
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
          return std::make_unique<Not<T>>(build(*kind.child));
        } else if constexpr (std::is_same_v<K, fd::And> || std::is_same_v<K, fd::Or> ||
                             std::is_same_v<K, fd::Implies>) {
          // Named locals fix the order: the left operand is built first.
          core::OperatorPtr<T> left = build(*kind.left);
          if constexpr (std::is_same_v<K, fd::Implies>) {
            // No implication operator: a -> b is (not a) or b.
            left = std::make_unique<Not<T>>(std::move(left));
          }
          core::OperatorPtr<T> right = build(*kind.right);
          if constexpr (std::is_same_v<K, fd::And>) {
            return std::make_unique<And<T>>(std::move(left), std::move(right), variant);
          } else {
            return std::make_unique<Or<T>>(std::move(left), std::move(right), variant);
          }
        } else if constexpr (std::is_same_v<K, fd::Eventually>) {
          return std::make_unique<Eventually<T>>(kind.interval, build(*kind.child), variant);
        } else if constexpr (std::is_same_v<K, fd::Globally>) {
          return std::make_unique<Globally<T>>(kind.interval, build(*kind.child), variant);
        } else {
          static_assert(std::is_same_v<K, fd::Until>);
          core::OperatorPtr<T> left = build(*kind.left);
          core::OperatorPtr<T> right = build(*kind.right);
          return std::make_unique<Until<T>>(kind.interval, std::move(left), std::move(right),
                                            variant);
        }
      },
      node.node());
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
