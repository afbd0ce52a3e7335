// Aligns the samples of several signals at common time points before they
// reach the evaluation tree.
#pragma once

#include <deque>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "core.hpp"

namespace pelko::synchronizer {

using core::Duration;
using core::Name;
using core::Step;

enum class SynchronizationStrategy { None, ZeroOrderHold, Linear };

std::string_view to_string(SynchronizationStrategy strategy) noexcept;

class Synchronizer {
 public:
  explicit Synchronizer(SynchronizationStrategy strategy);

  /// Offers one input sample; accepted samples (and their estimates) are
  /// queued. A sample not newer than its signal's previous one is rejected
  /// with one warning line on standard error.
  void evaluate(const Step<double>& step);

  /// Takes the oldest queued synchronized step, if any.
  std::optional<Step<double>> pop();
  bool has_pending() const noexcept;

  SynchronizationStrategy strategy() const noexcept;

  // IMPLEMENTER: private state (output_queue, last_steps, timestamps, strategy).
};

}  // namespace pelko::synchronizer
