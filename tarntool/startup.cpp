// SPDX-License-Identifier: Apache-2.0
#include "tarntool/startup.hpp"

#include <cctype>
#include <string>

#include "tarntool/log.hpp"

namespace tarntool {
namespace {

#ifdef _WIN32
constexpr std::string_view PATH_SEPARATORS = "/\\";
#else
constexpr std::string_view PATH_SEPARATORS = "/";
#endif

// "tarnsecure.exe", in any case, on Windows.
bool is_program_file_name([[maybe_unused]] std::string_view program_name, [[maybe_unused]] std::string_view base) {
#ifdef _WIN32
  constexpr std::string_view EXTENSION = ".exe";
  if (base.size() != program_name.size() + EXTENSION.size()) return false;
  const std::string_view extension = base.substr(program_name.size());
  for (std::size_t i = 0; i < EXTENSION.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(extension[i])) != EXTENSION[i]) return false;
  }
  return true;
#else
  return false;
#endif
}

}  // namespace

void startup_check(std::string_view program_name, std::string_view invoked_as) {
  const auto slash = invoked_as.find_last_of(PATH_SEPARATORS);
  const std::string_view base = slash == std::string_view::npos ? invoked_as : invoked_as.substr(slash + 1);
  // The tool used to be installed as a script with a file-name extension; a Windows program's
  // own extension is not one.
  if (base.size() > program_name.size() && base.substr(0, program_name.size()) == program_name &&
      base[program_name.size()] == '.' && !is_program_file_name(program_name, base)) {
    log::warning("Warning: starting the tool as \"" + std::string(base) + "\" is deprecated, run \"" +
                 std::string(program_name) + "\" instead.");
  }
}

}  // namespace tarntool
