/*
 * Turns formula text into a tree by recursive descent, with the methods sharing one cursor,
 * position_, into input_. Binding loosens from parse_unary through parse_until and parse_and to
 * parse_implication, which handles both "or" and the arrow and is entered again for a
 * parenthesised formula. A Formula holds either a tree or a ParseError; the operator loops stop at
 * the first error, and the combining helpers pass it on unchanged. Depth is limited twice:
 * nesting_ before the parser recurses, and the tree's own depth as operators are applied.
 * parse_stl is the entry point and requires the whole text to be consumed.
 */
#include "parser.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "stack_guard.hpp"
#include "unicode.hpp"

namespace pelko::parser {

namespace fd = formula_definition;
using fd::FormulaDefinition;
using fd::kMaxNestingDepth;

// The position is a byte offset into the UTF-8 text, not a count of characters, since the cursor
// advances by decoded lengths.
std::string ParseError::to_string() const {
  std::string out = "Parse error at position ";
  out += std::to_string(position);
  out += ": ";
  out += message;
  return out;
}

namespace {

// ASCII digits only, unlike identifiers, which may continue with any numeric code point.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_identifier_start(char32_t cp) noexcept {
  return cp == '_' || core::unicode::is_alphabetic(cp);
}

bool is_identifier_continue(char32_t cp) noexcept {
  return cp == '_' || core::unicode::is_alphabetic(cp) || core::unicode::is_numeric(cp);
}

using core::unicode::append_escaped_char;

ParseError nesting_error(std::size_t position) {
  return ParseError{std::string(kNestingTooDeep), position};
}

}  // namespace

