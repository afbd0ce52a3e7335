/*
 * Checks the formula tree type through its public builders: how a formula prints, which signals it
 * reads, how it copies and moves, how deep it is and when two are equal. Most tests are tables of
 * a built formula beside its expected result, run in a loop that reports the formula when a row
 * fails. The printed text also serves the ownership tests, which compare it before and after a
 * copy, move or destruction to show that a whole subtree survived. The tests share no state, so
 * they can run in any order.
 */
#include "formula_definition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace pelko::formula_definition {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes bounds with a nanosecond part, as {seconds, nanoseconds}: {1, 500'000'000} prints as 1.5.
// The bounds are passed on in the order given, even when the start is after the end.
TimeInterval interval(Duration start, Duration end) { return {start, end}; }

// Sorting gives the comparison a fixed order whatever order the set iterates in. Duplicates are
// kept, so a signal reported twice would fail a test instead of vanishing here.
std::vector<std::string> sorted_signals(const FormulaDefinition& f) {
  std::vector<std::string> out;
  for (Name n : f.get_signal_identifiers()) out.emplace_back(n.view());
  std::ranges::sort(out);
  return out;
}

// ---------------------------------------------------------------------------
// Display

struct DisplayCase {
  FormulaDefinition formula;
  std::string text;
};

