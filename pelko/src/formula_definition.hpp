// The formula tree every part of pelko shares: what the parser and the Python
// builders produce and what the monitor turns into an evaluation tree.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

#include "core.hpp"

namespace pelko::formula_definition {

using core::Duration;
using core::Name;
using core::NameSet;

/// Nesting deeper than this is refused by the parser and the Python builders.
/// The walks over a formula definition (copy, print, compare, destruction,
/// signal collection) use no stack per level; the operator trees built from
/// it recurse once per level, and their entry points check the stack left.
inline constexpr std::uint32_t kMaxNestingDepth = 1000;

struct TimeInterval {
  Duration start;
  Duration end;

  friend bool operator==(const TimeInterval&, const TimeInterval&) = default;
};

class FormulaDefinition;
struct Walk;

/// An owned child that copies deeply. A moved-from child reads as `True`, so
/// that printing or copying a moved-from formula stays safe.
/// Copying and destroying a child walk its subtree with a loop, not by
/// recursion, so a deep formula needs no deep stack.
class Child {
 public:
  explicit Child(FormulaDefinition node);
  Child(const Child& other);
  Child(Child&&) noexcept = default;
  Child& operator=(const Child& other);
  Child& operator=(Child&& other) noexcept;
  ~Child();

  const FormulaDefinition& operator*() const noexcept;
  const FormulaDefinition* operator->() const noexcept { return &**this; }

 private:
  friend struct Walk;
  Child() = default;  // empty, for a node whose children are filled in later
  static const FormulaDefinition& placeholder() noexcept;
  std::unique_ptr<FormulaDefinition> node_;
};

struct GreaterThan { core::OwnedName signal; double value; };
struct LessThan { core::OwnedName signal; double value; };
struct GreaterThanVar { core::OwnedName signal; core::OwnedName variable; };
struct LessThanVar { core::OwnedName signal; core::OwnedName variable; };
struct True {};
struct False {};
struct And { Child left; Child right; };
struct Or { Child left; Child right; };
struct Not { Child child; };
struct Implies { Child left; Child right; };
struct Eventually { TimeInterval interval; Child child; };
struct Globally { TimeInterval interval; Child child; };
struct Until { TimeInterval interval; Child left; Child right; };

using Node = std::variant<GreaterThan, LessThan, GreaterThanVar, LessThanVar, True,
                          False, And, Or, Not, Implies, Eventually, Globally, Until>;

/// A node of one of the thirteen kinds; owns its subtree, copies deeply.
class FormulaDefinition {
 public:
  FormulaDefinition(Node node);  // NOLINT: implicit by design, nodes read as formulas
  template <class Kind>
    requires std::is_constructible_v<Node, Kind&&> &&
             (!std::is_same_v<std::remove_cvref_t<Kind>, Node>) &&
             (!std::is_same_v<std::remove_cvref_t<Kind>, FormulaDefinition>)
  FormulaDefinition(Kind&& kind)  // NOLINT
      : FormulaDefinition(Node(std::forward<Kind>(kind))) {}

  const Node& node() const noexcept { return node_; }
  /// Levels of nesting: 1 for a leaf.
  std::uint32_t depth() const noexcept { return depth_; }

  /// The display text ("G[0, 5](x > 0.5)").
  std::string to_string() const;
  void append_to(std::string& out) const;
  /// Names of the signals read (variables excluded).
  NameSet get_signal_identifiers() const;

  /// Structural equality: same kinds, names and intervals; constants compare
  /// by bit pattern (so 0 and -0 differ), and every NaN equals every NaN.
  friend bool operator==(const FormulaDefinition& a, const FormulaDefinition& b);

 private:
  friend struct Walk;
  Node node_;
  std::uint32_t depth_;
};

inline const FormulaDefinition& Child::operator*() const noexcept {
  return node_ ? *node_ : placeholder();
}

std::ostream& operator<<(std::ostream& os, const FormulaDefinition& f);

// Builders, mainly for the C++ side and tests.
FormulaDefinition gt(std::string_view signal, double value);
FormulaDefinition lt(std::string_view signal, double value);
FormulaDefinition gt_var(std::string_view signal, std::string_view variable);
FormulaDefinition lt_var(std::string_view signal, std::string_view variable);
FormulaDefinition true_();
FormulaDefinition false_();
FormulaDefinition and_(FormulaDefinition left, FormulaDefinition right);
FormulaDefinition or_(FormulaDefinition left, FormulaDefinition right);
FormulaDefinition not_(FormulaDefinition child);
FormulaDefinition implies(FormulaDefinition left, FormulaDefinition right);
FormulaDefinition eventually(TimeInterval interval, FormulaDefinition child);
FormulaDefinition globally(TimeInterval interval, FormulaDefinition child);
FormulaDefinition until(TimeInterval interval, FormulaDefinition left,
                        FormulaDefinition right);
/// Interval from whole seconds, for tests and examples.
TimeInterval interval_secs(std::uint64_t start, std::uint64_t end);

}  // namespace pelko::formula_definition
