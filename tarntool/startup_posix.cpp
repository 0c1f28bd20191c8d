// SPDX-License-Identifier: Apache-2.0
#include <sys/prctl.h>
#include <sys/resource.h>

#include "tarntool/startup.hpp"

namespace tarntool {

void prepare_process() {
  // No core dump, and no other process of the same user may attach to this one.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
}

std::string_view started_as(std::string_view invoked_as) {
  const auto slash = invoked_as.find_last_of('/');
  return slash == std::string_view::npos ? invoked_as : invoked_as.substr(slash + 1);
}

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace tarntool
