// The text language of formulas: a hand-written recursive-descent parser over
// UTF-8 with a single cursor, one function per precedence level and no
// separate tokenizer. The first error ends the parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core.hpp"
#include "formula_definition.hpp"

namespace pelko::parser {

/// A failed parse: what went wrong and the byte offset where it was found.
struct ParseError {
  std::string message;
  std::size_t position = 0;

  /// "Parse error at position {position}: {message}"
  std::string to_string() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

/// Reported when a formula nests deeper than `kMaxNestingDepth` levels.
inline constexpr std::string_view kNestingTooDeep =
    "Formula nesting exceeds the maximum depth of 1000";
static_assert(formula_definition::kMaxNestingDepth == 1000,
              "kNestingTooDeep names the limit");

/// Parses a whole formula; white space may surround it, nothing else may
/// follow it.
[[nodiscard]] std::expected<formula_definition::FormulaDefinition, ParseError> parse_stl(
    std::string_view text);

/// The state of one parse. Every grammar function first skips white space and
/// reads from the current position.
class Parser {
 public:
  using Formula = std::expected<formula_definition::FormulaDefinition, ParseError>;

  explicit Parser(std::string_view input) noexcept : input_(input) {}

  /// Byte offset of the next unread byte.
  std::size_t position() const noexcept { return position_; }

  /// Disjunction chain, optionally followed by "->"/"implies" and a formula
  /// of this level (implication groups to the right).
  [[nodiscard]] Formula parse_implication();
  /// Chain of "&&"/"and", left-associative.
  [[nodiscard]] Formula parse_and();
  /// Chain of "U[a, b]"/"until[a, b]" over unary operands, left-associative.
  [[nodiscard]] Formula parse_until();
  /// "!", "not", "F", "G", "eventually", "globally", "true", "false", a
  /// comparison, or a parenthesised formula.
  [[nodiscard]] Formula parse_unary();
  /// "(" formula ")".
  [[nodiscard]] Formula parse_primary();
  /// "[" number "," number "]", checked and converted to durations.
  [[nodiscard]] std::expected<formula_definition::TimeInterval, ParseError>
  parse_interval();
  /// Optional "-", digits, optional "." and digits; no "+", no exponent.
  [[nodiscard]] std::expected<double, ParseError> parse_number();
  /// A letter or "_", then letters, digits and "_" (Unicode-aware).
  [[nodiscard]] std::expected<core::OwnedName, ParseError> parse_identifier();

  /// Advances over characters with the White_Space property.
  void skip_whitespace() noexcept;
  /// Skips white space, then requires the ASCII character `expected`.
  [[nodiscard]] std::expected<void, ParseError> consume_char(char expected);
  /// Skips white space, then consumes `word` if it stands there as a whole
  /// word (not followed by a letter, digit or "_").
  [[nodiscard]] bool try_consume_keyword(std::string_view word) noexcept;

 private:
  class NestingGuard;
  enum class Binary { And, Or, Implies };

  // Deep input recurses through every grammar level once per nesting level,
  // so the functions on that path keep their frames small: node building
  // and error reporting live in helpers that return before the next
  // recursion starts (and are kept out of line for that reason).

  bool at_end() const noexcept { return position_ >= input_.size(); }
  bool next_is(char c) const noexcept { return !at_end() && input_[position_] == c; }
  bool starts_with(std::string_view text) const noexcept {
    return input_.substr(position_).starts_with(text);
  }
  /// Reads an identifier without interning it; empty when none stands there.
  std::string_view scan_identifier() noexcept;
  /// Skips white space and consumes `symbol` or the whole word `word`,
  /// reporting where the operator began.
  bool infix_operator(std::string_view symbol, std::string_view word,
                      std::size_t& op) noexcept;
  /// "U[" or "until[": consumes the keyword and leaves the "[".
  bool until_operator(std::size_t& op) noexcept;

  Formula parse_temporal(bool eventually, std::size_t start);
  Formula parse_not(std::size_t start);
  Formula parse_comparison(std::string_view signal, std::size_t start);

  /// Replaces `left` by the node of both operands, or by the first error.
  [[gnu::noinline]] static void combine(Binary kind, Formula& left, Formula&& right,
                                        std::size_t op);
  [[gnu::noinline]] static void combine_until(Formula& left,
                                              const formula_definition::TimeInterval& interval,
                                              Formula&& right, std::size_t op);
  /// Replaces `formula` by its negation (or the depth error).
  [[gnu::noinline]] static void negate(Formula& formula, std::size_t op);
  /// Requires ")" after a successfully read `inner`.
  [[gnu::noinline]] void close_parenthesis(Formula& inner);
  /// The nesting limit's error, or the stack's when that ran short first.
  [[gnu::noinline]] Formula too_deep(std::size_t position) const;
  [[gnu::noinline]] Formula unexpected_token() const;

  std::string_view input_;
  std::size_t position_ = 0;
  // Open recursions (parentheses, prefixes, implication right-hand sides).
  std::uint32_t nesting_ = 0;
};

}  // namespace pelko::parser
