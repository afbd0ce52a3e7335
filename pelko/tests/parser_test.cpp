/*
 * Runs the formula parser over tables of texts and compares the outcome with an expected display
 * text, or with an exact error message and position. Accepted texts go through parse_stl and then
 * to_string; where the display could hide a detail, a test opens the node itself. Further tests
 * probe the nesting limit on both sides of its edge, drive single Parser operations while watching
 * the position they leave, and check the Unicode predicates and the UTF-8 decoder. The tables are
 * built before the tests run, in order of definition, so a string constant used in a table has to
 * stand above it.
 */
#include "parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>

#include "unicode.hpp"

namespace {

using pelko::core::Name;
using pelko::formula_definition::FormulaDefinition;
using pelko::parser::kNestingTooDeep;
using pelko::parser::parse_stl;
using pelko::parser::Parser;
using pelko::parser::ParseError;
namespace fd = pelko::formula_definition;
namespace unicode = pelko::core::unicode;

// Reserves the full length first, so that the million-character inputs below are built without
// regrowing the string. A count of zero gives an empty string.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---------------------------------------------------------------------------
// Accepted texts and the formula they make, by display text.

struct Accepted {
  // Passed to parse_stl as it stands, white space included.
  std::string input;
  // The display puts operands in parentheses, so it shows how the parser grouped the text and not
  // just that it accepted it.
  std::string display;
};

// The value is 10^399, far above the largest double (about 1.8e308), so it reads as infinity. The
// length matters too: in the refused texts "F[0, " is 5 bytes, the digits fill bytes 5 to 404, the
// "]" is byte 405, and the expected position is 406.
const std::string kFourHundredDigits = "1" + std::string(399, '0');
// The value is 10^-401, less than half the smallest subnormal (about 4.9e-324), so it rounds to
// zero and only the sign survives.
const std::string kTinyFraction = "0." + std::string(400, '0') + "1";

const Accepted kAccepted[] = {
    // Temporal prefixes and intervals.
    {"G[0, 5](x > 0.5)", "G[0, 5](x > 0.5)"},
    {"F [0, 1] (x>1)", "F[0, 1](x > 1)"},
    {"G[0.1, 0.3](x > 1)", "G[0.1, 0.3](x > 1)"},
    {"eventually [0,1](x>1)", "F[0, 1](x > 1)"},
    {"F[.5, 1.](x > 1)", "F[0.5, 1](x > 1)"},
    {"F[-0, 1](x > 1)", "F[0, 1](x > 1)"},
    {"F[2, 2](x > 1)", "F[2, 2](x > 1)"},
    {"F[0, 10000000000000000000](x > 1)", "F[0, 10000000000000000000](x > 1)"},
    {"F[0,1](F[0,2](x > 1))", "F[0, 1](F[0, 2](x > 1))"},
    // Comparisons and the right-hand side.
    {"x >= 5", "¬(x < 5)"},
    {"x>=-3.25", "¬(x < -3.25)"},
    {"x <= $th", "¬(x > $th)"},
    {"x <= 2", "¬(x > 2)"},
    {"x >= th", "¬(x < $th)"},
    {"x > y", "x > $y"},
    {"x < $ th", "x < $th"},
    {"x > 5.", "x > 5"},
    {"x > .5", "x > 0.5"},
    {"x > -.5", "x > -0.5"},
    {"x > 007", "x > 7"},
    {"x > -0", "x > -0"},
    {"x > true", "x > $true"},
    // Correct rounding: 2^53 + 1 lies halfway and goes to the even neighbour.
    {"x > 9007199254740993", "x > 9007199254740992"},
    {"x > 0.1", "x > 0.1"},
    // Numerals beyond the range of a double.
    {"x > " + kFourHundredDigits, "x > inf"},
    {"x > -" + kFourHundredDigits, "x > -inf"},
    {"x > " + kTinyFraction, "x > 0"},
    {"x > -" + kTinyFraction, "x > -0"},
    // Precedence and associativity.
    {"a > 1 && b > 2 || c > 3", "((a > 1) ∧ (b > 2)) v (c > 3)"},
    {"a > 1 or b > 2 and c > 3", "(a > 1) v ((b > 2) ∧ (c > 3))"},
    {"a > 1 && b > 2 && c > 3", "((a > 1) ∧ (b > 2)) ∧ (c > 3)"},
    {"a > 1 || b > 2 -> c > 3", "((a > 1) v (b > 2)) → (c > 3)"},
    {"a > 1 -> b > 2 || c > 3", "(a > 1) → ((b > 2) v (c > 3))"},
    {"a > 1 -> b > 2 -> c > 3", "(a > 1) → ((b > 2) → (c > 3))"},
    {"a > 1 U[0,1] b > 2 U[0,2] c > 3", "((a > 1) U[0, 1] (b > 2)) U[0, 2] (c > 3)"},
    {"a > 1 U[0,1] b > 2 && c > 3", "((a > 1) U[0, 1] (b > 2)) ∧ (c > 3)"},
    {"x > 1 until[0,1] y > 2", "(x > 1) U[0, 1] (y > 2)"},
    {"(a > 1 || b > 2) U[0,1] !c > 3", "((a > 1) v (b > 2)) U[0, 1] (¬(c > 3))"},
    {"(a > 1 -> b > 2) && c > 3", "((a > 1) → (b > 2)) ∧ (c > 3)"},
    // Prefix operators.
    {"!a > 1 U[0, 1] b > 2", "(¬(a > 1)) U[0, 1] (b > 2)"},
    {"not x > 1 and y < 2", "(¬(x > 1)) ∧ (y < 2)"},
    {"not(x > 1)", "¬(x > 1)"},
    {"not (x > 1 || y > 2)", "¬((x > 1) v (y > 2))"},
    {"!!x > 1", "¬(¬(x > 1))"},
    {"not not x > 1", "¬(¬(x > 1))"},
    // Constants.
    {"true U[0,5] x > 1", "(True) U[0, 5] (x > 1)"},
    {"x > 1 || true", "(x > 1) v (True)"},
    {"false", "False"},
    {"eventually[0, 2](x > 1) implies globally[1,3](y < 0)",
     "(F[0, 2](x > 1)) → (G[1, 3](y < 0))"},
    // Keywords only as whole words; infix keywords remain usable as names.
    {"notx > 1", "notx > 1"},
    {"Fx > 1", "Fx > 1"},
    {"trueval > 1", "trueval > 1"},
    {"and > 1 and or > 2", "(and > 1) ∧ (or > 2)"},
    {"U > 1 U[0,1] until > 2", "(U > 1) U[0, 1] (until > 2)"},
    {"x > 1 and(y > 2)", "(x > 1) ∧ (y > 2)"},
    {"x > 1 or!y > 2", "(x > 1) v (¬(y > 2))"},
    // Identifiers and white space beyond ASCII.
    {"température > 20", "température > 20"},
    {"_x1 > 0", "_x1 > 0"},
    {"x² > 1", "x² > 1"},
    {"\u3000x\u00a0>\u20031\u2028", "x > 1"},
    {"\tx\n>\r\n1 \u0085", "x > 1"},
};

TEST(ParseStl, AcceptsAndDisplays) {
  for (const auto& c : kAccepted) {
    auto result = parse_stl(c.input);
    // Has to be an ASSERT, because the next line reads the formula, which exists only on success.
    // The streamed error() is evaluated only when the assertion fails, which is the one case where
    // there is an error to read.
    ASSERT_TRUE(result.has_value()) << c.input << " -> " << result.error().to_string();
    EXPECT_EQ(result->to_string(), c.display) << c.input;
  }
}

TEST(ParseStl, BuildsComparisonNodesWithInternedNames) {
  auto var = parse_stl("speed > limit");
  ASSERT_TRUE(var.has_value());
  // get_if gives null when the node holds another alternative, so the pointer is asserted before
  // its fields are read.
  const auto* gtv = std::get_if<fd::GreaterThanVar>(&var->node());
  ASSERT_NE(gtv, nullptr);
  EXPECT_EQ(gtv->signal, Name::intern("speed"));
  EXPECT_EQ(gtv->variable, Name::intern("limit"));

  auto ge = parse_stl("speed >= 3");
  ASSERT_TRUE(ge.has_value());
  // ">=" has no node of its own: "speed >= 3" is Not around LessThan, so the signal and the value
  // are found one level down.
  const auto* neg = std::get_if<fd::Not>(&ge->node());
  ASSERT_NE(neg, nullptr);
  const auto* lt = std::get_if<fd::LessThan>(&neg->child->node());
  ASSERT_NE(lt, nullptr);
  EXPECT_EQ(lt->signal, Name::intern("speed"));
  EXPECT_EQ(lt->value, 3.0);
}

TEST(ParseStl, ReadsNumbersExactly) {
  struct Case {
    std::string text;
    double value;
  };
  // Compared as doubles with ==, so a result one step off fails. 1e-310 lies below the smallest
  // normal double (about 2.2e-308) and must keep its subnormal value. Half the smallest subnormal
  // is about 2.47032822920623272e-324, and the next text ends in ...328 and so lies just above it.
  const Case cases[] = {
      {"0.1", 0.1},
      {"-3.25", -3.25},
      // Subnormal: not flushed to zero.
      {"0." + std::string(309, '0') + "1", 1e-310},
      // Just above half the smallest subnormal rounds up to it.
      {"0." + std::string(323, '0') + "24703282292062328", 4.9406564584124654e-324},
      // Exactly halfway between 0.1 and the next double: ties to even. One
      // more digit far out tips it up.
      {"0.100000000000000012490009027033011079765856266021728515625", 0.1},
      {"0.1000000000000000124900090270330110797658562660217285156251",
       0.10000000000000002},
  };
  for (const auto& c : cases) {
    auto result = parse_stl("x > " + c.text);
    ASSERT_TRUE(result.has_value()) << c.text;
    const auto* node = std::get_if<fd::GreaterThan>(&result->node());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->value, c.value) << c.text;
  }
  auto tiny = parse_stl("x > -" + kTinyFraction);
  ASSERT_TRUE(tiny.has_value());
  const double zero = std::get<fd::GreaterThan>(tiny->node()).value;
  EXPECT_EQ(zero, 0.0);
  // -0.0 == 0.0 holds, so the comparison above cannot see a lost minus sign; only signbit can.
  EXPECT_TRUE(std::signbit(zero));
}

