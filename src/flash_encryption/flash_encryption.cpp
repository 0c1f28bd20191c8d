#include "flash_encryption/flash_encryption.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

#include "cli/guard.hpp"
#include "common/digest.hpp"
#include "common/tool.hpp"
#include "tarntool/interrupt.hpp"

namespace tarnsecure {

std::string hex_address(std::uint64_t value) {
  char text[2 + 16 + 1];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

void _check_flash_address_alignment(std::uint64_t flash_address) {
  if (flash_address % 16 != 0) {
    throw FatalError("Starting flash address " + hex_address(flash_address) + " must be a multiple of 16.");
  }
}

SecretBytes _load_hardware_key(InputFile& keyfile, bool is_flash_encryption_key, bool aes_xts) {
  const auto refuse_length = [](std::uint64_t length) {
    if (length != 16 && length != 24 && length != 32 && length != 64) {
      throw FatalError("Key file contains wrong length (" + std::to_string(length) +
                       " bytes), 16, 24, 32 or 64 expected.");
    }
  };
  // A file whose size is known is refused without reading it: it may be large.
  if (const auto size = keyfile.remaining()) refuse_length(*size);
  SecretBytes key = keyfile.read_all_secret();
  const std::size_t length = key.size();
  refuse_length(length);
  const std::string bits = std::to_string(length * 8);
  if (is_flash_encryption_key) {
    if (aes_xts && length == 24) {
      throw FatalError("AES_XTS supports only 128, 256, and 512-bit keys. Provided key is " + bits + " bits.");
    }
    if (!aes_xts && length != 24 && length != 32) {
      throw FatalError("VELD supports only 192 and 256-bit keys. Provided key is " + bits +
                       " bits. Use --aes_xts for other chips.");
    }
  }
  switch (length) {
    case 16: {
      Bytes digest = _sha256_digest(key);
      key.assign(digest.begin(), digest.end());
      OPENSSL_cleanse(digest.data(), digest.size());
      log::print("Using 128-bit key (extended).");
      break;
    }
    case 24:
      // The 3/4 coding scheme's 192-bit key: bytes 8 to 15 are repeated at its end.
      key.resize(32);
      std::copy_n(key.begin() + 8, 8, key.begin() + 24);
      log::print("Using 192-bit key (extended).");
      break;
    case 32:
      log::print("Using 256-bit key.");
      break;
    default:
      log::print("Using 512-bit key.");
      break;
  }
  return key;
}

void generate_flash_encryption_key(std::int64_t keylen, OutputFile& key_file) {
  if (keylen < 0) {
    throw FatalError("Key length must not be negative (" + std::to_string(keylen) + " bits requested).");
  }
  log::print("Writing " + std::to_string(keylen) + " random bits to key file \"" + key_file.name() + "\".");
  key_file.mark_secret();
  // Any length is written as asked, in pieces so that memory stays small; the file appears
  // only when complete. A length below 8 bits gives an empty file.
  const std::uint64_t total = static_cast<std::uint64_t>(keylen) / 8;
  SecretBytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(total, 64 * 1024)));
  std::uint64_t done = 0;
  do {
    tarntool::throw_if_interrupted();
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(total - done, piece.size()));
    if (length > 0) ossl_check(RAND_priv_bytes(piece.data(), static_cast<int>(length)), "RAND_priv_bytes");
    key_file.write(std::span(piece).first(length));
    done += length;
  } while (done < total);
}

namespace {

void flash_data(InputFile& keyfile, OutputFile& output, std::uint64_t address, std::uint64_t flash_crypt_conf,
                bool aes_xts, InputFile& input, bool do_decrypt) {
  _check_output_is_not_input(keyfile, output);
  _check_output_is_not_input(input, output);
  if (aes_xts) {
    _flash_encryption_operation_aes_xts(output, input, address, keyfile, do_decrypt);
  } else {
    _flash_encryption_operation_veld(output, input, address, keyfile, flash_crypt_conf, do_decrypt);
  }
}

}  // namespace

void encrypt_flash_data(InputFile& keyfile, OutputFile& output, std::uint64_t address, std::uint64_t flash_crypt_conf,
                        bool aes_xts, InputFile& plaintext_file) {
  flash_data(keyfile, output, address, flash_crypt_conf, aes_xts, plaintext_file, false);
}

void decrypt_flash_data(InputFile& keyfile, OutputFile& output, std::uint64_t address, std::uint64_t flash_crypt_conf,
                        bool aes_xts, InputFile& encrypted_file) {
  flash_data(keyfile, output, address, flash_crypt_conf, aes_xts, encrypted_file, true);
}

}  // namespace tarnsecure
