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

namespace detail {

template <class T, class Clock>
Program<T, Clock>::Program(std::vector<Node> nodes, std::vector<std::uint32_t> order,
                           std::size_t pairs, std::vector<Bounds> bounds)
    : nodes_(std::move(nodes)),
      order_(std::move(order)),
      pairs_(pairs),
      windows_(bounds.size()),
      bounds_(std::move(bounds)),
      lone_(nodes_.size() == 2 && bounds_.size() == 1) {
  for (std::uint32_t index = 0; index < nodes_.size(); ++index) {
    const Node& node = nodes_[index];
    if (node.kind != Kind::Globally && node.kind != Kind::Eventually) continue;
    Window& w = windows_[node.slot];
    const Bounds& b = bounds_[node.slot];
    w.start = Clock::bound(b.start);
    w.end = Clock::bound(b.end);
    w.lookahead = Clock::bound(b.lookahead);
    w.node = index;
    w.up = node.kind == Kind::Eventually;
  }
}

template <class T, class Clock>
template <class Other>
Program<T, Clock>::Program(const Program<T, Other>& other)
    : nodes_(other.nodes_),
      order_(other.order_),
      bounds_(other.bounds_),
      lone_(other.lone_),
      times_(other.times_, [](const auto& t) { return Time{t.duration, t.tick}; }) {
  for (const auto& pair : other.pairs_) pairs_.push_back({pair.left, pair.right});
  for (std::size_t i = 0; i < other.windows_.size(); ++i) {
    const auto& o = other.windows_[i];
    const Bounds& b = bounds_[i];
    windows_.push_back({Clock::bound(b.start), Clock::bound(b.end), Clock::bound(b.lookahead),
                        Fifo<Entry>(o.deque, [](const auto& e) { return Entry{e.time, e.value}; }),
                        o.reported, o.received, kNever, kNever, o.calm, o.node, o.up});
    if (o.reported != o.received) set_due(windows_.back(), time_of(o.reported));
  }
}

}  // namespace detail

template <class T>
std::unique_ptr<FusedFormula<T>> FusedFormula<T>::fuse(const fd::FormulaDefinition& definition,
                                                       core::Semantics semantics,
                                                       core::OperatorPtr<T>& tree) {
  if (variant_for(semantics) != Variant::Delayed) return nullptr;
  const core::NameSet signals = definition.get_signal_identifiers();
  if (signals.size() != 1) return nullptr;

  using detail::Kind;
  using detail::Node;
  std::vector<Node> nodes;
  std::vector<std::uint32_t> order;
  std::size_t pairs = 0;
  std::vector<detail::Bounds> windows;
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
            const auto slot = static_cast<std::uint32_t>(windows.size());
            const Kind k = std::is_same_v<K, fd::Globally> ? Kind::Globally : Kind::Eventually;
            const std::uint32_t index = add({k, slot, 0.0}, {child.node});
            windows.push_back({kind.interval.start, kind.interval.end, lookahead});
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
  return std::unique_ptr<FusedFormula>(
      new FusedFormula(*signals.begin(),
                       detail::Program<T, detail::NarrowClock>(std::move(nodes), std::move(order),
                                                               pairs, std::move(windows)),
                       std::move(tree)));
}