TEST(ParseStl, IntervalBoundsRoundToNanoseconds) {
  auto result = parse_stl("F[0.1, 2.5](x > 1)");
  ASSERT_TRUE(result.has_value());
  // A reference into result, which therefore has to outlive the checks below.
  const auto& interval = std::get<fd::Eventually>(result->node()).interval;
  // 0.1 has no exact double, yet the bound must be exactly 100,000,000 ns. The outer parentheses
  // keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(interval.start, (pelko::core::Duration{0, 100'000'000}));
  EXPECT_EQ(interval.end, (pelko::core::Duration{2, 500'000'000}));
}

// ---------------------------------------------------------------------------
// Refused texts: position and message.

struct Refused {
  std::string input;
  // Counted in bytes from zero, not in characters: in "é > 1 )" the é takes two bytes, which puts
  // the ")" at 7.
  std::size_t position;
  // The bare message; to_string adds the position in front of it.
  std::string message;
};

// Expected for bounds that pass the sign and order checks but fit no Duration. 2^64 seconds is
// refused this way, while the accepted table has 10^19 seconds going through.
const std::string kTooBig =
    "cannot convert float seconds to Duration: value is either too big or NaN";

// The position depends on the kind of error. A missing delimiter is reported at the character
// found instead, after white space: 4 in "F[0 5]". A bad number or comparison is reported at its
// start, so "x != 5" gives 0. Bounds are judged only once the "]" is read, so "F[5, 1]" gives 7.
// The null byte row needs the explicit length 1, since a plain literal would end there and repeat
// the empty input.
const Refused kRefused[] = {
    // Nothing where a formula should start.
    {"", 0, R"(Unexpected token: "end of input")"},
    {"   ", 3, R"(Unexpected token: "end of input")"},
    {"x > 5 &&", 8, R"(Unexpected token: "end of input")"},
    {"x > 1 U[0,1]", 12, R"(Unexpected token: "end of input")"},
    {"not", 3, R"(Unexpected token: "end of input")"},
    {"x", 0, R"(Unexpected token: "x")"},
    {"  température", 2, R"(Unexpected token: "t")"},
    {"2x > 1", 0, R"(Unexpected token: "2")"},
    {"x != 5", 0, R"(Unexpected token: "x")"},
    {"x => 5", 0, R"(Unexpected token: "x")"},
    {"always[0, 5](x > 1)", 0, R"(Unexpected token: "a")"},
    {"(x > 1) && €", 11, "Unexpected token: \"€\""},
    // The token is escaped like a string literal.
    {"\"x\" > 1", 0, R"(Unexpected token: "\"")"},
    {"\\", 0, R"(Unexpected token: "\\")"},
    {"'", 0, R"(Unexpected token: "'")"},
    {std::string("\0", 1), 0, R"(Unexpected token: "\0")"},
    {"\x01", 0, R"(Unexpected token: "\u{1}")"},
    {"\x7f", 0, R"(Unexpected token: "\u{7f}")"},
    {"\u0301x > 1", 0, R"(Unexpected token: "\u{301}")"},
    {"\u200b", 0, R"(Unexpected token: "\u{200b}")"},
    {"\ue000", 0, R"(Unexpected token: "\u{e000}")"},
    {"\U000e0080", 0, R"(Unexpected token: "\u{e0080}")"},  // unassigned
    {"\xff > 1", 0, R"(Unexpected token: "\x{ff}")"},       // not UTF-8
    // Intervals.
    {"F[5, 1](x > 0)", 7, "Invalid interval: start (5) > end (1)"},
    {"F[0.5, 0.25](x > 0)", 12, "Invalid interval: start (0.5) > end (0.25)"},
    {"F[-1, 1](x > 0)", 8, "Time interval bounds must be non-negative"},
    {"F[1, -0.5](x > 0)", 10, "Time interval bounds must be non-negative"},
    {"F[a, 1](x > 0)", 2, "Expected number"},
    {"F[ ., 1](x > 0)", 3, "Expected number"},
    {"F[0, -.](x > 0)", 5, "Expected number"},
    {"F[+1, 2](x > 0)", 2, "Expected number"},
    {"F[0 5](x>1)", 4, "Expected ',', found Some('5')"},
    {"F[0, 5)(x>1)", 6, "Expected ']', found Some(')')"},
    {"F[0, 5", 6, "Expected ']', found None"},
    {"F[0,1] x > 1", 7, "Expected '(', found Some('x')"},
    {"F[0,1](x > 1", 12, "Expected ')', found None"},
    {"F > 1", 2, "Expected '[', found Some('>')"},
    {"F(x > 1)", 1, "Expected '[', found Some('(')"},
    {"(x > 1", 6, "Expected ')', found None"},
    {"(x > 1 y", 7, "Expected ')', found Some('y')"},
    {"not (x > 1", 10, "Expected ')', found None"},
    // The found character is escaped like a character literal.
    {"F[0,1]'", 6, R"(Expected '(', found Some('\''))"},
    {"F[0,1]\"", 6, R"(Expected '(', found Some('"'))"},
    {"F[0,1]\\", 6, R"(Expected '(', found Some('\\'))"},
    {"F[0,1]\u0301", 6, R"(Expected '(', found Some('\u{301}'))"},
    {"F[0,1] é", 7, "Expected '(', found Some('é')"},
    // Bounds without a duration: checked after the sign and the order.
    {"F[0, 18446744073709551616](x > 1)", 26, kTooBig},
    {"F[0, " + kFourHundredDigits + "](x > 1)", 406, kTooBig},
    {"F[" + kFourHundredDigits + ", 1](x > 1)", 406, "Invalid interval: start (inf) > end (1)"},
    {"F[-1, " + kFourHundredDigits + "](x > 1)", 407, "Time interval bounds must be non-negative"},
    // Trailing text, verbatim.
    {"x > 1 U [0,1] y > 2", 6, "Unexpected trailing characters: 'U [0,1] y > 2'"},
    {"x > 1 until [0,1] y > 2", 6, "Unexpected trailing characters: 'until [0,1] y > 2'"},
    {"x > 1.5e3", 7, "Unexpected trailing characters: 'e3'"},
    {"x > 1 & y > 2", 6, "Unexpected trailing characters: '& y > 2'"},
    {"x > 1 andy > 2", 6, "Unexpected trailing characters: 'andy > 2'"},
    {"x > 1 )\x01", 6, "Unexpected trailing characters: ')\x01'"},
    {"é > 1 )", 7, "Unexpected trailing characters: ')'"},
    // Right-hand side of a comparison.
    {"x > -y", 4, "Expected identifier"},
    {"x > - 5", 4, "Expected identifier"},
    {"x > $ 5", 6, "Expected identifier"},
    {"x > $", 5, "Expected identifier"},
    {"x > )", 4, "Expected identifier"},
    {"x >", 3, "Expected identifier"},
};

TEST(ParseStl, RefusesWithPositionAndMessage) {
  for (const auto& c : kRefused) {
    auto result = parse_stl(c.input);
    // error() may be read only after this check. If a text is accepted by mistake, the output
    // shows the formula it was taken for.
    ASSERT_FALSE(result.has_value()) << c.input << " -> " << result->to_string();
    EXPECT_EQ(result.error().message, c.message) << c.input;
    EXPECT_EQ(result.error().position, c.position) << c.input;
  }
}

TEST(ParseStl, ErrorDisplayText) {
  auto result = parse_stl("F[5, 1](x > 0)");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "Parse error at position 7: Invalid interval: start (5) > end (1)");
}

// ---------------------------------------------------------------------------
// Nesting depth: the resulting tree never exceeds the limit, and deep input
// ends in an error instead of exhausting the stack.

TEST(ParseStlNesting, AcceptsTheDeepestAllowedFormulas) {
  const std::string leaf = "x > 1";
  // The comparison is itself one level, so 999 operators around or beside it make 1000. Prefixes
  // and brackets nest by recursion, while a chain of && or U deepens the tree on its left and a
  // chain of -> on its right, so each way of growing is tried at the edge.
  const std::string inputs[] = {
      repeat("!", 999) + leaf,
      repeat("(", 999) + leaf + repeat(")", 999),
      leaf + repeat(" && x > 1", 999),
      leaf + repeat(" -> x > 1", 999),
      leaf + repeat(" U[0,1] x > 1", 999),
      repeat("not ", 999) + leaf,
      repeat("F[0,1](", 999) + leaf + repeat(")", 999),
  };
  for (const auto& input : inputs) {
    auto result = parse_stl(input);
    ASSERT_TRUE(result.has_value()) << input.substr(0, 40) << ": "
                                    << result.error().to_string();
    // An upper bound rather than an equality: brackets count toward the parser's limit but leave
    // no trace in the display of the accepted formulas.
    EXPECT_LE(result->depth(), fd::kMaxNestingDepth) << input.substr(0, 40);
  }
}

TEST(ParseStlNesting, RefusesOneLevelMore) {
  const std::string leaf = "x > 1";
  // Each chain element " && x > 1" is 9 bytes; the 1000th operator starts at
  // 5 + 9 * 999 + 1.
  const std::size_t thousandth_operator = 5 + 9 * 999 + 1;
  // The blame falls on the start of the 1000th level: index 999 times the width of one prefix, so
  // 999 * 4 = 3996 for "not " and 999 * 7 = 6993 for "G[0,1](". In "!(" both characters count, so
  // 600 pairs already hold 1200 levels. In the last case the bracketed chain is 600 levels deep
  // and the negations wrap it from the inside out. The 401st makes 1001, and counting back from
  // index 499 that is the "!" at 99.
  const Refused cases[] = {
      {repeat("(", 1'000'000), 999, std::string(kNestingTooDeep)},
      {repeat("!", 1'000'000), 999, std::string(kNestingTooDeep)},
      {repeat("not ", 1000) + leaf, 999 * 4, std::string(kNestingTooDeep)},
      {repeat("G[0,1](", 1000) + leaf + repeat(")", 1000), 999 * 7,
       std::string(kNestingTooDeep)},
      {repeat("!(", 600) + leaf + repeat(")", 600), 999, std::string(kNestingTooDeep)},
      {leaf + repeat(" && x > 1", 2000), thousandth_operator, std::string(kNestingTooDeep)},
      {leaf + repeat(" || x > 1", 2000), thousandth_operator, std::string(kNestingTooDeep)},
      {leaf + repeat(" -> x > 1", 2000), thousandth_operator, std::string(kNestingTooDeep)},
      // A shallow recursion around a long chain: the "!" that makes the tree
      // one level too deep is blamed.
      {repeat("!", 500) + "(" + leaf + repeat(" and x > 1", 599) + ")", 99,
       std::string(kNestingTooDeep)},
  };
  for (const auto& c : cases) {
    auto result = parse_stl(c.input);
    ASSERT_FALSE(result.has_value()) << c.input.substr(0, 40);
    EXPECT_EQ(result.error().message, c.message) << c.input.substr(0, 40);
    EXPECT_EQ(result.error().position, c.position) << c.input.substr(0, 40);
  }
}

TEST(ParseStlNesting, LongUntilChainIsRefusedAtTheOperator) {
  const std::string input = "x > 1" + repeat(" U[0,1] x > 1", 1500);
  auto result = parse_stl(input);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, kNestingTooDeep);
  // Each element " U[0,1] x > 1" is 13 bytes, so the 1000th U stands at 5 + 12987 + 1 = 12993,
  // after the blank that opens its element.
  EXPECT_EQ(result.error().position, 5 + 13 * 999 + 1);
}

