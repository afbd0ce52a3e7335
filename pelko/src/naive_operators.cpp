#include "naive_operators.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "operators/domain.hpp"

namespace pelko::naive_operators {

namespace fd = formula_definition;
using core::RobustnessInterval;
using operators::Domain;

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

bool is_temporal(Kind kind) {
  return kind == Kind::Globally || kind == Kind::Eventually || kind == Kind::Until;
}
bool is_binary(Kind kind) {
  return kind == Kind::And || kind == Kind::Or || kind == Kind::Implies || kind == Kind::Until;
}
bool is_unary(Kind kind) {
  return kind == Kind::Not || kind == Kind::Globally || kind == Kind::Eventually;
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

Node leaf_node(Kind kind, core::OwnedName signal = {}, double value = 0.0) {
  return Node{kind, std::move(signal), value, {}, 0, 0, Duration::zero()};
}

}  // namespace

StlOperator::StlOperator(std::shared_ptr<const fd::FormulaDefinition> definition,
                         std::vector<Node> nodes)
    : definition_(std::move(definition)), nodes_(std::move(nodes)) {
  for (Node& n : nodes_) {
    const Duration below = is_binary(n.kind)
                               ? std::max(nodes_[n.left].lookahead, nodes_[n.right].lookahead)
                           : is_unary(n.kind) ? nodes_[n.left].lookahead
                                              : Duration::zero();
    n.lookahead = is_temporal(n.kind) ? n.interval.end.saturating_add(below) : below;
  }
}

namespace detail {

template <class T>
void Table<T>::fill(const StlOperator& formula, const RingBuffer<double>& buffer,
                    const std::vector<Duration>& extra) {
  using D = Domain<T>;
  const std::size_t len = buffer.len();
  times_.clear();
  for (std::size_t i = 0; i < len; ++i) times_.push_back(buffer[i].timestamp);
  points_.assign(times_.begin(), times_.end());
  points_.insert(points_.end(), extra.begin(), extra.end());
  std::sort(points_.begin(), points_.end());
  points_.erase(std::unique(points_.begin(), points_.end()), points_.end());
  slot_.clear();
  for (const Duration ts : times_) {
    slot_.push_back(static_cast<std::uint32_t>(
        std::lower_bound(points_.begin(), points_.end(), ts) - points_.begin()));
  }
  // Windows then cover a run of the buffer, found by binary search, and an
  // until's running minimum over its left operand is exact.
  const bool sorted = std::is_sorted(times_.begin(), times_.end());

  const std::vector<Node>& nodes = formula.nodes();
  const std::size_t count = points_.size();
  values_.assign(nodes.size() * count, std::nullopt);
  visits_ = 0;
  root_ = (nodes.size() - 1) * count;

  // The buffered steps whose time lies in w, as positions [first, last); in
  // an unsorted history every step, to be filtered.
  auto run = [&](const Window& w) -> std::pair<std::size_t, std::size_t> {
    if (!sorted) return {0, len};
    return {static_cast<std::size_t>(std::lower_bound(times_.begin(), times_.end(), w.lo) -
                                     times_.begin()),
            static_cast<std::size_t>(std::upper_bound(times_.begin(), times_.end(), w.hi) -
                                     times_.begin())};
  };
  auto inside = [](Duration ts, const Window& w) { return w.lo <= ts && ts <= w.hi; };

  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const Node& n = nodes[k];
    std::optional<T>* const out = values_.data() + k * count;
    const std::optional<T>* const a = values_.data() + n.left * count;
    const std::optional<T>* const b = values_.data() + n.right * count;
    switch (n.kind) {
      case Kind::GreaterThan:
      case Kind::LessThan:
        // The first step of the signal at exactly that time, from the front.
        for (std::size_t i = 0; i < len; ++i) {
          const auto& s = buffer[i];
          if (!(s.signal == n.signal) || out[slot_[i]]) continue;
          out[slot_[i]] = n.kind == Kind::GreaterThan ? D::greater(s.value, n.value)
                                                      : D::less(s.value, n.value);
        }
        break;
      case Kind::True:
        std::fill(out, out + count, D::top());
        break;
      case Kind::False:
        std::fill(out, out + count, D::bottom());
        break;
      case Kind::Not:
        for (std::size_t p = 0; p < count; ++p) {
          if (a[p]) out[p] = D::negate(*a[p]);
        }
        break;
      case Kind::And:
      case Kind::Or:
      case Kind::Implies:
        for (std::size_t p = 0; p < count; ++p) {
          if (!a[p] || !b[p]) continue;
          out[p] = n.kind == Kind::And  ? D::conj(*a[p], *b[p])
                   : n.kind == Kind::Or ? D::disj(*a[p], *b[p])
                                        : D::disj(D::negate(*a[p]), *b[p]);
        }
        break;
      case Kind::Globally:
      case Kind::Eventually: {
        const bool all = n.kind == Kind::Globally;
        for (std::size_t p = 0; p < count; ++p) {
          const auto w = complete_window(buffer, points_[p], n.interval);
          if (!w) continue;
          // Every buffered step in the window, in buffer order; any missing
          // value makes the whole fold missing.
          T acc = all ? D::top() : D::bottom();
          bool missing = false;
          const auto [first, last] = run(*w);
          for (std::size_t i = first; i < last && !missing; ++i) {
            ++visits_;
            if (!inside(times_[i], *w)) continue;
            const auto& v = a[slot_[i]];
            if (!v) {
              missing = true;
            } else {
              acc = all ? D::conj(acc, *v) : D::disj(acc, *v);
            }
          }
          if (!missing) out[p] = acc;
        }
        break;
      }
      case Kind::Until:
        for (std::size_t p = 0; p < count; ++p) {
          const auto w = complete_window(buffer, points_[p], n.interval);
          if (!w) continue;
          // The candidates t' are the buffered steps in [t + a, t + b]; the
          // left operand must hold on [t + a, t'), the upper end excluded.
          T best = D::bottom();
          bool missing = false;
          const auto [first, last] = run(*w);
          // Sorted: the left minimum for a candidate extends the previous
          // one's over the steps in between, folded in the same order.
          T left_min = D::top();
          std::size_t next = first;
          for (std::size_t i = first; i < last && !missing; ++i) {
            ++visits_;
            if (!inside(times_[i], *w)) continue;
            const auto& right = b[slot_[i]];
            if (!right) {
              missing = true;
              break;
            }
            if (sorted) {
              for (; next < len && times_[next] < times_[i]; ++next) {
                ++visits_;
                const auto& left = a[slot_[next]];
                if (!left) {
                  missing = true;
                  break;
                }
                left_min = D::conj(left_min, *left);
              }
            } else {
              left_min = D::top();
              for (std::size_t j = 0; j < len && !missing; ++j) {
                ++visits_;
                if (times_[j] < w->lo || !(times_[j] < times_[i])) continue;
                const auto& left = a[slot_[j]];
                if (!left) {
                  missing = true;
                } else {
                  left_min = D::conj(left_min, *left);
                }
              }
            }
            if (!missing) best = D::disj(best, D::conj(*right, left_min));
          }
          if (!missing) out[p] = best;
        }
        break;
    }
  }
}

template <class T>
std::optional<T> Table<T>::root_at(Duration t) const {
  const auto at = std::lower_bound(points_.begin(), points_.end(), t);
  if (at == points_.end() || *at != t) return std::nullopt;
  return values_[root_ + static_cast<std::size_t>(at - points_.begin())];
}

template class Table<bool>;
template class Table<double>;
template class Table<RobustnessInterval>;

}  // namespace detail

