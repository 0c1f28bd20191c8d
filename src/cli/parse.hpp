// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "cli/command.hpp"

// Parsing: the words of one command line turned into the values its function takes.
namespace tarnsecure {

// What the words after a command's name ask for: its help, or a run with these values.
struct ParsedCommand {
  bool help = false;
  CommandArgs values;
};

// Parses the arguments of one command, with the option names of today (see
// with_current_option_names): input files are opened, integers read, outputs prepared. Raises
// UsageError with the parser's message.
ParsedCommand parse_command(const CommandSpec& command, std::vector<std::string> args);

// The name under which an option's value is found in CommandArgs: its long name without
// the dashes ("--keyfile" is "keyfile").
std::string option_key(const ParamSpec& spec);

}  // namespace tarnsecure