// One open recursion for as long as it lives. Entering is refused one level
// before the limit: the innermost operand adds the last level of the tree.
class Parser::NestingGuard {
 public:
  // Does not check the limit itself, so refused() has to be asked first. Copying is deleted
  // because a second destructor would lower nesting_ twice for one entry.
  explicit NestingGuard(Parser& parser) noexcept : parser_(parser) { ++parser_.nesting_; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  ~NestingGuard() { --parser_.nesting_; }

  // Also refused when the thread's stack is nearly used up: each level
  // takes a few frames, and a thread may have little stack (128 KiB).
  static bool refused(const Parser& parser) noexcept {
    return parser.nesting_ + 1 >= kMaxNestingDepth ||
           !core::stack_guard::has_room(core::stack_guard::kMargin);
  }

 private:
  Parser& parser_;
};

namespace {

// Left-associative chains grow the tree without recursing in the parser, so
// every node built is checked: copying, printing and destroying a tree all
// recurse once per level.
void check_depth(Parser::Formula& formula, std::size_t position) {
  // A formula that already holds an error passes through, so the earlier message and position
  // survive. A tree over the limit is replaced by an error at the operator that made it too deep.
  if (formula && formula->depth() > kMaxNestingDepth) {
    formula = Parser::Formula(std::unexpect, nesting_error(position));
  }
}

}  // namespace

// Stops at malformed UTF-8 as well as at the first other character, leaving the bad byte under the
// cursor for the caller to report.
void Parser::skip_whitespace() noexcept {
  while (!at_end()) {
    const auto d = core::unicode::decode_utf8(input_, position_);
    if (!d.valid || !core::unicode::is_white_space(d.cp)) return;
    position_ += d.length;
  }
}

// White space before the expected character is skipped and stays consumed on failure, so the error
// position names the offending character, not the gap before it.
std::expected<void, ParseError> Parser::consume_char(char expected) {
  skip_whitespace();
  if (next_is(expected)) {
    ++position_;
    return {};
  }
  std::string message = "Expected '";
  message += expected;
  message += "', found ";
  if (at_end()) {
    message += "None";
  } else {
    message += "Some('";
    append_escaped_char(message, input_, position_, '\'');
    message += "')";
  }
  return std::unexpected(ParseError{std::move(message), position_});
}

// Matches a whole word: for "or", the text "order" fails because "d" could continue an identifier,
// while "or(" succeeds. Malformed UTF-8 after the word counts as a boundary. On failure just the
// leading white space has been consumed, so another operator can be tried from the same place.
bool Parser::try_consume_keyword(std::string_view word) noexcept {
  skip_whitespace();
  if (!starts_with(word)) return false;
  const std::size_t after = position_ + word.size();
  if (after < input_.size()) {
    const auto d = core::unicode::decode_utf8(input_, after);
    if (d.valid && is_identifier_continue(d.cp)) return false;
  }
  position_ = after;
  return true;
}

// Returns the longest identifier at the cursor, or an empty view with nothing but white space
// consumed. The view points into the input rather than owning its text, so it must not outlive it.
std::string_view Parser::scan_identifier() noexcept {
  skip_whitespace();
  const std::size_t start = position_;
  while (!at_end()) {
    const auto d = core::unicode::decode_utf8(input_, position_);
    const bool ok = d.valid && (position_ == start ? is_identifier_start(d.cp)
                                                   : is_identifier_continue(d.cp));
    if (!ok) break;
    position_ += d.length;
  }
  return input_.substr(start, position_ - start);
}

std::expected<core::OwnedName, ParseError> Parser::parse_identifier() {
  const std::string_view text = scan_identifier();
  if (text.empty()) return std::unexpected(ParseError{"Expected identifier", position_});
  return core::OwnedName::intern(text);
}

// Finds the extent of the numeral by hand and then converts exactly that range. Accepts an
// optional minus and forms such as "5", "5." and ".5", but no plus sign. On failure the cursor
// rests at the start of the numeral, which lets parse_comparison try a name there instead.
std::expected<double, ParseError> Parser::parse_number() {
  skip_whitespace();
  const std::size_t start = position_;
  const std::size_t n = input_.size();
  std::size_t pos = start;
  const bool negative = pos < n && input_[pos] == '-';
  if (negative) ++pos;
  const std::size_t int_begin = pos;
  while (pos < n && is_digit(input_[pos])) ++pos;
  const std::size_t int_end = pos;
  bool any_digit = int_end > int_begin;
  if (pos < n && input_[pos] == '.') {
    std::size_t frac = pos + 1;
    while (frac < n && is_digit(input_[frac])) ++frac;
    // "5." is a number, "." alone is not.
    if (frac > pos + 1 || any_digit) {
      any_digit = true;
      pos = frac;
    }
  }
  if (!any_digit) return std::unexpected(ParseError{"Expected number", start});

  const char* first = input_.data() + start;
  const char* last = input_.data() + pos;
  double value = 0.0;
  // The scan above stops before an exponent, so "1e5" reads as 1 and leaves "e5" for the caller,
  // which parse_stl then reports as trailing characters.
  const auto res = std::from_chars(first, last, value, std::chars_format::fixed);
  if (res.ec == std::errc::result_out_of_range) {
    // The value is left untouched then. Only a numeral of at least 1 can
    // overflow; one below 1 has underflowed past the smallest subnormal.
    bool at_least_one = false;
    // A non-zero digit before the point separates the two range errors: a 1 followed by 400 zeros
    // becomes infinity, while "0." followed by 400 zeros and a 1 becomes zero. The sign is put
    // back afterwards, as the digits alone were examined.
    for (std::size_t i = int_begin; i < int_end; ++i) at_least_one |= input_[i] != '0';
    value = at_least_one ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) value = -value;
  } else if (res.ec != std::errc{} || res.ptr != last) {
    return std::unexpected(ParseError{"Expected number", start});
  }
  position_ = pos;
  return value;
}

