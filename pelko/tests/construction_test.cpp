/*
 * Checks that a formula turns into the right operator and that this operator then reports the
 * right values at the right update. Formulas come from the builder functions in the formula
 * namespace or from parsed text, and both kinds go through build_incremental_operator together
 * with a semantics and a variable store. The output type T has to fit the semantics, a pairing
 * that for_each_semantics holds in one place. Structure is judged by casting the root node and
 * comparing its text, lookahead and signals. Behaviour is judged by feeding steps through run,
 * which tags each output with the index of the update that produced it.
 */
#include "operators/construction.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "operators/binary_operators.hpp"
#include "operators/fused_formula.hpp"
#include "operators/not_operator.hpp"
#include "operators/unary_temporal_operators.hpp"
#include "operators/until_operator.hpp"
#include "parser.hpp"

namespace {

using pelko::core::Duration;
using pelko::core::Name;
using pelko::core::NameSet;
using pelko::core::OperatorPtr;
using pelko::core::Outputs;
using pelko::core::RobustnessInterval;
using pelko::core::Semantics;
using pelko::core::Step;
using pelko::core::Variables;
using pelko::operators::build_incremental_operator;
using pelko::operators::Variant;
namespace fd = pelko::formula_definition;
namespace bin = pelko::operators::binary_operators;
namespace tmp = pelko::operators::unary_temporal_operators;
using pelko::operators::not_operator::Not;
using pelko::operators::until_operator::Until;

using I = RobustnessInterval;
// The upper bound expected of an interval while its window is still open, since a later sample
// could be arbitrarily large.
constexpr double kInf = std::numeric_limits<double>::infinity();

Duration secs(std::uint64_t s) { return Duration::from_secs(s); }
// Interns the signal text, so a step matches a predicate that was built from the same text.
// Timestamps are whole seconds.
Step<double> step(const char* signal, double value, std::uint64_t t) {
  return {Name::intern(signal), value, secs(t)};
}

// Runs `f.operator()<T>(semantics, variant)` for each semantics with the
// output domain the monitor pairs it with and the variant it must select.
template <class F>
void for_each_semantics(F&& f) {
  {
    // Each trace sits in its own block so that it ends before the next call; a failure then
    // carries the label of one semantics only.
    SCOPED_TRACE("Rosi");
    // T appears in none of the call's parameters, so it cannot be deduced and has to be passed
    // through an explicit operator() call.
    f.template operator()<I>(Semantics::RobustnessInterval, Variant::Interval);
  }
  {
    SCOPED_TRACE("DelayedQuantitative");
    f.template operator()<double>(Semantics::DelayedQuantitative, Variant::Delayed);
  }
  {
    SCOPED_TRACE("DelayedQualitative");
    f.template operator()<bool>(Semantics::DelayedQualitative, Variant::Delayed);
  }
  {
    SCOPED_TRACE("EagerQualitative");
    f.template operator()<bool>(Semantics::EagerQualitative, Variant::Eager);
  }
}

// Feeds the steps and returns every output as (update index, step).
template <class T>
std::vector<std::pair<std::size_t, Step<T>>> run(pelko::core::StlOperatorAndSignalIdentifier<T>& op,
                                                 const std::vector<Step<double>>& steps) {
  std::vector<std::pair<std::size_t, Step<T>>> got;
  Outputs<T> out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // One buffer serves all steps. It is emptied before each update so that what it holds
    // afterwards belongs to step i alone.
    out.clear();
    // An EXPECT rather than an ASSERT, because gtest's ASSERT macros return without a value and
    // cannot be used in a function that returns one.
    EXPECT_TRUE(op.update(steps[i], out).has_value());
    for (const auto& o : out) got.emplace_back(i, o);
  }
  return got;
}

// 250,000,000 ns is 0.25 s, so the lower bound has a fraction that must survive in the interval
// and print as U[0.25, 1].
fd::TimeInterval quarter_to_one() { return {Duration{0, 250'000'000}, secs(1)}; }

