// Which operands of a binary node a step goes to.
#pragma once

#include <array>
#include <cstddef>

#include "core.hpp"

namespace pelko::operators {

/// The signals each operand of a binary node reads, filled once from the
/// operands' signal identifiers. An operand with no signals (a constant)
/// sees every step. The answers for the first few signals asked about are
/// remembered: the signals of a formula usually alternate step by step, and
/// a few pointer comparisons are cheaper than two hash lookups.
class Routing {
 public:
  struct Route {
    bool left;
    bool right;
  };

  void add(const core::NameSet& left, const core::NameSet& right) {
    left_.insert(left.begin(), left.end());
    right_.insert(right.begin(), right.end());
    remembered_ = 0;
  }
  const core::NameSet& left() const noexcept { return left_; }
  const core::NameSet& right() const noexcept { return right_; }

  /// An operand that reads no signal (a constant) sees every step that
  /// reaches this node: tells it this node's signals, `all`, if there are any.
  template <class Operand>
  void track_constants(const core::NameSet& all, Operand& left, Operand& right) const {
    if (all.empty()) return;
    if (left_.empty()) left->track_context(all);
    if (right_.empty()) right->track_context(all);
  }

  Route route(core::Name signal) {
    for (std::size_t i = 0; i < remembered_; ++i) {
      if (signals_[i] == signal) return routes_[i];
    }
    const Route found{left_.empty() || left_.contains(signal),
                      right_.empty() || right_.contains(signal)};
    if (remembered_ < kRemembered) {
      signals_[remembered_] = signal;
      routes_[remembered_] = found;
      ++remembered_;
    }
    return found;
  }

 private:
  static constexpr std::size_t kRemembered = 4;

  core::NameSet left_;
  core::NameSet right_;
  std::array<core::Name, kRemembered> signals_{};
  std::array<Route, kRemembered> routes_{};
  std::size_t remembered_ = 0;
};

}  // namespace pelko::operators
