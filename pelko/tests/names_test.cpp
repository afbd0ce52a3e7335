// Name lifetimes across the whole core: every name a formula, a store or a
// monitor uses stays valid while that object lives, and the name table goes
// back to its earlier size once they are all gone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core.hpp"
#include "formula_definition.hpp"
#include "monitor.hpp"
#include "parser.hpp"

namespace pelko {
namespace {

using core::Duration;
using core::Name;
using core::OwnedName;
using core::Semantics;
using core::Step;
using monitor::StlMonitor;

template <class T>
StlMonitor<T> build(const formula_definition::FormulaDefinition& formula, core::Algorithm algorithm,
                    Semantics semantics, core::Variables variables = {}) {
  auto built = StlMonitor<T>::builder()
                   .formula(formula)
                   .semantics(semantics)
                   .algorithm(algorithm)
                   .variables(variables)
                   .build();
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

TEST(NameLifetime, TableReturnsToItsSizeWhenOwnersDie) {
  const std::size_t before = core::name_table_size();
  for (core::Algorithm algorithm : {core::Algorithm::Incremental, core::Algorithm::Naive}) {
    {
      // The monitor outlives the formula it was built from and the caller's
      // names: its tree and its signal table own what they use.
      std::optional<StlMonitor<double>> monitor;
      {
        // The naive evaluator reads no runtime variables.
        auto formula = parser::parse_stl(algorithm == core::Algorithm::Naive
                                             ? "G[0, 2]((lt_a > 0) && (lt_b < 5))"
                                             : "G[0, 2]((lt_a > 0) && (lt_b < $lt_th))");
        ASSERT_TRUE(formula.has_value());
        core::Variables variables;
        const OwnedName th = OwnedName::intern("lt_th");
        variables.set(th, 5.0);
        monitor.emplace(
            build<double>(*formula, algorithm, Semantics::DelayedQuantitative, variables));
      }
      const std::size_t built = core::name_table_size();
      EXPECT_GT(built, before);
      double last = 0;
      for (int i = 0; i < 50; ++i) {
        // Fresh owners each time, dropped right after the call.
        const OwnedName a = OwnedName::intern("lt_a");
        const OwnedName b = OwnedName::intern("lt_b");
        const Duration t = Duration::from_secs(static_cast<std::uint64_t>(i));
        ASSERT_TRUE(monitor->process_step(Step<double>{a, 1.0, t}).has_value());
        auto out = monitor->process_step(Step<double>{b, 2.0, t});
        ASSERT_TRUE(out.has_value());
        for (const auto& e : out->evaluations) {
          for (const auto& o : e.outputs) last = o.value;
        }
        // Signals the formula does not read: ignored, so not kept either.
        const OwnedName unread = OwnedName::intern("lt-unread-" + std::to_string(i));
        ASSERT_TRUE(monitor->process_step(Step<double>{unread, 0.0, t}).has_value());
      }
      EXPECT_EQ(last, 1.0);  // min(a, th - b) = min(1, 3): the tree still sees its names
      EXPECT_EQ(core::name_table_size(), built);
    }
    EXPECT_EQ(core::name_table_size(), before);
  }
}

TEST(NameLifetime, FormulaCopiesShareAndReleaseTheirNames) {
  const std::size_t before = core::name_table_size();
  {
    std::optional<formula_definition::FormulaDefinition> formula;
    {
      auto parsed = parser::parse_stl("F[0, 1](copy_x > 1) || (copy_y < $copy_v)");
      ASSERT_TRUE(parsed.has_value());
      formula = std::move(*parsed);
    }
    EXPECT_EQ(core::name_table_size(), before + 3);
    std::vector<formula_definition::FormulaDefinition> copies(10, *formula);
    formula.reset();
    EXPECT_EQ(core::name_table_size(), before + 3);
    auto built = formula_definition::gt_var("copy_x", "copy_v");
    EXPECT_EQ(core::name_table_size(), before + 3);
  }
  EXPECT_EQ(core::name_table_size(), before);
  // A formula that fails to parse keeps nothing.
  EXPECT_FALSE(parser::parse_stl("(fail_a > 1) && (fail_b >").has_value());
  EXPECT_EQ(core::name_table_size(), before);
}

}  // namespace
}  // namespace pelko
