// A formula over one signal under the delayed semantics, evaluated as one
// flat program instead of a tree of operators.
//
// With one signal every sample is a time point of every node, each node
// reports each time point once and in order, and a window's time points
// complete in order as the signal's time advances. So a pending set is a
// range of sample numbers, a connective pairs its operands first in, first
// out, and a window can report a time point just before taking in the first
// child output past its end: Lemire's deque then never has to refuse an
// eviction. Time is kept in integer nanoseconds, where a comparison is one
// instruction instead of two field compares: 64 bits while the samples stay
// within about 292 years of time zero, exact 128 bits from the first one
// past that on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core.hpp"
#include "formula_definition.hpp"

namespace pelko::operators::fused_formula {

__extension__ typedef unsigned __int128 Nanos;

namespace detail {

/// A growable circular buffer addressed by absolute position: entries keep
/// their numbers as the front moves, and storage is reused.
template <class E>
class Fifo {
 public:
  Fifo() : items_(std::make_unique<E[]>(16)), mask_(15) {}
  Fifo(const Fifo& other) : Fifo(other, [](const E& item) { return item; }) {}
  Fifo& operator=(const Fifo& other) {
    if (this != &other) *this = Fifo(other);
    return *this;
  }
  Fifo(Fifo&&) noexcept = default;
  Fifo& operator=(Fifo&&) noexcept = default;
  /// Each entry of `other` converted, at the same absolute position.
  template <class F, class Convert>
  Fifo(const Fifo<F>& other, Convert convert)
      : items_(std::make_unique<E[]>(other.mask_ + 1)),
        mask_(other.mask_),
        head_(other.head_),
        tail_(other.tail_) {
    for (std::uint64_t i = head_; i != tail_; ++i) items_[i & mask_] = convert(other.at(i));
  }

  bool is_empty() const noexcept { return head_ == tail_; }
  std::uint64_t size() const noexcept { return tail_ - head_; }
  std::uint64_t tail() const noexcept { return tail_; }
  E& front() noexcept { return items_[head_ & mask_]; }
  E& back() noexcept { return items_[(tail_ - 1) & mask_]; }
  /// The entry `count` places before the back one.
  const E& back_at(std::uint64_t count) const noexcept {
    return items_[(tail_ - 1 - count) & mask_];
  }
  /// The entry at absolute position `at`, which must lie in [head, tail).
  const E& at(std::uint64_t at) const noexcept { return items_[at & mask_]; }
  void push_back(const E& item) {
    if (tail_ - head_ > mask_) grow();
    items_[tail_ & mask_] = item;
    ++tail_;
  }
  void pop_front() noexcept { ++head_; }
  void pop_back() noexcept { --tail_; }
  void drop_back(std::uint64_t count) noexcept { tail_ -= count; }

 private:
  void grow() {
    const std::uint64_t size = (mask_ + 1) * 2;
    auto fresh = std::make_unique<E[]>(size);
    for (std::uint64_t i = head_; i != tail_; ++i) fresh[i & (size - 1)] = at(i);
    items_ = std::move(fresh);
    mask_ = size - 1;
  }

  template <class>
  friend class Fifo;

  std::unique_ptr<E[]> items_;  // mask_ + 1 entries, a power of two
  std::uint64_t mask_;
  std::uint64_t head_ = 0;
  std::uint64_t tail_ = 0;
};

// Output: what the root's parent is.
enum class Kind : std::uint8_t { Greater, Less, Not, And, Or, Globally, Eventually, Output };

struct Node {
  Kind kind;
  std::uint32_t slot;  // into the pairs or windows; unused otherwise
  double constant;     // comparisons only
  // Where the node's outputs go, copied from the parent so that handing one
  // on reads a single node.
  Kind parent_kind = Kind::Output;
  std::uint8_t side = 0;  // 1 when the node is its parent's right operand
  std::uint32_t parent = 0;
  std::uint32_t parent_slot = 0;
};

/// A window's interval and lookahead (the end plus the child's lookahead,
/// saturated), from which each clock takes its own ticks.
struct Bounds {
  core::Duration start;
  core::Duration end;
  core::Duration lookahead;
};

/// 64-bit nanoseconds, for samples before kLimitSecs. A bound from there on
/// is taken as 2^63 ns: like its true value it lies past every such sample,
/// so every comparison with a sample time comes out the same, and no sum
/// overflows.
struct NarrowClock {
  using Tick = std::uint64_t;
  static constexpr std::uint64_t kCap = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kLimitSecs = kCap / core::Duration::kNanosPerSec - 1;
  static Tick sample(core::Duration d) noexcept {
    return d.secs * core::Duration::kNanosPerSec + d.nanos;
  }
  static Tick bound(core::Duration d) noexcept { return d.secs >= kLimitSecs ? kCap : sample(d); }
  // Complete: time point plus lookahead at most now.
  static Tick limit(Tick now) noexcept { return now + 1; }
};

constexpr Nanos to_nanos(core::Duration d) noexcept {
  return static_cast<Nanos>(d.secs) * core::Duration::kNanosPerSec + d.nanos;
}

/// Exact 128-bit nanoseconds for any Duration.
struct WideClock {
  using Tick = Nanos;
  static Tick sample(core::Duration d) noexcept { return to_nanos(d); }
  // Duration::max(), an instant the operators treat as never reached: a sum
  // that saturates there stands for any later time.
  static constexpr Tick kMax = to_nanos(core::Duration::max());
  static Tick bound(core::Duration d) noexcept {
    return d == core::Duration::max() ? kMax + 1 : sample(d);
  }
  // Complete: time point plus lookahead at most now; at the never-reached
  // instant itself, strictly before it (a sum there may have saturated).
  static Tick limit(Tick now) noexcept { return now == kMax ? now : now + 1; }
};

/// The formula's program over one clock, fed the samples of its signal.
template <class T, class Clock>
class Program {
 public:
  using Tick = typename Clock::Tick;

