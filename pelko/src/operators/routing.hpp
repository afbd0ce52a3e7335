// Which operands of a binary node a step goes to.
#pragma once

#include "core.hpp"

namespace pelko::operators {

/// The signals each operand of a binary node reads, filled once from the
/// operands' signal identifiers. An operand with no signals (a constant)
/// sees every step. The last answer is remembered: a trace usually repeats
/// one signal, and a pointer comparison is cheaper than two hash lookups.
class Routing {
 public:
  struct Route {
    bool left;
    bool right;
  };

  void add(const core::NameSet& left, const core::NameSet& right) {
    left_.insert(left.begin(), left.end());
    right_.insert(right.begin(), right.end());
    remembered_ = false;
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
    if (!remembered_ || !(signal == last_signal_)) {
      last_route_ = {left_.empty() || left_.contains(signal),
                     right_.empty() || right_.contains(signal)};
      last_signal_ = signal;
      remembered_ = true;
    }
    return last_route_;
  }

 private:
  core::NameSet left_;
  core::NameSet right_;
  core::Name last_signal_;
  Route last_route_{};
  bool remembered_ = false;
};

}  // namespace pelko::operators
