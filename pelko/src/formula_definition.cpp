/*
 * Builds, copies, compares, prints and frees formula trees, each with a loop in place of recursion
 * so that nesting depth costs no call stack. The builder functions wrap each operand in a
 * heap-owning child, and constructing the node then derives its depth from the depths its children
 * already store. Copying or destroying a child hands its subtree to the loops in Walk, which see
 * the tree only as a first and a second child slot. Comparison and signal collection keep a list
 * of open nodes and use the same two slots, while printing keeps a list of pending text pieces. An
 * empty child slot is read through a shared True node, so the readers need no null test, but the
 * code that moves or copies ownership does.
 */
#include "formula_definition.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelko::formula_definition {

namespace {

// Merges several lambdas into one callable for std::visit. An arm that names a node kind is
// preferred to a generic `auto&` arm, so the generic arm catches just the kinds without an arm of
// their own. A new node kind would therefore fall into it silently.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

// The loops over a tree, kept together because they reach into Child and
// FormulaDefinition. A node's first child is `left` or `child`, its second
// `right`.
struct Walk {
  using Owned = std::unique_ptr<FormulaDefinition>;

  // Null means the kind has no children. A non-null slot can still be empty, so code that moves
  // subtrees has to test both the pointer and its `node_`.
  static Child* first(FormulaDefinition& f) noexcept {
    return std::visit(Overloaded{
                          [](Not& n) -> Child* { return &n.child; },
                          [](Eventually& n) -> Child* { return &n.child; },
                          [](Globally& n) -> Child* { return &n.child; },
                          [](And& n) -> Child* { return &n.left; },
                          [](Or& n) -> Child* { return &n.left; },
                          [](Implies& n) -> Child* { return &n.left; },
                          [](Until& n) -> Child* { return &n.left; },
                          [](auto&) -> Child* { return nullptr; },
                      },
                      f.node_);
  }
  static Child* second(FormulaDefinition& f) noexcept {
    return std::visit(Overloaded{
                          [](And& n) -> Child* { return &n.right; },
                          [](Or& n) -> Child* { return &n.right; },
                          [](Implies& n) -> Child* { return &n.right; },
                          [](Until& n) -> Child* { return &n.right; },
                          [](auto&) -> Child* { return nullptr; },
                      },
                      f.node_);
  }
  // The cast is sound because the non-const overload only takes an address and writes nothing; the
  // result is const again for the caller.
  static const Child* first(const FormulaDefinition& f) noexcept {
    return first(const_cast<FormulaDefinition&>(f));
  }
  static const Child* second(const FormulaDefinition& f) noexcept {
    return second(const_cast<FormulaDefinition&>(f));
  }

  // Frees a tree in constant stack and without allocating: a node whose
  // first child has children of its own is rotated until its first child
  // is a leaf or gone, then freed, and its second child taken next.
  static void dismantle(Owned tree) noexcept {
    // Worked through for And(And(a, b), c): the inner And has a second child, so b moves under the
    // outer node and the outer node becomes the inner's second child, giving And(a, And(b, c)).
    // Next a is freed, then the inner And, and the loop goes on with And(b, c). Each rotation
    // leaves a smaller first subtree, so the loop ends.
    Owned current = std::move(tree);
    while (current) {
      Child* f = first(*current);
      if (f != nullptr && f->node_) {
        // Taking the child out leaves the slot empty, which is what a leaf needs: nothing is moved
        // back and the slot then counts as gone.
        Owned lower = std::move(f->node_);
        if (Child* ls = second(*lower)) {
          // Rotate: lower's second subtree takes its place under current,
          // and current becomes lower's second child.
          f->node_ = std::move(ls->node_);
          // The slot has to be emptied by the line before; otherwise this assignment would delete
          // lower's second subtree.
          ls->node_ = std::move(current);
          current = std::move(lower);
        } else {
          // Unary or leaf: its only subtree moves up, and it goes.
          if (Child* lf = first(*lower)) f->node_ = std::move(lf->node_);
          // Its children are gone by now, so the nested Child destructor finds nothing to free and
          // the call depth stays constant.
          lower.reset();
        }
        // The same slot may hold a new subtree, or `current` may be another node, so the first
        // child is examined again.
        continue;
      }
      // The second subtree is detached before the node is freed; left in place, it would be
      // dismantled from inside the node's destructor, one nested call per level.
      Child* s = second(*current);
      Owned next = s != nullptr ? std::move(s->node_) : nullptr;
      current.reset();  // childless now
      current = std::move(next);
    }
  }

