#include "naive_operators.hpp"

#include <algorithm>
#include <utility>

#include "operators/domain.hpp"

namespace pelko::naive_operators {

namespace fd = formula_definition;
using core::RobustnessInterval;
using operators::Domain;

namespace detail {

Box::Box(StlOperator node) : node_(std::make_unique<StlOperator>(std::move(node))) {}
Box::Box(const Box& other) : node_(std::make_unique<StlOperator>(*other.node_)) {}
Box& Box::operator=(const Box& other) {
  if (this != &other) node_ = std::make_unique<StlOperator>(*other.node_);
  return *this;
}
Box::~Box() = default;

}  // namespace detail

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

Duration lookahead_of(const StlOperator::Node& node) {
  return std::visit(
      Overloaded{
          [](const Not& n) { return n.child->get_max_lookahead(); },
          [](const Globally& n) {
            return n.interval.end.saturating_add(n.child->get_max_lookahead());
          },
          [](const Eventually& n) {
            return n.interval.end.saturating_add(n.child->get_max_lookahead());
          },
          [](const Until& n) {
            return n.interval.end.saturating_add(
                std::max(n.left->get_max_lookahead(), n.right->get_max_lookahead()));
          },
          [](const And& n) {
            return std::max(n.left->get_max_lookahead(), n.right->get_max_lookahead());
          },
          [](const Or& n) {
            return std::max(n.left->get_max_lookahead(), n.right->get_max_lookahead());
          },
          [](const Implies& n) {
            return std::max(n.left->get_max_lookahead(), n.right->get_max_lookahead());
          },
          [](const auto&) { return Duration::zero(); },  // leaves
      },
      node);
}

// The window [t + a, t + b] of a temporal node, or nothing while the history
// does not yet reach its end. A window end past the duration range is never
// reached, so it is never complete.
struct Window {
  Duration lo;
  Duration hi;
};

std::optional<Window> complete_window(const RingBuffer<double>& buffer, Duration t,
                                      const TimeInterval& interval) {
  if (buffer.is_empty()) return std::nullopt;
  const auto hi = t.checked_add(interval.end);
  if (!hi || buffer.back_ref().timestamp < *hi) return std::nullopt;
  // With start <= end the start cannot overflow here; a start past the range
  // (start > end) just leaves the window empty.
  return Window{t.saturating_add(interval.start), *hi};
}

bool inside(Duration ts, const Window& w) { return w.lo <= ts && ts <= w.hi; }

template <class T>
std::optional<T> eval(const StlOperator& op, const RingBuffer<double>& buffer, Duration t);

template <class T>
std::optional<T> leaf(const RingBuffer<double>& buffer, Name signal, Duration t, double k,
                      bool greater) {
  for (const auto& s : buffer) {
    if (s.signal == signal && s.timestamp == t) {
      return greater ? Domain<T>::greater(s.value, k) : Domain<T>::less(s.value, k);
    }
  }
  return std::nullopt;
}

// Folds the child's values over every buffered time point in the window;
// any missing value makes the whole fold missing.
template <class T, class Combine>
std::optional<T> fold_window(const StlOperator& child, const RingBuffer<double>& buffer,
                             const Window& w, T acc, Combine combine) {
  for (const auto& s : buffer) {
    if (!inside(s.timestamp, w)) continue;
    auto v = eval<T>(child, buffer, s.timestamp);
    if (!v) return std::nullopt;
    acc = combine(acc, *v);
  }
  return acc;
}

template <class T>
std::optional<T> until(const Until& n, const RingBuffer<double>& buffer, Duration t) {
  using D = Domain<T>;
  const auto w = complete_window(buffer, t, n.interval);
  if (!w) return std::nullopt;
  T best = D::bottom();
  for (const auto& s : buffer) {
    if (!inside(s.timestamp, *w)) continue;
    auto right = eval<T>(*n.right, buffer, s.timestamp);
    if (!right) return std::nullopt;
    // The left operand must hold on [t + a, t'), the upper end excluded.
    T left_min = D::top();
    for (const auto& inner : buffer) {
      if (inner.timestamp < w->lo || !(inner.timestamp < s.timestamp)) continue;
      auto left = eval<T>(*n.left, buffer, inner.timestamp);
      if (!left) return std::nullopt;
      left_min = D::conj(left_min, *left);
    }
    best = D::disj(best, D::conj(*right, left_min));
  }
  return best;
}

template <class T>
std::optional<T> eval(const StlOperator& op, const RingBuffer<double>& buffer, Duration t) {
  using D = Domain<T>;
  using R = std::optional<T>;
  auto binary = [&](const auto& n, auto combine) -> R {
    auto l = eval<T>(*n.left, buffer, t);
    auto r = eval<T>(*n.right, buffer, t);
    if (!l || !r) return std::nullopt;
    return combine(*l, *r);
  };
  return std::visit(
      Overloaded{
          [&](const GreaterThan& n) -> R { return leaf<T>(buffer, n.signal, t, n.value, true); },
          [&](const LessThan& n) -> R { return leaf<T>(buffer, n.signal, t, n.value, false); },
          [](const True&) -> R { return D::top(); },
          [](const False&) -> R { return D::bottom(); },
          [&](const Not& n) -> R {
            auto v = eval<T>(*n.child, buffer, t);
            if (!v) return std::nullopt;
            return D::negate(*v);
          },
          [&](const And& n) -> R { return binary(n, D::conj); },
          [&](const Or& n) -> R { return binary(n, D::disj); },
          [&](const Implies& n) -> R {
            return binary(n, [](T l, T r) { return D::disj(D::negate(l), r); });
          },
          [&](const Globally& n) -> R {
            const auto w = complete_window(buffer, t, n.interval);
            if (!w) return std::nullopt;
            return fold_window<T>(*n.child, buffer, *w, D::top(), D::conj);
          },
          [&](const Eventually& n) -> R {
            const auto w = complete_window(buffer, t, n.interval);
            if (!w) return std::nullopt;
            return fold_window<T>(*n.child, buffer, *w, D::bottom(), D::disj);
          },
          [&](const Until& n) -> R { return until<T>(n, buffer, t); },
      },
      op.node());
}

void append_interval(std::string& out, const TimeInterval& interval) {
  out += '[';
  core::append_plain(out, interval.start.as_secs_f64());
  out += ", ";
  core::append_plain(out, interval.end.as_secs_f64());
  out += ']';
}

void append_binary(std::string& out, const StlOperator& left, std::string_view op,
                   const StlOperator& right) {
  out += '(';
  left.append_to(out);
  out += ") ";
  out += op;
  out += " (";
  right.append_to(out);
  out += ')';
}

void append_unary(std::string& out, std::string_view prefix, const StlOperator& child) {
  out += prefix;
  out += '(';
  child.append_to(out);
  out += ')';
}

void collect_signals(const StlOperator& op, NameSet& out) {
  std::visit(Overloaded{
                 [&](const GreaterThan& n) { out.insert(n.signal); },
                 [&](const LessThan& n) { out.insert(n.signal); },
                 [](const True&) {},
                 [](const False&) {},
                 [&](const Not& n) { collect_signals(*n.child, out); },
                 [&](const Globally& n) { collect_signals(*n.child, out); },
                 [&](const Eventually& n) { collect_signals(*n.child, out); },
                 [&](const auto& n) {  // And, Or, Implies, Until
                   collect_signals(*n.left, out);
                   collect_signals(*n.right, out);
                 },
             },
             op.node());
}

}  // namespace

