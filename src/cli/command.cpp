// SPDX-License-Identifier: Apache-2.0
#include "cli/command.hpp"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <utility>

namespace tarnsecure {

// Answers questions about a command's options and hands out its argument values by type. The free
// functions work from the option specs and the raw argument strings, while CommandArgs reads
// values already stored under their names. Its accessors look names up through at(), where an
// unknown name throws, and std::monostate stands for a value not given. Asking for a type other
// than the one stored throws std::bad_variant_access. Outputs are committed together by
// commit_outputs().
WriteMode written_as(const ParamSpec& spec) {
  if (spec.writes == WriteMode::None && spec.kind == ValueKind::Output) return WriteMode::Replace;
  return spec.writes;
}

ParamSpec json_option() {
  return {.name = std::string(JSON_OPTION),
          .kind = ValueKind::Flag,
          .help = "Print the report as one JSON document on standard output, and nothing else there."};
}

// The name must end the argument or be followed by '='. For the name "--out", both "--out" and
// "--out=x" match, but "--output" does not.
bool gives_option(std::string_view arg, const ParamSpec& spec) {
  for (const std::string_view name : {std::string_view(spec.name), std::string_view(spec.short_name)}) {
    // Every string starts with the empty one, so without the empty test a missing short name would
    // match "" and "=x".
    if (!name.empty() && arg.starts_with(name) && (arg.size() == name.size() || arg[name.size()] == '=')) return true;
  }
  return false;
}

namespace {

// The arguments that may be options: what follows "--" is an argument, never an option.
std::span<const std::string> option_arguments(const std::vector<std::string>& args) {
  // With no "--" the find returns the end, so the span covers all arguments. It only borrows them,
  // so args must outlive it.
  return {args.begin(), std::find(args.begin(), args.end(), "--")};
}

}  // namespace

bool json_requested(const CommandSpec& command, const std::vector<std::string>& args) {
  const auto json = std::find_if(command.options.begin(), command.options.end(),
                                 [](const ParamSpec& spec) { return spec.name == JSON_OPTION; });
  if (json == command.options.end()) return false;
  const auto given = option_arguments(args);
  return std::any_of(given.begin(), given.end(), [&](const std::string& arg) { return gives_option(arg, *json); });
}

std::optional<std::string> flag_given_a_value(const CommandSpec& command, const std::vector<std::string>& args) {
  for (const std::string& arg : option_arguments(args)) {
    // gives_option() also accepts a bare flag, so arguments without '=' must be passed over first.
    if (arg.find('=') == std::string::npos) continue;
    for (const auto& spec : command.options) {
      if (spec.kind == ValueKind::Flag && gives_option(arg, spec)) {
        return "Option '" + spec.name + "' is a flag and takes no value: '" + arg + "'.";
      }
    }
  }
  return std::nullopt;
}

const CommandArgs::Value& CommandArgs::at(const std::string& name) const {
  const auto found = values_.find(name);
  if (found == values_.end()) throw std::logic_error("no command value named " + name);
  return found->second;
}

CommandArgs::Value& CommandArgs::at(const std::string& name) {
  // Casting const away is sound because this overload runs only on a non-const object.
  return const_cast<Value&>(std::as_const(*this).at(name));
}

std::optional<std::string> CommandArgs::text(const std::string& name) const {
  const Value& value = at(name);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return std::get<std::string>(value);
}

std::vector<std::string> CommandArgs::texts(const std::string& name) const {
  const Value& value = at(name);
  if (std::holds_alternative<std::monostate>(value)) return {};
  return std::get<std::vector<std::string>>(value);
}

InputFile* CommandArgs::file(const std::string& name) {
  Value& value = at(name);
  if (std::holds_alternative<std::monostate>(value)) return nullptr;
  auto& files = std::get<std::vector<InputFile>>(value);
  return files.empty() ? nullptr : &files.front();
}

std::vector<InputFile>& CommandArgs::files(const std::string& name) {
  Value& value = at(name);
  // The empty list is stored rather than returned as a temporary, so the reference stays valid and
  // what the caller adds is kept.
  if (std::holds_alternative<std::monostate>(value)) value = std::vector<InputFile>{};
  return std::get<std::vector<InputFile>>(value);
}

std::vector<KeyRef>& CommandArgs::keys(const std::string& name) {
  Value& value = at(name);
  if (std::holds_alternative<std::monostate>(value)) value = std::vector<KeyRef>{};
  return std::get<std::vector<KeyRef>>(value);
}

KeyRef* CommandArgs::key(const std::string& name) {
  // keys() turns a value not given into an empty list, so one test covers both cases.
  std::vector<KeyRef>& keys = this->keys(name);
  return keys.empty() ? nullptr : &keys.front();
}

OutputFile* CommandArgs::output(const std::string& name) {
  Value& value = at(name);
  if (std::holds_alternative<std::monostate>(value)) return nullptr;
  return &std::get<OutputFile>(value);
}

// A flag must hold a bool even when not given, as std::monostate would throw here.
bool CommandArgs::flag(const std::string& name) const { return std::get<bool>(at(name)); }

std::int64_t CommandArgs::integer(const std::string& name) const { return std::get<std::int64_t>(at(name)); }

std::optional<std::int64_t> CommandArgs::integer_if_given(const std::string& name) const {
  const Value& value = at(name);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return std::get<std::int64_t>(value);
}

std::uint64_t CommandArgs::any_int(const std::string& name) const { return std::get<std::uint64_t>(at(name)); }

// An exception from one commit ends the loop: earlier outputs stay committed and later ones are
// not reached.
void CommandArgs::commit_outputs() {
  for (auto& [name, value] : values_) {
    if (auto* out = std::get_if<OutputFile>(&value)) out->commit();
  }
}

}  // namespace tarnsecure
