/*
 * Classifies code points and turns UTF-8 text into its escaped form. The predicates share one
 * binary search over sorted range tables. Escaping decodes one sequence at a time, picks how to
 * write it and returns the bytes consumed, which is how append_escaped steps through a text. No
 * state is kept between calls.
 */
#include "unicode.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace pelko::core::unicode {

namespace detail {

bool in_table(const RangeTable& table, char32_t cp) noexcept {
  const Range* end = table.ranges + table.size;
  // First range whose last code point is not below cp; cp is in the table
  // exactly when that range also starts at or before it.
  const Range* it = std::lower_bound(
      table.ranges, end, cp, [](const Range& r, char32_t c) { return r.last < c; });
  // An empty table, or a cp above the last range, gives it == end, so that test must come before
  // the dereference.
  return it != end && it->first <= cp;
}

}  // namespace detail

// Formula text is mostly ASCII, so each predicate answers it without a search.

bool is_white_space(char32_t cp) noexcept {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0d);
  return detail::in_table(detail::kWhiteSpace, cp);
}

bool is_alphabetic(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return detail::in_table(detail::kAlphabetic, cp);
}

bool is_numeric(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return detail::in_table(detail::kNumeric, cp);
}

bool needs_literal_escape(char32_t cp) noexcept {
  if (cp < 0x80) return cp < 0x20 || cp == 0x7f;
  return detail::in_table(detail::kLiteralEscape, cp);
}

bool needs_debug_escape(char32_t cp) noexcept {
  if (cp < 0x80) return cp < 0x20 || cp == 0x7f;
  return detail::in_table(detail::kDebugEscape, cp);
}

std::string_view unicode_version() noexcept { return detail::kUnicodeVersion; }

Decoded decode_utf8(std::string_view text, std::size_t pos) noexcept {
  constexpr Decoded kInvalid{0xfffd, 1, false};
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) return {b, 1, true};
  std::size_t len;
  char32_t cp;
  char32_t min;  // smallest code point of this length: anything below is overlong
  // The lead byte gives the top bits and each continuation byte six more: e2 82 ac starts at 2,
  // becomes 0x82, then 0x20ac.
  if (b >= 0xc2 && b <= 0xdf) {
    len = 2, cp = b & 0x1f, min = 0x80;
  } else if (b >= 0xe0 && b <= 0xef) {
    len = 3, cp = b & 0x0f, min = 0x800;
  } else if (b >= 0xf0 && b <= 0xf4) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return kInvalid;  // continuation byte, 0xc0/0xc1 (always overlong), or 0xf5+
  }
  // Subtracting cannot wrap while pos < text.size(), and the check keeps the loop below inside the
  // text.
  if (text.size() - pos < len) return kInvalid;
  for (std::size_t i = 1; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[pos + i]);
    if ((c & 0xc0) != 0x80) return kInvalid;
    cp = (cp << 6) | (c & 0x3f);
  }
  // The lead byte alone does not rule these out: e0 80 80 decodes to 0, below min, and f4 90 80 80
  // to 0x110000.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return kInvalid;
  return {cp, len, true};
}

namespace {

void append_hex(std::string& out, std::uint32_t value) {
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, value, 16);
  out.append(buf, res.ptr);
}

}  // namespace

std::size_t append_escaped_char(std::string& out, std::string_view input, std::size_t pos,
                                char quote) {
  const auto d = decode_utf8(input, pos);
  // Only one byte is consumed here, so the bytes after it are decoded afresh: a text ending in e2
  // 82 gives \x{e2}\x{82}.
  if (!d.valid) {
    out += "\\x{";
    append_hex(out, static_cast<unsigned char>(input[pos]));
    out += '}';
  } else if (d.cp == static_cast<char32_t>(quote) || d.cp == '\\') {
    out += '\\';
    out += static_cast<char>(d.cp);
  } else if (d.cp == 0) {
    out += "\\0";
  } else if (needs_literal_escape(d.cp)) {
    out += "\\u{";
    append_hex(out, static_cast<std::uint32_t>(d.cp));
    out += '}';
  } else {
    out.append(input.substr(pos, d.length));
  }
  return d.length;
}

void append_escaped(std::string& out, std::string_view text, char quote) {
  for (std::size_t pos = 0; pos < text.size();) pos += append_escaped_char(out, text, pos, quote);
}

}  // namespace pelko::core::unicode
