// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/command.hpp"

// One factory a command: its name, help, options and the function that passes the values
// on to the operation. The registry lists them in order.
namespace tarnsecure {

CommandSpec digest_secure_bootloader_command();
CommandSpec generate_signing_key_command();
CommandSpec sign_data_command();
CommandSpec verify_signature_command();
CommandSpec image_digest_command();
CommandSpec remove_signature_command();
CommandSpec extract_public_key_command();
CommandSpec digest_rsa_public_key_command();
CommandSpec digest_sbv2_public_key_command();
CommandSpec signature_info_v2_command();
CommandSpec digest_private_key_command();
CommandSpec generate_flash_encryption_key_command();
CommandSpec decrypt_flash_data_command();
CommandSpec encrypt_flash_data_command();
CommandSpec list_hsm_keys_command();
CommandSpec verify_record_command();

// The options --record, --record-key and --record-signer-command of a command that writes an
// image, and what they ask for in one run.
std::vector<ParamSpec> record_options();
struct RecordOptions;
RecordOptions record_options(CommandArgs& args);

// The required --version option of a secure-boot command, with the scheme versions it takes.
inline ParamSpec scheme_version_option(std::vector<std::string> versions,
                                       std::string help = "Version of the secure boot signing scheme to use.") {
  return {.name = "--version",
          .short_name = "-v",
          .kind = ValueKind::Choice,
          .required = true,
          .choices = std::move(versions),
          .help = std::move(help)};
}

}  // namespace tarnsecure