StlOperator::StlOperator(Node node) : node_(std::move(node)), lookahead_(lookahead_of(node_)) {}

template <class T>
std::optional<Step<T>> StlOperator::robustness_naive(const RingBuffer<double>& buffer,
                                                     Duration t) const {
  auto value = eval<T>(*this, buffer, t);
  if (!value) return std::nullopt;
  return Step<T>{Name::output(), *value, t};
}

template std::optional<Step<bool>> StlOperator::robustness_naive<bool>(
    const RingBuffer<double>&, Duration) const;
template std::optional<Step<double>> StlOperator::robustness_naive<double>(
    const RingBuffer<double>&, Duration) const;
template std::optional<Step<RobustnessInterval>>
StlOperator::robustness_naive<RobustnessInterval>(const RingBuffer<double>&, Duration) const;

std::string StlOperator::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

void StlOperator::append_to(std::string& out) const {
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
                 [&](const True&) { out += "True"; },
                 [&](const False&) { out += "False"; },
                 [&](const Not& n) { append_unary(out, "\u00ac", *n.child); },
                 [&](const And& n) { append_binary(out, *n.left, "\u2227", *n.right); },
                 [&](const Or& n) { append_binary(out, *n.left, "v", *n.right); },
                 [&](const Implies& n) { append_binary(out, *n.left, "\u2192", *n.right); },
                 [&](const Globally& n) {
                   out += 'G';
                   append_interval(out, n.interval);
                   append_unary(out, "", *n.child);
                 },
                 [&](const Eventually& n) {
                   out += 'F';
                   append_interval(out, n.interval);
                   append_unary(out, "", *n.child);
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

NameSet StlOperator::get_signal_identifiers() const {
  NameSet out;
  collect_signals(*this, out);
  return out;
}

namespace {

using Built = std::expected<StlOperator, std::string>;

std::string variables_refused() {
  return "Variable predicates are not supported in the naive algorithm. Use "
         "Algorithm::Incremental instead.";
}

Built convert(const fd::FormulaDefinition& def) {
  auto unary = [](const fd::Child& child, auto make) -> Built {
    auto c = convert(*child);
    if (!c) return c;
    return make(detail::Box(std::move(*c)));
  };
  auto binary = [](const fd::Child& left, const fd::Child& right, auto make) -> Built {
    auto l = convert(*left);
    if (!l) return l;
    auto r = convert(*right);
    if (!r) return r;
    return make(detail::Box(std::move(*l)), detail::Box(std::move(*r)));
  };
  return std::visit(
      Overloaded{
          [](const fd::GreaterThan& n) -> Built { return GreaterThan{n.signal, n.value}; },
          [](const fd::LessThan& n) -> Built { return LessThan{n.signal, n.value}; },
          [](const fd::GreaterThanVar&) -> Built {
            return std::unexpected(variables_refused());
          },
          [](const fd::LessThanVar&) -> Built {
            return std::unexpected(variables_refused());
          },
          [](const fd::True&) -> Built { return True{}; },
          [](const fd::False&) -> Built { return False{}; },
          [&](const fd::Not& n) -> Built {
            return unary(n.child, [](detail::Box c) { return Not{std::move(c)}; });
          },
          [&](const fd::And& n) -> Built {
            return binary(n.left, n.right, [](detail::Box l, detail::Box r) {
              return And{std::move(l), std::move(r)};
            });
          },
          [&](const fd::Or& n) -> Built {
            return binary(n.left, n.right, [](detail::Box l, detail::Box r) {
              return Or{std::move(l), std::move(r)};
            });
          },
          [&](const fd::Implies& n) -> Built {
            return binary(n.left, n.right, [](detail::Box l, detail::Box r) {
              return Implies{std::move(l), std::move(r)};
            });
          },
          [&](const fd::Globally& n) -> Built {
            return unary(n.child,
                         [&](detail::Box c) { return Globally{std::move(c), n.interval}; });
          },
          [&](const fd::Eventually& n) -> Built {
            return unary(n.child,
                         [&](detail::Box c) { return Eventually{std::move(c), n.interval}; });
          },
          [&](const fd::Until& n) -> Built {
            return binary(n.left, n.right, [&](detail::Box l, detail::Box r) {
              return Until{std::move(l), std::move(r), n.interval};
            });
          },
      },
      def.node());
}

}  // namespace

std::expected<StlOperator, std::string> build_naive_formula(
    const fd::FormulaDefinition& definition) {
  return convert(definition);
}

template <class T>
StlFormula<T>::StlFormula(StlOperator root) : root_(std::move(root)) {
  progress_.track(root_.get_signal_identifiers());
}

template <class T>
std::unique_ptr<core::StlOperatorAndSignalIdentifier<T>> StlFormula<T>::clone() const {
  auto copy = std::make_unique<StlFormula>(root_);
  copy->buffer_ = buffer_;
  copy->last_evaluated_ = last_evaluated_;
  copy->waiting_ = waiting_;
  copy->progress_ = progress_;
  return copy;
}

template <class T>
std::string StlFormula<T>::to_string() const {
  return root_.to_string();
}

template <class T>
NameSet StlFormula<T>::get_signal_identifiers() {
  return root_.get_signal_identifiers();
}

template <class T>
Duration StlFormula<T>::get_max_lookahead() const {
  return root_.get_max_lookahead();
}

template <class T>
std::expected<void, core::UpdateFailure> StlFormula<T>::update(const Step<double>& step,
                                                               core::Outputs<T>& out) {
  buffer_.push_back(step);
  const Duration lookahead = root_.get_max_lookahead();
  // The step's time point: the one whose window ends at the step.
  if (!(step.timestamp < lookahead)) {
    const Duration t = step.timestamp.minus(lookahead);
    if (!last_evaluated_ || *last_evaluated_ < t) {
      const auto at = std::lower_bound(waiting_.begin(), waiting_.end(), t);
      if (at == waiting_.end() || *at != t) waiting_.insert(at, t);
    }
  }
  // A time point is evaluated once every signal the formula reads has got
  // to the end of its window: a signal that lags may still send samples
  // inside it.
  const std::optional<Duration> reached = progress_.advance(step);
  if (!reached || *reached < lookahead) return {};
  // The latest time point whose whole window the history now covers.
  const Duration latest = reached->minus(lookahead);
  std::size_t done = 0;
  for (; done < waiting_.size() && !(latest < waiting_[done]); ++done) {
    auto result = root_.robustness_naive<T>(buffer_, waiting_[done]);
    if (!result) continue;
    last_evaluated_ = waiting_[done];
    out.push_back(*result);
  }
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(done));
  // Later time points start at `latest` or after it (the newest step minus
  // the lookahead is no earlier).
  RingBuffer<double>::guarded_prune(buffer_, lookahead, latest);
  return {};
}

template class StlFormula<bool>;
template class StlFormula<double>;
template class StlFormula<RobustnessInterval>;

}  // namespace pelko::naive_operators
