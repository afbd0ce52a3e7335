// Placeholder with ASCII-only answers; replaced by the generated tables.
#include "unicode.hpp"

namespace pelko::core::unicode {

bool is_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20;
}
bool is_alphabetic(char32_t cp) noexcept {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp >= 0x80;
}
bool is_numeric(char32_t cp) noexcept { return cp >= '0' && cp <= '9'; }
bool needs_literal_escape(char32_t cp) noexcept { return cp < 0x20 || cp == 0x7f; }
bool needs_debug_escape(char32_t cp) noexcept { return needs_literal_escape(cp); }

Decoded decode_utf8(std::string_view text, std::size_t pos) noexcept {
  auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) return {b, 1, true};
  std::size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 0;
  if (len == 0 || pos + len > text.size()) return {0xfffd, 1, false};
  char32_t cp = b & (0x7f >> len);
  for (std::size_t i = 1; i < len; ++i) {
    auto c = static_cast<unsigned char>(text[pos + i]);
    if ((c & 0xc0) != 0x80) return {0xfffd, 1, false};
    cp = (cp << 6) | (c & 0x3f);
  }
  return {cp, len, true};
}

}  // namespace pelko::core::unicode
