// Any text: the parser returns a formula or an error, and a formula prints,
// copies and compares equal to its copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = pelko::parser::parse_stl(text);
  if (!parsed) {
    // The position lies within the text.
    if (parsed.error().position > size) std::abort();
    (void)parsed.error().to_string();
    return 0;
  }
  const auto copy = *parsed;
  if (!(copy == *parsed)) std::abort();
  if (copy.to_string() != parsed->to_string()) std::abort();
  (void)parsed->get_signal_identifiers();
  return 0;
}
