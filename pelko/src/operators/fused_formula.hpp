// A subtree under the delayed semantics, evaluated as one flat program
// instead of a tree of operators: the construction walk puts one in the
// tree for every largest such subtree.
//
// With one signal every sample is a time point of every node, and a node
// reports each of them once, in order, at the first sample that reaches it
// plus the node's lookahead. So the root's lookahead alone says which time
// points are done, and the program computes the root's value there on
// demand (see Program). Several signals are taken only where the monitor
// synchronizes them: each time point then brings one step of every signal,
// in time order, except before a signal's first sample, where the time
// points carry the signals seen so far. A node's time points are those that
// carry every signal it reads, and the root's time point t is done once each
// signal s has reached t plus the largest lookahead, over s, of the windows
// and comparisons that the root reaches through connectives (the tree's
// windows wait for every signal they read, its connectives for both
// operands). Time is kept in integer nanoseconds, where a comparison is one
// instruction instead of two field compares: 64 bits while the samples stay
// within about 292 years of time zero, exact 128 bits from the first one
// past that on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core.hpp"
#include "formula_definition.hpp"
#include "operators/monotonic_deque.hpp"
#include "operators/time_points.hpp"
#include "operators/until_window.hpp"
#include "snapshot.hpp"

namespace pelko::operators::fused_formula {

__extension__ typedef unsigned __int128 Nanos;

namespace detail {

/// The most signals one flat program takes (a bit each in a mask).
inline constexpr std::uint32_t kMaxLanes = 64;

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
  std::uint64_t head() const noexcept { return head_; }
  std::uint64_t tail() const noexcept { return tail_; }
  E& front() noexcept { return items_[head_ & mask_]; }
  E& back() noexcept { return items_[(tail_ - 1) & mask_]; }
  /// The entry `count` places before the back one.
  const E& back_at(std::uint64_t count) const noexcept {
    return items_[(tail_ - 1 - count) & mask_];
  }
  /// The entry at absolute position `at`, which must lie in [head, tail).
  const E& at(std::uint64_t at) const noexcept { return items_[at & mask_]; }
  E& at(std::uint64_t at) noexcept { return items_[at & mask_]; }
  void push_back(const E& item) {
    if (tail_ - head_ > mask_) grow();
    items_[tail_ & mask_] = item;
    ++tail_;
  }
  void pop_front() noexcept { ++head_; }
  void drop_front(std::uint64_t count) noexcept { head_ += count; }
  /// Adds `count` entries at the back, left as they are: the caller writes
  /// the ones it reads.
  void extend(std::uint64_t count) {
    while (tail_ - head_ + count > mask_ + 1) grow();
    tail_ += count;
  }
  void pop_back() noexcept { --tail_; }
  void drop_back(std::uint64_t count) noexcept { tail_ -= count; }
  /// Empties the buffer, numbering the next entry `position` (a snapshot
  /// being loaded).
  void restart_at(std::uint64_t position) noexcept { head_ = tail_ = position; }

