// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

// Help: the words in which the command table is shown, shared by --help, the manual page and
// the shell completions so that all of them say the same, and the help texts themselves.
namespace tarnsecure {

inline constexpr std::string_view PROGRAM = "tarnsecure";

// "tarnsecure v{version} - VELD Secure Boot & Flash Encryption tool"
std::string group_description();

// The options of the group itself (help and version), as options of a command are described.
std::vector<ParamSpec> group_options();

// How a value is shown after its option: "FILENAME", "[1|2]", "INTEGER"; "..." follows when the
// option takes several values. Empty for a flag.
std::string metavar(const ParamSpec& spec);

// An option by its long name ("--keyfile"), a positional argument in capitals ("PUBLIC_KEYFILE").
std::string display_name(const ParamSpec& spec);

// "-k, --keyfile", or the long name alone.
std::string option_names(const ParamSpec& spec);

// "tarnsecure sign-data [OPTIONS] DATAFILE"
std::string usage_line(const CommandSpec& command);

// What the help and the manual add to an option whose values may be pkcs11: URIs.
inline constexpr std::string_view KEY_URI_NOTE =
    " A value that starts with pkcs11: names a key in a PKCS#11 token instead (an RFC 7512 URI, such as "
    "list-hsm-keys prints).";

// What the help and the manual add to an option that takes one value each time it is given.
inline constexpr std::string_view REPEATED_NOTE = " Give the option once for each value.";

// Help text width: 120 columns, or the terminal's width when it is narrower.
std::size_t help_width();

// The text of "tarnsecure --help": usage, the group's options, and the commands of the table.
std::string group_help(const std::vector<CommandSpec>& commands);

// The text of "tarnsecure COMMAND --help": usage, the command's help, and its options.
std::string command_help(const CommandSpec& command);

// Whether the value names a file: read, written, or a path that the command opens itself.
bool names_a_file(const ParamSpec& spec);

}  // namespace tarnsecure
