// SPDX-License-Identifier: Apache-2.0
#include "completions.hpp"

#include <algorithm>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "cli/group.hpp"
#include "cli/help.hpp"

namespace tarnsecure::docs {
namespace {

// Builds the bash and zsh completion scripts as text from the command table and the group's
// options. Both public functions walk the same table but write their own shell's syntax: bash gets
// one case branch per command that sets variables for shared code at the end of the script, zsh
// gets one _arguments call per command. Names and choices pass through a check that throws, while
// help texts, which go only into the zsh script, are escaped instead. Replaced commands keep their
// option completion but are not offered as commands.
constexpr std::string_view GENERATED =
    "# Generated from the command table of tarnsecure; changes belong in the table.\n";

// Names and choices go into the scripts unquoted, in case patterns and word lists: they may
// hold nothing that a shell would read as syntax.
const std::string& word(const std::string& name) {
  // all_of is true for an empty range, hence the separate test.
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!plain) throw std::invalid_argument("not a plain name for a completion script: \"" + name + "\"");
  return name;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + word(w);
  return out;
}

// The names an option is given by: short, long, and the deprecated long names that stand for it.
std::vector<std::string> all_names(const ParamSpec& option, const Group& group) {
  std::vector<std::string> names;
  if (!option.short_name.empty()) names.push_back(option.short_name);
  names.push_back(option.name);
  for (const auto& [old_name, new_name] : group.deprecated_options()) {
    if (new_name == option.name) names.push_back(old_name);
  }
  return names;
}

// Tells whether a bare word may still be a file once no option claims it. An option with multiple
// counts too: $prev is the option only for its first value, so its later values are completed
// through files=yes.
bool takes_files_after_options(const CommandSpec& command) {
  return std::any_of(command.arguments.begin(), command.arguments.end(), names_a_file) ||
         std::any_of(command.options.begin(), command.options.end(),
                     [](const ParamSpec& option) { return option.multiple && names_a_file(option); });
}

std::string bash_pattern(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : "|") + word(name);
  return out;
}

void bash_command_case(std::ostream& out, const CommandSpec& command, const Group& group) {
  out << "    " << word(command.name) << ")\n";
  out << "      case $prev in\n";
  // Deprecated names are matched in the patterns below but left out of this list, so they still
  // complete their value without being suggested.
  std::vector<std::string> offered;
  for (const auto& option : command.options) {
    if (!option.short_name.empty()) offered.push_back(option.short_name);
    offered.push_back(option.name);
    if (option.kind == ValueKind::Flag) continue;
    out << "        " << bash_pattern(all_names(option, group)) << ") ";
    if (option.kind == ValueKind::Choice) {
      out << "_tarnsecure_words '" << join(option.choices) << "' \"$cur\"; ";
    } else if (names_a_file(option)) {
      out << "_tarnsecure_files \"$cur\"; ";
    }
    // The return also serves values that are neither a choice nor a file: COMPREPLY stays empty,
    // so no option or file is suggested where a free value belongs.
    out << "return 0 ;;\n";
  }
  out << "      esac\n";
  offered.insert(offered.end(), {"-h", "--help"});
  out << "      options='" << join(offered) << "'\n";
  out << "      files=" << (takes_files_after_options(command) ? "yes" : "no") << "\n";
  out << "      ;;\n";
}

// Text inside a single-quoted zsh word.
std::string zsh_quoted(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
      // quote added and the word reopened: it's becomes it'\''s.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

// A description inside the brackets of an _arguments spec, where brackets and colons are syntax.
std::string zsh_description(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '[' || c == ']' || c == ':') out += '\\';
    out += c;
  }
  // Quoting comes last: done first, the backslash of its '\'' would be doubled by the loop above
  // and break the shell word.
  return zsh_quoted(out);
}

std::string zsh_value_action(const ParamSpec& param) {
  std::string message = param.name;
  // --keyfile becomes keyfile. A name of dashes alone becomes empty, which word() then refuses.
  message.erase(0, message.find_first_not_of('-'));
  if (param.kind == ValueKind::Choice) return ":" + word(message) + ":(" + join(param.choices) + ")";
  if (names_a_file(param)) return ":" + word(message) + ":_files";
  // A single space as the action shows the message and offers no matches.
  return ":" + word(message) + ": ";
}

// One option of an _arguments call. Unless given, what excludes it is its own names: an option
// that takes one value is given once; one that takes several, or one each time, may be repeated.
std::string zsh_option_spec(const ParamSpec& option, std::optional<std::string> exclusion = std::nullopt) {
  std::string names = word(option.name);
  std::string own_names = option.name;
  if (!option.short_name.empty()) {
    // The quotes close the word around the braces, so that the shell expands them into one spec
    // per name: '(-k --keyfile)'{-k,--keyfile}'[help]'.
    names = "'{" + word(option.short_name) + "," + word(option.name) + "}'";
    own_names = option.short_name + " " + option.name;
  }
  if (!exclusion) exclusion = option.multiple || option.repeated ? "*" : "(" + own_names + ")";
  std::string spec = "'" + *exclusion + names + "[" + zsh_description(option.help) + "]";
  if (option.kind != ValueKind::Flag) spec += zsh_value_action(option);
  return spec + "'";
}

}  // namespace