// ---------------------------------------------------------------------------
// The supporting operations on their own.

TEST(ParserOperations, KeywordMustStandAsWholeWord) {
  Parser whole("  and x");
  EXPECT_TRUE(whole.try_consume_keyword("and"));
  // Two blanks skipped and three letters read; the blank after the keyword is left alone.
  EXPECT_EQ(whole.position(), 5u);

  Parser at_end("and");
  EXPECT_TRUE(at_end.try_consume_keyword("and"));
  EXPECT_EQ(at_end.position(), 3u);

  // What may continue a name also prevents the match: letters, digits, the underscore, and beyond
  // ASCII é and ². The last text is merely too short.
  for (const char* text : {"andx", "and_", "and2", "andé", "and²", "an"}) {
    Parser p(text);
    EXPECT_FALSE(p.try_consume_keyword("and")) << text;
    // A failed try must not move the parser, so that other readings can start from the same place.
    // The refused text "x > 1 andy > 2" relies on this to report "andy > 2" whole.
    EXPECT_EQ(p.position(), 0u) << text;
  }
}

TEST(ParserOperations, ConsumeCharSkipsWhiteSpaceOnly) {
  // One parser serves the whole test, so the order of the calls matters. The blank is one byte and
  // U+00A0 two, which puts the position after "(" at 4.
  Parser p(" \u00a0( )");
  ASSERT_TRUE(p.consume_char('(').has_value());
  EXPECT_EQ(p.position(), 4u);
  auto wrong = p.consume_char('(');
  ASSERT_FALSE(wrong.has_value());
  // The reported 5 is the place of the ")" found, past the blank at 4. The next call shows that
  // the refused character was not consumed.
  EXPECT_EQ(wrong.error(), (ParseError{"Expected '(', found Some(')')", 5}));
  ASSERT_TRUE(p.consume_char(')').has_value());
  auto end = p.consume_char(')');
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), (ParseError{"Expected ')', found None", 6}));
}

