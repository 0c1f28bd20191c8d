// SPDX-License-Identifier: Apache-2.0
#include "cli/help.hpp"

#include <algorithm>
#include <cctype>

#include "tarntool/version.hpp"

namespace tarnsecure {
namespace {

std::string upper_snake(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    return c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  return name;
}

}  // namespace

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
    default:
      return false;
  }
}

}  // namespace tarnsecure
