#include "cli/commands.hpp"

namespace tarnsecure {

std::vector<CommandSpec> command_table() {
  return {
      digest_secure_bootloader_command(),
      signature_info_v2_command(),
      generate_flash_encryption_key_command(),
      decrypt_flash_data_command(),
      encrypt_flash_data_command(),
  };
}

}  // namespace tarnsecure
