// SPDX-License-Identifier: Apache-2.0
#include "flash_encryption/flash_encryption.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "common/digest.hpp"
#include "common/guard.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"

namespace tarnsecure {

// Writes random key files and ciphers one file into another. Ciphering settles the file names
// first, then loads the key for the request's scheme, then hands it to the operation that checks
// the tweak setting and picks the scheme. The small helpers supply message text and checks that
// the cipher code calls as well.
std::string hex_address(std::uint64_t value) {
  char text[2 + 16 + 1];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

bool portable_path_forced() {
  const char* value = std::getenv("TARNSECURE_FORCE_PORTABLE");
  // Exactly "1" counts: "true", "01" or an empty value leaves the fastest path in use.
  return value != nullptr && std::string_view(value) == "1";
}

// The tweaked-key AES calls this before it counts in 16-byte blocks: 0x1010 passes, 0x1008 is
// refused.
void check_flash_address_alignment(std::uint64_t flash_address) {
  if (flash_address % 16 != 0) {
    throw FatalError("Starting flash address " + hex_address(flash_address) + " must be a multiple of 16.");
  }
}

void generate_flash_encryption_key(std::int64_t keylen, OutputFile& key_file, MessageSink& messages) {
  // Refusing other lengths first keeps a negative one from the unsigned cast below; 192 gives 24
  // bytes.
  if (keylen != 128 && keylen != 192 && keylen != 256 && keylen != 512) {
    throw std::invalid_argument("a flash encryption key is 128, 192, 256 or 512 bits long");
  }
  messages.progress("Writing " + std::to_string(keylen) + " random bits to key file \"" + key_file.name() + "\".");
  // Both marks are set before any key byte is written.
  key_file.mark_secret();
  key_file.mark_durable();
  SecretBytes key(static_cast<std::size_t>(keylen / 8));
  ossl_check(RAND_priv_bytes(key.data(), static_cast<int>(key.size())), "RAND_priv_bytes");
  key_file.write(key);
}

std::string flash_crypt_conf_refusal(std::uint64_t value) {
  return "FLASH_CRYPT_CONF " + std::to_string(value) + " (" + hex_address(value) +
         ") is above 0xF: the eFuse holds four bits, one for each group of key bits that the address tweaks.";
}

void cipher_flash_file(const FlashRequest& request, InputFile& keyfile, InputFile& input, OutputFile& output,
                       MessageSink& messages) {
  // Compared before the key is read, because an output naming either file would replace what is
  // still needed.
  check_output_is_not_input(keyfile, output);
  check_output_is_not_input(input, output);
  const SecretBytes key = read_hardware_key(keyfile, flash_key_use(request), messages);
  flash_encryption_operation(request, key, input, file_sink(output), messages);
}

void flash_encryption_operation(const FlashRequest& request, ByteView key, InputFile& input, const FlashSink& output,
                                MessageSink& messages) {
  // The eFuse holds four bits: a larger value is a mistake, not a setting to cut down.
  if (request.flash_crypt_conf > MAX_FLASH_CRYPT_CONF) {
    throw FatalError(flash_crypt_conf_refusal(request.flash_crypt_conf));
  }
  // The limit above binds AES-XTS requests too, though only the other scheme uses the value.
  if (request.aes_xts) {
    flash_encryption_operation_aes_xts(request, key, input, output);
  } else {
    flash_encryption_operation_tweaked_aes(request, key, input, output, messages);
  }
}

}  // namespace tarnsecure
