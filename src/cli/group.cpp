// SPDX-License-Identifier: Apache-2.0
#include "cli/group.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <iostream>
#include <sstream>
#include <system_error>

#include "cli/command.hpp"
#include "cli/help.hpp"
#include "cli/json_report.hpp"
#include "common/tool.hpp"
#include "tarntool/console.hpp"
#include "tarntool/group.hpp"
#include "tarntool/version.hpp"

namespace tarnsecure {
namespace {

std::string option_key(const ParamSpec& spec) {
  std::string key = spec.name;
  key.erase(0, key.find_first_not_of('-'));
  return key;
}

bool is_file_kind(ValueKind kind) { return kind == ValueKind::InputBinary || kind == ValueKind::InputText; }

// Words of a paragraph, wrapped to the width with a hanging indent.
void wrap(std::ostream& out, std::string_view text, std::size_t indent, std::size_t first_column, std::size_t width) {
  std::size_t column = first_column;
  bool line_has_words = false;
  std::istringstream words{std::string(text)};
  std::string word;
  while (words >> word) {
    if (line_has_words && column + 1 + word.size() > width) {
      out << '\n' << std::string(indent, ' ');
      column = indent;
      line_has_words = false;
    }
    if (line_has_words) {
      out << ' ';
      ++column;
    }
    out << word;
    column += word.size();
    line_has_words = true;
  }
  out << '\n';
}

void write_rows(std::ostream& out, const std::vector<std::pair<std::string, std::string>>& rows, std::size_t width) {
  std::size_t name_width = 0;
  for (const auto& row : rows) name_width = std::max(name_width, row.first.size());
  name_width = std::min<std::size_t>(name_width, 30);
  const std::size_t text_column = 2 + name_width + 2;
  for (const auto& [name, text] : rows) {
    out << "  " << name;
    if (name.size() > name_width) {
      out << '\n' << std::string(text_column, ' ');
    } else {
      out << std::string(name_width - name.size() + 2, ' ');
    }
    wrap(out, text.empty() ? " " : text, text_column, text_column, std::max(width, text_column + 20));
  }
}

std::string group_help(const std::vector<CommandSpec>& commands) {
  const std::size_t width = help_width();
  std::ostringstream out;
  out << "Usage: " << PROGRAM << " [OPTIONS] COMMAND [ARGS]...\n\n  ";
  wrap(out, group_description(), 2, 2, width);
  out << "\nOptions:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& option : group_options()) rows.emplace_back(option_names(option), option.help);
  write_rows(out, rows, width);
  out << "\nCommands:\n";
  rows.clear();
  for (const auto& command : commands) {
    rows.emplace_back(command.name, (command.replaced_by.empty() ? "" : "(Deprecated) ") + command.help);
  }
  write_rows(out, rows, width);
  return out.str();
}

std::string command_help(const CommandSpec& command) {
  const std::size_t width = help_width();
  std::ostringstream out;
  out << "Usage: " << usage_line(command) << "\n\n  ";
  std::string help = command.help;
  if (!command.replaced_by.empty()) {
    help = "(Deprecated: use \"" + command.replaced_by + "\" instead.) " + help;
  }
  wrap(out, help, 2, 2, width);
  out << "\nOptions:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& option : command.options) {
    std::string names = option_names(option);
    if (option.kind != ValueKind::Flag) names += " " + metavar(option);
    std::string text = option.help;
    if (option.key_uri) text += KEY_URI_NOTE;
    if (option.multiple) text += tarntool::OptionEatAll::HELP_NOTE;
    if (option.repeated) text += REPEATED_NOTE;
    if (option.default_value) text += "  [default: " + *option.default_value + "]";
    if (option.required) text += "  [required]";
    rows.emplace_back(names, text);
  }
  rows.emplace_back("-h, --help", "Show this message and exit.");
  write_rows(out, rows, width);
  return out.str();
}

std::int64_t parse_integer(const std::string& text, const std::string& option) {
  std::int64_t value = 0;
  const char* begin = text.data() + (text.starts_with('+') ? 1 : 0);
  const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || begin == end) {
    throw UsageError("Invalid value for '" + option + "': '" + text + "' is not a valid integer.");
  }
  return value;
}

CommandArgs::Value convert(const ParamSpec& spec, std::vector<std::string> texts) {
  const std::string option = display_name(spec);
  if (texts.empty() && spec.default_value) texts.push_back(*spec.default_value);
  if (spec.kind == ValueKind::Flag) return !texts.empty();
  if (texts.empty()) {
    if (spec.key_uri) return std::vector<KeyRef>{};
    if (spec.multiple && is_file_kind(spec.kind)) return std::vector<InputFile>{};
    return std::monostate{};
  }
  const auto open = [&option](const std::string& text) {
    try {
      return InputFile::open(text);
    } catch (const std::system_error& e) {
      throw UsageError("Invalid value for '" + option + "': '" + text + "': " + e.code().message() + ".");
    }
  };
  if (spec.key_uri) {
    std::vector<KeyRef> keys;
    for (auto& text : texts) keys.push_back(is_pkcs11_uri(text) ? KeyRef::from_uri(text) : KeyRef(open(text)));
    return keys;
  }
  switch (spec.kind) {
    case ValueKind::InputBinary:
    case ValueKind::InputText: {
      std::vector<InputFile> files;
      for (auto& text : texts) files.push_back(open(text));
      return files;
    }
    case ValueKind::Output:
      return OutputFile(texts.back(), {.secret = written_as(spec) != WriteMode::Replace,
                                       .exclusive = written_as(spec) == WriteMode::NewSecret});
    case ValueKind::Path:
    case ValueKind::Choice:
      if (spec.multiple || spec.repeated) return texts;
      return texts.back();
    case ValueKind::Integer:
      return parse_integer(texts.back(), option);
    case ValueKind::AnyInt:
      return tarntool::AnyIntType::convert(texts.back(), option);
    case ValueKind::Flag:
      break;
  }
  return std::monostate{};
}