TEST(ParserOperations, NumberEndsWhereTheGrammarEnds) {
  struct Case {
    const char* text;
    double value;
    std::size_t end;
  };
  // A dot needs no digits after it, an exponent is not part of a number, and a second dot ends it.
  // In " -.5.5" the blank, the sign, the dot and one digit are taken, which leaves the position at
  // 4.
  const Case cases[] = {
      {"5.x", 5.0, 2}, {"1.5e3", 1.5, 3}, {" -.5.5", -0.5, 4}, {"1.2.3", 1.2, 3},
  };
  for (const auto& c : cases) {
    Parser p(c.text);
    auto n = p.parse_number();
    ASSERT_TRUE(n.has_value()) << c.text;
    EXPECT_EQ(*n, c.value) << c.text;
    EXPECT_EQ(p.position(), c.end) << c.text;
  }
  for (const char* text : {"-", ".", "-.", "+1", "- 5", "e5"}) {
    Parser p(text);
    auto n = p.parse_number();
    ASSERT_FALSE(n.has_value()) << text;
    // The position is where the number should have started, not where reading failed: "- 5" goes
    // wrong after the sign and still reports 0. There must be a digit on at least one side of the
    // dot, and a leading "+" is not accepted.
    EXPECT_EQ(n.error(), (ParseError{"Expected number", 0})) << text;
  }
}