namespace detail {

template <class T, class Clock>
void Program<T, Clock>::send(std::uint32_t from, std::uint64_t seq, T value) {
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
        Fifo<T>& mine = node.side ? pair.right : pair.left;
        Fifo<T>& other = node.side ? pair.left : pair.right;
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

template <class T, class Clock>
void Program<T, Clock>::ingest(Window& w, std::uint64_t seq, T value) {
  const Tick time = time_of(seq);
  // A pending window that ends before this output is complete (its child
  // has got past its end): reporting it now leaves only windows that reach
  // this output, so every eviction below is safe.
  while (w.due_end < time) report(w);
  if (w.reported == w.received) set_due(w, time);
  w.received = seq + 1;
  push_entry(w, time, value);
}

template <class T, class Clock>
void Program<T, Clock>::push_entry(Window& w, Tick time, T value) {
  if constexpr (std::is_same_v<T, double>) {
    // The aggregates ignore NaN (minNum / maxNum), and a window of NaN
    // alone has the empty window's value.
    if (std::isnan(value)) return;
  }
  const bool up = w.up;
  // Equal values evict, as in the operator tree.
  Fifo<Entry>& deque = w.deque;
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

template <class T, class Clock>
T Program<T, Clock>::window_value(Window& w, Tick time) {
  // A window completes before Duration::max(), so it starts before it too:
  // unlike the tree's, this start is never a saturated sum.
  const Tick start = time + w.start;
  // Later time points start later: what lies before this start is done.
  // Nothing after the end is in the deque yet.
  Fifo<Entry>& deque = w.deque;
  while (!deque.is_empty() && deque.front().time < start) deque.pop_front();
  return !deque.is_empty() ? deque.front().value
         : w.up            ? Domain<T>::bottom()
                           : Domain<T>::top();
}

template <class T, class Clock>
void Program<T, Clock>::report(Window& w) {
  const std::uint64_t seq = w.reported++;
  const T value = window_value(w, time_of(seq));
  if (w.reported != w.received) {
    set_due(w, time_of(w.reported));
  } else {
    w.due_end = w.due_done = kNever;
  }
  send(w.node, seq, value);
}

template <class T, class Clock>
void Program<T, Clock>::flush(Window& w, Tick limit) {
  while (w.due_done < limit) report(w);
}

template <class T, class Clock>
void Program<T, Clock>::update(const core::Step<double>& step, core::Outputs<T>& out) {
  const Tick now = Clock::sample(step.timestamp);
  const Tick limit = Clock::limit(now);
  if (lone_) {
    update_lone(step, now, limit, out);
    return;
  }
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
}

template <class T, class Clock>
void Program<T, Clock>::update_lone(const core::Step<double>& step, Tick now, Tick limit,
                                    core::Outputs<T>& out) {
  // The window's time points are the samples it has not reported, so
  // times_ is its pending set, and its child's one output per sample is
  // the comparison's value.
  Window& w = windows_[0];
  const Node& leaf = nodes_[0];
  const T value = leaf.kind == Kind::Greater ? Domain<T>::greater(step.value, leaf.constant)
                                             : Domain<T>::less(step.value, leaf.constant);
  auto report_front = [&] {
    const Time& t = times_.front();
    out.push_back({core::Name::output(), window_value(w, t.tick), t.duration});
    times_.pop_front();
  };
  // As in ingest: first the windows that end before this sample.
  if (now > w.end) {
    const Tick before = now - w.end;
    while (!times_.is_empty() && times_.front().tick < before) report_front();
  }
  push_entry(w, now, value);
  times_.push_back({step.timestamp, now});
  // The child has no lookahead: the window's lookahead is its end.
  if (limit > w.lookahead) {
    const Tick before = limit - w.lookahead;
    while (!times_.is_empty() && times_.front().tick < before) report_front();
  }
}

template class Program<bool, NarrowClock>;
template class Program<double, NarrowClock>;
template class Program<bool, WideClock>;
template class Program<double, WideClock>;
template Program<bool, WideClock>::Program(const Program<bool, NarrowClock>&);
template Program<double, WideClock>::Program(const Program<double, NarrowClock>&);

}  // namespace detail

template <class T>
FusedFormula<T>::FusedFormula(core::Name signal, detail::Program<T, detail::NarrowClock> program,
                              core::OperatorPtr<T> tree)
    : signal_(signal), narrow_(std::move(program)), tree_(std::move(tree)) {}

template <class T>
FusedFormula<T>::FusedFormula(const FusedFormula& other)
    : core::StlOperatorAndSignalIdentifier<T>(),
      signal_(other.signal_),
      narrow_(other.narrow_),
      wide_(other.wide_ ? std::make_unique<detail::Program<T, detail::WideClock>>(*other.wide_)
                        : nullptr),
      tree_(other.tree_->clone()) {}

template <class T>
FusedFormula<T>::~FusedFormula() = default;

template <class T>
std::expected<void, core::UpdateFailure> FusedFormula<T>::update(const core::Step<double>& step,
                                                                 core::Outputs<T>& out) {
  // A step of another signal completes nothing: what the signal's own
  // steps completed was reported at them.
  if (!(step.signal == signal_)) return {};
  if (!wide_) [[likely]] {
    if (step.timestamp.secs < detail::NarrowClock::kLimitSecs) [[likely]] {
      narrow_.update(step, out);
      return {};
    }
    // Every tick so far is exact: carry the state over to the wide clock
    // for good.
    wide_ = std::make_unique<detail::Program<T, detail::WideClock>>(narrow_);
    narrow_ = {};
  }
  wide_->update(step, out);
  return {};
}

template class FusedFormula<bool>;
template class FusedFormula<double>;

}  // namespace pelko::operators::fused_formula
