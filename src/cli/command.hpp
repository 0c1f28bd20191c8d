// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/files.hpp"
#include "common/key_ref.hpp"

namespace tarnsecure {

// What an option or argument hands to its command.
enum class ValueKind {
  InputBinary,  // a file opened for reading while parsing, named as typed
  InputText,    // the same, read as text
  Output,       // a file created only when first written
  Path,         // the text as typed
  Choice,       // one of the listed texts
  Integer,      // a decimal integer
  AnyInt,       // an integer in any notation (AnyIntType)
  Flag,         // true when given
};

// How a command writes the file that an option or argument names. The front end creates the
// outputs it opens this way, and the manual describes them from it.
enum class WriteMode {
  None,       // the command does not write it
  Replace,    // written beside the target and renamed into place once complete; a new file gets
              // the usual permissions (0666 less the umask), a replaced one keeps its own
  Secret,     // the same, but created readable and writable by its owner only (0600)
  NewSecret,  // owner-only, and never put in place of a file that already exists
};

struct ParamSpec {
  std::string name;        // "--keyfile" for an option, "datafile" for a positional argument
  std::string short_name;  // "-k", or empty
  ValueKind kind = ValueKind::Path;
  bool required = false;
  bool multiple = false;  // several values (OptionEatAll)
  // One value each time it is given, and it may be given several times: the values of every
  // occurrence, in order. For values that may look like anything, such as a command line.
  bool repeated = false;
  std::optional<std::string> default_value;
  std::vector<std::string> choices;
  std::string help;
  std::string metavar;                 // shown in the help; derived from the kind when empty
  WriteMode writes = WriteMode::None;  // an Output that says nothing is written as Replace
  // An InputBinary whose values may also name a key in a token: a value that starts with
  // "pkcs11:" is such a key reference and is not opened. The command receives KeyRefs.
  bool key_uri = false;
};

// How the command writes the file that the option or argument names.
WriteMode written_as(const ParamSpec& spec);

// The option that makes a command report as one JSON document on standard output. The group
// keeps the log's result lines, the banner included, off standard output for a run that gives it.
inline constexpr std::string_view JSON_OPTION = "--json";
ParamSpec json_option();

class CommandArgs;

struct CommandSpec {
  std::string name;
  std::string help;
  std::vector<ParamSpec> options;
  std::vector<ParamSpec> arguments;  // positional, all required
  std::function<void(CommandArgs&)> function;
  std::string replaced_by;            // set for a deprecated command: the command to use instead
  std::vector<std::string> examples;  // whole command lines, for the manual
};

// Whether an argument gives the option: its long or short name, alone or followed by "=" and a
// value. The JSON detection and the parser's refusal of a flag written with a value both follow
// this one rule, over the arguments before "--" (those after it are values).
bool gives_option(std::string_view arg, const ParamSpec& spec);

// Whether the command takes JSON_OPTION and the arguments (those after the command's name) give it.
bool json_requested(const CommandSpec& command, const std::vector<std::string>& args);

// The refusal of the first flag of the command that the arguments write with a value
// ("--aes-xts=false"), naming the flag; nothing when there is none.
std::optional<std::string> flag_given_a_value(const CommandSpec& command, const std::vector<std::string>& args);

// The values of one command run, by option name without dashes ("keyfile", "aes-xts") or
// by argument name ("datafile").
class CommandArgs {
 public:
  using Value = std::variant<std::monostate, std::string, bool, std::int64_t, std::uint64_t, std::vector<InputFile>,
                             OutputFile, std::vector<std::string>, std::vector<KeyRef>>;

  void set(std::string name, Value value) { values_.insert_or_assign(std::move(name), std::move(value)); }

  // Path or choice; nothing when absent.
  std::optional<std::string> text(const std::string& name) const;
  // The texts of a several-values path option, in the order given; empty when absent.
  std::vector<std::string> texts(const std::string& name) const;
  // A single input file; null when absent.
  InputFile* file(const std::string& name);
  // The files of a several-values option, in the order given; empty when absent.
  std::vector<InputFile>& files(const std::string& name);
  // The keys of an option that takes key files or pkcs11: URIs, in the order given.
  std::vector<KeyRef>& keys(const std::string& name);
  // A single key of such an option; null when absent.
  KeyRef* key(const std::string& name);
  // An output file created on first write; null when absent.
  OutputFile* output(const std::string& name);
  bool flag(const std::string& name) const;
  std::int64_t integer(const std::string& name) const;
  // An integer option without a default; nothing when absent.
  std::optional<std::int64_t> integer_if_given(const std::string& name) const;
  std::uint64_t any_int(const std::string& name) const;

  // Commits every output file that was written: called after the command completes.
  void commit_outputs();

 private:
  const Value& at(const std::string& name) const;
  Value& at(const std::string& name);
  std::map<std::string, Value> values_;
};

// The registered commands, in the order the help lists them.
std::vector<CommandSpec> command_table();

}  // namespace tarnsecure