// ---------------------------------------------------------------------------
// Unicode properties behind the lexical rules and the escapes.

TEST(UnicodeProperties, Predicates) {
  struct Case {
    char32_t cp;
    // The two escape columns differ for U+00A0, U+3000 and U+2028, which need the debug escape but
    // not the literal one.
    bool white_space, alphabetic, numeric, literal_escape, debug_escape;
  };
  // The classes are not exclusive: U+2167 is both alphabetic and numeric. The double quote needs
  // neither escape here, because whether it is escaped depends on the surrounding quotes; the
  // refused texts show it escaped in a string and plain in a character literal.
  const Case cases[] = {
      {U' ', true, false, false, false, false},
      {U'\t', true, false, false, true, true},
      {0x1c, false, false, false, true, true},  // Cc but not White_Space
      {0x85, true, false, false, true, true},
      {0xa0, true, false, false, false, true},
      {0x3000, true, false, false, false, true},
      {0x2028, true, false, false, false, true},
      {U'a', false, true, false, false, false},
      {U'é', false, true, false, false, false},
      {U'ж', false, true, false, false, false},
      {U'中', false, true, false, false, false},
      {U'7', false, false, true, false, false},
      {U'²', false, false, true, false, false},   // No
      {U'Ⅷ', false, true, true, false, false},    // Nl, also Alphabetic
      {U'٣', false, false, true, false, false},   // Nd
      {0x301, false, false, false, true, true},   // Grapheme_Extend
      {0x200b, false, false, false, true, true},  // Cf
      {0xe000, false, false, false, true, true},  // Co
      {0xe0080, false, false, false, true, true}, // Cn
      {0x10ffff, false, false, false, true, true},
      {U'€', false, false, false, false, false},
      {U'"', false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // The cast makes the trace print the code point as a number, for instance 769 for U+0301, so a
    // failing expectation can be matched to its row.
    SCOPED_TRACE(static_cast<std::uint32_t>(c.cp));
    EXPECT_EQ(unicode::is_white_space(c.cp), c.white_space);
    EXPECT_EQ(unicode::is_alphabetic(c.cp), c.alphabetic);
    EXPECT_EQ(unicode::is_numeric(c.cp), c.numeric);
    EXPECT_EQ(unicode::needs_literal_escape(c.cp), c.literal_escape);
    EXPECT_EQ(unicode::needs_debug_escape(c.cp), c.debug_escape);
  }
  // The tables are tied to this version. U+E0080 is expected to be escaped as unassigned, and a
  // version that assigns new characters can change such rows.
  EXPECT_EQ(unicode::unicode_version(), "15.0.0");
}

TEST(UnicodeProperties, DecodeUtf8RejectsMalformedSequences) {
  struct Case {
    std::string bytes;
    char32_t cp;
    std::size_t length;
    // Kept apart from cp, since U+FFFD may also stand in well-formed text, and then it is no
    // error.
    bool valid;
  };
  // A malformed sequence yields U+FFFD and a length of 1, however many bytes it seemed to
  // announce. Stepping by that length through "\xe2\x82x" passes two bad bytes one at a time and
  // still reaches the x. The overlong forms would otherwise decode to 0x2f, the surrogate to
  // 0xd800 and the last four-byte form to 0x110000.
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"é", U'é', 2, true},
      {"€", U'€', 3, true},
      {"\U0001F600", 0x1f600, 4, true},
      {"\x80", 0xfffd, 1, false},              // stray continuation
      {"\xc3", 0xfffd, 1, false},              // truncated
      {"\xe2\x82x", 0xfffd, 1, false},         // missing continuation
      {"\xc0\xaf", 0xfffd, 1, false},          // overlong "/"
      {"\xe0\x80\xaf", 0xfffd, 1, false},      // overlong
      {"\xed\xa0\x80", 0xfffd, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", 0xfffd, 1, false},  // beyond U+10FFFF
      {"\xff", 0xfffd, 1, false},
  };
  for (const auto& c : cases) {
    const auto d = unicode::decode_utf8(c.bytes, 0);
    EXPECT_EQ(d.cp, c.cp) << c.bytes;
    EXPECT_EQ(d.length, c.length) << c.bytes;
    EXPECT_EQ(d.valid, c.valid) << c.bytes;
  }
}

}  // namespace