// One formula with the text and the lookahead its operator must report. Empty braces mean a
// lookahead of zero, as in the rows without a temporal operator.
struct TextRow {
  fd::FormulaDefinition formula;
  std::string text;
  Duration lookahead;
};

// A temporal row looks ahead by its upper bound, and a connective by the larger of its sides:
// max(0, 5) = 5 for the conjunction with F[0, 5], and max(3, 4) = 4 for the last row. The
// implications expect the text of a negated left side joined by "or", because that is the form in
// which they are built.
std::vector<TextRow> text_rows() {
  using namespace fd;
  return {
      {gt("x", 5), "x > 5", {}},
      {lt("x", 0.5), "x < 0.5", {}},
      {gt_var("x", "th"), "x > $th", {}},
      {lt_var("x", "th"), "x < $th", {}},
      {true_(), "True", {}},
      {false_(), "False", {}},
      {not_(gt("x", 5)), "\u00AC(x > 5)", {}},
      {and_(gt("x", 0), gt("y", 0)), "(x > 0) \u2227 (y > 0)", {}},
      {or_(gt("x", 0), gt("y", 0)), "(x > 0) v (y > 0)", {}},
      {implies(gt("x", 0), gt("y", 0)), "(\u00AC(x > 0)) v (y > 0)", {}},
      {eventually(interval_secs(0, 5), gt("x", 0.5)), "F[0, 5](x > 0.5)", secs(5)},
      {globally(interval_secs(1, 2), lt("x", 0)), "G[1, 2](x < 0)", secs(2)},
      {until(quarter_to_one(), gt("a", 1), lt("b", 2)), "(a > 1) U[0.25, 1] (b < 2)", secs(1)},
      {and_(gt("x", 0), eventually(interval_secs(0, 5), gt("y", 0))),
       "(x > 0) \u2227 (F[0, 5](y > 0))", secs(5)},
      {implies(globally(interval_secs(0, 3), gt_var("x", "th")),
               until(interval_secs(1, 4), true_(), not_(lt("y", 1)))),
       "(\u00AC(G[0, 3](x > $th))) v ((True) U[1, 4] (\u00AC(y < 1)))", secs(4)},
  };
}

// Text, lookahead and signals do not depend on the semantics, so one table serves all four. The
// variant is left unnamed because the next test checks it.
TEST(Construction, EveryNodeKindPrintsAndLooksAheadUnderEverySemantics) {
  // Stays empty on purpose: the rows with $th must still build and print, since a missing variable
  // shows only when a step is evaluated.
  Variables vars;
  for_each_semantics([&]<class T>(Semantics semantics, Variant) {
    for (const auto& row : text_rows()) {
      SCOPED_TRACE(row.text);
      OperatorPtr<T> op = build_incremental_operator<T>(row.formula, semantics, vars);
      ASSERT_NE(op, nullptr);
      EXPECT_EQ(op->to_string(), row.text);
      EXPECT_EQ(op->get_max_lookahead(), row.lookahead);
      // The tree reads exactly the formula's signals.
      EXPECT_EQ(op->get_signal_identifiers(), row.formula.get_signal_identifiers());
    }
  });
}

