// SPDX-License-Identifier: Apache-2.0
#include "tarntool/startup.hpp"

#include <string>

#include "tarntool/log.hpp"

namespace tarntool {

void startup_check(std::string_view program_name, std::string_view invoked_as) {
  const auto slash = invoked_as.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? invoked_as : invoked_as.substr(slash + 1);
  // The tool used to be installed as a script with a file-name extension.
  if (base.size() > program_name.size() && base.substr(0, program_name.size()) == program_name &&
      base[program_name.size()] == '.') {
    log::warning("Warning: starting the tool as \"" + std::string(base) + "\" is deprecated, run \"" +
                 std::string(program_name) + "\" instead.");
  }
}

}  // namespace tarntool
