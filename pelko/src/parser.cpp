#include "parser.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "unicode.hpp"

namespace pelko::parser {

namespace fd = formula_definition;
using fd::FormulaDefinition;
using fd::kMaxNestingDepth;

std::string ParseError::to_string() const {
  std::string out = "Parse error at position ";
  out += std::to_string(position);
  out += ": ";
  out += message;
  return out;
}

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_identifier_start(char32_t cp) noexcept {
  return cp == '_' || core::unicode::is_alphabetic(cp);
}

bool is_identifier_continue(char32_t cp) noexcept {
  return cp == '_' || core::unicode::is_alphabetic(cp) || core::unicode::is_numeric(cp);
}

void append_hex(std::string& out, std::uint32_t value) {
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, value, 16);
  out.append(buf, res.ptr);
}

// Writes the character at input[pos] as it appears inside a quoted literal:
// `quote` and the backslash get a backslash, NUL is \0, control, format,
// private-use, unassigned and combining characters are \u{hex}. A byte that
// does not start valid UTF-8 is shown as \x{hex} rather than guessed at.
void append_escaped_char(std::string& out, std::string_view input, std::size_t pos,
                         char quote) {
  const auto d = core::unicode::decode_utf8(input, pos);
  if (!d.valid) {
    out += "\\x{";
    append_hex(out, static_cast<unsigned char>(input[pos]));
    out += '}';
  } else if (d.cp == static_cast<char32_t>(quote) || d.cp == '\\') {
    out += '\\';
    out += static_cast<char>(d.cp);
  } else if (d.cp == 0) {
    out += "\\0";
  } else if (core::unicode::needs_literal_escape(d.cp)) {
    out += "\\u{";
    append_hex(out, static_cast<std::uint32_t>(d.cp));
    out += '}';
  } else {
    out.append(input.substr(pos, d.length));
  }
}

ParseError nesting_error(std::size_t position) {
  return ParseError{std::string(kNestingTooDeep), position};
}

}  // namespace