TEST(FormulaDisplay, Templates) {
  const DisplayCase cases[] = {
      {gt("x", 0.5), "x > 0.5"},
      {lt("x", 5), "x < 5"},
      {gt_var("x", "th"), "x > $th"},
      {lt_var("x", "th"), "x < $th"},
      {true_(), "True"},
      {false_(), "False"},
      {globally(interval_secs(0, 5), gt("x", 0.5)), "G[0, 5](x > 0.5)"},
      {eventually(interval({1, 500'000'000}, {2, 0}), lt("y", -1.5)),
       "F[1.5, 2](y < -1.5)"},
      // what the parser makes of "x >= 5" and "x <= $th"
      {not_(lt("x", 5)), "¬(x < 5)"},
      {not_(gt_var("x", "th")), "¬(x > $th)"},
      {until(interval({0, 250'000'000}, {1, 0}), gt("a", 1), lt("b", 2)),
       "(a > 1) U[0.25, 1] (b < 2)"},
      {implies(gt("a", 1), lt("b", 2)), "(a > 1) → (b < 2)"},
      {or_(gt("a", 1), lt("b", 2)), "(a > 1) v (b < 2)"},
      {and_(and_(gt("a", 1), gt("b", 2)), gt("z", 3)), "((a > 1) ∧ (b > 2)) ∧ (z > 3)"},
      {and_(true_(), false_()), "(True) ∧ (False)"},
      {not_(not_(true_())), "¬(¬(True))"},
      {globally(interval_secs(1, 2), eventually(interval_secs(0, 3), gt("x", 0))),
       "G[1, 2](F[0, 3](x > 0))"},
      {until(interval_secs(0, 1), or_(gt("a", 0), gt("b", 0)),
             implies(gt("c", 0), not_(gt("d", 0)))),
       "((a > 0) v (b > 0)) U[0, 1] ((c > 0) → (¬(d > 0)))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.formula.to_string(), c.text);
    std::ostringstream stream;
    // The stream operator must give the same text as to_string().
    stream << c.formula;
    EXPECT_EQ(stream.str(), c.text);
  }
}

// Spells out the UTF-8 bytes, so the check does not depend on how an editor shows or saves the
// symbols. A hex escape runs on while hex digits follow; here a space or a parenthesis ends each
// one.
TEST(FormulaDisplay, ConnectivesAreTheExactCharacters) {
  // U+2227, the ASCII letter v (not U+2228), U+00AC and U+2192.
  EXPECT_EQ(and_(true_(), true_()).to_string(), "(True) \xe2\x88\xa7 (True)");
  EXPECT_EQ(or_(true_(), true_()).to_string(), "(True) v (True)");
  EXPECT_EQ(not_(true_()).to_string(), "\xc2\xac(True)");
  EXPECT_EQ(implies(true_(), true_()).to_string(), "(True) \xe2\x86\x92 (True)");
}

// Numbers print in full without an exponent, with the fewest digits that identify the double. The
// seconds of Duration::max(), 2^64 - 1, therefore appear as 18446744073709552000, rounded as a
// double would be.
TEST(FormulaDisplay, NumbersAndBounds) {
  const DisplayCase cases[] = {
      {gt("x", kNaN), "x > NaN"},
      {gt("x", kInf), "x > inf"},
      {lt("x", -kInf), "x < -inf"},
      {gt("x", 1e-7), "x > 0.0000001"},
      {gt("x", -0.0), "x > -0"},
      {gt("x", 1e20), "x > 100000000000000000000"},
      {gt("x", 0.1 + 0.2), "x > 0.30000000000000004"},
      {eventually(interval({0, 1}, {0, 0}), true_()), "F[0.000000001, 0](True)"},
      // builders do not order the bounds
      {eventually(interval_secs(5, 1), true_()), "F[5, 1](True)"},
      {globally(interval({10'000'000'000'000'000'000u, 0}, Duration::max()), true_()),
       "G[10000000000000000000, 18446744073709552000](True)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.formula.to_string(), c.text);
}

// Names are neither quoted nor escaped, and an empty one leaves just its surroundings: " > 1" for
// a signal, a bare $ for a variable.
TEST(FormulaDisplay, NamesAreVerbatim) {
  EXPECT_EQ(gt("", 1).to_string(), " > 1");
  EXPECT_EQ(gt("a b", 1).to_string(), "a b > 1");
  EXPECT_EQ(lt_var("q\"uote", "back\\slash").to_string(), "q\"uote < $back\\slash");
  EXPECT_EQ(gt_var("θ", "").to_string(), "θ > $");
}

// ---------------------------------------------------------------------------
// Signal identifiers

TEST(FormulaSignals, EveryComparisonOnceAndNoVariables) {
  struct Case {
    FormulaDefinition formula;
    // Must be listed in ascending order, since it is compared with sorted output; the empty name
    // comes first.
    std::vector<std::string> signals;
  };
  const Case cases[] = {
      {true_(), {}},
      {and_(true_(), not_(false_())), {}},
      {gt_var("x", "th"), {"x"}},
      {lt_var("x", "x"), {"x"}},
      {and_(gt("x", 1), lt("x", 2)), {"x"}},
      {until(interval_secs(0, 1), gt("a", 1), lt("b", 2)), {"a", "b"}},
      {implies(gt_var("a", "v"), eventually(interval_secs(0, 1), lt_var("b", "w"))),
       {"a", "b"}},
      {or_(globally(interval_secs(0, 1), not_(gt("c", 0))), gt("", 0)), {"", "c"}},
      {and_(and_(gt("a", 1), gt("b", 2)),
            until(interval_secs(0, 2), not_(gt("a", 0)), or_(gt("c", 1), lt("b", 0)))),
       {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula.to_string());
    EXPECT_EQ(sorted_signals(c.formula), c.signals);
    EXPECT_EQ(c.formula.get_signal_identifiers().size(), c.signals.size());
  }
}

// ---------------------------------------------------------------------------
// Copies, moves, depth and equality

TEST(FormulaDefinition, CopiesAreDeepAndShareNames) {
  auto original = std::make_unique<FormulaDefinition>(
      and_(gt("speed", 1), until(interval_secs(0, 2), true_(), lt_var("load", "max"))));
  const std::string text = original->to_string();
  FormulaDefinition copy = *original;

  // This reference points into the original's tree, so it may be used only until the reset below.
  const auto& a = std::get<And>(original->node());
  const auto& b = std::get<And>(copy.node());
  EXPECT_NE(&*a.left, &*b.left);
  // One level further down, to show that the copy did not stop at the top node's children.
  EXPECT_NE(&*std::get<Until>(a.right->node()).right,
            &*std::get<Until>(b.right->node()).right);
  // The nodes differ but the name's id is the same in both.
  EXPECT_EQ(std::get<GreaterThan>(a.left->node()).signal.id(),
            std::get<GreaterThan>(b.left->node()).signal.id());

  FormulaDefinition assigned = true_();
  assigned = *original;
  original.reset();  // the copies own their subtrees
  EXPECT_EQ(copy.to_string(), text);
  EXPECT_EQ(assigned.to_string(), text);
  // Replacing a formula that was assigned from copy must leave copy's own tree untouched.
  assigned = copy;
  assigned = false_();
  EXPECT_EQ(copy.to_string(), text);
}

TEST(FormulaDefinition, MovedFromFormulaStaysSafe) {
  FormulaDefinition source = and_(gt("a", 1), not_(gt("b", 2)));
  FormulaDefinition target = std::move(source);
  EXPECT_EQ(target.to_string(), "(a > 1) ∧ (¬(b > 2))");
  // The moved-from children read as True: printing and copying do not crash.
  EXPECT_EQ(source.to_string(), "(True) ∧ (True)");  // NOLINT(bugprone-use-after-move)
  FormulaDefinition copy = source;
  EXPECT_EQ(copy.to_string(), "(True) ∧ (True)");
  EXPECT_TRUE(copy.get_signal_identifiers().empty());
  // A moved-from formula can be assigned to and is then a full value again.
  source = target;
  EXPECT_EQ(source, target);
}

// A leaf counts as 1 and every other node as one more than its deepest child: the and_ row has
// children of depth 1 and 3, hence 4.
TEST(FormulaDefinition, Depth) {
  const std::pair<FormulaDefinition, std::uint32_t> cases[] = {
      {true_(), 1},
      {gt("x", 1), 1},
      {not_(gt("x", 1)), 2},
      {and_(gt("a", 1), not_(not_(gt("b", 1)))), 4},
      {until(interval_secs(0, 1), not_(true_()), false_()), 3},
      {globally(interval_secs(0, 1), eventually(interval_secs(0, 1), false_())), 3},
      {implies(or_(true_(), false_()), true_()), 3},
  };
  for (const auto& [formula, depth] : cases) {
    EXPECT_EQ(formula.depth(), depth) << formula.to_string();
    EXPECT_EQ(FormulaDefinition(formula).depth(), depth);
  }
}

TEST(FormulaDefinition, NestingAtTheLimitCopiesAndPrints) {
  FormulaDefinition f = gt("x", 0);
  // Starts at 1 because the comparison is already one level; the loop adds kMaxNestingDepth - 1
  // negations, each printing one closing parenthesis, which the suffix below counts.
  for (std::uint32_t i = 1; i < kMaxNestingDepth; ++i) f = not_(std::move(f));
  EXPECT_EQ(f.depth(), kMaxNestingDepth);
  FormulaDefinition copy = f;
  const std::string text = copy.to_string();
  EXPECT_TRUE(text.ends_with("(x > 0" + std::string(kMaxNestingDepth - 1, ')')));
  EXPECT_EQ(sorted_signals(copy), (std::vector<std::string>{"x"}));
}

TEST(FormulaDefinition, StructuralEquality) {
  struct Case {
    FormulaDefinition a;
    FormulaDefinition b;
    bool equal;
  };
  const Case cases[] = {
      {gt("x", 1), gt("x", 1), true},
      {gt("x", kNaN), gt("x", -kNaN), true},
      {gt("x", 0.0), gt("x", -0.0), false},
      {gt("x", 1), gt("y", 1), false},
      {gt("x", 1), lt("x", 1), false},
      {gt_var("x", "a"), gt_var("x", "b"), false},
      {lt_var("x", "a"), lt_var("x", "a"), true},
      {and_(true_(), false_()), and_(true_(), false_()), true},
      {and_(true_(), false_()), or_(true_(), false_()), false},
      {and_(true_(), false_()), and_(false_(), true_()), false},
      {eventually(interval_secs(0, 1), true_()), eventually(interval_secs(0, 1), true_()),
       true},
      {eventually(interval_secs(0, 1), true_()), eventually(interval_secs(0, 2), true_()),
       false},
      {eventually(interval_secs(0, 1), true_()), globally(interval_secs(0, 1), true_()),
       false},
      {until(interval_secs(0, 1), gt("a", 1), gt("b", 1)),
       until(interval_secs(0, 1), gt("a", 1), gt("b", 2)), false},
      {not_(gt("x", 1)), not_(gt("x", 1)), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a << " vs " << c.b;
    // Equality must give the same answer with the sides exchanged.
    EXPECT_EQ(c.b == c.a, c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace pelko::formula_definition