  // A node of the same kind and fields with empty children.
  static Owned shallow_copy(const FormulaDefinition& f) {
    Owned copy = std::visit(
        [](const auto& n) -> Owned {
          using K = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<K, Not>) {
            return std::make_unique<FormulaDefinition>(Not{Child()});
          } else if constexpr (std::is_same_v<K, Eventually> || std::is_same_v<K, Globally>) {
            return std::make_unique<FormulaDefinition>(K{n.interval, Child()});
          } else if constexpr (std::is_same_v<K, Until>) {
            return std::make_unique<FormulaDefinition>(Until{n.interval, Child(), Child()});
          } else if constexpr (std::is_same_v<K, And> || std::is_same_v<K, Or> ||
                               std::is_same_v<K, Implies>) {
            return std::make_unique<FormulaDefinition>(K{Child(), Child()});
          } else {
            // Kinds that reach this branch hold no children, so copying the whole node cannot
            // descend.
            return std::make_unique<FormulaDefinition>(n);
          }
        },
        f.node_);
    // The constructor saw only empty children, which count as depth 1, and so computed 2 for every
    // node with children. A node of depth 5 has to get its 5 back from the source.
    copy->depth_ = f.depth_;
    return copy;
  }

  // Copies a tree level by level from an explicit list of open nodes.
  static Owned deep_copy(const FormulaDefinition& f) {
    // The list holds raw pointers to heap nodes, which stay put while the list grows. Each copy is
    // attached to its parent before it is listed, so `root` owns everything made so far and frees
    // it if an allocation throws.
    Owned root = shallow_copy(f);
    std::vector<std::pair<const FormulaDefinition*, FormulaDefinition*>> open;
    open.emplace_back(&f, root.get());
    while (!open.empty()) {
      const auto [from, to] = open.back();
      open.pop_back();
      for (int side = 0; side < 2; ++side) {
        const Child* src = side == 0 ? first(*from) : second(*from);
        Child* dst = side == 0 ? first(*to) : second(*to);
        // An empty source slot stays empty in the copy, which then reads as True just as the
        // source does.
        if (src == nullptr || !src->node_) continue;
        dst->node_ = shallow_copy(*src->node_);
        open.emplace_back(src->node_.get(), dst->node_.get());
      }
    }
    return root;
  }

  static bool same_fields(const FormulaDefinition& a, const FormulaDefinition& b);
};

Child::Child(FormulaDefinition node)
    : node_(std::make_unique<FormulaDefinition>(std::move(node))) {}
Child::Child(const Child& other) : node_(other.node_ ? Walk::deep_copy(*other.node_) : nullptr) {}
Child& Child::operator=(const Child& other) {
  if (this != &other) {
    // The old tree is kept until the copy is done because `other` may lie inside it, as when a
    // child is replaced by one of its own descendants.
    Walk::Owned old = std::move(node_);
    node_ = other.node_ ? Walk::deep_copy(*other.node_) : nullptr;
    Walk::dismantle(std::move(old));
  }
  return *this;
}
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Holding the old tree here keeps `other` alive even when it is a slot within that tree;
    // freeing first would destroy the source before it is read.
    Walk::Owned old = std::move(node_);
    node_ = std::move(other.node_);
    Walk::dismantle(std::move(old));
  }
  return *this;
}
// Letting unique_ptr delete the node would instead nest destructor calls once per level.
Child::~Child() { Walk::dismantle(std::move(node_)); }

// Built on first use and shared by all empty children. It has to be a leaf: a kind with children
// could ask for the placeholder again while it is still being initialised.
const FormulaDefinition& Child::placeholder() noexcept {
  static const FormulaDefinition node{True{}};
  return node;
}

