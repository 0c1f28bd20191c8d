// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "cli/command.hpp"

namespace tarnsecure::docs {

// Completion scripts for bash and zsh: commands, the options of each command, the choices of
// an option, and file names where a file is expected.
std::string bash_completion(const std::vector<CommandSpec>& commands);
std::string zsh_completion(const std::vector<CommandSpec>& commands);

}  // namespace tarnsecure::docs