std::string cli11_names(const ParamSpec& spec) {
  return spec.short_name.empty() ? spec.name : spec.short_name + "," + spec.name;
}

// Parses the arguments of one command; raises UsageError.
using BoundOptions = std::vector<std::pair<const ParamSpec*, CLI::Option*>>;
using OptionTexts = std::map<const ParamSpec*, std::vector<std::string>>;

// Declares every option and positional argument of the command to CLI11.
BoundOptions bind_parameters(CLI::App& app, const CommandSpec& command) {
  BoundOptions bound;
  for (const auto& spec : command.options) {
    CLI::Option* option =
        spec.kind == ValueKind::Flag ? app.add_flag(cli11_names(spec)) : app.add_option(cli11_names(spec));
    if (spec.kind != ValueKind::Flag) {
      if (spec.multiple) {
        tarntool::OptionEatAll::apply(option);
      } else if (spec.repeated) {
        option->expected(1);
        option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      } else {
        option->expected(1);
        option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      }
      if (spec.kind == ValueKind::Choice) option->check(CLI::IsMember(spec.choices));
    }
    if (spec.required) option->required();
    bound.emplace_back(&spec, option);
  }
  for (const auto& spec : command.arguments) {
    // Required positional arguments are checked after a several-values option has had the
    // chance to hand its last value over.
    bound.emplace_back(&spec, app.add_option(spec.name)->expected(1));
  }
  return bound;
}

void parse_or_refuse(CLI::App& app, std::vector<std::string> args) {
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    throw;
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
}

OptionTexts collect_texts(const BoundOptions& bound) {
  OptionTexts texts;
  for (const auto& [spec, option] : bound) {
    if (spec->kind == ValueKind::Flag) {
      if (option->count() > 0) texts[spec].push_back("1");
    } else {
      texts[spec] = option->results();
    }
  }
  return texts;
}

// A positional argument left empty takes the last value of a several-values option that
// swallowed it; one still missing is a usage error.
void fill_positional_arguments(const CLI::App& app, const CommandSpec& command, const BoundOptions& bound,
                               OptionTexts& texts) {
  for (const auto& argument : command.arguments) {
    if (!texts[&argument].empty() || !argument.required) continue;
    for (const auto& [spec, option] : bound) {
      if (!spec->multiple) continue;
      if (auto value = tarntool::OptionEatAll::take_trailing_value(app, texts[spec], option)) {
        texts[&argument].push_back(std::move(*value));
        break;
      }
    }
    if (texts[&argument].empty()) throw UsageError("Missing argument '" + display_name(argument) + "'.");
  }
}

CommandArgs parse_command(const CommandSpec& command, std::vector<std::string> args) {
  // The parser would take "--flag=false" as the flag given.
  if (auto refusal = flag_given_a_value(command, args)) throw UsageError(*refusal);
  CLI::App app{command.help, command.name};
  app.set_help_flag("-h,--help");
  app.allow_extras(false);
  // Options are written as on every system: on Windows "/name" is a rooted path, not an option.
  app.allow_windows_style_options(false);
  const BoundOptions bound = bind_parameters(app, command);
  parse_or_refuse(app, std::move(args));
  OptionTexts texts = collect_texts(bound);
  fill_positional_arguments(app, command, bound, texts);

  CommandArgs values;
  for (const auto& [spec, option] : bound) values.set(option_key(*spec), convert(*spec, std::move(texts[spec])));
  return values;
}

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

std::size_t help_width() {
  if (const auto columns = tarntool::terminal_columns(tarntool::StandardStream::output)) {
    return std::min<std::size_t>(120, std::max<std::size_t>(*columns, 40));
  }
  return 120;
}

const Group::OptionMap& Group::deprecated_options() const {
  static const OptionMap DEPRECATED_OPTIONS = {
      {"--aes_xts", "--aes-xts"},
      {"--flash_crypt_conf", "--flash-crypt-conf"},
      {"--append_signatures", "--append-signatures"},
  };
  return DEPRECATED_OPTIONS;
}

int Group::run(const std::vector<std::string>& args) const {
  const std::vector<CommandSpec> commands = command_table();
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
    const std::vector<std::string> command_args = with_current_option_names({args.begin() + 1, args.end()});
    // A JSON report is all that standard output holds, also when it reports a usage error: one
    // that the parser finds, or one of options that the command finds do not go together.
    json = json_requested(*command, command_args);
    std::optional<log::PrintSilenced> silenced;
    if (json) silenced.emplace();
    CommandArgs values;
    try {
      values = parse_command(*command, command_args);
    } catch (const CLI::CallForHelp&) {
      print_banner();
      std::cout << command_help(*command) << std::flush;
      return 0;
    } catch (const UsageError&) {
      print_banner();
      throw;
    }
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
