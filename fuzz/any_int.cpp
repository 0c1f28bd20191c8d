// SPDX-License-Identifier: Apache-2.0
// The integer option parser, checked against the standard library: decimal, or hexadecimal,
// octal and binary with the prefixes 0x, 0o and 0b (either case), an optional leading "+",
// and "_" between digits. Whatever the standard library reads the same way must come out
// the same; everything else must be a usage error that names the option.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tarntool/errors.hpp"
#include "tarntool/group.hpp"

namespace {

constexpr std::string_view OPTION = "--address";

std::optional<std::uint64_t> expected_value(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int base = 10;
  if (text.size() > 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'o':
      case 'O':
        base = 8;
        break;
      case 'b':
      case 'B':
        base = 2;
        break;
      default:
        break;
    }
    if (base != 10) text.remove_prefix(2);
  }
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  std::string digits;
  for (const char c : text) {
    if (c != '_') digits += c;
  }
  // from_chars takes no sign for an unsigned number, so a "-" is refused here as well.
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::uint64_t> expected = expected_value(text);
  try {
    const std::uint64_t value = tarntool::AnyIntType::convert(text, OPTION);
    FUZZ_CHECK(expected && value == *expected);
  } catch (const tarntool::UsageError& e) {
    FUZZ_CHECK(!expected);
    FUZZ_CHECK(std::string_view(e.what()).find("'" + std::string(OPTION) + "'") != std::string_view::npos);
  }
  return 0;
}