 private:
  // Rare: kept out of the callers' loops.
  [[gnu::noinline, gnu::cold]] void grow() {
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

enum class Kind : std::uint8_t {
  Greater,
  Less,
  GreaterVar,
  LessVar,
  True,
  False,
  Not,
  And,
  Or,
  Globally,
  Eventually,
  Until
};

struct Node {
  Kind kind;
  // Into the windows or the variables; for a comparison with a constant,
  // the signal's lane.
  std::uint32_t slot;
  double constant;     // comparisons with a constant only
  // Not, Globally, Eventually: the operand is node `left`. And, Or: the
  // operands are `right` entries of the operand list from `left` on.
  // Until: the operands are nodes `left` and `right`, and `slot` is into
  // the untils.
  std::uint32_t left = 0;
  std::uint32_t right = 0;
};

/// A window's interval, from which each clock takes its own ticks.
struct Bounds {
  core::Duration start;
  core::Duration end;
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

/// The formula's program over one clock, fed the samples of its signal, or
/// with kLanes, the synchronized steps of its signals (one lane each).
///
/// When the root's time point is done, the program asks the root for its
/// value there. Each node it reaches is asked at every sample, in order,
/// once; a window then takes in its child's values up to the end of the
/// window asked for, and no further. So its deque never holds a value past
/// that end, no eviction can drop an entry a later time point needs, and a
/// connective needs no queue to pair its operands.
template <class T, class Clock, bool kLanes = false>
class Program {
 public:
  using Tick = typename Clock::Tick;
  /// Lanes whose steps a time point carries, one bit each.
  using Mask = std::uint64_t;
  static constexpr std::uint32_t kMaxLanes = detail::kMaxLanes;

  Program() = default;
  /// `nodes` children first, the root last; `bounds` the windows' intervals
  /// and `until_bounds` the untils', by slot.
  Program(std::vector<Node> nodes, std::vector<std::uint32_t> operands,
          std::vector<Bounds> bounds, core::Duration lookahead,
          std::vector<Bounds> until_bounds = {});
  /// With lanes: `masks` the lanes each node reads, and `ahead` by lane, the
  /// lookahead after which a root time point waits for the lane.
  Program(std::vector<Node> nodes, std::vector<std::uint32_t> operands,
          std::vector<Bounds> bounds, std::vector<Mask> masks,
          std::vector<core::Duration> ahead)
    requires(kLanes);
  /// The same state on another clock; every tick of `other` must be exact.
  template <class Other>
  explicit Program(const Program<T, Other, kLanes>& other);

  /// With lanes: takes a step of lane `lane`.
  void update_lane(const core::Step<double>& step, std::uint32_t lane, core::Outputs<T>& out)
    requires(kLanes);

  /// With lanes, a row: a step of every lane at `timestamp`, `values` by
  /// lane, taken as update_lane takes them one after another, when the
  /// program is regular and every lane has got to the same earlier time
  /// point. False otherwise, having changed nothing. What each lane's step
  /// reports then comes from row_lane, called for every lane in turn.
  [[gnu::always_inline]] inline bool begin_row(core::Duration timestamp, const double* values)
    requires(kLanes);
  /// Reports the root's time points that the row's step of `lane` completes.
  [[gnu::always_inline]] inline void row_lane(std::uint32_t lane, core::Outputs<T>& out)
    requires(kLanes);

  /// Takes a sample. A program that compares with variables gets their
  /// values at this step, by slot, and `failed`: the first node (in the
  /// order the tree updates them) whose variable is not set, or kNone.
  void update(const core::Step<double>& step, const double* thresholds, std::uint32_t failed,
              core::Outputs<T>& out);

  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  /// Calls `visit(value, duration)` with each sample held, oldest first.
  template <class Visit>
  void for_each_held(Visit visit) const {
    for (std::uint64_t i = samples_.head(); i != samples_.tail(); ++i) {
      visit(samples_.at(i).value, samples_.at(i).duration);
    }
  }

  /// The windows' deques and cursors and the samples not reported yet.
  void save(snapshot::Writer& out) const;
  /// Reads them back into a program built from the same formula.
  void load(snapshot::Reader& in);

 private:
  template <class, class, bool>
  friend class Program;

  struct Entry {
    Tick time;
    T value;
  };
  struct Window {
    Tick start;  // the interval's bounds
    Tick end;
    // Lemire's monotonic deque of the child's values: strictly rising
    // (Globally) or falling (Eventually) from front to back; `eviction`
    // keeps it so.
    Fifo<Entry> deque;
    // The next sample whose child value the deque has not taken in.
    std::uint64_t cursor = 0;
    std::uint32_t child = 0;
    Kind child_kind = Kind::Not;  // and its constant or window, if it has one
    double child_constant = 0.0;
    std::uint32_t child_slot = 0;
    LemireEviction eviction;
    bool up = false;  // Eventually
  };
  // The deque as LemireEviction sees it.
  struct DequeView {
    Fifo<Entry>* deque;
    std::uint64_t len() const noexcept { return deque->size(); }
    T back(std::uint64_t k) const noexcept { return deque->back_at(k).value; }
    void drop_back(std::uint64_t count) noexcept { deque->drop_back(count); }
    void pop_back() noexcept { deque->pop_back(); }
  };
  // An until: its window slides along as a window's deque does, taking in
  // its operands' values up to the end of the window asked for. Every
  // sample carries both operands (the subtree reads one signal and the
  // operands read no variable), so no φ-run is ever cut short.
  struct UntilSlot {
    Tick start;
    Tick end;
    std::uint64_t cursor = 0;  // as a window's
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    until_operator::detail::UntilQueue<T, Tick> queue;
    // The operands' kinds and constants, so that a comparison is taken
    // without the dispatch, as a window's child is.
    Kind left_kind = Kind::Not;
    Kind right_kind = Kind::Not;
    double left_constant = 0.0;
    double right_constant = 0.0;
  };
  struct NoMask {};
  struct Sample {
    Tick tick;
    double value;  // with lanes, in lane_values_ instead
    core::Duration duration;
    [[no_unique_address]] std::conditional_t<kLanes, Mask, NoMask> mask{};
  };

  // The value a comparison reads at sample `seq`.
  [[gnu::always_inline]] double input(std::uint64_t seq, const Sample& sample,
                                      std::uint32_t lane) const noexcept {
    if constexpr (kLanes) {
      return lane_values_.at(seq * lanes_ + lane);
    } else {
      (void)seq;
      (void)lane;
      return sample.value;
    }
  }
  // With lanes: moves the time before which the root's time points are
  // done (see horizon_) after lane `lane` has got further.
  void raise_horizon(std::uint32_t lane) noexcept
    requires(kLanes);
  // With lanes: where lane `lane` has got to (see reached_).
  Tick reached_at(std::uint32_t lane) const noexcept {
    return level_ ? row_limit_ : reached_[lane];
  }
  // With lanes: brings reached_ and open_ up to the rows taken.
  void settle() noexcept
    requires(kLanes);
  // With lanes: fills ahead_up_to_ and ahead_after_ from ahead_.
  void index_ahead()
    requires(kLanes);
  // With lanes: reports the root's time points that are done while samples
  // lacking a lane are held.
  [[gnu::noinline]] void report_lanes_irregular(core::Outputs<T>& out)
    requires(kLanes);
  // With lanes: reports the root's time points before horizon_. Out of
  // line, so that a step that completes none (most steps of all but one
  // lane) saves no registers for the evaluation.
  [[gnu::noinline]] void report_lanes(core::Outputs<T>& out)
    requires(kLanes);

  // The value of node `index` at `sample`, number `seq`.
  T value_at(std::uint32_t index, std::uint64_t seq, const Sample& sample);
  // A connective's operands at `sample`, combined from left to right.
  template <class Combine>
  T fold(const Node& node, std::uint64_t seq, const Sample& sample, Combine combine);
  // The same for a connective's operand: a window is called directly.
  [[gnu::always_inline]] T operand(std::uint32_t index, std::uint64_t seq, const Sample& sample);
  // The window's value at `tick`, after taking in its child's values up to
  // the window's end.
  T window_at(Window& w, Tick tick);
  // The until's value at `tick`, after taking in its operands' values up
  // to the window's end.
  T until_at(UntilSlot& u, Tick tick);
  // An until's operand at `sample`, number `seq`.
  [[gnu::always_inline]] T until_operand(std::uint32_t index, Kind kind, double constant,
                                         std::uint64_t seq, const Sample& sample);
  // The oldest sample some window or until has not taken in, or `next`.
  std::uint64_t oldest_needed(std::uint64_t next) const noexcept;
  // The same, with or without failed steps held.
  template <bool kFailures>
  T take_in(Window& w, Tick tick);
  // Lemire's eviction and push of one child value.
  [[gnu::always_inline]] void push_entry(Window& w, Tick time, T value);
  // The aggregate over the deque from `tick` plus the start on, dropping
  // what no later time point needs.
  [[gnu::always_inline]] T front_from(Window& w, Tick tick);
  // Takes the sample and reports the root's time points that are done.
  // Kept out of line: inlined, it would crowd the lone path's registers.
  [[gnu::noinline]] void update_tree(const core::Step<double>& step, Tick now, Tick limit,
                                     core::Outputs<T>& out);
  // The same while samples of failed steps are held (see failed_).
  [[gnu::noinline, gnu::cold]] void report_around_failures(Tick limit, core::Outputs<T>& out);
  // Whether node `index` has no value at sample `seq`: the step failed at a
  // node it does not precede, or (with lanes) a signal it reads has no step
  // there.
  bool lacks(std::uint64_t seq, std::uint32_t index) const noexcept;
  // The whole formula is one window over one comparison: its values go in
  // as the samples come.
  void update_lone(const core::Step<double>& step, T value, Tick now, Tick limit,
                   core::Outputs<T>& out);
  // The whole formula is an until over two comparisons: the same, for it.
  // Out of line, so that the lone window's path keeps its registers, and
  // flattened as that path is.
  [[gnu::noinline, gnu::flatten]] void update_lone_until(const core::Step<double>& step,
                                                         Tick now, Tick limit,
                                                         core::Outputs<T>& out);

  std::vector<Node> nodes_;
  std::vector<std::uint32_t> operands_;  // of the connectives
  std::vector<Window> windows_;
  std::vector<Bounds> bounds_;  // by window
  std::vector<UntilSlot> untils_;
  std::vector<Bounds> until_bounds_;  // by until
  core::Duration lookahead_duration_;
  Tick lookahead_ = 0;  // the root's
  bool lone_ = false;   // a window over a comparison (with a constant or variable)
  bool lone_greater_ = false;
  bool lone_until_ = false;  // an until over two comparisons with constants
  bool detour_ = false;      // variables to read, or the lone until: not the usual step
  // The samples from the oldest time point the root has not reported on,
  // by number.
  Fifo<Sample> samples_;
  // Variables: their values at each sample held, variable_count_ per
  // sample, at sample number times the count plus the slot.
  std::uint32_t variable_count_ = 0;
  Fifo<double> thresholds_;
  // A step that failed on a missing variable is no time point of the root,
  // but the tree has already updated the nodes before the failing one with
  // it (a window there holds its child's value), so it is kept, marked, and
  // left out of every node from the failing one on. `next_` is then the
  // root's next time point; samples before it go once every window has
  // taken them in.
  struct Failed {
    std::uint64_t seq;
    std::uint32_t node;
  };
  Fifo<Failed> failed_;
  std::uint64_t next_ = 0;
  bool irregular_ = false;  // failed_ or samples_ before next_ held
  // With lanes: the lanes each node reads, by node; each sample's value of
  // every lane, lanes_ per sample as the thresholds; and by lane, the root's
  // lookahead for it and how far it has got (Clock::limit of its last step,
  // zero before its first). Samples before full_from_ may lack a lane for
  // good, so while any is held the program is irregular.
  std::vector<Mask> masks_;
  std::uint32_t lanes_ = 0;
  Fifo<double> lane_values_;
  std::vector<core::Duration> ahead_duration_;
  std::vector<Tick> ahead_;
  std::vector<Tick> reached_;
  // The root's time point t is done when t + ahead_ < reached_ for every
  // lane, that is when t lies before each lane's reached_ - ahead_ (or
  // never, where that is not positive): horizon_ is the least of these,
  // by lane in open_.
  std::vector<Tick> open_;
  Tick horizon_ = 0;
  // Rows: by lane, the largest lookahead of the lanes up to it and of those
  // after it (zero past the last); the limit the last row's time point
  // gives and the one every lane had before it. While level_, every lane
  // is at row_limit_, and reached_ and open_ lag behind (see settle): a
  // row costs no walk over the lanes.
  std::vector<Tick> ahead_up_to_;
  std::vector<Tick> ahead_after_;
  Tick row_limit_ = 0;
  Tick row_before_ = 0;
  bool level_ = false;
  Mask all_ = 0;  // every lane
  Mask seen_ = 0;
  std::uint64_t full_from_ = ~std::uint64_t{0};
};

}  // namespace detail

/// A subtree as one operator of the tree, printed as the operators it
/// stands for would print.
template <class T>
class FusedFormula final : public core::StlOperatorAndSignalIdentifier<T>, public TimePoints {
 public:
  /// Whether `fuse` takes `definition` (its own node kind, not its
  /// children's) in a subtree over one signal: every kind, though a subtree
  /// does not have both an Until and a `$variable` (see until_takes).
  static bool takes(const formula_definition::FormulaDefinition& definition) noexcept;
  /// The same in a subtree over several signals, which has no constants and
  /// no variables either: a constant there reports at the steps of every
  /// signal around it, and a missing variable fails a step part way.
  static bool takes_with_lanes(const formula_definition::FormulaDefinition& definition) noexcept;
  /// Whether a subtree with an Until, which does or does not compare with
  /// a variable, goes into a flat program. A step that fails on a missing
  /// variable can leave the tree's Until with one operand's value and not
  /// the other's, and at the never-reached instant (see end_of_time) the
  /// program replays its samples into the tree, which has no record of the
  /// variables at each one.
  static constexpr bool until_takes(bool reads_variables) noexcept { return !reads_variables; }
  /// The flat program of `definition` under `semantics`, printed as `text`;
  /// null unless the subtree has a bounded Eventually, Globally or Until (an
  /// Until only over one signal, see until_takes), the semantics is a
  /// delayed one over bool or double, and the subtree reads exactly one
  /// signal, or several (see takes_with_lanes)
  /// whose steps come `aligned`: synchronized by zero-order hold or linear
  /// interpolation. Comparisons with `$variables` read `variables` at every
  /// step of the signal, as the tree's do.
  /// Over several signals the node is a FusedLanes.
  [[nodiscard]] static core::OperatorPtr<T> fuse(
      const formula_definition::FormulaDefinition& definition, core::Semantics semantics,
      const core::Variables& variables, std::string text, bool aligned = false);

  FusedFormula(const FusedFormula& other);
  ~FusedFormula() override;

  core::OperatorPtr<T> clone() const override { return std::make_unique<FusedFormula>(*this); }
  std::string to_string() const override { return text_; }
  core::NameSet get_signal_identifiers() override {
    time_point_signals_ = core::NameSet{signal_};
    return core::NameSet{signal_};
  }
  [[nodiscard, gnu::flatten]] std::expected<void, core::UpdateFailure> update(
      const core::Step<double>& step, core::Outputs<T>& out) override;
  core::Duration get_max_lookahead() const override { return lookahead_; }
  void save_state(snapshot::Writer& out) const override;
  void load_state(snapshot::Reader& in) override;

 private:
  // A comparison with a variable: the variable's slot, and the first node
  // that reads it (a missing variable fails the step there).
  struct VariableUse {
    core::OwnedName name;
    std::uint32_t first_node;
  };

  FusedFormula(core::Name signal, detail::Program<T, detail::NarrowClock> program,
               std::string text, core::Duration lookahead, std::vector<VariableUse> uses,
               std::optional<core::Variables> variables);
  // Flattened as update is: the program's step inlined, not called.
  [[gnu::noinline, gnu::flatten]] std::expected<void, core::UpdateFailure> update_with_variables(
      const core::Step<double>& step, core::Outputs<T>& out);
  void feed(const core::Step<double>& step, const double* thresholds, std::uint32_t failed,
            core::Outputs<T>& out);
  // A step on the wide clock of a program with an until.
  [[gnu::noinline, gnu::cold]] void feed_wide_until(const core::Step<double>& step,
                                                    core::Outputs<T>& out);
  // The tree's Until takes a time point plus its lookahead that saturates
  // at Duration::max() as reached there (its windows do not): at a step at
  // that instant, the operators this program stands for take over, fed the
  // samples it holds (each node's values from the oldest time point not yet
  // reported on depend on those alone), and take every later step.
  core::OperatorPtr<T> end_of_time() const;
  // Reads the variables into thresholds_; the failing node, or kNone.
  std::uint32_t read_variables(std::optional<core::UpdateFailure>& failure);

  core::OwnedName signal_;
  detail::Program<T, detail::NarrowClock> narrow_;
  std::unique_ptr<detail::Program<T, detail::WideClock>> wide_;  // once a sample needs it
  std::string text_;
  core::Duration lookahead_;
  std::vector<VariableUse> uses_;  // by slot
  std::optional<core::Variables> variables_;
  std::vector<double> thresholds_;  // this step's, by slot
  // With an until: the subtree and its semantics, for end_of_time, and the
  // operators that took over there.
  std::shared_ptr<const formula_definition::FormulaDefinition> until_definition_;
  core::Semantics semantics_ = core::Semantics::DelayedQuantitative;
  core::OperatorPtr<T> ended_;
};

/// A subtree over several synchronized signals as one operator of the
/// tree: the flat program with one lane per signal, in name order.
template <class T>
class FusedLanes final : public core::StlOperatorAndSignalIdentifier<T>, public TimePoints {
 public:
  using Narrow = detail::Program<T, detail::NarrowClock, true>;
  using Wide = detail::Program<T, detail::WideClock, true>;

  FusedLanes(std::vector<core::OwnedName> lanes, Narrow program, std::string text,
             core::Duration lookahead);
  FusedLanes(const FusedLanes& other);
  ~FusedLanes() override;

  core::OperatorPtr<T> clone() const override { return std::make_unique<FusedLanes>(*this); }
  std::string to_string() const override { return text_; }
  core::NameSet get_signal_identifiers() override;
  [[nodiscard, gnu::flatten]] std::expected<void, core::UpdateFailure> update(
      const core::Step<double>& step, core::Outputs<T>& out) override;
  core::Duration get_max_lookahead() const override { return lookahead_; }
  void save_state(snapshot::Writer& out) const override;
  void load_state(snapshot::Reader& in) override;

  /// The signals, one a lane, in the order a row gives them.
  std::span<const core::OwnedName> lanes() const noexcept { return lanes_; }
  /// A row of synchronized steps, one of every lane at `timestamp` with
  /// `values` by lane, fed as `update` would take them one by one: when
  /// this returns true, the caller calls row_lane for every lane in turn
  /// with the outputs of that lane's step. False: nothing is taken, and the
  /// steps go through `update`.
  bool begin_row(core::Duration timestamp, const double* values);
  void row_lane(std::uint32_t lane, core::Outputs<T>& out);

 private:
  // The lane of a step of another signal than expected (or of none).
  [[gnu::noinline]] std::uint32_t find_lane(core::Name signal) const noexcept;
  // A step on the wide clock (the first one past the narrow clock's range
  // moves the state there). Out of line: inlined, its 128-bit arithmetic
  // would cost the usual step registers.
  [[gnu::noinline, gnu::cold]] void update_wide(const core::Step<double>& step,
                                                std::uint32_t lane, core::Outputs<T>& out);

  std::vector<core::OwnedName> lanes_;
  std::uint32_t lane_count_;
  std::uint32_t next_lane_ = 0;  // the lane expected next: they come in turn
  Narrow narrow_;
  std::unique_ptr<Wide> wide_;  // once a sample needs it
  std::string text_;
  core::Duration lookahead_;
};

extern template class FusedFormula<bool>;
extern template class FusedFormula<double>;
extern template class FusedLanes<bool>;
extern template class FusedLanes<double>;

}  // namespace pelko::operators::fused_formula
