// SPDX-License-Identifier: Apache-2.0
#include "cli/commands.hpp"

namespace tarnsecure {

std::vector<CommandSpec> command_table() {
  // One command a line, so that adding one is a one-line change.
  // clang-format off
  return {
      digest_secure_bootloader_command(),
      generate_signing_key_command(),
      sign_data_command(),
      verify_signature_command(),
      image_digest_command(),
      remove_signature_command(),
      verify_record_command(),
      extract_public_key_command(),
      digest_rsa_public_key_command(),
      digest_sbv2_public_key_command(),
      signature_info_v2_command(),
      digest_private_key_command(),
      generate_flash_encryption_key_command(),
      decrypt_flash_data_command(),
      encrypt_flash_data_command(),
      list_hsm_keys_command(),
  };
  // clang-format on
}

}  // namespace tarnsecure