  Program() = default;
  Program(std::vector<Node> nodes, std::vector<std::uint32_t> order, std::size_t pairs,
          std::vector<Bounds> bounds);
  /// The same state on another clock; every tick of `other` must be exact.
  template <class Other>
  explicit Program(const Program<T, Other>& other);

  void update(const core::Step<double>& step, core::Outputs<T>& out);

 private:
  template <class, class>
  friend class Program;

  // The operands' values not paired yet: only one side ever waits.
  struct Pair {
    Fifo<T> left;
    Fifo<T> right;
  };
  struct Entry {
    Tick time;
    T value;
  };
  struct Window {
    Tick start;  // the interval's bounds
    Tick end;
    Tick lookahead;
    // Lemire's monotonic deque of the child's outputs: values strictly
    // rising (Globally) or falling (Eventually) from front to back.
    Fifo<Entry> deque;
    // Sample numbers: [reported, received) are pending.
    std::uint64_t reported = 0;
    std::uint64_t received = 0;
    // The oldest pending time point plus the end and plus the lookahead,
    // kNever while none is pending: the per-sample checks read one field.
    Tick due_end = kNever;
    Tick due_done = kNever;
    // Samples in a row that evicted nothing, up to kCalm. Not a char type:
    // a store through one may alias anything, and the compiler would reload
    // every member after it.
    std::uint32_t calm = 0;
    std::uint32_t node = 0;  // the window's own node
    bool up = false;         // Eventually
  };
  static constexpr std::uint32_t kCalm = 8;
  static constexpr Tick kNever = ~Tick{0};  // above every sum of a time and a bound
  struct Time {
    core::Duration duration;
    Tick tick;
  };

  // Hands node `from`'s output for sample `seq` to its parent.
  void send(std::uint32_t from, std::uint64_t seq, T value);
  void ingest(Window& w, std::uint64_t seq, T value);
  // Lemire's eviction and push of one child output.
  void push_entry(Window& w, Tick time, T value);
  // The aggregate of the window of time point `time`, dropping what no
  // later time point needs.
  T window_value(Window& w, Tick time);
  // The whole formula is one window over one comparison: no program to run.
  void update_lone(const core::Step<double>& step, Tick now, Tick limit, core::Outputs<T>& out);
  void report(Window& w);
  void set_due(Window& w, Tick oldest) noexcept {
    w.due_end = oldest + w.end;
    w.due_done = oldest + w.lookahead;
  }
  // Reports the window's time points whose horizon lies before `limit`.
  void flush(Window& w, Tick limit);
  Tick time_of(std::uint64_t seq) const noexcept { return times_.at(seq).tick; }

  std::vector<Node> nodes_;
  std::vector<std::uint32_t> order_;  // comparisons and windows, children first
  std::vector<Pair> pairs_;
  std::vector<Window> windows_;
  std::vector<Bounds> bounds_;  // by window
  bool lone_ = false;           // a window over a comparison
  // The times of the samples some node still owes a report for, by number.
  Fifo<Time> times_;
  core::Outputs<T>* out_ = nullptr;  // the current update's outputs
};

}  // namespace detail

/// The whole formula as one operator. It holds the operator tree the same
/// formula builds to, for its printed form and signal names; the tree is
/// never fed.
template <class T>
class FusedFormula final : public core::StlOperatorAndSignalIdentifier<T> {
 public:
  /// The fused form of `definition` under `semantics`, taking over `tree`;
  /// null (and `tree` left alone) unless the formula reads exactly one
  /// signal, compares it with constants only, has a bounded Eventually or
  /// Globally, and uses no Until or constant, and the semantics is a delayed
  /// one over bool or double.
  [[nodiscard]] static std::unique_ptr<FusedFormula> fuse(
      const formula_definition::FormulaDefinition& definition, core::Semantics semantics,
      core::OperatorPtr<T>& tree);

  FusedFormula(const FusedFormula& other);
  ~FusedFormula() override;

  core::OperatorPtr<T> clone() const override { return std::make_unique<FusedFormula>(*this); }
  std::string to_string() const override { return tree_->to_string(); }
  core::NameSet get_signal_identifiers() override { return tree_->get_signal_identifiers(); }
  [[nodiscard, gnu::flatten]] std::expected<void, core::UpdateFailure> update(
      const core::Step<double>& step, core::Outputs<T>& out) override;
  core::Duration get_max_lookahead() const override { return tree_->get_max_lookahead(); }

 private:
  FusedFormula(core::Name signal, detail::Program<T, detail::NarrowClock> program,
               core::OperatorPtr<T> tree);

  core::Name signal_;
  detail::Program<T, detail::NarrowClock> narrow_;
  std::unique_ptr<detail::Program<T, detail::WideClock>> wide_;  // once a sample needs it
  core::OperatorPtr<T> tree_;
};

extern template class FusedFormula<bool>;
extern template class FusedFormula<double>;

}  // namespace pelko::operators::fused_formula
