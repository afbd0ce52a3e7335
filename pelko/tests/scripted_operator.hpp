// A test double for operator children: emits whatever the test scripts for
// each incoming step, and reads the signals the test gives it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core.hpp"

namespace pelko::testing {

template <class T>
class Scripted final : public core::StlOperatorAndSignalIdentifier<T> {
 public:
  using Script = std::function<void(const core::Step<double>&, core::Outputs<T>&)>;

  Scripted(Script script, core::NameSet signals, core::Duration lookahead = {},
           std::string text = "scripted")
      : script_(std::move(script)),
        signals_(std::move(signals)),
        lookahead_(lookahead),
        text_(std::move(text)) {}

  /// A child that, for every step of `signal`, emits (step.timestamp, f(step.value)).
  static std::unique_ptr<Scripted> mapping(core::Name signal, std::function<T(double)> f) {
    return std::make_unique<Scripted>(
        [signal, f](const core::Step<double>& s, core::Outputs<T>& out) {
          if (s.signal == signal) out.push_back({core::Name::output(), f(s.value), s.timestamp});
        },
        core::NameSet{signal});
  }

  std::unique_ptr<core::StlOperatorAndSignalIdentifier<T>> clone() const override {
    return std::make_unique<Scripted>(script_, signals_, lookahead_, text_);
  }
  std::string to_string() const override { return text_; }
  core::NameSet get_signal_identifiers() override { return signals_; }
  std::expected<void, core::UpdateFailure> update(const core::Step<double>& step,
                                                  core::Outputs<T>& out) override {
    ++calls;
    script_(step, out);
    return {};
  }
  core::Duration get_max_lookahead() const override { return lookahead_; }

  int calls = 0;

 private:
  Script script_;
  core::NameSet signals_;
  core::Duration lookahead_;
  std::string text_;
};

}  // namespace pelko::testing
