// How far every signal a subtree reads has got.
#pragma once

#include <optional>
#include <vector>

#include "core.hpp"

namespace pelko::operators {

/// A window over several signals is final only once each of them has
/// reached its end. The time of a step says only how far that step's signal
/// has got: samples of another signal for earlier time points may still be
/// on their way (each signal is in order, but signals interleave by arrival),
/// and a window closed on the step time alone would miss them.
class Progress {
 public:
  /// Tracks `signals`, the subtree's signal identifiers; called when they
  /// are asked for. With fewer than two there is nothing to wait for: the
  /// step time is the answer, as before any call.
  void track(const core::NameSet& signals) {
    if (!entries_.empty() || signals.size() < 2) return;
    for (const core::Name name : signals) entries_.push_back({name, core::Duration::zero(), false});
  }

  /// Whether two or more signals are tracked.
  bool is_tracking() const noexcept { return !entries_.empty(); }

  /// Takes in a step of the subtree and returns the time every tracked
  /// signal has reached, or nothing while one of them has sent no sample.
  std::optional<core::Duration> advance(const core::Step<double>& step) noexcept {
    if (entries_.empty()) return step.timestamp;
    std::optional<core::Duration> reached;
    bool all_seen = true;
    for (Entry& entry : entries_) {
      if (entry.signal == step.signal && !(step.timestamp < entry.last)) {
        entry.last = step.timestamp;
        entry.seen = true;
      }
      all_seen = all_seen && entry.seen;
      if (!reached || entry.last < *reached) reached = entry.last;
    }
    if (!all_seen) return std::nullopt;
    return reached;
  }

 private:
  struct Entry {
    core::Name signal;
    core::Duration last;
    bool seen;
  };
  std::vector<Entry> entries_;  // empty: one signal or none, nothing tracked
};

}  // namespace pelko::operators