template <class T>
std::optional<Step<T>> StlOperator::robustness_naive(const RingBuffer<double>& buffer,
                                                     Duration t) const {
  detail::Table<T> table;
  table.fill(*this, buffer, {t});
  auto value = table.root_at(t);
  if (!value) return std::nullopt;
  return Step<T>{Name::output(), *value, t};
}

template std::optional<Step<bool>> StlOperator::robustness_naive<bool>(
    const RingBuffer<double>&, Duration) const;
template std::optional<Step<double>> StlOperator::robustness_naive<double>(
    const RingBuffer<double>&, Duration) const;
template std::optional<Step<RobustnessInterval>>
StlOperator::robustness_naive<RobustnessInterval>(const RingBuffer<double>&, Duration) const;

namespace {

std::string variables_refused() {
  return "Variable predicates are not supported in the naive algorithm. Use "
         "Algorithm::Incremental instead.";
}

}  // namespace

std::expected<StlOperator, std::string> build_naive_formula(
    const fd::FormulaDefinition& definition) {
  // Children before parents, left before right, by a loop over an explicit
  // list: each definition node is seen once to schedule its operands and
  // once to append its own node, whose operands' numbers lie on `done`.
  struct Task {
    const fd::FormulaDefinition* node;
    bool open;
  };
  std::vector<Task> tasks{{&definition, true}};
  std::vector<std::uint32_t> done;
  std::vector<Node> nodes;
  auto take = [&] {
    const std::uint32_t k = done.back();
    done.pop_back();
    return k;
  };
  while (!tasks.empty()) {
    const Task task = tasks.back();
    tasks.pop_back();
    const fd::FormulaDefinition& f = *task.node;
    if (task.open) {
      const bool refused = std::visit(
          [&](const auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, fd::GreaterThanVar> ||
                          std::is_same_v<K, fd::LessThanVar>) {
              return true;
            } else {
              tasks.push_back({&f, false});
              if constexpr (requires { kind.left; }) {
                tasks.push_back({&*kind.right, true});
                tasks.push_back({&*kind.left, true});
              } else if constexpr (requires { kind.child; }) {
                tasks.push_back({&*kind.child, true});
              }
              return false;
            }
          },
          f.node());
      if (refused) return std::unexpected(variables_refused());
      continue;
    }
    Node node = std::visit(
        Overloaded{
            [](const fd::GreaterThan& n) {
              return leaf_node(Kind::GreaterThan, n.signal, n.value);
            },
            [](const fd::LessThan& n) { return leaf_node(Kind::LessThan, n.signal, n.value); },
            [](const fd::True&) { return leaf_node(Kind::True); },
            [](const fd::False&) { return leaf_node(Kind::False); },
            [&](const fd::Not&) {
              Node n = leaf_node(Kind::Not);
              n.left = take();
              return n;
            },
            [&](const fd::Globally& g) {
              Node n = leaf_node(Kind::Globally);
              n.interval = g.interval;
              n.left = take();
              return n;
            },
            [&](const fd::Eventually& e) {
              Node n = leaf_node(Kind::Eventually);
              n.interval = e.interval;
              n.left = take();
              return n;
            },
            [&](const auto& binary) {
              using K = std::decay_t<decltype(binary)>;
              Node n = leaf_node(std::is_same_v<K, fd::And>       ? Kind::And
                                 : std::is_same_v<K, fd::Or>      ? Kind::Or
                                 : std::is_same_v<K, fd::Until>   ? Kind::Until
                                 : std::is_same_v<K, fd::Implies> ? Kind::Implies
                                                                  : Kind::True);
              if constexpr (std::is_same_v<K, fd::Until>) n.interval = binary.interval;
              if constexpr (requires { binary.left; }) {
                n.right = take();
                n.left = take();
              }
              return n;
            },
        },
        f.node());
    done.push_back(static_cast<std::uint32_t>(nodes.size()));
    nodes.push_back(node);
  }
  return StlOperator(std::make_shared<const fd::FormulaDefinition>(definition),
                     std::move(nodes));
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
  while (done < waiting_.size() && !(latest < waiting_[done])) ++done;
  if (done > 0) {
    const std::vector<Duration> due(waiting_.begin(),
                                    waiting_.begin() + static_cast<std::ptrdiff_t>(done));
    table_.fill(root_, buffer_, due);
    for (const Duration t : due) {
      auto value = table_.root_at(t);
      if (!value) continue;
      last_evaluated_ = t;
      out.push_back({Name::output(), *value, t});
    }
  }
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(done));
  // Later time points start at `latest` or after it (the newest step minus
  // the lookahead is no earlier).
  RingBuffer<double>::guarded_prune(buffer_, lookahead, latest);
  return {};
}

template <class T>
void StlFormula<T>::save_state(snapshot::Writer& out) const {
  out.tag(snapshot::Tag::Naive);
  out.steps(buffer_);
  out.optional_duration(last_evaluated_);
  out.durations(waiting_);
  progress_.save(out);
}

template <class T>
void StlFormula<T>::load_state(snapshot::Reader& in) {
  in.expect(snapshot::Tag::Naive);
  // Steps of several signals under None interleave by arrival: not sorted.
  in.steps(buffer_, false);
  last_evaluated_ = in.optional_duration();
  in.durations(waiting_);
  for (std::size_t i = 1; i < waiting_.size(); ++i) {
    if (!(waiting_[i - 1] < waiting_[i])) in.fail("time points out of order");
  }
  progress_.load(in);
}

template class StlFormula<bool>;
template class StlFormula<double>;
template class StlFormula<RobustnessInterval>;

}  // namespace pelko::naive_operators
