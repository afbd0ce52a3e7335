#include "formula_definition.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace pelko::formula_definition {

Child::Child(FormulaDefinition node)
    : node_(std::make_unique<FormulaDefinition>(std::move(node))) {}
Child::Child(const Child& other)
    : node_(other.node_ ? std::make_unique<FormulaDefinition>(*other.node_) : nullptr) {}
Child& Child::operator=(const Child& other) {
  if (this != &other) {
    node_ = other.node_ ? std::make_unique<FormulaDefinition>(*other.node_) : nullptr;
  }
  return *this;
}
Child::~Child() = default;

const FormulaDefinition& Child::placeholder() noexcept {
  static const FormulaDefinition node{True{}};
  return node;
}

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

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

void append_binary(std::string& out, const FormulaDefinition& left, std::string_view op,
                   const FormulaDefinition& right) {
  out += '(';
  left.append_to(out);
  out += ") ";
  out += op;
  out += " (";
  right.append_to(out);
  out += ')';
}

void collect_signals(const FormulaDefinition& f, NameSet& out) {
  std::visit(Overloaded{
                 [&](const GreaterThan& n) { out.insert(n.signal); },
                 [&](const LessThan& n) { out.insert(n.signal); },
                 [&](const GreaterThanVar& n) { out.insert(n.signal); },
                 [&](const LessThanVar& n) { out.insert(n.signal); },
                 [](const True&) {},
                 [](const False&) {},
                 [&](const Not& n) { collect_signals(*n.child, out); },
                 [&](const Eventually& n) { collect_signals(*n.child, out); },
                 [&](const Globally& n) { collect_signals(*n.child, out); },
                 [&](const auto& n) {  // And, Or, Implies, Until
                   collect_signals(*n.left, out);
                   collect_signals(*n.right, out);
                 },
             },
             f.node());
}

bool same_constant(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

bool operator==(const FormulaDefinition& a, const FormulaDefinition& b) {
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
          [](const True&) { return true; },
          [](const False&) { return true; },
          [&](const Not& x) { return *x.child == *std::get<Not>(b.node_).child; },
          [&](const Eventually& x) {
            const auto& y = std::get<Eventually>(b.node_);
            return x.interval == y.interval && *x.child == *y.child;
          },
          [&](const Globally& x) {
            const auto& y = std::get<Globally>(b.node_);
            return x.interval == y.interval && *x.child == *y.child;
          },
          [&](const Until& x) {
            const auto& y = std::get<Until>(b.node_);
            return x.interval == y.interval && *x.left == *y.left && *x.right == *y.right;
          },
          [&]<class Binary>(const Binary& x) {  // And, Or, Implies
            const auto& y = std::get<Binary>(b.node_);
            return *x.left == *y.left && *x.right == *y.right;
          },
      },
      a.node_);
}

FormulaDefinition::FormulaDefinition(Node node)
    : node_(std::move(node)), depth_(depth_of(node_)) {}

void FormulaDefinition::append_to(std::string& out) const {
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
                 [&](const And& n) { append_binary(out, *n.left, "\u2227", *n.right); },
                 [&](const Or& n) { append_binary(out, *n.left, "v", *n.right); },
                 [&](const Implies& n) { append_binary(out, *n.left, "\u2192", *n.right); },
                 [&](const Not& n) {
                   out += "\u00ac(";
                   n.child->append_to(out);
                   out += ')';
                 },
                 [&](const Eventually& n) {
                   out += 'F';
                   append_interval(out, n.interval);
                   out += '(';
                   n.child->append_to(out);
                   out += ')';
                 },
                 [&](const Globally& n) {
                   out += 'G';
                   append_interval(out, n.interval);
                   out += '(';
                   n.child->append_to(out);
                   out += ')';
                 },
                 [&](const Until& n) {
                   out += '(';
                   n.left->append_to(out);
                   out += ") U";
                   append_interval(out, n.interval);
                   out += " (";
                   n.right->append_to(out);
                   out += ')';
                 },
             },
             node_);
}

std::string FormulaDefinition::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

NameSet FormulaDefinition::get_signal_identifiers() const {
  NameSet out;
  collect_signals(*this, out);
  return out;
}

std::ostream& operator<<(std::ostream& os, const FormulaDefinition& f) {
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
TimeInterval interval_secs(std::uint64_t start, std::uint64_t end) {
  return {Duration::from_secs(start), Duration::from_secs(end)};
}

}  // namespace pelko::formula_definition
