// How far every signal a subtree reads has got.
#pragma once

#include <optional>
#include <vector>

#include "core.hpp"
#include "snapshot.hpp"

namespace pelko::operators {

/// A window over several signals is final only once each of them has
/// reached its end. The time of a step says only how far that step's signal
/// has got: samples of another signal for earlier time points may still be
/// on their way (each signal is in order, but signals interleave by arrival),
/// and a window closed on the step time alone would miss them.
class Progress {
 public:
  /// Tracks `signals`, the subtree's signal identifiers; called when they
  /// are asked for. With none there is nothing to wait for: the step time is
  /// the answer, as before any call. One signal is tracked too: a step of a
  /// signal the subtree does not read (it reaches a subtree at the root of a
  /// formula over one signal) says nothing of how far that signal has got.
  void track(const core::NameSet& signals) {
    if (tracks_one_ || !entries_.empty() || signals.empty()) return;
    if (signals.size() == 1) {
      one_ = *signals.begin();
      tracks_one_ = true;
      return;
    }
    for (const core::Name name : signals) entries_.push_back({name, core::Duration::zero(), false});
  }

  /// Whether two or more signals are tracked.
  bool is_tracking() const noexcept { return !entries_.empty(); }
  /// Whether any signal is tracked.
  bool is_tracking_any() const noexcept { return tracks_one_ || !entries_.empty(); }
  /// Whether steps of `signal` move the answer (every signal does while
  /// nothing is tracked).
  bool tracks(core::Name signal) const noexcept {
    if (tracks_one_) return signal == one_;
    if (entries_.empty()) return true;
    for (const Entry& entry : entries_) {
      if (entry.signal == signal) return true;
    }
    return false;
  }

  /// Takes in a step of the subtree and returns the time every tracked
  /// signal has reached, or nothing while one of them has sent no sample
  /// (with one signal: nothing for a step of another signal).
  std::optional<core::Duration> advance(const core::Step<double>& step) noexcept {
    if (tracks_one_) {
      // A step of the signal answers for itself, as when nothing is
      // tracked. A step of another one adds nothing: all that the signal's
      // own steps made complete was complete at them already.
      if (step.signal == one_) return step.timestamp;
      return std::nullopt;
    }
    if (entries_.empty()) return step.timestamp;
    // The minimum over the entries, of which there is at least one.
    core::Duration reached = core::Duration::max();
    bool all_seen = true;
    for (Entry& entry : entries_) {
      if (entry.signal == step.signal && !(step.timestamp < entry.last)) {
        entry.last = step.timestamp;
        entry.seen = true;
      }
      all_seen = all_seen && entry.seen;
      if (entry.last < reached) reached = entry.last;
    }
    if (!all_seen) return std::nullopt;
    return reached;
  }

  /// How far each tracked signal has got, by name (the order of the entries
  /// follows a hash set's and may differ in the process that loads it).
  void save(snapshot::Writer& out) const {
    out.u64(entries_.size());
    for (const Entry& entry : entries_) {
      out.name(entry.signal);
      out.duration(entry.last);
      out.flag(entry.seen);
    }
  }
  void load(snapshot::Reader& in) {
    if (in.count(0) != entries_.size()) in.fail("its signal progress does not match the formula");
    for (std::size_t i = 0; i < entries_.size() && in.ok(); ++i) {
      const core::Name signal = in.name();
      const core::Duration last = in.duration();
      const bool seen = in.flag();
      Entry* match = nullptr;
      for (Entry& entry : entries_) {
        if (entry.signal == signal) match = &entry;
      }
      if (match == nullptr) {
        in.fail("its signal progress does not match the formula");
        return;
      }
      match->last = last;
      match->seen = seen;
    }
  }

 private:
  struct Entry {
    core::Name signal;
    core::Duration last;
    bool seen;
  };
  std::vector<Entry> entries_;  // two or more signals
  core::Name one_;              // the only signal, when tracks_one_
  bool tracks_one_ = false;
};

}  // namespace pelko::operators
