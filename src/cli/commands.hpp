#pragma once

#include "cli/command.hpp"

// One factory a command: its name, help, options and the function that passes the values
// on to the operation. The registry lists them in order.
namespace tarnsecure {

CommandSpec signature_info_v2_command();
CommandSpec digest_secure_bootloader_command();
CommandSpec generate_flash_encryption_key_command();
CommandSpec decrypt_flash_data_command();
CommandSpec encrypt_flash_data_command();

}  // namespace tarnsecure