// Each cast checks the node type and gives access to the variant and the interval, which the base
// operator pointer is not asked for here.
TEST(Construction, ConnectivesAndTemporalOperatorsTakeTheVariantOfTheSemantics) {
  using namespace fd;
  Variables vars;
  for_each_semantics([&]<class T>(Semantics semantics, Variant variant) {
    auto build = [&](const FormulaDefinition& f) {
      // The last argument keeps flat programs out. With true, a delayed window over one signal
      // could be headed by a FusedFormula, and the casts to the tree's own nodes would give null.
      return build_incremental_operator<T>(f, semantics, vars, false);
    };
    auto conj = build(and_(gt("x", 0), gt("y", 0)));
    auto* and_op = dynamic_cast<bin::And<T>*>(conj.get());
    ASSERT_NE(and_op, nullptr);
    EXPECT_EQ(and_op->variant(), variant);

    // An implication is expected to be an Or node too, with its left side negated, so both
    // formulas pass through the same cast.
    for (const auto& f : {or_(gt("x", 0), gt("y", 0)), implies(gt("x", 0), gt("y", 0))}) {
      auto disj = build(f);
      auto* or_op = dynamic_cast<bin::Or<T>*>(disj.get());
      ASSERT_NE(or_op, nullptr);
      EXPECT_EQ(or_op->variant(), variant);
    }

    auto ev = build(eventually(interval_secs(0, 1), gt("x", 0)));
    auto* ev_op = dynamic_cast<tmp::Eventually<T>*>(ev.get());
    ASSERT_NE(ev_op, nullptr);
    EXPECT_EQ(ev_op->variant(), variant);
    EXPECT_EQ(ev_op->interval(), interval_secs(0, 1));

    // The lower bound is not zero here, so an operator that dropped it or assumed a window
    // starting now would fail the interval check.
    auto gl = build(globally(interval_secs(2, 3), gt("x", 0)));
    auto* gl_op = dynamic_cast<tmp::Globally<T>*>(gl.get());
    ASSERT_NE(gl_op, nullptr);
    EXPECT_EQ(gl_op->variant(), variant);
    EXPECT_EQ(gl_op->interval(), interval_secs(2, 3));

    auto un = build(until(quarter_to_one(), gt("x", 0), gt("y", 0)));
    auto* un_op = dynamic_cast<Until<T>*>(un.get());
    ASSERT_NE(un_op, nullptr);
    EXPECT_EQ(un_op->variant(), variant);
    EXPECT_EQ(un_op->interval(), quarter_to_one());

    // Not has only its type checked. The built operator is a temporary that dies at the end of
    // this statement, so the cast pointer is compared and not kept.
    EXPECT_NE(dynamic_cast<Not<T>*>(build(not_(true_())).get()), nullptr);
  });
}

// In these rows a flat program heads the operator only under a delayed semantics, with a window
// and exactly one signal. A variable is accepted under G, as in G[0, 10](x > $k || true), but not
// as a direct side of an until: (x > 0) U[0, 2] (x < $k) stays a tree.
TEST(Construction, FlatProgramsTakeTheLargestOneSignalSubtreesWithAWindow) {
  // Which engine heads the built operator: the flat program (for the whole
  // formula) or the tree's own node.
  struct Row {
    const char* formula;
    Semantics semantics;
    bool flat;
  };
  const Row rows[] = {
      {"G[0, 10](x > 0) && F[0, 5](x < 1)", Semantics::DelayedQuantitative, true},
      {"G[0, 10](x > $k || true)", Semantics::DelayedQualitative, true},
      {"G[0, 10](x > 0) && F[0, 5](y < 1)", Semantics::DelayedQuantitative, false},
      {"x > 0 && x < 1", Semantics::DelayedQuantitative, false},  // no window
      {"G[0, 10](true)", Semantics::DelayedQuantitative, false},  // no signal
      {"(x > 0) U[0, 2] G[0, 1](x < 1)", Semantics::DelayedQuantitative, true},
      {"(x > 0) U[0, 2] (x < 1)", Semantics::DelayedQualitative, true},
      {"(x > 0) U[0, 2] (x < $k)", Semantics::DelayedQuantitative, false},
      {"(x > 0) U[0, 2] (y < 1)", Semantics::DelayedQuantitative, false},
      {"(x > 0) U[0, 2] (x < 1)", Semantics::EagerQualitative, false},
      {"G[0, 10](x > 0)", Semantics::EagerQualitative, false},
  };
  Variables vars;
  for (const Row& row : rows) {
    auto parsed = pelko::parser::parse_stl(row.formula);
    ASSERT_TRUE(parsed.has_value()) << row.formula;
    // Builds the formula twice, with flat programs allowed and without, and requires the same text
    // from both, so the choice of engine does not show in to_string. The result tells whether the
    // first build is headed by a flat program.
    auto flat = [&]<class T>() {
      auto op = build_incremental_operator<T>(*parsed, row.semantics, vars, true);
      auto tree = build_incremental_operator<T>(*parsed, row.semantics, vars, false);
      EXPECT_EQ(op->to_string(), tree->to_string()) << row.formula;
      return dynamic_cast<pelko::operators::fused_formula::FusedFormula<T>*>(op.get()) != nullptr;
    };
    // Covers the two output types the rows need: double for DelayedQuantitative and bool for both
    // qualitative semantics. A row with RobustnessInterval would need a branch of its own.
    const bool got = row.semantics == Semantics::DelayedQuantitative ? flat.operator()<double>()
                                                                      : flat.operator()<bool>();
    EXPECT_EQ(got, row.flat) << row.formula;
  }
}

