// Unicode character properties used by the parser and the debug text forms.
// The tables behind them are generated from the Unicode Character Database by
// tools/gen_unicode_tables.py; the build does not need the database.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelko::core::unicode {

/// White_Space property.
bool is_white_space(char32_t cp) noexcept;
/// Alphabetic property.
bool is_alphabetic(char32_t cp) noexcept;
/// General categories Nd, Nl and No.
bool is_numeric(char32_t cp) noexcept;
/// Written as \u{...} in an escaped literal: general categories Cc, Cf, Co,
/// Cn, or the Grapheme_Extend property.
bool needs_literal_escape(char32_t cp) noexcept;
/// Written as \u{...} in a debug string: everything `needs_literal_escape`
/// covers plus separators other than the ASCII space (Zs, Zl, Zp).
bool needs_debug_escape(char32_t cp) noexcept;

struct Decoded {
  char32_t cp;
  std::size_t length;  // bytes consumed, at least 1
  bool valid;
};

/// Decodes the UTF-8 sequence at `text[pos]` (pos < text.size()). An invalid
/// sequence (stray or missing continuation byte, overlong form, surrogate,
/// beyond U+10FFFF) yields U+FFFD, length 1, valid = false.
Decoded decode_utf8(std::string_view text, std::size_t pos) noexcept;

/// Appends the character at `input[pos]` as it appears inside a literal
/// quoted with `quote`: `quote` and the backslash get a backslash, NUL is
/// \0, `needs_literal_escape` characters are \u{hex}, and a byte that does
/// not start valid UTF-8 is \x{hex}. Returns the bytes consumed.
std::size_t append_escaped_char(std::string& out, std::string_view input, std::size_t pos,
                                char quote);
/// Every character of `text` as `append_escaped_char` writes it.
void append_escaped(std::string& out, std::string_view text, char quote);

/// The Unicode version the tables were generated from ("15.0.0").
std::string_view unicode_version() noexcept;

namespace detail {

/// Inclusive code point range.
struct Range {
  char32_t first;
  char32_t last;
};

/// Sorted, disjoint ranges (generated in unicode_tables.cpp).
struct RangeTable {
  const Range* ranges;
  std::size_t size;
};

extern const char kUnicodeVersion[];
extern const RangeTable kWhiteSpace;
extern const RangeTable kAlphabetic;
extern const RangeTable kNumeric;
extern const RangeTable kLiteralEscape;
extern const RangeTable kDebugEscape;

/// Binary search over `table`.
bool in_table(const RangeTable& table, char32_t cp) noexcept;

}  // namespace detail

}  // namespace pelko::core::unicode