std::expected<fd::TimeInterval, ParseError> Parser::parse_interval() {
  if (auto c = consume_char('['); !c) return std::unexpected(std::move(c.error()));
  auto start = parse_number();
  if (!start) return std::unexpected(std::move(start.error()));
  skip_whitespace();
  if (auto c = consume_char(','); !c) return std::unexpected(std::move(c.error()));
  auto end = parse_number();
  if (!end) return std::unexpected(std::move(end.error()));
  if (auto c = consume_char(']'); !c) return std::unexpected(std::move(c.error()));

  // Errors about the bounds' values are reported just behind the closing bracket, once the syntax
  // of the whole interval has been accepted.
  const std::size_t after = position_;
  if (*start < 0.0 || *end < 0.0) {
    return std::unexpected(ParseError{"Time interval bounds must be non-negative", after});
  }
  // Equal bounds are allowed, so "[5,5]" is a valid interval. Two infinite bounds also get past
  // this comparison and are turned down by the conversion below.
  if (*start > *end) {
    std::string message = "Invalid interval: start (";
    core::append_plain(message, *start);
    message += ") > end (";
    core::append_plain(message, *end);
    message += ')';
    return std::unexpected(ParseError{std::move(message), after});
  }
  // Bounds of 2^64 s or more (an over-long numeral reads as infinity) have
  // no duration.
  auto lo = core::Duration::from_secs_f64(*start);
  if (!lo) return std::unexpected(ParseError{std::string(core::message(lo.error())), after});
  auto hi = core::Duration::from_secs_f64(*end);
  if (!hi) return std::unexpected(ParseError{std::string(core::message(hi.error())), after});
  return fd::TimeInterval{*lo, *hi};
}

// Leaves in op where the operator starts, after white space, so that a depth error can point at
// it. The symbol needs no boundary after it, but the word does: "a&&b" splits, "andy" does not.
bool Parser::infix_operator(std::string_view symbol, std::string_view word,
                            std::size_t& op) noexcept {
  skip_whitespace();
  op = position_;
  if (starts_with(symbol)) {
    position_ += symbol.size();
    return true;
  }
  return try_consume_keyword(word);
}

// Consumes the keyword but not the bracket, which parse_interval expects to find: "U[" advances by
// 1 and "until[" by 5. Without the bracket nothing matches, so a "U" standing alone after an
// operand ends up as trailing characters.
bool Parser::until_operator(std::size_t& op) noexcept {
  skip_whitespace();
  op = position_;
  // No white space may separate the keyword from "[".
  if (starts_with("U[")) {
    position_ += 1;
    return true;
  }
  if (starts_with("until[")) {
    position_ += 5;
    return true;
  }
  return false;
}

// Folds the right operand into left in place. An error in either operand ends up in left, the left
// one taking precedence, and this is what ends the calling loop. Both operands must be checked
// before they are dereferenced, since an error holds no tree.
void Parser::combine(Binary kind, Formula& left, Formula&& right, std::size_t op) {
  if (!left) return;
  if (!right) {
    left = std::move(right);
    return;
  }
  switch (kind) {
    case Binary::And: left = fd::and_(std::move(*left), std::move(*right)); break;
    case Binary::Or: left = fd::or_(std::move(*left), std::move(*right)); break;
    case Binary::Implies: left = fd::implies(std::move(*left), std::move(*right)); break;
  }
  check_depth(left, op);
}

void Parser::combine_until(Formula& left, const fd::TimeInterval& interval,
                           Formula&& right, std::size_t op) {
  if (!left) return;
  if (!right) {
    left = std::move(right);
  } else {
    left = fd::until(interval, std::move(*left), std::move(*right));
    check_depth(left, op);
  }
}

void Parser::negate(Formula& formula, std::size_t op) {
  if (!formula) return;
  formula = fd::not_(std::move(*formula));
  check_depth(formula, op);
}

// Keeps an error from inside the parentheses; asking for ")" anyway would replace it with a less
// useful message about the missing bracket.
void Parser::close_parenthesis(Formula& inner) {
  if (!inner) return;
  if (auto c = consume_char(')'); !c) inner = Formula(std::unexpect, std::move(c.error()));
}

// Repeats the first test of refused() to tell which limit was hit, so it has to be called before a
// guard changes nesting_. The nesting message wins when both limits apply.
Parser::Formula Parser::too_deep(std::size_t position) const {
  if (nesting_ + 1 >= kMaxNestingDepth) return Formula(std::unexpect, nesting_error(position));
  return Formula(std::unexpect, ParseError{std::string(core::stack_guard::kTooDeep), position});
}

