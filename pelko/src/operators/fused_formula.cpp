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
Program<T, Clock>::Program(std::vector<Node> nodes, std::vector<std::uint32_t> operands,
                           std::vector<Bounds> bounds, Duration lookahead)
    : nodes_(std::move(nodes)),
      operands_(std::move(operands)),
      windows_(bounds.size()),
      bounds_(std::move(bounds)),
      lookahead_duration_(lookahead),
      lookahead_(Clock::bound(lookahead)),
      lone_(nodes_.size() == 2 && bounds_.size() == 1) {
  for (const Node& node : nodes_) {
    if (node.kind != Kind::Globally && node.kind != Kind::Eventually) continue;
    Window& w = windows_[node.slot];
    w.start = Clock::bound(bounds_[node.slot].start);
    w.end = Clock::bound(bounds_[node.slot].end);
    w.child = node.left;
    w.child_kind = nodes_[node.left].kind;
    w.child_constant = nodes_[node.left].constant;
    w.child_slot = nodes_[node.left].slot;
    w.up = node.kind == Kind::Eventually;
  }
}

template <class T, class Clock>
template <class Other>
Program<T, Clock>::Program(const Program<T, Other>& other)
    : nodes_(other.nodes_),
      operands_(other.operands_),
      bounds_(other.bounds_),
      lookahead_duration_(other.lookahead_duration_),
      lookahead_(Clock::bound(other.lookahead_duration_)),
      lone_(other.lone_),
      samples_(other.samples_, [](const auto& s) { return Sample{s.tick, s.value, s.duration}; }) {
  for (std::size_t i = 0; i < other.windows_.size(); ++i) {
    const auto& o = other.windows_[i];
    windows_.push_back({Clock::bound(bounds_[i].start), Clock::bound(bounds_[i].end),
                        Fifo<Entry>(o.deque, [](const auto& e) { return Entry{e.time, e.value}; }),
                        o.cursor, o.child, o.child_kind, o.child_constant, o.child_slot,
                        o.calm, o.up});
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
  std::vector<std::uint32_t> operands;
  std::vector<detail::Bounds> windows;
  bool fusable = true;

  struct Built {
    std::uint32_t node;
    Duration lookahead;
  };
  auto add = [&](Node node) {
    nodes.push_back(node);
    return static_cast<std::uint32_t>(nodes.size() - 1);
  };
  // Children first, left before right, as the operator tree is built.
  auto walk = [&](auto& self, const fd::FormulaDefinition& f) -> Built {
    if (!fusable) return {};
    return std::visit(
        [&](const auto& kind) -> Built {
          using K = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<K, fd::GreaterThan> || std::is_same_v<K, fd::LessThan>) {
            const Kind k = std::is_same_v<K, fd::GreaterThan> ? Kind::Greater : Kind::Less;
            return {add({k, 0, kind.value}), Duration::zero()};
          } else if constexpr (std::is_same_v<K, fd::Not>) {
            const Built child = self(self, *kind.child);
            if (!fusable) return {};
            return {add({Kind::Not, 0, 0.0, child.node}), child.lookahead};
          } else if constexpr (std::is_same_v<K, fd::And> || std::is_same_v<K, fd::Or> ||
                               std::is_same_v<K, fd::Implies>) {
            Built left = self(self, *kind.left);
            if (!fusable) return {};
            if constexpr (std::is_same_v<K, fd::Implies>) {
              left.node = add({Kind::Not, 0, 0.0, left.node});
            }
            const Built right = self(self, *kind.right);
            if (!fusable) return {};
            const Kind k = std::is_same_v<K, fd::And> ? Kind::And : Kind::Or;
            // A chain to the left, as `a && b && c` parses, becomes one node
            // over all its operands, folded in the same order.
            const Node& inner = nodes[left.node];
            std::vector<std::uint32_t> chain;
            if (inner.kind == k) {
              chain.assign(operands.begin() + inner.left,
                           operands.begin() + inner.left + inner.right);
            } else {
              chain.push_back(left.node);
            }
            chain.push_back(right.node);
            const auto first = static_cast<std::uint32_t>(operands.size());
            operands.insert(operands.end(), chain.begin(), chain.end());
            return {add({k, 0, 0.0, first, static_cast<std::uint32_t>(chain.size())}),
                    std::max(left.lookahead, right.lookahead)};
          } else if constexpr (std::is_same_v<K, fd::Globally> ||
                               std::is_same_v<K, fd::Eventually>) {
            const Built child = self(self, *kind.child);
            if (!fusable) return {};
            const auto slot = static_cast<std::uint32_t>(windows.size());
            const Kind k = std::is_same_v<K, fd::Globally> ? Kind::Globally : Kind::Eventually;
            windows.push_back({kind.interval.start, kind.interval.end});
            return {add({k, slot, 0.0, child.node}),
                    kind.interval.end.saturating_add(child.lookahead)};
          } else {
            // Variable comparisons can fail, constants report at every
            // step of any signal, Until keeps its own pending search.
            fusable = false;
            return {};
          }
        },
        f.node());
  };
  const Built root = walk(walk, definition);
  if (!fusable || windows.empty()) return nullptr;
  return std::unique_ptr<FusedFormula>(new FusedFormula(
      *signals.begin(),
      detail::Program<T, detail::NarrowClock>(std::move(nodes), std::move(operands),
                                              std::move(windows), root.lookahead),
      std::move(tree)));
}

