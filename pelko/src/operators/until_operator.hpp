// Bounded until, φ U[a, b] ψ: ψ holds at some time point t' in [t + a, t + b]
// while φ holds at every time point from t up to and including t'.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core.hpp"
#include "formula_definition.hpp"
#include "operators/domain.hpp"
#include "operators/operand.hpp"
#include "operators/progress.hpp"
#include "operators/routing.hpp"
#include "operators/time_point_set.hpp"
#include "operators/time_points.hpp"
#include "operators/until_window.hpp"
#include "ring_buffer.hpp"
#include "snapshot.hpp"

namespace pelko::operators::until_operator {

using core::Duration;
using formula_definition::TimeInterval;

/// The until operator of the incremental algorithm. Operand outputs are kept
/// in one cache per operand and paired by timestamp, so operands that report
/// different time points, or report them at different moments (different
/// lookaheads), are combined correctly.
///
/// The delayed variant evaluates each time point once, when its window is
/// complete, and slides one window along (UntilWindow: amortised constant
/// work per time point, whatever b and the input). The eager and interval
/// variants evaluate time points while their windows are still open, decide
/// early or re-report them, and scan each window from its time point on; the
/// scan stops once the rest of the window cannot change the value, but on
/// monotone input (φ rising while ψ falls) it runs to the window's end.
template <class T>
class Until final : public core::StlOperatorAndSignalIdentifier<T>, public TimePoints {
 public:
  using Cache = ring_buffer::RingBuffer<T>;

  Until(TimeInterval interval, core::OperatorPtr<T> left, core::OperatorPtr<T> right,
        Variant variant, Cache left_cache = {}, Cache right_cache = {});
  Until(const Until& other);

  core::OperatorPtr<T> clone() const override;
  std::string to_string() const override;
  core::NameSet get_signal_identifiers() override;
  void track_context(const core::NameSet& signals) override;
  [[nodiscard, gnu::flatten]] std::expected<void, core::UpdateFailure> update(
      const core::Step<double>& step, core::Outputs<T>& out) override;
  Duration get_max_lookahead() const override { return max_lookahead_; }
  void save_state(snapshot::Writer& out) const override;
  void load_state(snapshot::Reader& in) override;

  const Cache& left_cache() const noexcept { return left_cache_; }
  const Cache& right_cache() const noexcept { return right_cache_; }
  const TimePointSet& pending() const noexcept { return pending_; }
  const TimeInterval& interval() const noexcept { return interval_; }
  Variant variant() const noexcept { return variant_; }

  /// Whether the delayed variant scans each time point's window, as the
  /// eager and interval variants do, instead of sliding one window along (the
  /// default). The scan is the reference the window is checked against.
  void use_scan(bool scan) noexcept { scan_ = scan; }

 private:
  struct Evaluation {
    T value;              // fold of the candidates; meaningful when has_candidate
    bool has_candidate;   // some t' in [t + a, upper] was reached by the φ-run
    bool decided;         // eager: the φ-run failed and no candidate can change
  };

  // left_index and right_index: where t is, or would go, in each cache.
  Evaluation evaluate(Duration t, std::size_t left_index, std::size_t right_index,
                      Duration now) const;
  // now: the step time; reached: the time every signal the operands read has
  // reached (nothing while one has sent no sample), which decides completeness.
  void emission_pass(Duration now, std::optional<Duration> reached, core::Outputs<T>& out);

  TimeInterval interval_;
  Operand<T> left_;
  Operand<T> right_;
  Progress progress_;
  Variant variant_;
  Duration max_lookahead_;
  Cache left_cache_;
  Cache right_cache_;
  Duration newest_left_;
  Duration newest_right_;
  // The latest time point whose output is final. A later operand report at or
  // before it (a right operand catching up on a time point decided early, or
  // re-reporting a paired one) must not make it pending, and so owed, again:
  // the caches may already be pruned past it.
  std::optional<Duration> last_finished_;
  Routing routing_;
  TimePointSet pending_;
  // The delayed variant's window over the caches: derived state, rebuilt
  // from the caches whenever it could disagree with them (see UntilWindow).
  detail::UntilWindow<T> window_;
  bool scan_ = false;
  // Reused scratch, so that the steady state allocates nothing.
  core::Outputs<T> left_out_;
  core::Outputs<T> right_out_;
  std::vector<std::size_t> finished_;
};

extern template class Until<bool>;
extern template class Until<double>;
extern template class Until<core::RobustnessInterval>;

}  // namespace pelko::operators::until_operator