Parser::Formula Parser::unexpected_token() const {
  std::string message = "Unexpected token: \"";
  if (at_end()) {
    message += "end of input";
  } else {
    append_escaped_char(message, input_, position_, '"');
  }
  message += '"';
  return Formula(std::unexpect, ParseError{std::move(message), position_});
}

// Reached when no identifier was found, or when parse_comparison backs out of one. Parentheses
// leave no node of their own, but they do use up a nesting level while open.
Parser::Formula Parser::parse_primary() {
  skip_whitespace();
  if (!next_is('(')) return unexpected_token();
  if (NestingGuard::refused(*this)) return too_deep(position_);
  NestingGuard guard(*this);
  ++position_;
  Formula inner = parse_implication();
  close_parenthesis(inner);
  return inner;
}

Parser::Formula Parser::parse_unary() {
  skip_whitespace();
  const std::size_t start = position_;

  // Binds to the next unary formula, so "!x > 3 && y > 1" negates just the comparison with 3. A
  // run of "!" recurses once per sign, hence the guard.
  if (next_is('!')) {
    if (NestingGuard::refused(*this)) return too_deep(start);
    NestingGuard guard(*this);
    ++position_;
    Formula child = parse_unary();
    negate(child, start);
    return child;
  }

  // The whole word is scanned before it is compared, so a signal called "Foo" is not mistaken for
  // "F". The words tested here cannot name a signal on the left of a comparison, though they can
  // still be variables on its right.
  const std::string_view word = scan_identifier();
  if (word.empty()) return parse_primary();  // nothing consumed
  if (word == "F" || word == "eventually") return parse_temporal(true, start);
  if (word == "G" || word == "globally") return parse_temporal(false, start);
  if (word == "not") return parse_not(start);
  if (word == "true") return fd::true_();
  if (word == "false") return fd::false_();
  return parse_comparison(word, start);
}

// The operand's parentheses are mandatory and are handled here, so operator and parentheses
// together cost one nesting level. White space is allowed before the interval, unlike after an
// until keyword.
Parser::Formula Parser::parse_temporal(bool eventually, std::size_t start) {
  if (NestingGuard::refused(*this)) return too_deep(start);
  NestingGuard guard(*this);
  auto interval = parse_interval();
  if (!interval) return Formula(std::unexpect, std::move(interval.error()));
  if (auto c = consume_char('('); !c) return Formula(std::unexpect, std::move(c.error()));
  Formula child = parse_implication();
  close_parenthesis(child);
  if (child) {
    child = eventually ? fd::eventually(*interval, std::move(*child))
                       : fd::globally(*interval, std::move(*child));
    check_depth(child, start);
  }
  return child;
}

Parser::Formula Parser::parse_not(std::size_t start) {
  if (NestingGuard::refused(*this)) return too_deep(start);
  NestingGuard guard(*this);
  skip_whitespace();
  // "not (" takes a whole formula, a bare "not" only a unary one.
  const bool parenthesised = next_is('(');
  if (parenthesised) ++position_;
  Formula child = parenthesised ? parse_implication() : parse_unary();
  if (parenthesised) close_parenthesis(child);
  negate(child, start);
  return child;
}