std::string bash_completion(const std::vector<CommandSpec>& commands) {
  const Group group;
  std::vector<std::string> first_words;
  for (const auto& option : group_options()) {
    if (!option.short_name.empty()) first_words.push_back(option.short_name);
    first_words.push_back(option.name);
  }
  for (const auto& command : commands) {
    if (command.replaced_by.empty()) first_words.push_back(command.name);
  }

  std::ostringstream out;
  out << "# bash completion for tarnsecure                         -*- shell-script -*-\n" << GENERATED;
  // With --output=fi the words are --output, = and fi: cur is fi and prev is moved back from = to
  // --output, so the case on $prev sees the option. File names are split at newlines only, so a
  // name with spaces stays one suggestion.
  out << R"(
_tarnsecure_files() {
  compopt -o filenames 2>/dev/null
  local IFS=$'\n'
  COMPREPLY=($(compgen -f -- "$1"))
}

_tarnsecure_words() {
  local IFS=$' \t\n'
  COMPREPLY=($(compgen -W "$1" -- "$2"))
}

_tarnsecure() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]} prev= command= options= files=no i
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # "--option=value": the shell splits the word at "=".
  [[ $cur == = ]] && return 0
  [[ $prev == = ]] && ((COMP_CWORD > 1)) && prev=${COMP_WORDS[COMP_CWORD - 2]}
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} != -* ]]; then
      command=${COMP_WORDS[i]}
      break
    fi
  done
  if [[ -z $command ]]; then
    _tarnsecure_words ')"
      << join(first_words) << R"(' "$cur"
    return 0
  fi
  case $command in
)";
  for (const auto& command : commands) bash_command_case(out, command, group);
  out << R"(    *) return 0 ;;
  esac
  if [[ $cur == -* ]]; then
    _tarnsecure_words "$options" "$cur"
  elif [[ $files == yes ]]; then
    _tarnsecure_files "$cur"
  fi
  return 0
}

complete -F _tarnsecure tarnsecure
)";
  return out.str();
}

std::string zsh_completion(const std::vector<CommandSpec>& commands) {
  std::ostringstream out;
  // compinit reads the #compdef tag from the first line of the file, so nothing may be written
  // before it.
  out << "#compdef tarnsecure\n# zsh completion for tarnsecure\n" << GENERATED << "\n";
  out << "_tarnsecure() {\n"
         "  local curcontext=$curcontext state state_descr line ret=1\n"
         "  typeset -A opt_args\n"
         // -A: after the command, options are the command's own (its --version is not the group's).
         "  _arguments -C -A '-*' \\\n";
  for (const auto& option : group_options()) out << "    " << zsh_option_spec(option, "(- *)") << " \\\n";
  // The two colons of *:: narrow the words to the command and what follows it, so the inner
  // _arguments call sees the command as its first word.
  out << "    '1:command:->command' \\\n"
         "    '*::argument:->argument' && ret=0\n"
         "  case $state in\n"
         "    command)\n"
         "      local -a commands\n"
         "      commands=(\n";
  for (const auto& command : commands) {
    if (!command.replaced_by.empty()) continue;
    // _describe splits at the first colon, which word() keeps out of the name, so the help needs
    // only quoting.
    out << "        '" << word(command.name) << ":" << zsh_quoted(command.help) << "'\n";
  }
  out << "      )\n"
         "      _describe -t commands command commands && ret=0\n"
         "      ;;\n"
         "    argument)\n"
         "      curcontext=${curcontext%:*:*}:tarnsecure-$line[1]:\n"
         "      case $line[1] in\n";
  for (const auto& command : commands) {
    out << "        " << word(command.name) << ")\n          _arguments \\\n";
    for (const auto& option : command.options) out << "            " << zsh_option_spec(option) << " \\\n";
    out << "            '(- *)'{-h,--help}'[Show this message and exit.]' \\\n";
    // The action's leading colon makes each spec the next positional argument, so table order must
    // be command-line order.
    for (const auto& argument : command.arguments) out << "            '" << zsh_value_action(argument) << "' \\\n";
    out << "            && ret=0\n          ;;\n";
  }
  out << "      esac\n"
         "      ;;\n"
         "  esac\n"
         "  return ret\n"
         "}\n\n"
         "_tarnsecure \"$@\"\n";
  return out.str();
}

}  // namespace tarnsecure::docs
