// SPDX-License-Identifier: Apache-2.0
// The raw AES key files of flash encryption and of the secure bootloader digest.

#include <algorithm>
#include <string>

#include "common/digest.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"

namespace tarnsecure {

namespace {

void refuse_length(std::uint64_t length) {
  if (length != 16 && length != 24 && length != 32 && length != 64) {
    throw KeyError("Key file contains wrong length (" + std::to_string(length) + " bytes), 16, 24, 32 or 64 expected.");
  }
}

}  // namespace

SecretBytes read_hardware_key(InputFile& keyfile, HardwareKeyUse use, MessageSink& messages) {
  // A file whose size is known is refused without reading it: it may be large.
  if (const auto size = keyfile.remaining()) refuse_length(*size);
  return load_hardware_key(keyfile.read_small_secret(), use, messages);
}

SecretBytes load_hardware_key(ByteView key_data, HardwareKeyUse use, MessageSink& messages) {
  SecretBytes key(key_data.begin(), key_data.end());
  const std::size_t length = key.size();
  refuse_length(length);
  const std::string bits = std::to_string(length * 8);
  if (use == HardwareKeyUse::aes_xts && length == 24) {
    throw KeyError("AES_XTS supports only 128, 256, and 512-bit keys. Provided key is " + bits + " bits.");
  }
  if (use == HardwareKeyUse::tweaked_aes && length != 24 && length != 32) {
    throw KeyError("VELD supports only 192 and 256-bit keys. Provided key is " + bits +
                   " bits. Use --aes_xts for other chips.");
  }
  switch (length) {
    case 16: {
      Bytes digest = sha256_digest(key);
      key.assign(digest.begin(), digest.end());
      OPENSSL_cleanse(digest.data(), digest.size());
      messages.progress("Using 128-bit key (extended).");
      break;
    }
    case 24:
      // The 3/4 coding scheme's 192-bit key: bytes 8 to 15 are repeated at its end.
      key.resize(32);
      std::copy_n(key.begin() + 8, 8, key.begin() + 24);
      messages.progress("Using 192-bit key (extended).");
      break;
    case 32:
      messages.progress("Using 256-bit key.");
      break;
    default:
      messages.progress("Using 512-bit key.");
      break;
  }
  return key;
}

}  // namespace tarnsecure
