// SPDX-License-Identifier: Apache-2.0
#if defined(__linux__) && !defined(TARNSECURE_PORTABLE_POSIX)
#define TARNTOOL_LINUX_CALLS 1
#include <sys/prctl.h>
#endif
#include <sys/resource.h>

#include "tarntool/startup.hpp"

namespace tarntool {

void prepare_process() {
  // No core dump, and (Linux) no other process of the same user may attach to this one. The
  // core limit is what every POSIX system has; Linux ignores it for a core handed to a program
  // (a core pattern that starts with a pipe), where only a process that is not dumpable leaves
  // none.
#if defined(TARNTOOL_LINUX_CALLS)
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
}

std::string_view started_as(std::string_view invoked_as) {
  const auto slash = invoked_as.find_last_of('/');
  return slash == std::string_view::npos ? invoked_as : invoked_as.substr(slash + 1);
}

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace tarntool
