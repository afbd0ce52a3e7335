#include "operators/fused_formula.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "operators/domain.hpp"

namespace pelko::operators::fused_formula {

namespace fd = formula_definition;
using core::Duration;

namespace {

constexpr Nanos to_nanos(Duration d) noexcept {
  return static_cast<Nanos>(d.secs) * Duration::kNanosPerSec + d.nanos;
}

// Duration::max(), an instant the operators treat as never reached: a sum
// that saturates there stands for any later time.
constexpr Nanos kMax = to_nanos(Duration::max());

}  // namespace

template <class T>
FusedFormula<T>::FusedFormula(core::Name signal, std::vector<Node> nodes,
                              std::vector<std::uint32_t> order, std::size_t pairs,
                              std::vector<Window> windows, core::OperatorPtr<T> tree)
    : signal_(signal),
      nodes_(std::move(nodes)),
      order_(std::move(order)),
      pairs_(pairs),
      windows_(std::move(windows)),
      lone_(nodes_.size() == 2 && windows_.size() == 1),
      tree_(std::move(tree)) {}

template <class T>
FusedFormula<T>::FusedFormula(const FusedFormula& other)
    : core::StlOperatorAndSignalIdentifier<T>(),
      signal_(other.signal_),
      nodes_(other.nodes_),
      order_(other.order_),
      pairs_(other.pairs_),
      windows_(other.windows_),
      lone_(other.lone_),
      times_(other.times_),
      tree_(other.tree_->clone()) {}

template <class T>
std::unique_ptr<FusedFormula<T>> FusedFormula<T>::fuse(const fd::FormulaDefinition& definition,
                                                       core::Semantics semantics,
                                                       core::OperatorPtr<T>& tree) {
  if (variant_for(semantics) != Variant::Delayed) return nullptr;
  const core::NameSet signals = definition.get_signal_identifiers();
  if (signals.size() != 1) return nullptr;

  std::vector<Node> nodes;
  std::vector<std::uint32_t> order;
  std::size_t pairs = 0;
  std::vector<Window> windows;
  bool fusable = true;

  struct Built {
    std::uint32_t node;
    Duration lookahead;
  };
  auto add = [&](Node node, std::initializer_list<std::uint32_t> children) {
    const auto index = static_cast<std::uint32_t>(nodes.size());
    std::uint8_t side = 0;
    for (const std::uint32_t child : children) {
      nodes[child].parent_kind = node.kind;
      nodes[child].side = side++;
      nodes[child].parent = index;
      nodes[child].parent_slot = node.slot;
    }
    nodes.push_back(node);
    return index;
  };
  // Children first, left before right, as the operator tree is built.
  auto walk = [&](auto& self, const fd::FormulaDefinition& f) -> Built {
    if (!fusable) return {};
    return std::visit(
        [&](const auto& kind) -> Built {
          using K = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<K, fd::GreaterThan> || std::is_same_v<K, fd::LessThan>) {
            const Kind k = std::is_same_v<K, fd::GreaterThan> ? Kind::Greater : Kind::Less;
            const std::uint32_t index = add({k, 0, kind.value}, {});
            order.push_back(index);
            return {index, Duration::zero()};
          } else if constexpr (std::is_same_v<K, fd::Not>) {
            const Built child = self(self, *kind.child);
            if (!fusable) return {};
            return {add({Kind::Not, 0, 0.0}, {child.node}), child.lookahead};
          } else if constexpr (std::is_same_v<K, fd::And> || std::is_same_v<K, fd::Or> ||
                               std::is_same_v<K, fd::Implies>) {
            Built left = self(self, *kind.left);
            if (!fusable) return {};
            if constexpr (std::is_same_v<K, fd::Implies>) {
              left.node = add({Kind::Not, 0, 0.0}, {left.node});
            }
            const Built right = self(self, *kind.right);
            if (!fusable) return {};
            const Kind k = std::is_same_v<K, fd::And> ? Kind::And : Kind::Or;
            const auto slot = static_cast<std::uint32_t>(pairs++);
            return {add({k, slot, 0.0}, {left.node, right.node}),
                    std::max(left.lookahead, right.lookahead)};
          } else if constexpr (std::is_same_v<K, fd::Globally> ||
                               std::is_same_v<K, fd::Eventually>) {
            const Built child = self(self, *kind.child);
            if (!fusable) return {};
            const Duration lookahead = kind.interval.end.saturating_add(child.lookahead);
            Window window;
            window.start = to_nanos(kind.interval.start);
            window.end = to_nanos(kind.interval.end);
            window.lookahead = lookahead == Duration::max() ? kMax + 1 : to_nanos(lookahead);
            const auto slot = static_cast<std::uint32_t>(windows.size());
            const Kind k = std::is_same_v<K, fd::Globally> ? Kind::Globally : Kind::Eventually;
            const std::uint32_t index = add({k, slot, 0.0}, {child.node});
            window.node = index;
            window.up = k == Kind::Eventually;
            windows.push_back(std::move(window));
            order.push_back(index);
            return {index, lookahead};
          } else {
            // Variable comparisons can fail, constants report at every
            // step of any signal, Until keeps its own pending search.
            fusable = false;
            return {};
          }
        },
        f.node());
  };
  walk(walk, definition);
  if (!fusable || windows.empty()) return nullptr;
  return std::unique_ptr<FusedFormula>(new FusedFormula(*signals.begin(), std::move(nodes),
                                                        std::move(order), pairs,
                                                        std::move(windows), std::move(tree)));
}

