#include "operators/fused_formula.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "operators/construction.hpp"
#include "operators/domain.hpp"

namespace pelko::operators::fused_formula {

namespace fd = formula_definition;
using core::Duration;

namespace detail {

template <class T, class Clock, bool kLanes>
Program<T, Clock, kLanes>::Program(std::vector<Node> nodes, std::vector<std::uint32_t> operands,
                           std::vector<Bounds> bounds, Duration lookahead,
                           std::vector<Bounds> until_bounds)
    : nodes_(std::move(nodes)),
      operands_(std::move(operands)),
      windows_(bounds.size()),
      bounds_(std::move(bounds)),
      untils_(until_bounds.size()),
      until_bounds_(std::move(until_bounds)),
      lookahead_duration_(lookahead),
      lookahead_(Clock::bound(lookahead)),
      lone_(nodes_.size() == 2 && bounds_.size() == 1 && nodes_[0].kind != Kind::True &&
            nodes_[0].kind != Kind::False),
      lone_greater_(nodes_[0].kind == Kind::Greater || nodes_[0].kind == Kind::GreaterVar) {
  for (const Node& node : nodes_) {
    if (node.kind == Kind::GreaterVar || node.kind == Kind::LessVar) {
      variable_count_ = std::max(variable_count_, node.slot + 1);
    }
    if (node.kind == Kind::Until) {
      lone_until_ = nodes_.size() == 3 && windows_.empty() &&
                    (nodes_[0].kind == Kind::Greater || nodes_[0].kind == Kind::Less) &&
                    (nodes_[1].kind == Kind::Greater || nodes_[1].kind == Kind::Less);
      UntilSlot& u = untils_[node.slot];
      u.start = Clock::bound(until_bounds_[node.slot].start);
      u.end = Clock::bound(until_bounds_[node.slot].end);
      u.left = node.left;
      u.right = node.right;
      u.left_kind = nodes_[node.left].kind;
      u.right_kind = nodes_[node.right].kind;
      u.left_constant = nodes_[node.left].constant;
      u.right_constant = nodes_[node.right].constant;
      continue;
    }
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
  detour_ = variable_count_ != 0 || lone_until_;
}

template <class T, class Clock, bool kLanes>
Program<T, Clock, kLanes>::Program(std::vector<Node> nodes, std::vector<std::uint32_t> operands,
                                   std::vector<Bounds> bounds, std::vector<Mask> masks,
                                   std::vector<Duration> ahead)
  requires(kLanes)
    : Program(std::move(nodes), std::move(operands), std::move(bounds), Duration::zero()) {
  // Every root time point waits for its lanes (see done), and a sample may
  // lack some of them until each has been seen.
  lone_ = false;
  masks_ = std::move(masks);
  lanes_ = static_cast<std::uint32_t>(ahead.size());
  for (const Duration d : ahead) ahead_.push_back(Clock::bound(d));
  ahead_duration_ = std::move(ahead);
  reached_.assign(lanes_, 0);
  open_.assign(lanes_, 0);
  index_ahead();
  all_ = ~Mask{0} >> (kMaxLanes - lanes_);
  irregular_ = true;
}

template <class T, class Clock, bool kLanes>
template <class Other>
Program<T, Clock, kLanes>::Program(const Program<T, Other, kLanes>& other)
    : nodes_(other.nodes_),
      operands_(other.operands_),
      bounds_(other.bounds_),
      until_bounds_(other.until_bounds_),
      lookahead_duration_(other.lookahead_duration_),
      lookahead_(Clock::bound(other.lookahead_duration_)),
      lone_(other.lone_),
      lone_greater_(other.lone_greater_),
      lone_until_(other.lone_until_),
      detour_(other.detour_),
      samples_(other.samples_,
               [](const auto& s) {
                 if constexpr (kLanes) {
                   return Sample{s.tick, s.value, s.duration, s.mask};
                 } else {
                   return Sample{s.tick, s.value, s.duration};
                 }
               }),
      variable_count_(other.variable_count_),
      thresholds_(other.thresholds_),
      failed_(other.failed_, [](const auto& f) { return Failed{f.seq, f.node}; }),
      next_(other.next_),
      irregular_(other.irregular_),
      masks_(other.masks_),
      lanes_(other.lanes_),
      lane_values_(other.lane_values_),
      ahead_duration_(other.ahead_duration_),
      all_(other.all_),
      seen_(other.seen_),
      full_from_(other.full_from_) {
  // Every tick of `other` is exact, and so is its limit below kMax.
  for (std::uint32_t lane = 0; lane < lanes_; ++lane) {
    reached_.push_back(static_cast<Tick>(other.reached_at(lane)));
  }
  for (const Duration d : ahead_duration_) ahead_.push_back(Clock::bound(d));
  open_.assign(lanes_, 0);
  if constexpr (kLanes) {
    index_ahead();
    for (std::uint32_t lane = 0; lane < lanes_; ++lane) raise_horizon(lane);
  }
  for (std::size_t i = 0; i < other.windows_.size(); ++i) {
    const auto& o = other.windows_[i];
    windows_.push_back({Clock::bound(bounds_[i].start), Clock::bound(bounds_[i].end),
                        Fifo<Entry>(o.deque, [](const auto& e) { return Entry{e.time, e.value}; }),
                        o.cursor, o.child, o.child_kind, o.child_constant, o.child_slot,
                        o.eviction, o.up});
  }
  for (std::size_t i = 0; i < other.untils_.size(); ++i) {
    const auto& o = other.untils_[i];
    untils_.push_back({Clock::bound(until_bounds_[i].start), Clock::bound(until_bounds_[i].end),
                       o.cursor, o.left, o.right,
                       until_operator::detail::UntilQueue<T, Tick>(
                           o.queue, [](auto time) { return static_cast<Tick>(time); }),
                       o.left_kind, o.right_kind, o.left_constant, o.right_constant});
  }
}

}  // namespace detail

template <class T>
bool FusedFormula<T>::takes(const fd::FormulaDefinition& definition) noexcept {
  (void)definition;
  return true;
}

template <class T>
bool FusedFormula<T>::takes_with_lanes(const fd::FormulaDefinition& definition) noexcept {
  return std::visit(
      [](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        return !std::is_same_v<K, fd::Until> && !std::is_same_v<K, fd::GreaterThanVar> &&
               !std::is_same_v<K, fd::LessThanVar> && !std::is_same_v<K, fd::True> &&
               !std::is_same_v<K, fd::False>;
      },
      definition.node());
}

template <class T>
core::OperatorPtr<T> FusedFormula<T>::fuse(const fd::FormulaDefinition& definition,
                                                       core::Semantics semantics,
                                                       const core::Variables& variables,
                                                       std::string text, bool aligned) {
  if (variant_for(semantics) != Variant::Delayed) return nullptr;
  const core::NameSet signals = definition.get_signal_identifiers();
  using Lanes = detail::Program<T, detail::NarrowClock, true>;
  if (signals.empty()) return nullptr;
  const bool with_lanes = signals.size() > 1;
  if (with_lanes && (!aligned || signals.size() > Lanes::kMaxLanes)) return nullptr;
  // Lanes in name order, as the synchronizer releases them.
  std::vector<core::OwnedName> lanes;
  for (const core::Name name : signals) lanes.emplace_back(name);
  std::sort(lanes.begin(), lanes.end(), [](const core::OwnedName& a, const core::OwnedName& b) {
    return a.view() < b.view();
  });
  auto lane_of = [&](core::Name signal) {
    std::uint32_t lane = 0;
    while (!(lanes[lane].name() == signal)) ++lane;
    return lane;
  };

  using detail::Kind;
  using detail::Node;
  using Mask = typename Lanes::Mask;
  std::vector<Node> nodes;
  std::vector<std::uint32_t> operands;
  std::vector<detail::Bounds> windows;
  std::vector<detail::Bounds> untils;
  std::vector<VariableUse> uses;
  std::size_t variable_nodes = 0;
  std::vector<Mask> masks;            // by node: the lanes it reads
  std::vector<Duration> lookaheads;   // by node
  bool fusable = true;

  struct Built {
    std::uint32_t node;
    Duration lookahead;
  };
  auto add = [&](Node node, Mask mask, Duration lookahead) {
    nodes.push_back(node);
    masks.push_back(mask);
    lookaheads.push_back(lookahead);
    return Built{static_cast<std::uint32_t>(nodes.size() - 1), lookahead};
  };
  // One slot per variable, remembering the first node that reads it.
  auto slot_of = [&](core::Name variable) {
    for (std::size_t i = 0; i < uses.size(); ++i) {
      if (uses[i].name.name() == variable) return static_cast<std::uint32_t>(i);
    }
    uses.push_back({core::OwnedName(variable), static_cast<std::uint32_t>(nodes.size())});
    return static_cast<std::uint32_t>(uses.size() - 1);
  };
  // Children first, left before right, as the operator tree is built and
  // updated: node numbers follow the order in which the tree's operators
  // take a step.
  auto walk = [&](auto& self, const fd::FormulaDefinition& f) -> Built {
    if (!fusable) return {};
    if (with_lanes && !takes_with_lanes(f)) {
      fusable = false;
      return {};
    }
    return std::visit(
        [&](const auto& kind) -> Built {
          using K = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<K, fd::GreaterThan> || std::is_same_v<K, fd::LessThan>) {
            const Kind k = std::is_same_v<K, fd::GreaterThan> ? Kind::Greater : Kind::Less;
            const std::uint32_t lane = lane_of(kind.signal);
            return add({k, lane, kind.value}, Mask{1} << lane, Duration::zero());
          } else if constexpr (std::is_same_v<K, fd::GreaterThanVar> ||
                               std::is_same_v<K, fd::LessThanVar>) {
            const Kind k = std::is_same_v<K, fd::GreaterThanVar> ? Kind::GreaterVar : Kind::LessVar;
            const std::uint32_t slot = slot_of(kind.variable);
            ++variable_nodes;
            return add({k, slot, 0.0}, 1, Duration::zero());
          } else if constexpr (std::is_same_v<K, fd::True> || std::is_same_v<K, fd::False>) {
            // Inside a subtree over one signal a constant reports at every
            // step of that signal, as a comparison does.
            return add({std::is_same_v<K, fd::True> ? Kind::True : Kind::False, 0, 0.0}, 1,
                       Duration::zero());
          } else if constexpr (std::is_same_v<K, fd::Not>) {
            const Built child = self(self, *kind.child);
            if (!fusable) return {};
            return add({Kind::Not, 0, 0.0, child.node}, masks[child.node], child.lookahead);
          } else if constexpr (std::is_same_v<K, fd::And> || std::is_same_v<K, fd::Or> ||
                               std::is_same_v<K, fd::Implies>) {
            Built left = self(self, *kind.left);
            if (!fusable) return {};
            if constexpr (std::is_same_v<K, fd::Implies>) {
              left = add({Kind::Not, 0, 0.0, left.node}, masks[left.node], left.lookahead);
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
            return add({k, 0, 0.0, first, static_cast<std::uint32_t>(chain.size())},
                       masks[left.node] | masks[right.node],
                       std::max(left.lookahead, right.lookahead));
          } else if constexpr (std::is_same_v<K, fd::Globally> ||
                               std::is_same_v<K, fd::Eventually>) {
            const Built child = self(self, *kind.child);
            if (!fusable) return {};
            const auto slot = static_cast<std::uint32_t>(windows.size());
            const Kind k = std::is_same_v<K, fd::Globally> ? Kind::Globally : Kind::Eventually;
            windows.push_back({kind.interval.start, kind.interval.end});
            return add({k, slot, 0.0, child.node}, masks[child.node],
                       kind.interval.end.saturating_add(child.lookahead));
          } else {
            static_assert(std::is_same_v<K, fd::Until>);
            const Built left = self(self, *kind.left);
            if (!fusable) return {};
            const Built right = self(self, *kind.right);
            if (!fusable) return {};
            const auto slot = static_cast<std::uint32_t>(untils.size());
            untils.push_back({kind.interval.start, kind.interval.end});
            return add({Kind::Until, slot, 0.0, left.node, right.node},
                       masks[left.node] | masks[right.node],
                       kind.interval.end.saturating_add(std::max(left.lookahead, right.lookahead)));
          }
        },
        f.node());
  };
  const Built root = walk(walk, definition);
  if (!fusable || (windows.empty() && untils.empty())) return nullptr;
  if (!untils.empty() && !until_takes(variable_nodes != 0)) return nullptr;
  if (with_lanes) {
    // A root time point waits for each lane until the lane has reached it
    // plus the lookahead of every window or comparison over the lane that
    // the root reaches through connectives: each of those reports it only
    // then, and a connective only once both operands have.
    std::vector<Duration> ahead(lanes.size(), Duration::zero());
    std::vector<std::uint32_t> open{root.node};
    while (!open.empty()) {
      const std::uint32_t index = open.back();
      open.pop_back();
      const Node& node = nodes[index];
      if (node.kind == Kind::Not) {
        open.push_back(node.left);
      } else if (node.kind == Kind::And || node.kind == Kind::Or) {
        for (std::uint32_t i = 0; i < node.right; ++i) open.push_back(operands[node.left + i]);
      } else {
        for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
          if ((masks[index] >> lane & 1) != 0) ahead[lane] = std::max(ahead[lane], lookaheads[index]);
        }
      }
    }
    return std::make_unique<FusedLanes<T>>(
        std::move(lanes),
        Lanes(std::move(nodes), std::move(operands), std::move(windows), std::move(masks),
              std::move(ahead)),
        std::move(text), root.lookahead);
  }
  std::optional<core::Variables> store;
  if (!uses.empty()) store = variables;
  const bool has_until = !untils.empty();
  std::unique_ptr<FusedFormula> fused(new FusedFormula(
      *signals.begin(),
      detail::Program<T, detail::NarrowClock>(std::move(nodes), std::move(operands),
                                              std::move(windows), root.lookahead,
                                              std::move(untils)),
      std::move(text), root.lookahead, std::move(uses), std::move(store)));
  if (has_until) {
    fused->until_definition_ = std::make_shared<const fd::FormulaDefinition>(definition);
    fused->semantics_ = semantics;
  }
  return fused;
}

namespace detail {

template <class T, class Clock, bool kLanes>
T Program<T, Clock, kLanes>::value_at(std::uint32_t index, std::uint64_t seq, const Sample& sample) {
  const Node& node = nodes_[index];
  switch (node.kind) {
    case Kind::Greater:
      return Domain<T>::greater(input(seq, sample, node.slot), node.constant);
    case Kind::Less:
      return Domain<T>::less(input(seq, sample, node.slot), node.constant);
    case Kind::GreaterVar:
      return Domain<T>::greater(sample.value, thresholds_.at(seq * variable_count_ + node.slot));
    case Kind::LessVar:
      return Domain<T>::less(sample.value, thresholds_.at(seq * variable_count_ + node.slot));
    case Kind::True:
      return Domain<T>::top();
    case Kind::False:
      return Domain<T>::bottom();
    case Kind::Not:
      return Domain<T>::negate(operand(node.left, seq, sample));
    case Kind::And:
      return fold(node, seq, sample, [](T a, T b) { return Domain<T>::conj(a, b); });
    case Kind::Or:
      return fold(node, seq, sample, [](T a, T b) { return Domain<T>::disj(a, b); });
    case Kind::Until:
      return until_at(untils_[node.slot], sample.tick);
    default:
      return window_at(windows_[node.slot], sample.tick);
  }
}

template <class T, class Clock, bool kLanes>
template <class Combine>
inline T Program<T, Clock, kLanes>::fold(const Node& node, std::uint64_t seq, const Sample& sample,
                                 Combine combine) {
  const std::uint32_t* at = operands_.data() + node.left;
  const std::uint32_t* const end = at + node.right;
  T value = operand(*at, seq, sample);
  while (++at != end) value = combine(value, operand(*at, seq, sample));
  return value;
}

template <class T, class Clock, bool kLanes>
inline T Program<T, Clock, kLanes>::operand(std::uint32_t index, std::uint64_t seq, const Sample& sample) {
  const Node& node = nodes_[index];
  if (node.kind == Kind::Globally || node.kind == Kind::Eventually) {
    return window_at(windows_[node.slot], sample.tick);
  }
  return value_at(index, seq, sample);
}

template <class T, class Clock, bool kLanes>
T Program<T, Clock, kLanes>::window_at(Window& w, Tick tick) {
  // Kept apart so that the usual loop carries no test for failed steps.
  return irregular_ ? take_in<true>(w, tick) : take_in<false>(w, tick);
}

template <class T, class Clock, bool kLanes>
template <bool kFailures>
inline T Program<T, Clock, kLanes>::take_in(Window& w, Tick tick) {
  // The child's values up to the end are all known: the root's time point
  // is done, and this window's lies no later than the root's plus the
  // lookahead between them.
  const Tick last = tick + w.end;
  const std::uint64_t tail = samples_.tail();
  std::uint64_t seq = w.cursor;
  for (; seq != tail; ++seq) {
    const Sample& sample = samples_.at(seq);
    if (sample.tick > last) break;
    if constexpr (kFailures) {
      if (lacks(seq, w.child)) continue;
    }
    // A comparison or a window below is taken without the dispatch.
    T value;
    switch (w.child_kind) {
      case Kind::Greater:
        value = Domain<T>::greater(input(seq, sample, w.child_slot), w.child_constant);
        break;
      case Kind::Less:
        value = Domain<T>::less(input(seq, sample, w.child_slot), w.child_constant);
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

template <class T, class Clock, bool kLanes>
T Program<T, Clock, kLanes>::until_at(UntilSlot& u, Tick tick) {
  // As in take_in: every operand value up to the end is known, and no
  // later one is taken in. The candidates start at tick plus the start,
  // never a saturated sum (see front_from).
  const Tick last = tick + u.end;
  const Tick first_candidate = tick + u.start;
  u.queue.start_at(tick, first_candidate);
  const std::uint64_t tail = samples_.tail();
  std::uint64_t seq = u.cursor;
  for (; seq != tail; ++seq) {
    const Sample& sample = samples_.at(seq);
    if (sample.tick > last) break;
    // No step fails in a program with an until (it reads no variable), and
    // it reads one signal: every sample is a time point of both operands.
    const T phi = until_operand(u.left, u.left_kind, u.left_constant, seq, sample);
    const T psi = until_operand(u.right, u.right_kind, u.right_constant, seq, sample);
    u.queue.push(sample.tick, {phi, psi, false}, first_candidate);
  }
  u.cursor = seq;
  return u.queue.value();
}

template <class T, class Clock, bool kLanes>
inline T Program<T, Clock, kLanes>::until_operand(std::uint32_t index, Kind kind, double constant,
                                                  std::uint64_t seq, const Sample& sample) {
  // Over several lanes there is no until (see takes_with_lanes).
  if constexpr (kLanes) return operand(index, seq, sample);
  switch (kind) {
    case Kind::Greater: return Domain<T>::greater(input(seq, sample, 0), constant);
    case Kind::Less: return Domain<T>::less(input(seq, sample, 0), constant);
    default: return operand(index, seq, sample);
  }
}

template <class T, class Clock, bool kLanes>
std::uint64_t Program<T, Clock, kLanes>::oldest_needed(std::uint64_t next) const noexcept {
  std::uint64_t keep = next;
  for (const Window& w : windows_) keep = std::min(keep, w.cursor);
  for (const UntilSlot& u : untils_) keep = std::min(keep, u.cursor);
  return keep;
}

template <class T, class Clock, bool kLanes>
inline void Program<T, Clock, kLanes>::push_entry(Window& w, Tick time, T value) {
  if constexpr (std::is_same_v<T, double>) {
    // The aggregates ignore NaN (minNum / maxNum), and a window of NaN
    // alone has the empty window's value.
    if (std::isnan(value)) return;
  }
  const bool up = w.up;
  Fifo<Entry>& deque = w.deque;
  if (!deque.is_empty() && deque.back().value == value) {
    // Only the back entry goes (the deque is strictly monotone): replacing
    // it is cheaper than the eviction, and common where the child is itself
    // a window, whose values come in runs, or Boolean.
    deque.back() = {time, value};
    return;
  }
  // Equal values evict, as in the operator tree. Every dominated entry may
  // go (no value past the end of the window asked for has been taken in),
  // and the deque is strictly monotone without NaN.
  w.eviction.template evict<true>(
      DequeView{&deque}, [up, value](T back) { return up ? back <= value : value <= back; });
  deque.push_back({time, value});
}

template <class T, class Clock, bool kLanes>
inline T Program<T, Clock, kLanes>::front_from(Window& w, Tick tick) {
  // A window completes before Duration::max(), so it starts before it too:
  // unlike the tree's, this start is never a saturated sum.
  const Tick start = tick + w.start;
  // Later time points start later: what lies before this start is done.
  Fifo<Entry>& deque = w.deque;
  while (!deque.is_empty() && deque.front().time < start) deque.pop_front();
  return !deque.is_empty() ? deque.front().value
         : w.up            ? Aggregate<T, Direction::Up>::empty()
                           : Aggregate<T, Direction::Down>::empty();
}

template <class T, class Clock, bool kLanes>
void Program<T, Clock, kLanes>::update(const core::Step<double>& step, const double* thresholds,
                               std::uint32_t failed, core::Outputs<T>& out) {
  const Tick now = Clock::sample(step.timestamp);
  const Tick limit = Clock::limit(now);
  if (lone_) {
    const Node& leaf = nodes_[0];
    double threshold = leaf.constant;
    if (variable_count_ != 0) [[unlikely]] {
      // The comparison is the first node: a failed step reaches no other.
      if (failed != kNone) return;
      threshold = thresholds[0];
    }
    const T value = lone_greater_ ? Domain<T>::greater(step.value, threshold)
                                  : Domain<T>::less(step.value, threshold);
    update_lone(step, value, now, limit, out);
    return;
  }
  if (detour_) [[unlikely]] {
    if (lone_until_) {
      update_lone_until(step, now, limit, out);
      return;
    }
    for (std::uint32_t i = 0; i < variable_count_; ++i) thresholds_.push_back(thresholds[i]);
    if (failed != kNone) {
      // Nothing is reported at a failed step, as in the tree, whose
      // operators above the failing one return at once.
      failed_.push_back({samples_.tail(), failed});
      samples_.push_back({now, step.value, step.timestamp});
      if (!irregular_) next_ = samples_.head();
      irregular_ = true;
      return;
    }
  }
  update_tree(step, now, limit, out);
}

template <class T, class Clock, bool kLanes>
bool Program<T, Clock, kLanes>::lacks(std::uint64_t seq, std::uint32_t index) const noexcept {
  if constexpr (kLanes) {
    const Mask need = masks_[index];
    return (samples_.at(seq).mask & need) != need;
  }
  for (std::uint64_t i = failed_.head(); i != failed_.tail(); ++i) {
    const Failed& f = failed_.at(i);
    if (f.seq == seq) return index >= f.node;
  }
  return false;
}

template <class T, class Clock, bool kLanes>
void Program<T, Clock, kLanes>::report_around_failures(Tick limit, core::Outputs<T>& out) {
  const std::uint32_t root = static_cast<std::uint32_t>(nodes_.size() - 1);
  for (; next_ != samples_.tail(); ++next_) {
    const Sample& sample = samples_.at(next_);
    if (!(sample.tick + lookahead_ < limit)) break;
    if (lacks(next_, root)) continue;
    out.push_back({core::Name::output(), value_at(root, next_, sample), sample.duration});
  }
  // A sample goes once the root is past it and every window and until has
  // taken it in (or passed over it).
  const std::uint64_t keep = oldest_needed(next_);
  while (samples_.head() < keep) {
    if (!failed_.is_empty() && failed_.front().seq == samples_.head()) failed_.pop_front();
    samples_.pop_front();
    for (std::uint32_t i = 0; i < variable_count_; ++i) thresholds_.pop_front();
  }
  irregular_ = !failed_.is_empty() || samples_.head() != next_;
}

template <class T, class Clock, bool kLanes>
void Program<T, Clock, kLanes>::update_tree(const core::Step<double>& step, Tick now, Tick limit,
                                    core::Outputs<T>& out) {
  samples_.push_back({now, step.value, step.timestamp});
  if (irregular_) [[unlikely]] {
    report_around_failures(limit, out);
    return;
  }
  const std::uint32_t root = static_cast<std::uint32_t>(nodes_.size() - 1);
  while (!samples_.is_empty()) {
    const Sample& oldest = samples_.front();
    if (!(oldest.tick + lookahead_ < limit)) break;
    const Duration at = oldest.duration;
    out.push_back({core::Name::output(), value_at(root, samples_.head(), oldest), at});
    samples_.pop_front();
    for (std::uint32_t i = 0; i < variable_count_; ++i) thresholds_.pop_front();
  }
}

template <class T, class Clock, bool kLanes>
void Program<T, Clock, kLanes>::update_lone(const core::Step<double>& step, T value, Tick now,
                                    Tick limit, core::Outputs<T>& out) {
  // The window's time points are the samples it has not reported, and its
  // child's value at a sample, `value`, is the comparison's: it goes into
  // the deque at once.
  Window& w = windows_[0];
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

template <class T, class Clock, bool kLanes>
void Program<T, Clock, kLanes>::update_lone_until(const core::Step<double>& step, Tick now,
                                                  Tick limit, core::Outputs<T>& out) {
  // As update_lone: the time points are the samples not reported yet, and
  // each sample's entry goes in as it comes, once the windows that end
  // before it are reported. It is pushed for the oldest time point left,
  // the one whose window a program that asks at each time point would be
  // filling, so the window goes through the same pushes and pops.
  UntilSlot& u = untils_[0];
  auto report_front = [&] {
    const Sample& s = samples_.front();
    u.queue.start_at(s.tick, s.tick + u.start);
    out.push_back({core::Name::output(), u.queue.value(), s.duration});
    samples_.pop_front();
  };
  if (now > u.end) {
    const Tick before = now - u.end;
    while (!samples_.is_empty() && samples_.front().tick < before) report_front();
  }
  const Tick oldest = samples_.is_empty() ? now : samples_.front().tick;
  // Only an entry before the oldest time point's candidates may carry the
  // φ-run alone, and only if the window has moved on to that time point;
  // any other entry is a candidate whatever else the window holds.
  if (now < oldest + u.start) u.queue.start_at(oldest, oldest + u.start);
  const T phi = u.left_kind == Kind::Greater ? Domain<T>::greater(step.value, u.left_constant)
                                             : Domain<T>::less(step.value, u.left_constant);
  const T psi = u.right_kind == Kind::Greater ? Domain<T>::greater(step.value, u.right_constant)
                                              : Domain<T>::less(step.value, u.right_constant);
  u.queue.push(now, {phi, psi, false}, oldest + u.start);
  samples_.push_back({now, step.value, step.timestamp});
  // The operands have no lookahead: the until's lookahead is its end.
  if (limit > lookahead_) {
    const Tick before = limit - lookahead_;
    while (!samples_.is_empty() && samples_.front().tick < before) report_front();
  }
}

template <class T, class Clock, bool kLanes>
inline void Program<T, Clock, kLanes>::raise_horizon(std::uint32_t lane) noexcept
  requires(kLanes)
{
  const Tick reached = reached_[lane];
  const Tick ahead = ahead_[lane];
  open_[lane] = reached > ahead ? reached - ahead : 0;
  Tick least = open_[0];
  for (std::uint32_t i = 1; i < lanes_; ++i) least = std::min(least, open_[i]);
  horizon_ = least;
}

template <class T, class Clock, bool kLanes>
void Program<T, Clock, kLanes>::update_lane(const core::Step<double>& step, std::uint32_t lane,
                                            core::Outputs<T>& out)
  requires(kLanes)
{
  const Tick now = Clock::sample(step.timestamp);
  if (level_) [[unlikely]] settle();
  // The steps of one time point come together, one per lane.
  if (samples_.is_empty() || samples_.back().tick != now) [[unlikely]] {
    samples_.push_back({now, 0.0, step.timestamp});
    lane_values_.extend(lanes_);
  }
  const std::uint64_t seq = samples_.tail() - 1;
  samples_.back().mask |= Mask{1} << lane;
  lane_values_.at(seq * lanes_ + lane) = step.value;
  reached_[lane] = Clock::limit(now);
  raise_horizon(lane);
  if (irregular_) [[unlikely]] {
    if ((seen_ & Mask{1} << lane) == 0) {
      seen_ |= Mask{1} << lane;
      // From here on every time point brings every lane.
      if (seen_ == all_) full_from_ = seq;
    }
    report_lanes_irregular(out);
    return;
  }
  // A sample is held: the one just filled.
  if (samples_.front().tick < horizon_) report_lanes(out);
}

template <class T, class Clock, bool kLanes>
void Program<T, Clock, kLanes>::index_ahead()
  requires(kLanes)
{
  ahead_up_to_.assign(lanes_, 0);
  ahead_after_.assign(lanes_, 0);
  Tick most = 0;
  for (std::uint32_t lane = 0; lane < lanes_; ++lane) {
    most = std::max(most, ahead_[lane]);
    ahead_up_to_[lane] = most;
  }
  most = 0;
  for (std::uint32_t lane = lanes_; lane-- > 1;) {
    most = std::max(most, ahead_[lane]);
    ahead_after_[lane - 1] = most;
  }
}

template <class T, class Clock, bool kLanes>
bool Program<T, Clock, kLanes>::begin_row(Duration timestamp, const double* values)
  requires(kLanes)
{
  const Tick now = Clock::sample(timestamp);
  // Every lane at one time point before this one: the steps update_lane
  // would take next are those of the row, the first of them making its
  // time point.
  Tick before = row_limit_;
  if (!level_) [[unlikely]] {
    before = reached_[0];
    for (std::uint32_t lane = 1; lane < lanes_; ++lane) {
      if (reached_[lane] != before) return false;
    }
  }
  if (irregular_ || before == 0 || !(before <= now)) [[unlikely]] return false;
  samples_.push_back({now, 0.0, timestamp, all_});
  const std::uint64_t first = samples_.tail() - 1;
  lane_values_.extend(lanes_);
  const Tick limit = Clock::limit(now);
  row_before_ = before;
  row_limit_ = limit;
  // Every lane is at the row now: reached_ and open_ wait for settle.
  level_ = true;
  for (std::uint32_t lane = 0; lane < lanes_; ++lane) {
    lane_values_.at(first * lanes_ + lane) = values[lane];
  }
  return true;
}

template <class T, class Clock, bool kLanes>
void Program<T, Clock, kLanes>::settle() noexcept
  requires(kLanes)
{
  for (std::uint32_t lane = 0; lane < lanes_; ++lane) {
    reached_[lane] = row_limit_;
    open_[lane] = row_limit_ > ahead_[lane] ? row_limit_ - ahead_[lane] : 0;
  }
  level_ = false;
}

template <class T, class Clock, bool kLanes>
void Program<T, Clock, kLanes>::row_lane(std::uint32_t lane, core::Outputs<T>& out)
  requires(kLanes)
{
  // The horizon raise_horizon gives once the lanes up to this one are at
  // the row and the others still where they were: the least of the lanes'
  // reached minus lookahead is, over each group, the shared reached minus
  // the group's largest lookahead.
  const Tick up_to = ahead_up_to_[lane];
  Tick horizon = row_limit_ > up_to ? row_limit_ - up_to : 0;
  if (lane + 1 < lanes_) {
    const Tick after = ahead_after_[lane];
    horizon = std::min(horizon, row_before_ > after ? row_before_ - after : Tick{0});
  }
  horizon_ = horizon;
  if (!samples_.is_empty() && samples_.front().tick < horizon) report_lanes(out);
}

template <class T, class Clock, bool kLanes>
void Program<T, Clock, kLanes>::report_lanes(core::Outputs<T>& out)
  requires(kLanes)
{
  const std::uint32_t root = static_cast<std::uint32_t>(nodes_.size() - 1);
  do {
    const Sample& oldest = samples_.front();
    out.push_back({core::Name::output(), value_at(root, samples_.head(), oldest),
                   oldest.duration});
    samples_.pop_front();
    lane_values_.drop_front(lanes_);
  } while (!samples_.is_empty() && samples_.front().tick < horizon_);
}

template <class T, class Clock, bool kLanes>
void Program<T, Clock, kLanes>::report_lanes_irregular(core::Outputs<T>& out)
  requires(kLanes)
{
  // Before every lane has been seen, time points lacking one are no time
  // points of the root, but a window over the lanes they carry takes them.
  const std::uint32_t root = static_cast<std::uint32_t>(nodes_.size() - 1);
  for (; next_ != samples_.tail(); ++next_) {
    const Sample& sample = samples_.at(next_);
    if (!(sample.tick < horizon_)) break;
    if (lacks(next_, root)) continue;
    out.push_back({core::Name::output(), value_at(root, next_, sample), sample.duration});
  }
  // A sample goes once the root is past it and every window and until has
  // taken it in (or passed over it).
  const std::uint64_t keep = oldest_needed(next_);
  while (samples_.head() < keep) {
    samples_.pop_front();
    lane_values_.drop_front(lanes_);
  }
  irregular_ = samples_.head() < full_from_ || samples_.head() != next_;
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

template <class T, class Clock, bool kLanes>
void Program<T, Clock, kLanes>::save(snapshot::Writer& out) const {
  out.u64(samples_.head());
  out.u64(samples_.size());
  for (std::uint64_t i = samples_.head(); i != samples_.tail(); ++i) {
    out.f64(samples_.at(i).value);
    out.duration(samples_.at(i).duration);
  }
  out.u64(windows_.size());
  for (const Window& w : windows_) {
    out.u64(w.cursor);
    out.u32(w.eviction.calm());
    out.u64(w.deque.size());
    for (std::uint64_t i = w.deque.head(); i != w.deque.tail(); ++i) {
      save_tick(out, w.deque.at(i).time);
      out.value(w.deque.at(i).value);
    }
  }
  // The untils' windows, entry by entry (programs without one write
  // nothing here).
  for (const UntilSlot& u : untils_) {
    out.u64(u.cursor);
    out.u64(u.queue.len());
    u.queue.for_each([&](Tick time, const until_operator::detail::Segment<T>& segment,
                         bool candidate) {
      save_tick(out, time);
      out.value(segment.run);
      out.value(segment.value);
      out.u8(static_cast<std::uint8_t>(segment.zero));
      out.u8(segment.flags);
      out.flag(candidate);
    });
  }
  // Variables: their values at each sample held; steps that failed on a
  // missing one, and the root's next time point around them.
  out.u32(variable_count_);
  for (std::uint64_t i = samples_.head(); i != samples_.tail(); ++i) {
    for (std::uint32_t slot = 0; slot < variable_count_; ++slot) {
      out.f64(thresholds_.at(i * variable_count_ + slot));
    }
  }
  out.u64(failed_.size());
  for (std::uint64_t i = failed_.head(); i != failed_.tail(); ++i) {
    out.u64(failed_.at(i).seq);
    out.u32(failed_.at(i).node);
  }
  out.u64(next_);
  out.flag(irregular_);
  if constexpr (kLanes) {
    // Which lanes each sample carries and their values, and how far each
    // lane has got.
    for (std::uint64_t i = samples_.head(); i != samples_.tail(); ++i) {
      out.u64(samples_.at(i).mask);
      for (std::uint32_t lane = 0; lane < lanes_; ++lane) out.f64(lane_values_.at(i * lanes_ + lane));
    }
    for (std::uint32_t lane = 0; lane < lanes_; ++lane) save_tick(out, reached_at(lane));
    out.u64(seen_);
    out.u64(full_from_);
  }
}

template <class T, class Clock, bool kLanes>
void Program<T, Clock, kLanes>::load(snapshot::Reader& in) {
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
    w.eviction.set_calm(in.u32());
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
  constexpr std::size_t kSegmentBytes = 16 + 2 * (std::is_same_v<T, bool> ? 1 : 8) + 3;
  for (UntilSlot& u : untils_) {
    if (!in.ok()) return;
    const std::uint64_t cursor = in.u64();
    // The lone until keeps no cursor either.
    if (!lone_until_ && (cursor < samples_.head() || cursor > samples_.tail())) {
      in.fail("a position is out of range");
    }
    u.cursor = lone_until_ ? u.cursor : cursor;
    u.queue.clear();
    const std::size_t entries = in.count(kSegmentBytes);
    std::optional<Tick> last;
    bool candidates = false;
    for (std::size_t i = 0; i < entries && in.ok(); ++i) {
      using until_operator::detail::Segment;
      using until_operator::detail::ZeroSign;
      const Tick time = load_tick<Tick>(in);
      Segment<T> segment{in.value<T>(), in.value<T>()};
      const std::uint8_t zero = in.u8();
      segment.flags = in.u8();
      const bool candidate = in.flag();
      if (last && !(*last < time)) in.fail("time points out of order");
      // The φ-only entries come first; a stored segment is one entry's.
      if ((candidates && !candidate) || zero > static_cast<std::uint8_t>(ZeroSign::Minus) ||
          (segment.flags & ~std::uint8_t{Segment<T>::kHeadBarrier}) != 0) {
        in.fail("its state does not match the formula");
      }
      last = time;
      candidates = candidate;
      segment.zero = static_cast<ZeroSign>(zero);
      u.queue.restore(time, segment, candidate);
    }
  }
  if (!in.ok()) return;
  if (in.u32() != variable_count_) in.fail("its state does not match the formula");
  thresholds_.restart_at(samples_.head() * variable_count_);
  for (std::uint64_t i = samples_.head(); i != samples_.tail() && in.ok(); ++i) {
    for (std::uint32_t slot = 0; slot < variable_count_; ++slot) thresholds_.push_back(in.f64());
  }
  const std::size_t failed = in.count(12);
  failed_.restart_at(0);
  std::optional<std::uint64_t> previous_seq;
  for (std::size_t i = 0; i < failed && in.ok(); ++i) {
    const std::uint64_t seq = in.u64();
    const std::uint32_t node = in.u32();
    if (seq < samples_.head() || seq >= samples_.tail() || (previous_seq && seq <= *previous_seq) ||
        node >= nodes_.size()) {
      in.fail("a position is out of range");
    }
    previous_seq = seq;
    failed_.push_back({seq, node});
  }
  next_ = in.u64();
  irregular_ = in.flag();
  // next_ means something only while the program is irregular.
  if (irregular_ && (next_ < samples_.head() || next_ > samples_.tail())) {
    in.fail("a position is out of range");
  }
  if (!failed_.is_empty() && !irregular_) in.fail("its state does not match the formula");
  if constexpr (kLanes) {
    const Mask all = all_;
    lane_values_.restart_at(samples_.head() * lanes_);
    for (std::uint64_t i = samples_.head(); i != samples_.tail() && in.ok(); ++i) {
      const Mask mask = in.u64();
      if (mask == 0 || (mask & ~all) != 0) in.fail("its state does not match the formula");
      samples_.at(i).mask = mask;
      for (std::uint32_t lane = 0; lane < lanes_; ++lane) lane_values_.push_back(in.f64());
    }
    for (Tick& reached : reached_) reached = load_tick<Tick>(in);
    level_ = false;
    for (std::uint32_t lane = 0; lane < lanes_; ++lane) raise_horizon(lane);
    seen_ = in.u64();
    full_from_ = in.u64();
    if ((seen_ & ~all) != 0 || (seen_ == all) == (full_from_ == ~std::uint64_t{0})) {
      in.fail("its state does not match the formula");
    }
    if (!irregular_ && samples_.head() < full_from_) in.fail("its state does not match the formula");
  }
}

template class Program<bool, NarrowClock>;
template class Program<double, NarrowClock>;
template class Program<bool, WideClock>;
template class Program<double, WideClock>;
template Program<bool, WideClock>::Program(const Program<bool, NarrowClock>&);
template Program<double, WideClock>::Program(const Program<double, NarrowClock>&);
template class Program<bool, NarrowClock, true>;
template class Program<double, NarrowClock, true>;
template class Program<bool, WideClock, true>;
template class Program<double, WideClock, true>;
template Program<bool, WideClock, true>::Program(const Program<bool, NarrowClock, true>&);
template Program<double, WideClock, true>::Program(const Program<double, NarrowClock, true>&);

}  // namespace detail

namespace {

// A flat program node's state: its program on whichever clock it runs.
template <class Narrow, class Wide>
void save_program(snapshot::Writer& out, const Narrow& narrow, const std::unique_ptr<Wide>& wide) {
  out.tag(snapshot::Tag::Fused);
  out.flag(wide != nullptr);
  if (wide) {
    wide->save(out);
  } else {
    narrow.save(out);
  }
}

template <class Narrow, class Wide>
void load_program(snapshot::Reader& in, Narrow& narrow, std::unique_ptr<Wide>& wide) {
  in.expect(snapshot::Tag::Fused);
  if (in.flag()) {
    // The wide program's structure is the narrow one's, on the other clock.
    wide = std::make_unique<Wide>(narrow);
    narrow = {};
    wide->load(in);
  } else {
    narrow.load(in);
  }
}

}  // namespace

template <class T>
FusedFormula<T>::FusedFormula(core::Name signal, detail::Program<T, detail::NarrowClock> program,
                              std::string text, Duration lookahead, std::vector<VariableUse> uses,
                              std::optional<core::Variables> variables)
    : signal_(signal),
      narrow_(std::move(program)),
      text_(std::move(text)),
      lookahead_(lookahead),
      uses_(std::move(uses)),
      variables_(std::move(variables)),
      thresholds_(uses_.size()) {}

template <class T>
FusedFormula<T>::FusedFormula(const FusedFormula& other)
    : core::StlOperatorAndSignalIdentifier<T>(),
      TimePoints(other),
      signal_(other.signal_),
      narrow_(other.narrow_),
      wide_(other.wide_ ? std::make_unique<detail::Program<T, detail::WideClock>>(*other.wide_)
                        : nullptr),
      text_(other.text_),
      lookahead_(other.lookahead_),
      uses_(other.uses_),
      variables_(other.variables_),
      thresholds_(other.thresholds_),
      until_definition_(other.until_definition_),
      semantics_(other.semantics_),
      ended_(other.ended_ ? other.ended_->clone() : nullptr) {}

template <class T>
FusedFormula<T>::~FusedFormula() = default;

template <class T>
std::uint32_t FusedFormula<T>::read_variables(std::optional<core::UpdateFailure>& failure) {
  // The tree fails the step at the first comparison, in update order, whose
  // variable is missing; the nodes before it have taken the step.
  std::uint32_t failed = detail::Program<T, detail::NarrowClock>::kNone;
  const VariableUse* culprit = nullptr;
  for (std::size_t i = 0; i < uses_.size(); ++i) {
    const std::optional<double> value = variables_->get(uses_[i].name);
    thresholds_[i] = value.value_or(0.0);
    if (!value && uses_[i].first_node < failed) {
      failed = uses_[i].first_node;
      culprit = &uses_[i];
    }
  }
  if (culprit != nullptr) {
    std::string message = "Variable '";
    message += culprit->name.view();
    message += "' not found in context";
    failure = core::UpdateFailure{std::move(message)};
  }
  return failed;
}

template <class T>
std::expected<void, core::UpdateFailure> FusedFormula<T>::update(const core::Step<double>& step,
                                                                 core::Outputs<T>& out) {
  // A step of another signal completes nothing: what the signal's own
  // steps completed was reported at them.
  if (!(step.signal == signal_)) return {};
  if (!uses_.empty()) [[unlikely]] return update_with_variables(step, out);
  feed(step, nullptr, detail::Program<T, detail::NarrowClock>::kNone, out);
  return {};
}

template <class T>
std::expected<void, core::UpdateFailure> FusedFormula<T>::update_with_variables(
    const core::Step<double>& step, core::Outputs<T>& out) {
  std::optional<core::UpdateFailure> failure;
  const std::uint32_t failed = read_variables(failure);
  feed(step, thresholds_.data(), failed, out);
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

template <class T>
inline void FusedFormula<T>::feed(const core::Step<double>& step, const double* thresholds,
                                  std::uint32_t failed, core::Outputs<T>& out) {
  if (!wide_) [[likely]] {
    if (step.timestamp.secs < detail::NarrowClock::kLimitSecs) [[likely]] {
      narrow_.update(step, thresholds, failed, out);
      return;
    }
    // Every tick so far is exact: carry the state over to the wide clock
    // for good.
    wide_ = std::make_unique<detail::Program<T, detail::WideClock>>(narrow_);
    narrow_ = {};
  }
  if (until_definition_) [[unlikely]] {
    feed_wide_until(step, out);
    return;
  }
  wide_->update(step, thresholds, failed, out);
}

template <class T>
void FusedFormula<T>::feed_wide_until(const core::Step<double>& step, core::Outputs<T>& out) {
  if (!ended_ && step.timestamp == Duration::max()) ended_ = end_of_time();
  if (ended_) {
    // Without variables the operators fail no step.
    (void)ended_->update(step, out);
    return;
  }
  wide_->update(step, nullptr, detail::Program<T, detail::WideClock>::kNone, out);
}

template <class T>
core::OperatorPtr<T> FusedFormula<T>::end_of_time() const {
  core::OperatorPtr<T> tree =
      build_incremental_operator<T>(*until_definition_, semantics_, core::Variables{}, false);
  (void)tree->get_signal_identifiers();
  // What these steps complete, the program has reported already.
  core::Outputs<T> reported;
  wide_->for_each_held([&](double value, Duration at) {
    reported.clear();
    (void)tree->update({signal_.name(), value, at}, reported);
  });
  return tree;
}

template <class T>
void FusedFormula<T>::save_state(snapshot::Writer& out) const {
  save_program(out, narrow_, wide_);
  // With an until, whether the operators took over, and their state.
  if (!until_definition_) return;
  out.flag(ended_ != nullptr);
  if (ended_) ended_->save_state(out);
}

template <class T>
void FusedFormula<T>::load_state(snapshot::Reader& in) {
  load_program(in, narrow_, wide_);
  if (!until_definition_ || !in.ok()) return;
  ended_ = nullptr;
  if (!in.flag()) return;
  if (!wide_) in.fail("its state does not match the formula");
  if (!in.ok()) return;
  ended_ = build_incremental_operator<T>(*until_definition_, semantics_, core::Variables{}, false);
  (void)ended_->get_signal_identifiers();
  ended_->load_state(in);
}

template <class T>
FusedLanes<T>::FusedLanes(std::vector<core::OwnedName> lanes, Narrow program, std::string text,
                          Duration lookahead)
    : lanes_(std::move(lanes)),
      lane_count_(static_cast<std::uint32_t>(lanes_.size())),
      narrow_(std::move(program)),
      text_(std::move(text)),
      lookahead_(lookahead) {}

template <class T>
FusedLanes<T>::FusedLanes(const FusedLanes& other)
    : core::StlOperatorAndSignalIdentifier<T>(),
      TimePoints(other),
      lanes_(other.lanes_),
      lane_count_(other.lane_count_),
      next_lane_(other.next_lane_),
      narrow_(other.narrow_),
      wide_(other.wide_ ? std::make_unique<Wide>(*other.wide_) : nullptr),
      text_(other.text_),
      lookahead_(other.lookahead_) {}

template <class T>
FusedLanes<T>::~FusedLanes() = default;

template <class T>
core::NameSet FusedLanes<T>::get_signal_identifiers() {
  core::NameSet signals;
  for (const core::OwnedName& lane : lanes_) signals.insert(lane.name());
  time_point_signals_ = signals;
  return signals;
}

template <class T>
std::uint32_t FusedLanes<T>::find_lane(core::Name signal) const noexcept {
  std::uint32_t lane = 0;
  while (lane < lanes_.size() && !(lanes_[lane].name() == signal)) ++lane;
  return lane;
}

template <class T>
std::expected<void, core::UpdateFailure> FusedLanes<T>::update(const core::Step<double>& step,
                                                               core::Outputs<T>& out) {
  std::uint32_t lane = next_lane_;
  if (!(lanes_[lane].name() == step.signal)) [[unlikely]] {
    // A step of a signal the subtree does not read completes nothing.
    lane = find_lane(step.signal);
    if (lane == lane_count_) return {};
  }
  next_lane_ = lane + 1 == lane_count_ ? 0 : lane + 1;
  if (!wide_ && step.timestamp.secs < detail::NarrowClock::kLimitSecs) [[likely]] {
    narrow_.update_lane(step, lane, out);
    return {};
  }
  update_wide(step, lane, out);
  return {};
}

template <class T>
bool FusedLanes<T>::begin_row(Duration timestamp, const double* values) {
  if (wide_ || timestamp.secs >= detail::NarrowClock::kLimitSecs) [[unlikely]] return false;
  if (!narrow_.begin_row(timestamp, values)) [[unlikely]] return false;
  next_lane_ = 0;  // the row leaves every lane at the same time point
  return true;
}

template <class T>
void FusedLanes<T>::row_lane(std::uint32_t lane, core::Outputs<T>& out) {
  narrow_.row_lane(lane, out);
}

template <class T>
void FusedLanes<T>::update_wide(const core::Step<double>& step, std::uint32_t lane,
                                core::Outputs<T>& out) {
  if (!wide_) {
    // Every tick so far is exact: carry the state over to the wide clock
    // for good.
    wide_ = std::make_unique<Wide>(narrow_);
    narrow_ = {};
  }
  wide_->update_lane(step, lane, out);
}

template <class T>
void FusedLanes<T>::save_state(snapshot::Writer& out) const {
  save_program(out, narrow_, wide_);
}

template <class T>
void FusedLanes<T>::load_state(snapshot::Reader& in) {
  load_program(in, narrow_, wide_);
}

template class FusedFormula<bool>;
template class FusedFormula<double>;
template class FusedLanes<bool>;
template class FusedLanes<double>;

}  // namespace pelko::operators::fused_formula