// The first formula shows the difference: it reads x and y, so in arrival order G and F are taken
// separately, while with aligned signals the whole conjunction is one subtree. In the second, G
// reads two signals and has no smaller window inside, so in arrival order only F[0, 5](z < 1) is
// left.
TEST(Construction, FlatSubtreesAreTheLargestOnesInsideTheTree) {
  // Without synchronization (steps in arrival order) a flat program reads
  // one signal; when the monitor synchronizes the signals it reads several,
  // but no constant or variable among them.
  struct Row {
    // The expected lists are compared as vectors, so their order counts: subtrees are listed from
    // left to right in the formula.
    const char* formula;
    std::vector<std::string> subtrees;
    std::vector<std::string> aligned;
  };
  // Held in a named string because one row keeps its c_str() pointer, which must stay valid
  // through the loop.
  const std::string realistic = "G[0, 100]((speed > 30) -> F[0, 20](brake > 0.5))";
  const Row rows[] = {
      {"G[0, 10](x > 0) && F[0, 5](y < 1)",
       {"G[0, 10](x > 0)", "F[0, 5](y < 1)"},
       {"G[0, 10](x > 0) && F[0, 5](y < 1)"}},
      {"G[0, 10](x > 0 || y < 1) && F[0, 5](z < 1)",
       {"F[0, 5](z < 1)"},
       {"G[0, 10](x > 0 || y < 1) && F[0, 5](z < 1)"}},
      {realistic.c_str(), {"F[0, 20](brake > 0.5)"}, {realistic}},
      {"(G[0, 1](x > 0) && !F[0, 2](x < $k)) U[0, 3] (y > 0 || G[0, 1](z > 0 && true))",
       {"G[0, 1](x > 0) && !F[0, 2](x < $k)", "G[0, 1](z > 0 && true)"},
       {"G[0, 1](x > 0) && !F[0, 2](x < $k)", "G[0, 1](z > 0 && true)"}},
      {"G[0, 10](x > 0 || y < 1)", {}, {"G[0, 10](x > 0 || y < 1)"}},
      {"G[0, 5](x > $k || F[0, 1](y < 1))", {"F[0, 1](y < 1)"}, {"F[0, 1](y < 1)"}},
      // An until over one signal is one, but not with a variable: then the
      // parts around it are taken on their own.
      {"(x > 0) U[0, 3] (x < 1) && F[0, 5](y < 1)",
       {"(x > 0) U[0, 3] (x < 1)", "F[0, 5](y < 1)"},
       {"(x > 0) U[0, 3] (x < 1)", "F[0, 5](y < 1)"}},
      {"G[0, 5](x > $k) && (x > 0) U[0, 3] (x < 1)",
       {"G[0, 5](x > $k)", "(x > 0) U[0, 3] (x < 1)"},
       {"G[0, 5](x > $k)", "(x > 0) U[0, 3] (x < 1)"}},
      {"(x > $k) U[0, 3] G[0, 1](x < 1)", {"G[0, 1](x < 1)"}, {"G[0, 1](x < 1)"}},
      {"x > 0 && y > 0", {}, {}},
  };
  for (const Row& row : rows) {
    auto parsed = pelko::parser::parse_stl(row.formula);
    ASSERT_TRUE(parsed.has_value()) << row.formula;
    for (const bool aligned : {false, true}) {
      std::vector<std::string> got;
      for (const auto* subtree :
           pelko::operators::flat_subtrees(*parsed, Semantics::DelayedQuantitative, aligned)) {
        got.push_back(subtree->to_string());
      }
      std::vector<std::string> want;
      for (const std::string& text : aligned ? row.aligned : row.subtrees) {
        // Expected texts are parsed and printed again, so the comparison is between printed forms
        // and does not depend on the spacing or parentheses used in the table. Each of them must
        // therefore be a valid formula.
        want.push_back(pelko::parser::parse_stl(text)->to_string());
      }
      EXPECT_EQ(got, want) << row.formula << (aligned ? " aligned" : "");
      // Eager evaluation has no flat subtrees for any row, whether the signals are aligned or not.
      EXPECT_TRUE(
          pelko::operators::flat_subtrees(*parsed, Semantics::EagerQualitative, aligned).empty());
    }
  }
}

