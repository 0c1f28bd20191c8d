// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "cli/command.hpp"
#include "tarntool/group.hpp"

// Dispatch: running the command that a command line names and turning its outcome into an
// exit status.
namespace tarnsecure {

// Runs one command line (without the program name) against the command table, with the option
// names that `group` still takes under a former spelling written as today: the group's
// help or version, or the named command with its banner, its deprecation warning and its
// outputs put in place. Returns 0 after a completed command or help, 2 after a usage error,
// whose message goes to standard error (and a JSON report to standard output when one was
// asked for). Errors raised by the command itself pass through.
int dispatch(const tarntool::Group& group, const std::vector<CommandSpec>& commands,
             const std::vector<std::string>& args);

}  // namespace tarnsecure
