// SPDX-License-Identifier: Apache-2.0
// Public-key digests as the command line names them: in hexadecimal, or in a file.

#include <system_error>

#include "common/tool.hpp"
#include "keys/keys.hpp"

namespace tarnsecure {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Bytes> public_key_digest_from_hex(std::string_view text) {
  Bytes digest;
  std::size_t at = 0;
  while (at < text.size() && digest.size() < PUBLIC_KEY_DIGEST_SIZE) {
    if (!digest.empty() && text[at] == ' ') ++at;
    if (text.size() - at < 2) return std::nullopt;
    const int high = hex_value(text[at]);
    const int low = hex_value(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest.push_back(static_cast<std::uint8_t>(high << 4 | low));
    at += 2;
  }
  if (at != text.size() || digest.size() != PUBLIC_KEY_DIGEST_SIZE) return std::nullopt;
  return digest;
}

Bytes read_public_key_digest(const std::string& hex_or_file) {
  if (auto digest = public_key_digest_from_hex(hex_or_file)) return std::move(*digest);
  Bytes digest;
  try {
    InputFile file = InputFile::open(hex_or_file);
    digest = file.read_small();
  } catch (const std::system_error& e) {
    throw FatalError("The key digest \"" + hex_or_file +
                     "\" is neither 64 hexadecimal digits nor a file that can be read (" + e.code().message() + ").");
  }
  if (digest.size() != PUBLIC_KEY_DIGEST_SIZE) {
    throw FatalError("The key digest file \"" + hex_or_file + "\" holds " + std::to_string(digest.size()) +
                     " bytes; a public-key digest is 32 bytes, as digest-sbv2-public-key writes it.");
  }
  return digest;
}

}  // namespace tarnsecure