template <class T>
void FusedFormula<T>::send(std::uint32_t from, std::uint64_t seq, T value) {
  for (;;) {
    const Node& node = nodes_[from];
    switch (node.parent_kind) {
      case Kind::Output:
        // The root reports every sample once, in order: its time can go.
        out_->push_back({core::Name::output(), value, times_.front().duration});
        times_.pop_front();
        return;
      case Kind::Not:
        value = Domain<T>::negate(value);
        break;
      case Kind::And:
      case Kind::Or: {
        // Both operands report every sample in order: pair them in order.
        Pair& pair = pairs_[node.parent_slot];
        detail::Fifo<T>& mine = node.side ? pair.right : pair.left;
        detail::Fifo<T>& other = node.side ? pair.left : pair.right;
        if (other.is_empty()) {
          mine.push_back(value);
          return;
        }
        const T waiting = other.front();
        other.pop_front();
        const T& left = node.side ? waiting : value;
        const T& right = node.side ? value : waiting;
        value = node.parent_kind == Kind::And ? Domain<T>::conj(left, right)
                                              : Domain<T>::disj(left, right);
        break;
      }
      default:  // a window: comparisons have no operands
        ingest(windows_[node.parent_slot], seq, value);
        return;
    }
    from = node.parent;
  }
}

template <class T>
void FusedFormula<T>::ingest(Window& w, std::uint64_t seq, T value) {
  const Nanos time = time_of(seq);
  // A pending window that ends before this output is complete (its child
  // has got past its end): reporting it now leaves only windows that reach
  // this output, so every eviction below is safe.
  if (time > w.end) {
    const Nanos before = time - w.end;
    while (w.reported != w.received && time_of(w.reported) < before) report(w);
  }
  w.received = seq + 1;
  push_entry(w, time, value);
}

template <class T>
void FusedFormula<T>::push_entry(Window& w, Nanos time, T value) {
  if constexpr (std::is_same_v<T, double>) {
    // The aggregates ignore NaN (minNum / maxNum), and a window of NaN
    // alone has the empty window's value.
    if (std::isnan(value)) return;
  }
  const bool up = w.up;
  // Equal values evict, as in the operator tree.
  detail::Fifo<Entry>& deque = w.deque;
  auto evicts = [up, value](const Entry& back) {
    return up ? back.value <= value : value <= back.value;
  };
  if (w.calm < kCalm && deque.size() >= 3) {
    // On noisy input how many entries go is a coin toss that a predictor
    // gets wrong about once per sample, so the last three are judged without
    // branching. The deque is strictly monotone (nothing is ever kept back
    // here), so the entries the new value dominates are a suffix of it.
    const std::uint64_t count = static_cast<std::uint64_t>(evicts(deque.back_at(0))) +
                                static_cast<std::uint64_t>(evicts(deque.back_at(1))) +
                                static_cast<std::uint64_t>(evicts(deque.back_at(2)));
    deque.drop_back(count);
    w.calm = (w.calm + 1) & -static_cast<std::uint32_t>(count == 0);
    if (count == 3) {
      while (!deque.is_empty() && evicts(deque.back())) deque.pop_back();
    }
  } else if (!deque.is_empty() && evicts(deque.back())) {
    w.calm = 0;
    do {
      deque.pop_back();
    } while (!deque.is_empty() && evicts(deque.back()));
  } else {
    // A run that evicts nothing (rising for Globally) is predicted right by
    // the plain loop, which is cheaper than judging.
    w.calm += static_cast<std::uint32_t>(w.calm < kCalm);
  }
  deque.push_back({time, value});
}

