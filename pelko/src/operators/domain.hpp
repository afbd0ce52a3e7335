// The algebra of the three output domains, in one place, so that each
// operator reads like its algorithm and is written once as a template.
#pragma once

#include <cmath>
#include <limits>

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

template <class T>
struct Domain;

template <>
struct Domain<bool> {
  static constexpr bool top() noexcept { return true; }      // the constant true
  static constexpr bool bottom() noexcept { return false; }  // the constant false
  static bool conj(bool a, bool b) noexcept { return a && b; }
  static bool disj(bool a, bool b) noexcept { return a || b; }
  static bool negate(bool a) noexcept { return !a; }
  static bool greater(double v, double k) noexcept { return v > k; }
  static bool less(double v, double k) noexcept { return v < k; }
};

template <>
struct Domain<double> {
  static constexpr double top() noexcept { return std::numeric_limits<double>::infinity(); }
  static constexpr double bottom() noexcept { return -std::numeric_limits<double>::infinity(); }
  static double conj(double a, double b) noexcept { return min_num(a, b); }
  static double disj(double a, double b) noexcept { return max_num(a, b); }
  static double negate(double a) noexcept { return -a; }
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
  static I greater(double v, double k) noexcept { return {v - k, v - k}; }
  static I less(double v, double k) noexcept { return {k - v, k - v}; }
};

}  // namespace pelko::operators