// One open recursion for as long as it lives. Entering is refused one level
// before the limit: the innermost operand adds the last level of the tree.
class Parser::NestingGuard {
 public:
  explicit NestingGuard(Parser& parser) noexcept : parser_(parser) { ++parser_.nesting_; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  ~NestingGuard() { --parser_.nesting_; }

  static bool refused(const Parser& parser) noexcept {
    return parser.nesting_ + 1 >= kMaxNestingDepth;
  }

 private:
  Parser& parser_;
};

Parser::Formula Parser::checked(FormulaDefinition node, std::size_t position) const {
  // Left-associative chains grow the tree without recursing here, so every
  // node is checked: copying, printing and destroying a tree all recurse.
  if (node.depth() > kMaxNestingDepth) return std::unexpected(nesting_error(position));
  return node;
}

void Parser::skip_whitespace() noexcept {
  while (!at_end()) {
    const auto d = core::unicode::decode_utf8(input_, position_);
    if (!d.valid || !core::unicode::is_white_space(d.cp)) return;
    position_ += d.length;
  }
}

std::expected<void, ParseError> Parser::consume_char(char expected) {
  skip_whitespace();
  if (!at_end() && input_[position_] == expected) {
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

std::expected<std::string_view, ParseError> Parser::read_identifier() {
  skip_whitespace();
  const std::size_t start = position_;
  std::size_t pos = start;
  while (pos < input_.size()) {
    const auto d = core::unicode::decode_utf8(input_, pos);
    const bool ok = d.valid && (pos == start ? is_identifier_start(d.cp)
                                             : is_identifier_continue(d.cp));
    if (!ok) break;
    pos += d.length;
  }
  if (pos == start) return std::unexpected(ParseError{"Expected identifier", start});
  position_ = pos;
  return input_.substr(start, pos - start);
}

std::expected<core::Name, ParseError> Parser::parse_identifier() {
  auto text = read_identifier();
  if (!text) return std::unexpected(std::move(text.error()));
  return core::Name::intern(*text);
}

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
  const auto res = std::from_chars(first, last, value, std::chars_format::fixed);
  if (res.ec == std::errc::result_out_of_range) {
    // The value is left untouched then. Only a numeral of at least 1 can
    // overflow; one below 1 has underflowed past the smallest subnormal.
    bool at_least_one = false;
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

  const std::size_t after = position_;
  if (*start < 0.0 || *end < 0.0) {
    return std::unexpected(ParseError{"Time interval bounds must be non-negative", after});
  }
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

ParseError Parser::unexpected_token() const {
  std::string message = "Unexpected token: \"";
  if (at_end()) {
    message += "end of input";
  } else {
    append_escaped_char(message, input_, position_, '"');
  }
  message += '"';
  return ParseError{std::move(message), position_};
}

Parser::Formula Parser::parse_primary() {
  skip_whitespace();
  if (at_end() || input_[position_] != '(') return std::unexpected(unexpected_token());
  if (NestingGuard::refused(*this)) return std::unexpected(nesting_error(position_));
  NestingGuard guard(*this);
  ++position_;
  auto inner = parse_implication();
  if (!inner) return inner;
  if (auto c = consume_char(')'); !c) return std::unexpected(std::move(c.error()));
  return inner;
}

Parser::Formula Parser::parse_unary() {
  skip_whitespace();
  const std::size_t start = position_;

  if (!at_end() && input_[position_] == '!') {
    if (NestingGuard::refused(*this)) return std::unexpected(nesting_error(start));
    NestingGuard guard(*this);
    ++position_;
    auto child = parse_unary();
    if (!child) return child;
    return checked(fd::not_(std::move(*child)), start);
  }

  auto ident = read_identifier();
  if (!ident) return parse_primary();  // nothing consumed
  const std::string_view word = *ident;

  const bool eventually = word == "F" || word == "eventually";
  if (eventually || word == "G" || word == "globally") {
    if (NestingGuard::refused(*this)) return std::unexpected(nesting_error(start));
    NestingGuard guard(*this);
    auto interval = parse_interval();
    if (!interval) return std::unexpected(std::move(interval.error()));
    if (auto c = consume_char('('); !c) return std::unexpected(std::move(c.error()));
    auto child = parse_implication();
    if (!child) return child;
    if (auto c = consume_char(')'); !c) return std::unexpected(std::move(c.error()));
    return checked(eventually ? fd::eventually(*interval, std::move(*child))
                              : fd::globally(*interval, std::move(*child)),
                   start);
  }

  if (word == "not") {
    if (NestingGuard::refused(*this)) return std::unexpected(nesting_error(start));
    NestingGuard guard(*this);
    skip_whitespace();
    const bool parenthesised = !at_end() && input_[position_] == '(';
    if (parenthesised) ++position_;
    auto child = parenthesised ? parse_implication() : parse_unary();
    if (!child) return child;
    if (parenthesised) {
      if (auto c = consume_char(')'); !c) return std::unexpected(std::move(c.error()));
    }
    return checked(fd::not_(std::move(*child)), start);
  }

  if (word == "true") return fd::true_();
  if (word == "false") return fd::false_();

  // A comparison: the identifier is the signal.
  enum class Op { Greater, Less, GreaterEqual, LessEqual };
  Op op;
  skip_whitespace();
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
  core::Name variable;
  if (!at_end() && input_[position_] == '$') {
    ++position_;
    auto name = parse_identifier();
    if (!name) return std::unexpected(std::move(name.error()));
    variable = *name;
  } else if (auto number = parse_number()) {
    constant = *number;
  } else {
    // Without "$" a name is still a variable: "x > y".
    position_ = rhs_start;
    auto name = parse_identifier();
    if (!name) return std::unexpected(std::move(name.error()));
    variable = *name;
  }

  const core::Name signal = core::Name::intern(word);
  switch (op) {
    case Op::Greater:
      if (constant) return FormulaDefinition(fd::GreaterThan{signal, *constant});
      return FormulaDefinition(fd::GreaterThanVar{signal, variable});
    case Op::Less:
      if (constant) return FormulaDefinition(fd::LessThan{signal, *constant});
      return FormulaDefinition(fd::LessThanVar{signal, variable});
    // There are no nodes for >= and <=: they are negations of < and >.
    case Op::GreaterEqual:
      if (constant) return fd::not_(fd::LessThan{signal, *constant});
      return fd::not_(fd::LessThanVar{signal, variable});
    case Op::LessEqual:
      if (constant) return fd::not_(fd::GreaterThan{signal, *constant});
      return fd::not_(fd::GreaterThanVar{signal, variable});
  }
  std::unreachable();
}

Parser::Formula Parser::parse_until() {
  auto left = parse_unary();
  if (!left) return left;
  for (;;) {
    skip_whitespace();
    const std::size_t op = position_;
    // No white space may separate the keyword from "[".
    if (starts_with("U[")) {
      position_ += 1;
    } else if (starts_with("until[")) {
      position_ += 5;
    } else {
      return left;
    }
    auto interval = parse_interval();
    if (!interval) return std::unexpected(std::move(interval.error()));
    auto right = parse_unary();
    if (!right) return right;
    left = checked(fd::until(*interval, std::move(*left), std::move(*right)), op);
    if (!left) return left;
  }
}

Parser::Formula Parser::parse_and() {
  auto left = parse_until();
  if (!left) return left;
  for (;;) {
    skip_whitespace();
    const std::size_t op = position_;
    if (starts_with("&&")) {
      position_ += 2;
    } else if (!try_consume_keyword("and")) {
      return left;
    }
    auto right = parse_until();
    if (!right) return right;
    left = checked(fd::and_(std::move(*left), std::move(*right)), op);
    if (!left) return left;
  }
}

Parser::Formula Parser::parse_implication() {
  auto left = parse_and();
  if (!left) return left;
  for (;;) {
    skip_whitespace();
    const std::size_t op = position_;
    if (starts_with("||")) {
      position_ += 2;
    } else if (!try_consume_keyword("or")) {
      break;
    }
    auto right = parse_and();
    if (!right) return right;
    left = checked(fd::or_(std::move(*left), std::move(*right)), op);
    if (!left) return left;
  }

  skip_whitespace();
  const std::size_t op = position_;
  if (starts_with("->")) {
    position_ += 2;
  } else if (!try_consume_keyword("implies")) {
    return left;
  }
  // Arrows group to the right, one recursion per arrow.
  if (NestingGuard::refused(*this)) return std::unexpected(nesting_error(op));
  NestingGuard guard(*this);
  auto right = parse_implication();
  if (!right) return right;
  return checked(fd::implies(std::move(*left), std::move(*right)), op);
}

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