TEST(Construction, ConjunctionOutputsFollowTheVariant) {
  // x = -1 then y = 3 at t = 1: the eager conjunction decides at once, the
  // others once both sides have reported.
  const auto formula = fd::and_(fd::gt("x", 0), fd::gt("y", 0));
  const std::vector<Step<double>> steps = {step("x", -1, 1), step("y", 3, 1)};
  Variables vars;
  // Requires exactly one output and checks which update gave it. As robustness the value is min(-1
  // - 0, 3 - 0) = -1, and the interval has both ends at -1 once y has arrived.
  auto check = [&]<class T>(Semantics semantics, std::size_t update, T value) {
    auto op = build_incremental_operator<T>(formula, semantics, vars);
    (void)op->get_signal_identifiers();
    auto got = run<T>(*op, steps);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, update);
    EXPECT_EQ(got[0].second.timestamp, secs(1));
    EXPECT_EQ(got[0].second.value, value);
  };
  check.operator()<bool>(Semantics::DelayedQualitative, 1, false);
  check.operator()<double>(Semantics::DelayedQuantitative, 1, -1.0);
  check.operator()<bool>(Semantics::EagerQualitative, 0, false);
  check.operator()<I>(Semantics::RobustnessInterval, 1, I{-1, -1});
}

TEST(Construction, ImplicationEvaluatesAsNegatedLeftOrRight) {
  const auto formula = fd::implies(fd::gt("x", 0), fd::gt("y", 0));
  Variables vars;
  auto op = build_incremental_operator<double>(formula, Semantics::DelayedQuantitative, vars);
  (void)op->get_signal_identifiers();
  // max(-(1 - 0), -2 - 0) = -1 at t=1; max(-(-3), 0.5) = 3 at t=2.
  auto got = run<double>(*op, {step("x", 1, 1), step("y", -2, 1), step("x", -3, 2),
                               step("y", 0.5, 2)});
  // Four steps give two outputs, one per timestamp, because each waits until both sides have a
  // value for that time.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second.timestamp, secs(1));
  EXPECT_EQ(got[0].second.value, -1.0);
  EXPECT_EQ(got[1].second.timestamp, secs(2));
  EXPECT_EQ(got[1].second.value, 3.0);
}

TEST(Construction, VariablePredicatesShareTheGivenStore) {
  Variables vars;
  const auto formula = fd::or_(fd::gt_var("x", "th"), fd::lt_var("x", "low"));
  auto op = build_incremental_operator<double>(formula, Semantics::DelayedQuantitative, vars);
  (void)op->get_signal_identifiers();
  Outputs<double> out;
  // Neither variable is set yet. The error names th, the one on the left side of the disjunction.
  auto failed = op->update(step("x", 3, 1), out);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Variable 'th' not found in context");

  // Set after the build, through a copy of the handle.
  Variables handle = vars;
  handle.set(Name::intern("th"), 1);
  handle.set(Name::intern("low"), 0);
  // Starts from an empty buffer so that the size check below counts this update's outputs only.
  out.clear();
  // The same operator goes on after the failed update; setting the variables is enough and no
  // rebuild is needed.
  ASSERT_TRUE(op->update(step("x", 3, 2), out).has_value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].value, 2.0);  // max(3 - 1, 0 - 3)
}

