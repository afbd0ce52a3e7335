// The algebra of the three output domains, in one place, so that each
// operator reads like its algorithm and is written once as a template.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include "core.hpp"

namespace pelko::operators {

using core::RobustnessInterval;
using core::Semantics;

/// Which emission rules a connective or temporal operator follows.
enum class Variant {
  Delayed,   // DelayedQualitative, DelayedQuantitative: final values only
  Eager,     // EagerQualitative: a verdict as soon as the data decide it
  Interval,  // Rosi: intervals of still-possible values at every step
};

constexpr Variant variant_for(Semantics semantics) noexcept {
  switch (semantics) {
    case Semantics::EagerQualitative:
      return Variant::Eager;
    case Semantics::RobustnessInterval:
      return Variant::Interval;
    default:
      return Variant::Delayed;
  }
}

/// IEEE 754 minNum / maxNum: a NaN operand yields the other operand.
inline double min_num(double a, double b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}
inline double max_num(double a, double b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

/// The output domain's algebra: the constants true and false (top and
/// bottom, each absorbing for one connective and neutral for the other),
/// conjunction and disjunction (minNum / maxNum on numbers, so NaN is
/// ignored), negation, the comparisons with a threshold, and
/// `certainly_at_most(a, b)`: every value a stands for is at most every value
/// b stands for (for intervals, a's upper bound at most b's lower one).
template <class T>
struct Domain;

template <>
struct Domain<bool> {
  static constexpr bool top() noexcept { return true; }      // the constant true
  static constexpr bool bottom() noexcept { return false; }  // the constant false
  static bool conj(bool a, bool b) noexcept { return a && b; }
  static bool disj(bool a, bool b) noexcept { return a || b; }
  static bool conj_non_nan(bool a, bool b) noexcept { return a && b; }
  static bool disj_non_nan(bool a, bool b) noexcept { return a || b; }
  static bool negate(bool a) noexcept { return !a; }
  static bool certainly_at_most(bool a, bool b) noexcept { return !a || b; }
  static bool greater(double v, double k) noexcept { return v > k; }
  static bool less(double v, double k) noexcept { return v < k; }
};

template <>
struct Domain<double> {
  static constexpr double top() noexcept { return std::numeric_limits<double>::infinity(); }
  static constexpr double bottom() noexcept { return -std::numeric_limits<double>::infinity(); }
  static double conj(double a, double b) noexcept { return min_num(a, b); }
  static double disj(double a, double b) noexcept { return max_num(a, b); }
  // conj and disj for operands known not to be NaN (a segment's run and
  // value in until): one comparison, the first operand winning a tie as in
  // minNum and maxNum.
  static double conj_non_nan(double a, double b) noexcept { return b < a ? b : a; }
  static double disj_non_nan(double a, double b) noexcept { return a < b ? b : a; }
  static double negate(double a) noexcept { return -a; }
  static bool certainly_at_most(double a, double b) noexcept { return a <= b; }
  static double greater(double v, double k) noexcept { return v - k; }
  static double less(double v, double k) noexcept { return k - v; }
};

template <>
struct Domain<RobustnessInterval> {
  using I = RobustnessInterval;
  static constexpr I top() noexcept {
    return {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  }
  static constexpr I bottom() noexcept {
    return {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  }
  static I conj(I a, I b) noexcept { return {min_num(a.lower, b.lower), min_num(a.upper, b.upper)}; }
  static I disj(I a, I b) noexcept { return {max_num(a.lower, b.lower), max_num(a.upper, b.upper)}; }
  static I negate(I a) noexcept { return {-a.upper, -a.lower}; }
  static bool certainly_at_most(I a, I b) noexcept { return a.upper <= b.lower; }
  // The values still possible for a value that data yet to come can only
  // raise (open_above) or only lower (open_below): the side it can still
  // move is unbounded (the robustness intervals of Deshmukh, Donzé, Ghosh,
  // Jin, Juniwal and Seshia, "Robust online monitoring of signal temporal
  // logic", Formal Methods in System Design, 2017).
  static I open_above(I a) noexcept {
    return {a.lower, std::numeric_limits<double>::infinity()};
  }
  static I open_below(I a) noexcept {
    return {-std::numeric_limits<double>::infinity(), a.upper};
  }
  static I greater(double v, double k) noexcept { return {v - k, v - k}; }
  static I less(double v, double k) noexcept { return {k - v, k - v}; }
};

/// Which way a window aggregates: Globally towards the minimum / false,
/// Eventually towards the maximum / true.
enum class Direction { Down, Up };

/// The aggregate of a window over domain T in one direction.
template <class T, Direction D>
struct Aggregate {
  using Dom = Domain<T>;
  /// The value of a window without values: the neutral element.
  static constexpr T empty() noexcept { return D == Direction::Down ? Dom::top() : Dom::bottom(); }
  static T combine(const T& a, const T& b) noexcept {
    return D == Direction::Down ? Dom::conj(a, b) : Dom::disj(a, b);
  }
  /// The absorbing value, which settles the aggregate on its own.
  static constexpr T absorbing() noexcept {
    return D == Direction::Down ? Dom::bottom() : Dom::top();
  }
  /// Whether `incoming`, later than `back`, makes `back` irrelevant to every
  /// window that holds both (the eviction test of a monotonic deque). Equal
  /// values dominate; any comparison with NaN is false.
  static bool dominates(const T& incoming, const T& back) noexcept {
    return D == Direction::Down ? Dom::certainly_at_most(incoming, back)
                                : Dom::certainly_at_most(back, incoming);
  }
  /// Whether folding `next` into `prev` changes nothing. Over a run of such
  /// pairs the left fold of the aggregate is its first entry (the aggregates
  /// keep the earlier operand on ties, and ignore NaN). A NaN entry never
  /// continues into the next one, as NaN compares unequal.
  static bool continues_run(const T& prev, const T& next) noexcept {
    return combine(prev, next) == prev;
  }
  /// What an incomplete aggregate reports under the interval semantics: the
  /// values still possible once more data come in (the side the missing
  /// values can move is open). A point domain cannot say "not known yet", so
  /// it reports nothing.
  static std::optional<T> provisional(const T& value) noexcept {
    if constexpr (std::is_same_v<T, RobustnessInterval>) {
      return D == Direction::Down ? Dom::open_below(value) : Dom::open_above(value);
    } else {
      return std::nullopt;
    }
  }
};

}  // namespace pelko::operators
