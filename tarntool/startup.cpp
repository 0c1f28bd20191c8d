// SPDX-License-Identifier: Apache-2.0
#include "tarntool/startup.hpp"

#include <string>

#include "tarntool/log.hpp"

namespace tarntool {

void startup_check(std::string_view program_name, std::string_view invoked_as) {
  const std::string_view base = started_as(invoked_as);
  // The tool used to be installed as a script with a file-name extension.
  if (base.size() > program_name.size() && base.substr(0, program_name.size()) == program_name &&
      base[program_name.size()] == '.') {
    log::warning("Warning: starting the tool as \"" + std::string(base) + "\" is deprecated, run \"" +
                 std::string(program_name) + "\" instead.");
  }
}

}  // namespace tarntool
