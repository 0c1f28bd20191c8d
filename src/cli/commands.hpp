#pragma once

#include "cli/command.hpp"

// One factory a command: its name, help, options and the function that passes the values
// on to the operation. The registry lists them in order.
namespace tarnsecure {

CommandSpec signature_info_v2_command();

}  // namespace tarnsecure