namespace {

// Looks one level down only, since each child stores its own depth. For And(x > 1, Not(y < 2)) the
// children have 1 and 2, so the result is max(1, 2) + 1 = 3; a leaf gives 0 + 1 = 1.
std::uint32_t depth_of(const Node& node) {
  return std::visit(
      Overloaded{
          [](const And& n) { return std::max(n.left->depth(), n.right->depth()); },
          [](const Or& n) { return std::max(n.left->depth(), n.right->depth()); },
          [](const Implies& n) { return std::max(n.left->depth(), n.right->depth()); },
          [](const Until& n) { return std::max(n.left->depth(), n.right->depth()); },
          [](const Not& n) { return n.child->depth(); },
          [](const Eventually& n) { return n.child->depth(); },
          [](const Globally& n) { return n.child->depth(); },
          [](const auto&) { return std::uint32_t{0}; },
      },
      node) + 1;
}

void append_bound(std::string& out, Duration d) { core::append_plain(out, d.as_secs_f64()); }

void append_interval(std::string& out, const TimeInterval& interval) {
  out += '[';
  append_bound(out, interval.start);
  out += ", ";
  append_bound(out, interval.end);
  out += ']';
}

bool same_constant(double a, double b) {
  // NaN goes first because two NaNs may differ in their bits and would fail the comparison below.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

// Kind, names, constants and intervals; the children are compared by the
// caller.
bool Walk::same_fields(const FormulaDefinition& a, const FormulaDefinition& b) {
  // Equal indexes guarantee that each std::get on `b` below names the alternative it holds and
  // cannot throw.
  if (a.node_.index() != b.node_.index()) return false;
  return std::visit(
      Overloaded{
          [&](const GreaterThan& x) {
            const auto& y = std::get<GreaterThan>(b.node_);
            return x.signal == y.signal && same_constant(x.value, y.value);
          },
          [&](const LessThan& x) {
            const auto& y = std::get<LessThan>(b.node_);
            return x.signal == y.signal && same_constant(x.value, y.value);
          },
          [&](const GreaterThanVar& x) {
            const auto& y = std::get<GreaterThanVar>(b.node_);
            return x.signal == y.signal && x.variable == y.variable;
          },
          [&](const LessThanVar& x) {
            const auto& y = std::get<LessThanVar>(b.node_);
            return x.signal == y.signal && x.variable == y.variable;
          },
          [&](const Eventually& x) { return x.interval == std::get<Eventually>(b.node_).interval; },
          [&](const Globally& x) { return x.interval == std::get<Globally>(b.node_).interval; },
          [&](const Until& x) { return x.interval == std::get<Until>(b.node_).interval; },
          [](const auto&) { return true; },  // constants and connectives
      },
      a.node_);
}

bool operator==(const FormulaDefinition& a, const FormulaDefinition& b) {
  std::vector<std::pair<const FormulaDefinition*, const FormulaDefinition*>> open;
  open.emplace_back(&a, &b);
  while (!open.empty()) {
    const auto [x, y] = open.back();
    open.pop_back();
    if (!Walk::same_fields(*x, *y)) return false;
    // same_fields has just confirmed equal kinds, so `y` has a slot wherever `x` has one and the
    // dereference is valid. An empty child is compared as True. The second child is pushed before
    // the first so that the first is compared first.
    if (const Child* c = Walk::second(*x)) open.emplace_back(&**c, &**Walk::second(*y));
    if (const Child* c = Walk::first(*x)) open.emplace_back(&**c, &**Walk::first(*y));
  }
  return true;
}

// `node_` is declared before `depth_` and so is initialised first. The depth is read from the
// member, since the parameter's children have been moved out and would each count as 1.
FormulaDefinition::FormulaDefinition(Node node)
    : node_(std::move(node)), depth_(depth_of(node_)) {}

namespace {

// One piece of printed text still to write: a node, a literal, or an
// interval.
struct Piece {
  // Null for text and interval pieces. The pointers refer into the tree being printed, which has
  // to stay unchanged until the loop ends.
  const FormulaDefinition* node = nullptr;
  std::string_view text;
  const TimeInterval* interval = nullptr;
};

}  // namespace

void FormulaDefinition::append_to(std::string& out) const {
  // Pieces are taken from the back, so each node pushes its own in reverse.
  std::vector<Piece> todo;
  todo.push_back({this, {}});
  auto text = [&](std::string_view t) { todo.push_back({nullptr, t}); };
  auto node = [&](const Child& c) { todo.push_back({&*c, {}}); };
  auto interval = [&](const TimeInterval& i) { todo.push_back({nullptr, {}, &i}); };
  // Pushed last to first, so And(x > 0.5, y < 0.5) comes out as (x > 0.5) ∧ (y < 0.5). Every
  // operand gets parentheses, even a leaf, so the text needs no precedence rules.
  auto binary = [&](const auto& n, std::string_view op) {
    text(")");
    node(n.right);
    text(op);
    node(n.left);
    text("(");
  };
  while (!todo.empty()) {
    // Copied out before the pop, since the visit below pushes new pieces and may reallocate the
    // list.
    const Piece piece = todo.back();
    todo.pop_back();
    // Tested before the null node check, because an interval piece has a null node too and would
    // otherwise print as empty text.
    if (piece.interval != nullptr) {
      append_interval(out, *piece.interval);
      continue;
    }
    if (piece.node == nullptr) {
      out += piece.text;
      continue;
    }
    // Comparisons and constants write to `out` at once, which keeps the order because everything
    // still listed belongs after them. The other kinds write nothing themselves and only push
    // pieces.
    std::visit(Overloaded{
                   [&](const GreaterThan& n) {
                     out += n.signal.view();
                     out += " > ";
                     core::append_plain(out, n.value);
                   },
                   [&](const LessThan& n) {
                     out += n.signal.view();
                     out += " < ";
                     core::append_plain(out, n.value);
                   },
                   [&](const GreaterThanVar& n) {
                     out += n.signal.view();
                     out += " > $";
                     out += n.variable.view();
                   },
                   [&](const LessThanVar& n) {
                     out += n.signal.view();
                     out += " < $";
                     out += n.variable.view();
                   },
                   [&](const True&) { out += "True"; },
                   [&](const False&) { out += "False"; },
                   [&](const And& n) { binary(n, ") \u2227 ("); },
                   [&](const Or& n) { binary(n, ") v ("); },
                   [&](const Implies& n) { binary(n, ") \u2192 ("); },
                   [&](const Not& n) {
                     text(")");
                     node(n.child);
                     text("\u00ac(");
                   },
                   [&](const Eventually& n) {
                     text(")");
                     node(n.child);
                     text("(");
                     interval(n.interval);
                     text("F");
                   },
                   [&](const Globally& n) {
                     text(")");
                     node(n.child);
                     text("(");
                     interval(n.interval);
                     text("G");
                   },
                   [&](const Until& n) {
                     // In printing order this reads (left) U[0, 5] (right), with the interval
                     // attached to the operator.
                     text(")");
                     node(n.right);
                     text(" (");
                     interval(n.interval);
                     text(") U");
                     node(n.left);
                     text("(");
                   },
               },
               piece.node->node_);
  }
}

std::string FormulaDefinition::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

NameSet FormulaDefinition::get_signal_identifiers() const {
  NameSet out;
  std::vector<const FormulaDefinition*> open{this};
  while (!open.empty()) {
    const FormulaDefinition* f = open.back();
    open.pop_back();
    // Only the comparison kinds name a signal; their variables are left out, and a formula of
    // constants alone gives an empty set.
    std::visit(Overloaded{
                   [&](const GreaterThan& n) { out.insert(n.signal); },
                   [&](const LessThan& n) { out.insert(n.signal); },
                   [&](const GreaterThanVar& n) { out.insert(n.signal); },
                   [&](const LessThanVar& n) { out.insert(n.signal); },
                   [](const auto&) {},
               },
               f->node_);
    if (const Child* c = Walk::second(*f)) open.push_back(&**c);
    if (const Child* c = Walk::first(*f)) open.push_back(&**c);
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const FormulaDefinition& f) {
  // Going through a string makes a stream width apply to the whole formula, and the stream's
  // precision has no effect on the constants.
  return os << f.to_string();
}

FormulaDefinition gt(std::string_view signal, double value) {
  return GreaterThan{core::OwnedName::intern(signal), value};
}
FormulaDefinition lt(std::string_view signal, double value) {
  return LessThan{core::OwnedName::intern(signal), value};
}
FormulaDefinition gt_var(std::string_view signal, std::string_view variable) {
  return GreaterThanVar{core::OwnedName::intern(signal), core::OwnedName::intern(variable)};
}
FormulaDefinition lt_var(std::string_view signal, std::string_view variable) {
  return LessThanVar{core::OwnedName::intern(signal), core::OwnedName::intern(variable)};
}
FormulaDefinition true_() { return True{}; }
FormulaDefinition false_() { return False{}; }
// Operands are taken by value: a temporary is moved into its child without copying its subtree,
// while a named formula is copied deeply and stays usable.
FormulaDefinition and_(FormulaDefinition left, FormulaDefinition right) {
  return And{Child(std::move(left)), Child(std::move(right))};
}
FormulaDefinition or_(FormulaDefinition left, FormulaDefinition right) {
  return Or{Child(std::move(left)), Child(std::move(right))};
}
FormulaDefinition not_(FormulaDefinition child) { return Not{Child(std::move(child))}; }
FormulaDefinition implies(FormulaDefinition left, FormulaDefinition right) {
  return Implies{Child(std::move(left)), Child(std::move(right))};
}
// The interval is stored as given and no nesting limit is checked here, nor in the other builders.
FormulaDefinition eventually(TimeInterval interval, FormulaDefinition child) {
  return Eventually{interval, Child(std::move(child))};
}
FormulaDefinition globally(TimeInterval interval, FormulaDefinition child) {
  return Globally{interval, Child(std::move(child))};
}
FormulaDefinition until(TimeInterval interval, FormulaDefinition left,
                        FormulaDefinition right) {
  return Until{interval, Child(std::move(left)), Child(std::move(right))};
}
// The order of the bounds is not checked: interval_secs(5, 2) yields an interval that ends before
// it starts.
TimeInterval interval_secs(std::uint64_t start, std::uint64_t end) {
  return {Duration::from_secs(start), Duration::from_secs(end)};
}

}  // namespace pelko::formula_definition
