// SPDX-License-Identifier: Apache-2.0
#include "cli/dispatch.hpp"

#include <algorithm>
#include <iostream>
#include <optional>

#include "cli/help.hpp"
#include "cli/json_report.hpp"
#include "cli/parse.hpp"
#include "common/tool.hpp"
#include "tarntool/version.hpp"

namespace tarnsecure {
namespace {

// Whether one of the files that the command writes is standard output (--output /dev/stdout):
// standard output then carries that file alone.
bool writes_standard_output(const CommandSpec& command, CommandArgs& values) {
  for (const auto* params : {&command.options, &command.arguments}) {
    for (const auto& spec : *params) {
      if (written_as(spec) == WriteMode::None) continue;
      std::optional<std::string> path;
      if (spec.kind == ValueKind::Output) {
        if (const OutputFile* out = values.output(option_key(spec))) path = out->name();
      } else {
        path = values.text(option_key(spec));
      }
      if (path && is_standard_output(*path)) return true;
    }
  }
  return false;
}

void print_banner() { log::print(std::string(PROGRAM) + " v" + std::string(tarntool::version())); }

}  // namespace

int dispatch(const tarntool::Group& group, const std::vector<CommandSpec>& commands,
             const std::vector<std::string>& args) {
  if (args.empty() || args.front() == "-h" || args.front() == "--help") {
    std::cout << group_help(commands) << std::flush;
    return 0;
  }
  if (args.front() == "--version") {
    std::cout << PROGRAM << ' ' << tarntool::version() << std::endl;
    return 0;
  }
  const auto command =
      std::find_if(commands.begin(), commands.end(), [&](const CommandSpec& c) { return c.name == args.front(); });
  bool json = false;
  try {
    if (command == commands.end()) {
      if (args.front().starts_with('-')) throw UsageError("No such option: " + args.front());
      throw UsageError("No such command '" + args.front() + "'.");
    }
    const std::vector<std::string> command_args = group.with_current_option_names({args.begin() + 1, args.end()});
    // A JSON report is all that standard output holds, also when it reports a usage error: one
    // that the parser finds, or one of options that the command finds do not go together.
    json = json_requested(*command, command_args);
    std::optional<log::PrintSilenced> silenced;
    if (json) silenced.emplace();
    ParsedCommand parsed;
    try {
      parsed = parse_command(*command, command_args);
    } catch (const UsageError&) {
      print_banner();
      throw;
    }
    if (parsed.help) {
      print_banner();
      std::cout << command_help(*command) << std::flush;
      return 0;
    }
    CommandArgs& values = parsed.values;
    // So is an output file written to standard output.
    if (!silenced && writes_standard_output(*command, values)) silenced.emplace();
    print_banner();
    if (!command->replaced_by.empty()) {
      log::warning("Warning: The command \"" + command->name + "\" is deprecated, use \"" + command->replaced_by +
                   "\" instead.");
    }
    command->function(values);
    values.commit_outputs();
    return 0;
  } catch (const UsageError& e) {
    if (json) write_usage_error_json(e.what());
    const std::string topic =
        command == commands.end() ? std::string(PROGRAM) : std::string(PROGRAM) + " " + command->name;
    log::error("Error: " + std::string(e.what()) + " (see \"" + topic + " --help\")");
    return 2;
  }
}

}  // namespace tarnsecure