Parser::Formula Parser::parse_comparison(std::string_view signal_text, std::size_t start) {
  enum class Op { Greater, Less, GreaterEqual, LessEqual };
  Op op;
  skip_whitespace();
  // The two-character operators come first; otherwise ">" would match the start of ">=" and leave
  // "=" to be read as the operand.
  if (starts_with(">=")) {
    op = Op::GreaterEqual, position_ += 2;
  } else if (starts_with("<=")) {
    op = Op::LessEqual, position_ += 2;
  } else if (starts_with(">")) {
    op = Op::Greater, position_ += 1;
  } else if (starts_with("<")) {
    op = Op::Less, position_ += 1;
  } else {
    // Not a comparison after all; this reports the identifier's first
    // character as the unexpected token.
    position_ = start;
    return parse_primary();
  }

  skip_whitespace();
  const std::size_t rhs_start = position_;
  std::optional<double> constant;
  core::OwnedName variable;
  if (next_is('$')) {
    ++position_;
    auto name = parse_identifier();
    if (!name) return Formula(std::unexpect, std::move(name.error()));
    variable = *name;
  } else if (auto number = parse_number()) {
    constant = *number;
  } else {
    // Without "$" a name is still a variable: "x > y".
    position_ = rhs_start;
    auto name = parse_identifier();
    if (!name) return Formula(std::unexpect, std::move(name.error()));
    variable = *name;
  }

  const core::OwnedName signal = core::OwnedName::intern(signal_text);
  switch (op) {
    case Op::Greater:
      if (constant) return FormulaDefinition(fd::GreaterThan{signal, *constant});
      return FormulaDefinition(fd::GreaterThanVar{signal, variable});
    case Op::Less:
      if (constant) return FormulaDefinition(fd::LessThan{signal, *constant});
      return FormulaDefinition(fd::LessThanVar{signal, variable});
    // There are no nodes for >= and <=: they are negations of < and >.
    case Op::GreaterEqual:
      // "x >= 5" becomes not (x < 5), which makes the tree one level deeper than "x > 5".
      if (constant) return fd::not_(fd::LessThan{signal, *constant});
      return fd::not_(fd::LessThanVar{signal, variable});
    case Op::LessEqual:
      if (constant) return fd::not_(fd::GreaterThan{signal, *constant});
      return fd::not_(fd::GreaterThanVar{signal, variable});
  }
  std::unreachable();
}

// Chains group to the left: a U[0,1] b U[0,2] c becomes (a U[0,1] b) U[0,2] c. The interval is
// parsed and checked before the right operand, as it comes first in the text.
Parser::Formula Parser::parse_until() {
  Formula left = parse_unary();
  std::size_t op = 0;
  while (left && until_operator(op)) {
    auto interval = parse_interval();
    if (!interval) return Formula(std::unexpect, std::move(interval.error()));
    // The operands of until are unary: a compound one needs parentheses.
    combine_until(left, *interval, parse_unary(), op);
  }
  return left;
}

Parser::Formula Parser::parse_and() {
  Formula left = parse_until();
  std::size_t op = 0;
  while (left && infix_operator("&&", "and", op)) combine(Binary::And, left, parse_until(), op);
  return left;
}

// Collects the "or" chain first and then looks for one arrow, so "a || b -> c" means (a || b) ->
// c. The recursive call reads everything right of the arrow, which turns "a -> b -> c" into a ->
// (b -> c).
Parser::Formula Parser::parse_implication() {
  Formula left = parse_and();
  std::size_t op = 0;
  while (left && infix_operator("||", "or", op)) combine(Binary::Or, left, parse_and(), op);
  if (!left || !infix_operator("->", "implies", op)) return left;
  // Arrows group to the right, one recursion per arrow.
  if (NestingGuard::refused(*this)) return too_deep(op);
  NestingGuard guard(*this);
  combine(Binary::Implies, left, parse_implication(), op);
  return left;
}

// Parsing stops without an error at the first thing that is no operator, so leftover text must be
// checked for here. For "x > 1 y" the formula ends after the 1 and the error points at "y",
// position 6. Trailing white space is accepted, while empty input already fails as an unexpected
// end.
std::expected<FormulaDefinition, ParseError> parse_stl(std::string_view text) {
  Parser parser(text);
  auto formula = parser.parse_implication();
  if (!formula) return formula;
  parser.skip_whitespace();
  const std::size_t pos = parser.position();
  if (pos < text.size()) {
    std::string message = "Unexpected trailing characters: '";
    message += text.substr(pos);
    message += '\'';
    return std::unexpected(ParseError{std::move(message), pos});
  }
  return formula;
}

}  // namespace pelko::parser
