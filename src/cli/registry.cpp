#include "cli/commands.hpp"

namespace tarnsecure {

std::vector<CommandSpec> command_table() {
  return {
      signature_info_v2_command(),
  };
}

}  // namespace tarnsecure