template <class T>
T FusedFormula<T>::window_value(Window& w, Nanos time) {
  // A window completes before Duration::max(), so it starts before it too:
  // unlike the tree's, this start is never a saturated sum.
  const Nanos start = time + w.start;
  // Later time points start later: what lies before this start is done.
  // Nothing after the end is in the deque yet.
  detail::Fifo<Entry>& deque = w.deque;
  while (!deque.is_empty() && deque.front().time < start) deque.pop_front();
  return !deque.is_empty() ? deque.front().value
         : w.up            ? Domain<T>::bottom()
                           : Domain<T>::top();
}

template <class T>
void FusedFormula<T>::report(Window& w) {
  const std::uint64_t seq = w.reported++;
  const T value = window_value(w, time_of(seq));
  send(w.node, seq, value);
}

template <class T>
void FusedFormula<T>::flush(Window& w, Nanos limit) {
  if (limit <= w.lookahead) return;
  const Nanos before = limit - w.lookahead;
  while (w.reported != w.received && time_of(w.reported) < before) report(w);
}

template <class T>
std::expected<void, core::UpdateFailure> FusedFormula<T>::update(const core::Step<double>& step,
                                                                 core::Outputs<T>& out) {
  // A step of another signal completes nothing: what the signal's own
  // steps completed was reported at them.
  if (!(step.signal == signal_)) return {};
  const Nanos now = to_nanos(step.timestamp);
  // Complete: time point plus lookahead at most now; at the never-reached
  // instant itself, strictly before it (a sum there may have saturated).
  const Nanos limit = now == kMax ? now : now + 1;
  if (lone_) return update_lone(step, now, limit, out);
  const std::uint64_t seq = times_.tail();
  times_.push_back({step.timestamp, now});
  out_ = &out;
  for (const std::uint32_t index : order_) {
    const Node& node = nodes_[index];
    switch (node.kind) {
      case Kind::Greater:
        send(index, seq, Domain<T>::greater(step.value, node.constant));
        break;
      case Kind::Less:
        send(index, seq, Domain<T>::less(step.value, node.constant));
        break;
      default:
        flush(windows_[node.slot], limit);
    }
  }
  out_ = nullptr;
  return {};
}

template <class T>
std::expected<void, core::UpdateFailure> FusedFormula<T>::update_lone(
    const core::Step<double>& step, Nanos now, Nanos limit, core::Outputs<T>& out) {
  // The window's time points are the samples it has not reported, so
  // times_ is its pending set, and its child's one output per sample is
  // the comparison's value.
  Window& w = windows_[0];
  const Node& leaf = nodes_[0];
  const T value = leaf.kind == Kind::Greater ? Domain<T>::greater(step.value, leaf.constant)
                                             : Domain<T>::less(step.value, leaf.constant);
  auto report_front = [&] {
    const Time& t = times_.front();
    out.push_back({core::Name::output(), window_value(w, t.nanos), t.duration});
    times_.pop_front();
  };
  // As in ingest: first the windows that end before this sample.
  if (now > w.end) {
    const Nanos before = now - w.end;
    while (!times_.is_empty() && times_.front().nanos < before) report_front();
  }
  push_entry(w, now, value);
  times_.push_back({step.timestamp, now});
  // The child has no lookahead: the window's lookahead is its end.
  if (limit > w.lookahead) {
    const Nanos before = limit - w.lookahead;
    while (!times_.is_empty() && times_.front().nanos < before) report_front();
  }
  return {};
}

template class FusedFormula<bool>;
template class FusedFormula<double>;

}  // namespace pelko::operators::fused_formula
