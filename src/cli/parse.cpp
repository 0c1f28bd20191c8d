// SPDX-License-Identifier: Apache-2.0
#include "cli/parse.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>

#include "cli/help.hpp"
#include "common/tool.hpp"
#include "tarntool/group.hpp"

namespace tarnsecure {
namespace {

// Turns the words after a command's name into typed values. parse_command() declares the
// parameters to CLI11, lets it parse, copies the resulting strings out, fills empty positional
// arguments and only then calls convert() for each parameter. Since CLI11 handles nothing but
// text, a line that it refuses opens no input file. The steps share maps keyed by the address of
// each ParamSpec, so the CommandSpec must stay in place until parsing is done.
bool is_file_kind(ValueKind kind) { return kind == ValueKind::InputBinary || kind == ValueKind::InputText; }

std::int64_t parse_integer(const std::string& text, const std::string& option) {
  std::int64_t value = 0;
  // from_chars() accepts a minus sign but no plus, so a leading plus is skipped by hand.
  const char* begin = text.data() + (text.starts_with('+') ? 1 : 0);
  const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  // The whole text must be used up: "12x" stops at the x and is refused, as are an empty text and
  // a number that does not fit 64 bits.
  if (error != std::errc() || end != text.data() + text.size() || begin == end) {
    throw UsageError("Invalid value for '" + option + "': '" + text + "' is not a valid integer.");
  }
  return value;
}

CommandArgs::Value convert(const ParamSpec& spec, std::vector<std::string> texts) {
  const std::string option = display_name(spec);
  // A default goes through the same conversion as a typed value, so it must be a text that the
  // kind accepts.
  if (texts.empty() && spec.default_value) texts.push_back(*spec.default_value);
  if (spec.kind == ValueKind::Flag) return !texts.empty();
  if (texts.empty()) {
    // Key options and several-file options give an empty list when absent, other parameters an
    // empty value. The types here must match those returned below for given values.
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
    // A pkcs11 URI is told apart before anything is opened; every other text is opened as a file
    // at once.
    for (auto& text : texts) keys.push_back(is_pkcs11_uri(text) ? KeyRef::from_uri(text) : KeyRef(open(text)));
    return keys;
  }
  switch (spec.kind) {
    case ValueKind::InputBinary:
    case ValueKind::InputText: {
      // A list is returned even for an option that takes one file, which then holds one element.
      std::vector<InputFile> files;
      for (auto& text : texts) files.push_back(open(text));
      return files;
    }
    case ValueKind::Output:
      // Both write modes other than Replace mark the output as secret; only NewSecret also makes
      // it exclusive.
      return OutputFile(texts.back(), {.secret = written_as(spec) != WriteMode::Replace,
                                       .exclusive = written_as(spec) == WriteMode::NewSecret});
    case ValueKind::Path:
    case ValueKind::Choice:
      // Options that can hold several values always give a list, even for one value; the others
      // give a plain string.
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

// CLI11 wants the names joined by a bare comma, "-k,--keyfile", unlike the spaced form that
// option_names() makes for the help.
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
        // One value each time the option is given, and all of them kept: giving it with a and then
        // with b yields both, where the policy below would keep only b.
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

OptionTexts collect_texts(const BoundOptions& bound) {
  OptionTexts texts;
  for (const auto& [spec, option] : bound) {
    if (spec->kind == ValueKind::Flag) {
      // The text is a mere mark of presence: convert() only asks whether a flag's list is empty.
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
    // If a several-values option took "a b data.bin" and the argument is empty, "data.bin" moves
    // over to it. Options are tried in the order of their declaration, and the first that gives up
    // a value ends the search.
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

}  // namespace

std::string option_key(const ParamSpec& spec) {
  // Only leading dashes go: "--flash-crypt-conf" becomes "flash-crypt-conf", and a positional name
  // stays unchanged.
  std::string key = spec.name;
  key.erase(0, key.find_first_not_of('-'));
  return key;
}

ParsedCommand parse_command(const CommandSpec& command, std::vector<std::string> args) {
  // The parser would take "--flag=false" as the flag given.
  if (auto refusal = flag_given_a_value(command, args)) throw UsageError(*refusal);
  CLI::App app{command.help, command.name};
  app.set_help_flag("-h,--help");
  app.allow_extras(false);
  // Options are written as on every system: on Windows "/name" is a rooted path, not an option.
  app.allow_windows_style_options(false);
  const BoundOptions bound = bind_parameters(app, command);
  // CLI11 takes the words of a vector from its back, so they must be handed over in reverse order.
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    return {.help = true, .values = {}};
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  OptionTexts texts = collect_texts(bound);
  fill_positional_arguments(app, command, bound, texts);

  ParsedCommand parsed;
  for (const auto& [spec, option] : bound) {
    // Parameters that were not given are set too, with what convert() makes of an empty list.
    // Options and arguments share one set of keys, so their names must differ beyond the dashes.
    parsed.values.set(option_key(*spec), convert(*spec, std::move(texts[spec])));
  }
  return parsed;
}

}  // namespace tarnsecure
