// SPDX-License-Identifier: Apache-2.0
#include "cli/help.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "tarntool/console.hpp"
#include "tarntool/group.hpp"
#include "tarntool/version.hpp"

namespace tarnsecure {
namespace {

// Builds the help texts from the command table. group_help() and command_help() collect pairs of
// name and text, write_rows() sets them in two columns, and wrap() breaks the text at the width
// that help_width() found. The functions after these two put one parameter or command into words,
// so a change to one of them shows in each text that uses it. Nothing is kept between calls: the
// width is asked for again for each help text.
std::string upper_snake(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    // toupper() is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char first.
    return c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  return name;
}

// Words of a paragraph, wrapped to the width with a hanging indent.
void wrap(std::ostream& out, std::string_view text, std::size_t indent, std::size_t first_column, std::size_t width) {
  // The caller has already written up to this column, so the first line gets no indent here.
  // Widths are counted in bytes.
  std::size_t column = first_column;
  bool line_has_words = false;
  std::istringstream words{std::string(text)};
  std::string word;
  while (words >> word) {
    // The first word of a line goes out whatever its length, so an overlong word takes a line of
    // its own. At width 40 and column 35 a word of 4 still fits (35 + 1 + 4 = 40), and one of 5
    // moves down.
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
  // The cap keeps one long name from pushing the texts of all rows to the right: they start at
  // column 34 at the latest (2 + 30 + 2).
  name_width = std::min<std::size_t>(name_width, 30);
  const std::size_t text_column = 2 + name_width + 2;
  for (const auto& [name, text] : rows) {
    out << "  " << name;
    // A name beyond the cap stands alone on its line, and its text starts on the next one, in the
    // same column as the others.
    if (name.size() > name_width) {
      out << '\n' << std::string(text_column, ' ');
    } else {
      out << std::string(name_width - name.size() + 2, ' ');
    }
    // The text gets at least 20 columns even when that passes the terminal's width: at width 40
    // with the text at column 34, lines run to 54.
    wrap(out, text.empty() ? " " : text, text_column, text_column, std::max(width, text_column + 20));
  }
}

}  // namespace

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
    // A flag has an empty metavar, which would only leave a trailing space.
    if (option.kind != ValueKind::Flag) names += " " + metavar(option);
    std::string text = option.help;
    if (option.key_uri) text += KEY_URI_NOTE;
    if (option.multiple) text += tarntool::OptionEatAll::HELP_NOTE;
    if (option.repeated) text += REPEATED_NOTE;
    // wrap() splits at whitespace, so the two spaces before the bracket come out as one.
    if (option.default_value) text += "  [default: " + *option.default_value + "]";
    if (option.required) text += "  [required]";
    rows.emplace_back(names, text);
  }
  // parse_command() sets the help flag itself instead of reading it from the command's options, so
  // its row is added by hand.
  rows.emplace_back("-h, --help", "Show this message and exit.");
  write_rows(out, rows, width);
  return out.str();
}

std::size_t help_width() {
  if (const auto columns = tarntool::terminal_columns(tarntool::StandardStream::output)) {
    // Clamped at both ends: a terminal of 30 columns gives 40, one of 200 gives 120.
    return std::min<std::size_t>(120, std::max<std::size_t>(*columns, 40));
  }
  return 120;
}

std::string group_description() {
  return std::string(PROGRAM) + " v" + std::string(tarntool::version()) + " - VELD Secure Boot & Flash Encryption tool";
}

std::vector<ParamSpec> group_options() {
  return {
      {.name = "--version", .kind = ValueKind::Flag, .help = "Show the version and exit."},
      {.name = "--help", .short_name = "-h", .kind = ValueKind::Flag, .help = "Show this message and exit."},
  };
}

std::string metavar(const ParamSpec& spec) {
  // A metavar set in the table is used as it stands; the "..." for several values is not added to
  // it.
  if (!spec.metavar.empty()) return spec.metavar;
  std::string text;
  switch (spec.kind) {
    case ValueKind::InputBinary:
    case ValueKind::InputText:
    case ValueKind::Output:
      text = spec.key_uri ? "FILENAME|PKCS11_URI" : "FILENAME";
      break;
    case ValueKind::Path:
      text = "PATH";
      break;
    case ValueKind::Integer:
    case ValueKind::AnyInt:
      text = "INTEGER";
      break;
    case ValueKind::Choice: {
      text = "[";
      for (std::size_t i = 0; i < spec.choices.size(); ++i) text += (i ? "|" : "") + spec.choices[i];
      text += "]";
      break;
    }
    case ValueKind::Flag:
      break;
  }
  if (spec.multiple) text += "...";
  return text;
}

std::string display_name(const ParamSpec& spec) {
  // The leading dash alone tells an option from a positional argument: "--keyfile" stays as it is,
  // "datafile" becomes "DATAFILE".
  return spec.name.starts_with('-') ? spec.name : upper_snake(spec.name);
}

std::string option_names(const ParamSpec& spec) {
  return spec.short_name.empty() ? spec.name : spec.short_name + ", " + spec.name;
}

std::string usage_line(const CommandSpec& command) {
  std::string usage = std::string(PROGRAM) + " " + command.name + " [OPTIONS]";
  for (const auto& argument : command.arguments) {
    usage += argument.required ? " " + display_name(argument) : " [" + display_name(argument) + "]";
  }
  return usage;
}

bool names_a_file(const ParamSpec& spec) {
  switch (spec.kind) {
    case ValueKind::InputBinary:
    case ValueKind::InputText:
    case ValueKind::Output:
    case ValueKind::Path:
      return true;
    // A new kind lands here and counts as no file until it is added above.
    default:
      return false;
  }
}

}  // namespace tarnsecure