TEST(Construction, EventuallyReportsPerVariant) {
  // F[0, 2](x > 0) on x = -1, 1, -1 at t = 0, 1, 2: true at t = 0, decided
  // by the eager variant as soon as x = 1 arrives, by the delayed one when
  // the window is complete.
  const auto formula = fd::eventually(fd::interval_secs(0, 2), fd::gt("x", 0));
  const std::vector<Step<double>> steps = {step("x", -1, 0), step("x", 1, 1), step("x", -1, 2)};
  Variables vars;

  auto first_report_at_zero = [&]<class T>(Semantics semantics) {
    auto op = build_incremental_operator<T>(formula, semantics, vars);
    auto got = run<T>(*op, steps);
    // Keyed by whole seconds, which is enough because all steps fall on whole seconds. try_emplace
    // leaves an existing key alone, so each time keeps its earliest report even if later updates
    // refine it.
    std::map<std::uint64_t, std::pair<std::size_t, T>> first;
    for (const auto& [update, s] : got) first.try_emplace(s.timestamp.secs, update, s.value);
    EXPECT_TRUE(first.contains(0));
    // If nothing was reported for t = 0, this inserts a default entry, so the caller's comparison
    // still has a value to read after the failed expectation.
    return first[0];
  };
  EXPECT_EQ(first_report_at_zero.operator()<bool>(Semantics::EagerQualitative),
            std::make_pair(std::size_t{1}, true));
  EXPECT_EQ(first_report_at_zero.operator()<bool>(Semantics::DelayedQualitative),
            std::make_pair(std::size_t{2}, true));
  // The window [0, 2] is complete at update 2, and the value is max(-1, 1, -1) = 1.
  EXPECT_EQ(first_report_at_zero.operator()<double>(Semantics::DelayedQuantitative),
            std::make_pair(std::size_t{2}, 1.0));

  // The interval variant reports t = 0 from the first step on and ends exact.
  auto op = build_incremental_operator<I>(formula, Semantics::RobustnessInterval, vars);
  auto got = run<I>(*op, steps);
  std::vector<std::pair<std::size_t, I>> at_zero;
  for (const auto& [update, s] : got) {
    if (s.timestamp == secs(0)) at_zero.emplace_back(update, s.value);
  }
  // Stops the test here if the list is empty, since front() and back() need at least one element.
  ASSERT_FALSE(at_zero.empty());
  EXPECT_EQ(at_zero.front().first, 0u);
  // After x = -1 the maximum is at least -1 and has no upper limit yet. Once the window has
  // closed, both ends are max(-1, 1, -1) = 1.
  EXPECT_EQ(at_zero.front().second, (I{-1, kInf}));
  EXPECT_EQ(at_zero.back().second, (I{1, 1}));
}

TEST(Construction, BuildsFromACopyThatOutlivesTheDefinition) {
  Variables vars;
  OperatorPtr<bool> op;
  {
    // Destroyed at the end of this block, while the operator is updated and printed afterwards, so
    // the operator must hold no reference into it. The right side reads no signal, so the single
    // step of x is enough for an output.
    const auto formula = fd::and_(fd::gt("x", 0), fd::not_(fd::false_()));
    op = build_incremental_operator<bool>(formula, Semantics::DelayedQualitative, vars);
  }
  (void)op->get_signal_identifiers();
  auto got = run<bool>(*op, {step("x", 1, 1)});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].second.value);
  EXPECT_EQ(op->to_string(), "(x > 0) \u2227 (\u00AC(False))");
}

}  // namespace