namespace detail {

template <class T, class Clock>
T Program<T, Clock>::value_at(std::uint32_t index, std::uint64_t seq, const Sample& sample) {
  const Node& node = nodes_[index];
  switch (node.kind) {
    case Kind::Greater:
      return Domain<T>::greater(sample.value, node.constant);
    case Kind::Less:
      return Domain<T>::less(sample.value, node.constant);
    case Kind::Not:
      return Domain<T>::negate(operand(node.left, seq, sample));
    case Kind::And:
      return fold(node, seq, sample, [](T a, T b) { return Domain<T>::conj(a, b); });
    case Kind::Or:
      return fold(node, seq, sample, [](T a, T b) { return Domain<T>::disj(a, b); });
    default:
      return window_at(windows_[node.slot], sample.tick);
  }
}

template <class T, class Clock>
template <class Combine>
inline T Program<T, Clock>::fold(const Node& node, std::uint64_t seq, const Sample& sample,
                                 Combine combine) {
  const std::uint32_t* at = operands_.data() + node.left;
  const std::uint32_t* const end = at + node.right;
  T value = operand(*at, seq, sample);
  while (++at != end) value = combine(value, operand(*at, seq, sample));
  return value;
}

template <class T, class Clock>
inline T Program<T, Clock>::operand(std::uint32_t index, std::uint64_t seq, const Sample& sample) {
  const Node& node = nodes_[index];
  if (node.kind == Kind::Globally || node.kind == Kind::Eventually) {
    return window_at(windows_[node.slot], sample.tick);
  }
  return value_at(index, seq, sample);
}

template <class T, class Clock>
T Program<T, Clock>::window_at(Window& w, Tick tick) {
  // The child's values up to the end are all known: the root's time point
  // is done, and this window's lies no later than the root's plus the
  // lookahead between them.
  const Tick last = tick + w.end;
  const std::uint64_t tail = samples_.tail();
  std::uint64_t seq = w.cursor;
  for (; seq != tail; ++seq) {
    const Sample& sample = samples_.at(seq);
    if (sample.tick > last) break;
    // A comparison or a window below is taken without the dispatch.
    T value;
    switch (w.child_kind) {
      case Kind::Greater:
        value = Domain<T>::greater(sample.value, w.child_constant);
        break;
      case Kind::Less:
        value = Domain<T>::less(sample.value, w.child_constant);
        break;
      case Kind::Globally:
      case Kind::Eventually:
        value = window_at(windows_[w.child_slot], sample.tick);
        break;
      default:
        value = value_at(w.child, seq, sample);
    }
    push_entry(w, sample.tick, value);
  }
  w.cursor = seq;
  return front_from(w, tick);
}

template <class T, class Clock>
inline void Program<T, Clock>::push_entry(Window& w, Tick time, T value) {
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
  if (!deque.is_empty() && deque.back().value == value) {
    // Only the back entry goes (the deque is strictly monotone): replacing
    // it is cheaper than the eviction, and common where the child is itself
    // a window, whose values come in runs, or Boolean.
    deque.back() = {time, value};
    return;
  }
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
inline T Program<T, Clock>::front_from(Window& w, Tick tick) {
  // A window completes before Duration::max(), so it starts before it too:
  // unlike the tree's, this start is never a saturated sum.
  const Tick start = tick + w.start;
  // Later time points start later: what lies before this start is done.
  Fifo<Entry>& deque = w.deque;
  while (!deque.is_empty() && deque.front().time < start) deque.pop_front();
  return !deque.is_empty() ? deque.front().value
         : w.up            ? Domain<T>::bottom()
                           : Domain<T>::top();
}

template <class T, class Clock>
void Program<T, Clock>::update(const core::Step<double>& step, core::Outputs<T>& out) {
  const Tick now = Clock::sample(step.timestamp);
  const Tick limit = Clock::limit(now);
  if (lone_) {
    update_lone(step, now, limit, out);
  } else {
    update_tree(step, now, limit, out);
  }
}

template <class T, class Clock>
void Program<T, Clock>::update_tree(const core::Step<double>& step, Tick now, Tick limit,
                                    core::Outputs<T>& out) {
  samples_.push_back({now, step.value, step.timestamp});
  const std::uint32_t root = static_cast<std::uint32_t>(nodes_.size() - 1);
  while (!samples_.is_empty()) {
    const Sample& oldest = samples_.front();
    if (!(oldest.tick + lookahead_ < limit)) break;
    const Duration at = oldest.duration;
    out.push_back({core::Name::output(), value_at(root, samples_.head(), oldest), at});
    samples_.pop_front();
  }
}

template <class T, class Clock>
void Program<T, Clock>::update_lone(const core::Step<double>& step, Tick now, Tick limit,
                                    core::Outputs<T>& out) {
  // The window's time points are the samples it has not reported, and its
  // child's value at a sample is the comparison's: it goes into the deque
  // at once.
  Window& w = windows_[0];
  const Node& leaf = nodes_[0];
  const T value = leaf.kind == Kind::Greater ? Domain<T>::greater(step.value, leaf.constant)
                                             : Domain<T>::less(step.value, leaf.constant);
  auto report_front = [&] {
    const Sample& s = samples_.front();
    out.push_back({core::Name::output(), front_from(w, s.tick), s.duration});
    samples_.pop_front();
  };
  // The windows that end before this sample are done, and must be reported
  // before it goes in: its eviction may drop what they need.
  if (now > w.end) {
    const Tick before = now - w.end;
    while (!samples_.is_empty() && samples_.front().tick < before) report_front();
  }
  push_entry(w, now, value);
  samples_.push_back({now, step.value, step.timestamp});
  // The child has no lookahead: the window's lookahead is its end.
  if (limit > lookahead_) {
    const Tick before = limit - lookahead_;
    while (!samples_.is_empty() && samples_.front().tick < before) report_front();
  }
}

namespace {

template <class Tick>
void save_tick(snapshot::Writer& out, Tick tick) {
  out.u64(static_cast<std::uint64_t>(tick));
  out.u64(static_cast<std::uint64_t>(static_cast<Nanos>(tick) >> 64));
}

template <class Tick>
Tick load_tick(snapshot::Reader& in) {
  const std::uint64_t low = in.u64();
  const std::uint64_t high = in.u64();
  if constexpr (sizeof(Tick) == sizeof(std::uint64_t)) {
    if (high != 0) in.fail("a time is out of range");
    return low;
  } else {
    return (static_cast<Nanos>(high) << 64) | low;
  }
}

}  // namespace

template <class T, class Clock>
void Program<T, Clock>::save(snapshot::Writer& out) const {
  out.u64(samples_.head());
  out.u64(samples_.size());
  for (std::uint64_t i = samples_.head(); i != samples_.tail(); ++i) {
    out.f64(samples_.at(i).value);
    out.duration(samples_.at(i).duration);
  }
  out.u64(windows_.size());
  for (const Window& w : windows_) {
    out.u64(w.cursor);
    out.u32(w.calm);
    out.u64(w.deque.size());
    for (std::uint64_t i = w.deque.head(); i != w.deque.tail(); ++i) {
      save_tick(out, w.deque.at(i).time);
      out.value(w.deque.at(i).value);
    }
  }
}

template <class T, class Clock>
void Program<T, Clock>::load(snapshot::Reader& in) {
  const std::uint64_t head = in.u64();
  const std::size_t samples = in.count(20);
  if (head > UINT64_MAX - samples) in.fail("a position is out of range");
  samples_.restart_at(head);
  std::optional<Duration> previous;
  for (std::size_t i = 0; i < samples && in.ok(); ++i) {
    const double value = in.f64();
    const Duration at = in.ascending(previous, true);
    if constexpr (std::is_same_v<Clock, NarrowClock>) {
      if (at.secs >= NarrowClock::kLimitSecs) in.fail("a time is out of range");
    }
    samples_.push_back({Clock::sample(at), value, at});
  }
  if (in.count(0) != windows_.size()) in.fail("its state does not match the formula");
  constexpr std::size_t kEntryBytes = 16 + (std::is_same_v<T, bool> ? 1 : 8);
  for (Window& w : windows_) {
    if (!in.ok()) return;
    const std::uint64_t cursor = in.u64();
    // The lone window takes its values as the samples come and keeps no
    // cursor; every other one has taken in a prefix of the samples held.
    if (!lone_ && (cursor < samples_.head() || cursor > samples_.tail())) {
      in.fail("a position is out of range");
    }
    w.cursor = lone_ ? w.cursor : cursor;
    w.calm = std::min(in.u32(), kCalm);
    const std::size_t entries = in.count(kEntryBytes);
    w.deque.restart_at(0);
    std::optional<Tick> last;
    for (std::size_t i = 0; i < entries && in.ok(); ++i) {
      const Tick time = load_tick<Tick>(in);
      const T value = in.value<T>();
      if (last && time < *last) in.fail("time points out of order");
      last = time;
      w.deque.push_back({time, value});
    }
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

template <class T>
void FusedFormula<T>::save_state(snapshot::Writer& out) const {
  out.tag(snapshot::Tag::Fused);
  out.flag(wide_ != nullptr);
  if (wide_) {
    wide_->save(out);
  } else {
    narrow_.save(out);
  }
}

template <class T>
void FusedFormula<T>::load_state(snapshot::Reader& in) {
  in.expect(snapshot::Tag::Fused);
  if (in.flag()) {
    // The wide program's structure is the narrow one's, on the other clock.
    wide_ = std::make_unique<detail::Program<T, detail::WideClock>>(narrow_);
    narrow_ = {};
    wide_->load(in);
  } else {
    narrow_.load(in);
  }
}

template class FusedFormula<bool>;
template class FusedFormula<double>;

}  // namespace pelko::operators::fused_formula
