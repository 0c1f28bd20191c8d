#include "cli/commands.hpp"

namespace tarnsecure {

std::vector<CommandSpec> command_table() {
  return {
      sign_data_command(),
      verify_signature_command(),
      digest_rsa_public_key_command(),
      digest_sbv2_public_key_command(),
      signature_info_v2_command(),
  };
}

}  // namespace tarnsecure
