// SPDX-License-Identifier: Apache-2.0
#include "tarntool/group.hpp"

#include <CLI/CLI.hpp>

#include "tarntool/errors.hpp"

namespace tarntool {

// Works on command-line text on both sides of CLI11's parse: old option names are replaced in the
// raw argument list, options can be set up to gather many values, and the last gathered value can
// be handed back for a positional argument. Integer text is converted on its own, and bad text
// raises a UsageError. Nothing here keeps state between calls.
std::vector<std::string> Group::with_current_option_names(std::vector<std::string> args) const {
  const OptionMap& deprecated = deprecated_options();
  for (std::string& arg : args) {
    if (arg == "--") break;
    // Without '=' find gives npos and the whole argument is the name; "--old=5" gives "--old", and
    // "=5" is put back after the current name.
    const std::string_view name = std::string_view(arg).substr(0, arg.find('='));
    const auto found = deprecated.find(name);
    if (found != deprecated.end()) arg = found->second + arg.substr(name.size());
  }
  return args;
}

CLI::Option* OptionEatAll::apply(CLI::Option* option) {
  option->expected(1, CLI::detail::expected_max_vector_size);
  // Without this the parser caps an unbounded option at one value per occurrence.
  option->allow_extra_args(true);
  option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return option;
}

std::optional<std::string> OptionEatAll::take_trailing_value(const CLI::App& app,
                                                             std::vector<std::string>& option_values,
                                                             const CLI::Option* option) {
  const auto& order = app.parse_order();
  // Compares with the last option parsed, so values followed by another option stay put. Whether a
  // positional argument is missing is for the caller to check.
  if (order.empty() || order.back() != option || option_values.empty()) return std::nullopt;
  std::string last = std::move(option_values.back());
  option_values.pop_back();
  return last;
}

std::uint64_t AnyIntType::convert(std::string_view text, std::string_view option_name) {
  const auto invalid = [&](std::string_view why) {
    return UsageError("Invalid value for '" + std::string(option_name) + "': '" + std::string(text) + "' " +
                      std::string(why));
  };
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && digits.front() == '-') throw invalid("is negative.");
  unsigned base = 10;
  // A bare "0x" is too short to count as a prefix and fails below as decimal; "010" is decimal 10.
  if (digits.size() > 2 && digits[0] == '0') {
    const char prefix = static_cast<char>(digits[1] | 0x20);
    if (prefix == 'x') base = 16;
    if (prefix == 'o') base = 8;
    if (prefix == 'b') base = 2;
    if (base != 10) digits.remove_prefix(2);
  }
  // Tested after the prefix is gone, so "0x_1" fails, while "1__0" passes as 10.
  if (digits.empty() || digits.front() == '_' || digits.back() == '_') throw invalid("is not a valid integer.");
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c == '_') continue;
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      throw invalid("is not a valid integer.");
    }
    if (digit >= base) throw invalid("is not a valid integer.");
    // Tested before multiplying, since unsigned overflow would wrap silently: after
    // 1844674407370955161 in base 10, a digit 5 still fits and a 6 throws.
    if (value > (UINT64_MAX - digit) / base) throw invalid("is too large.");
    value = value * base + digit;
  }
  return value;
}

}  // namespace tarntool
