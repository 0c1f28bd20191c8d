// SPDX-License-Identifier: Apache-2.0
#include "common/bytes.hpp"

namespace tarnsecure {

// Writes bytes as text, either as bare hexadecimal or as a quoted literal with escapes. Both take
// the high four bits of a byte first, so 0x3A gives "3a".
std::string to_hex(ByteView data, std::string_view separator) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  // Room for one separator more than is written: three bytes with ":" reserve 9 characters and use
  // 8.
  text.reserve(data.size() * (2 + separator.size()));
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i != 0) text += separator;
    text += DIGITS[data[i] >> 4];
    text += DIGITS[data[i] & 0x0F];
  }
  return text;
}

std::string byte_string_literal(ByteView data) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text = "b'";
  for (const std::uint8_t byte : data) {
    switch (byte) {
      case '\\':
        text += "\\\\";
        break;
      case '\'':
        text += "\\'";
        break;
      case '\t':
        text += "\\t";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      default:
        // Printable ASCII only: 0x7F and everything above it is escaped, so the result is pure
        // ASCII.
        if (byte >= 0x20 && byte < 0x7F) {
          text += static_cast<char>(byte);
        } else {
          text += "\\x";
          text += DIGITS[byte >> 4];
          text += DIGITS[byte & 0x0F];
        }
    }
  }
  text += '\'';
  return text;
}

}  // namespace tarnsecure
