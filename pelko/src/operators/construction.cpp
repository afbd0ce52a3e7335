#include "operators/construction.hpp"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "operators/atomic_operators.hpp"
#include "operators/binary_operators.hpp"
#include "operators/domain.hpp"
#include "operators/fused_formula.hpp"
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

// Which engine evaluates which part of a formula.
//
// The operator tree evaluates every formula, under every semantics: one
// object per node, each pairing its operands' output streams by time point,
// which is what several signals arriving out of step need. But under a
// delayed semantics a subtree that reads one signal sees every sample as a
// time point of every node in it, in order; and when the monitor
// synchronizes several signals (zero-order hold or linear interpolation),
// every time point brings a step of each of them, in time order, once each
// has been seen. There the flat program of fused_formula.hpp computes the
// same values without streams between nodes, for about half the
// instructions once it has two windows. So each largest such subtree that
// has a window or an Until becomes one node (FusedFormula over one signal,
// FusedLanes over several, where constants and `$variables` stay in the
// tree), and the tree evaluates the rest: `G[0, 10](x > 0) && F[0, 5](y < 1)`
// is one flat program when synchronized, two joined by a tree And when not.
// (Once whole rows skip the synchronizer's queue, one program over both
// signals measured fewer instructions and no more time than a tree And over
// two one-signal programs: 1085 against 1135 per time step for that formula,
// 1593 against 1983 with a third window.) A subtree without a window stays
// in the tree, whose comparisons are as cheap there. An Until joins a flat
// program only over one signal and in a subtree without `$variables`;
// elsewhere it is the tree's Until, which pairs its operands' time points
// itself.
class Engines {
 public:
  Engines(const fd::FormulaDefinition& root, core::Semantics semantics, bool fast, bool aligned)
      : aligned_(aligned) {
    if (!fast || variant_for(semantics) != Variant::Delayed) return;
    // Each node after its children, without recursion.
    std::vector<std::pair<const fd::FormulaDefinition*, bool>> open{{&root, false}};
    while (!open.empty()) {
      const auto [node, children_done] = open.back();
      open.pop_back();
      const auto [first, second] = children(*node);
      if (!children_done) {
        open.emplace_back(node, true);
        if (second != nullptr) open.emplace_back(second, false);
        if (first != nullptr) open.emplace_back(first, false);
        continue;
      }
      Facts facts = own_facts(*node);
      for (const fd::FormulaDefinition* child : {first, second}) {
        if (child == nullptr) continue;
        const Facts& c = facts_.at(child);
        facts.flat = facts.flat && c.flat;
        facts.flat_with_lanes = facts.flat_with_lanes && c.flat_with_lanes;
        facts.window = facts.window || c.window;
        facts.variable = facts.variable || c.variable;
        facts.until = facts.until || c.until;
        if (c.signals == 0) continue;
        if (facts.signals == 0) {
          facts.signal = c.signal;
          facts.signals = c.signals;
        } else if (c.signals > 1 || !(c.signal == facts.signal)) {
          facts.signals = 2;
        }
      }
      if (facts.until) {
        facts.flat = facts.flat && fused_formula::FusedFormula<double>::until_takes(facts.variable);
      }
      facts_.emplace(node, facts);
    }
  }

  /// Whether `node` heads a subtree for the flat program. Asked from the
  /// root down, the first yes is the largest such subtree.
  bool is_flat(const fd::FormulaDefinition& node) const {
    const auto found = facts_.find(&node);
    if (found == facts_.end()) return false;
    const Facts& f = found->second;
    if (!f.window) return false;
    if (f.signals == 1) return f.flat;
    return f.signals > 1 && aligned_ && f.flat_with_lanes;
  }

 private:
  struct Facts {
    core::Name signal;             // the one signal read, if signals == 1
    std::uint8_t signals = 0;      // 0, 1, or 2 for more
    bool flat = true;              // every node one the flat program has
    bool flat_with_lanes = true;   // the same over several signals
    bool window = false;           // a window or an until
    bool variable = false;         // a comparison with a `$variable`
    bool until = false;
  };

  static Facts own_facts(const fd::FormulaDefinition& node) {
    Facts facts;
    std::visit(
        [&](const auto& kind) {
          using K = std::decay_t<decltype(kind)>;
          if constexpr (requires { kind.signal; }) {
            facts.signal = kind.signal;
            facts.signals = 1;
          }
          facts.window = std::is_same_v<K, fd::Globally> || std::is_same_v<K, fd::Eventually> ||
                         std::is_same_v<K, fd::Until>;
          facts.variable =
              std::is_same_v<K, fd::GreaterThanVar> || std::is_same_v<K, fd::LessThanVar>;
          facts.until = std::is_same_v<K, fd::Until>;
        },
        node.node());
    facts.flat = fused_formula::FusedFormula<double>::takes(node);
    facts.flat_with_lanes = fused_formula::FusedFormula<double>::takes_with_lanes(node);
    return facts;
  }

  bool aligned_;
  std::unordered_map<const fd::FormulaDefinition*, Facts> facts_;
};

}  // namespace

template <class T>
core::OperatorPtr<T> build_incremental_operator(const fd::FormulaDefinition& root,
                                                core::Semantics semantics,
                                                const core::Variables& variables,
                                                bool fast_subprograms, bool aligned) {
  using atomic_operators::Atomic;
  using binary_operators::And;
  using binary_operators::Or;
  using not_operator::Not;
  using unary_temporal_operators::Eventually;
  using unary_temporal_operators::Globally;
  using until_operator::Until;

  const Variant variant = variant_for(semantics);
  // No flat program for intervals: Rosi is not a delayed semantics.
  const Engines engines(root, semantics,
                        fast_subprograms && !std::is_same_v<T, core::RobustnessInterval>,
                        aligned);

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
      if constexpr (!std::is_same_v<T, core::RobustnessInterval>) {
        if (engines.is_flat(node)) {
          // Printed as the operators it stands for print.
          std::string text =
              build_incremental_operator<T>(node, semantics, variables, false)->to_string();
          if (auto flat = fused_formula::FusedFormula<T>::fuse(node, semantics, variables,
                                                                std::move(text), aligned)) {
            built.push_back(std::move(flat));
            continue;
          }
        }
      }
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

std::vector<const fd::FormulaDefinition*> flat_subtrees(const fd::FormulaDefinition& root,
                                                        core::Semantics semantics, bool aligned) {
  std::vector<const fd::FormulaDefinition*> found;
  if (semantics == core::Semantics::RobustnessInterval) return found;
  const Engines engines(root, semantics, true, aligned);
  std::vector<const fd::FormulaDefinition*> open{&root};
  while (!open.empty()) {
    const fd::FormulaDefinition* node = open.back();
    open.pop_back();
    if (engines.is_flat(*node)) {
      found.push_back(node);
      continue;
    }
    const auto [first, second] = children(*node);
    if (second != nullptr) open.push_back(second);
    if (first != nullptr) open.push_back(first);
  }
  return found;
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
                                                                  const core::Variables&, bool,
                                                                  bool);
template core::OperatorPtr<double> build_incremental_operator<double>(
    const fd::FormulaDefinition&, core::Semantics, const core::Variables&, bool, bool);
template core::OperatorPtr<core::RobustnessInterval>
build_incremental_operator<core::RobustnessInterval>(const fd::FormulaDefinition&,
                                                     core::Semantics, const core::Variables&,
                                                     bool, bool);

}  // namespace pelko::operators
