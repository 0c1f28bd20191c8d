// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace tarntool {

// Base of a command group: accepts each deprecated option name wherever its current name
// is accepted. A subclass supplies the map from deprecated name to current name.
class Group {
 public:
  using OptionMap = std::map<std::string, std::string, std::less<>>;

  virtual ~Group() = default;
  virtual const OptionMap& deprecated_options() const = 0;

  // The argument list with every deprecated option name, also in the "--name=value" form,
  // replaced by its current name. Arguments after "--" are values and stay as they are.
  std::vector<std::string> with_current_option_names(std::vector<std::string> args) const;
};

// An option of which one occurrence takes several values, up to the next option.
class OptionEatAll {
 public:
  static constexpr std::string_view HELP_NOTE =
      " Takes several values. When the final argument would otherwise be missing, the last "
      "value is taken as that argument.";

  // Sets up a CLI11 option to take one or more values per occurrence, all occurrences kept.
  static CLI::Option* apply(CLI::Option* option);

  // After parsing: when a required positional argument got no value and the command line
  // ended with the values of a several-values option, the last of them is the positional
  // argument. Returns that value and removes it from the option, or nothing.
  static std::optional<std::string> take_trailing_value(const CLI::App& app, std::vector<std::string>& option_values,
                                                        const CLI::Option* option);
};

// Integer option values in any notation: decimal, or hexadecimal ("0x"), octal ("0o") and
// binary ("0b") with their prefixes; "_" may group digits. A text that is no integer, or a
// negative number, is a usage error that names the option.
struct AnyIntType {
  static std::uint64_t convert(std::string_view text, std::string_view option_name);
};

}  // namespace tarntool
