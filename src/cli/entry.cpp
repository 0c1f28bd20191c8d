// SPDX-License-Identifier: Apache-2.0
#include "cli/group.hpp"
#include "common/errors.hpp"
#include "common/tool.hpp"
#include "tarnsecure/tarnsecure.hpp"
#include "tarntool/interrupt.hpp"
#include "tarntool/startup.hpp"

namespace tarnsecure {

int main(const std::vector<std::string>& argv) {
  return as_typed_errors([&] { return Group{}.run(argv); });
}

int run(const std::vector<std::string>& argv) {
  try {
    const int status = main(argv);
    if (status != 0) return status;
    // An interrupt that came while nothing was checking for it still ends the run as one.
    tarntool::throw_if_interrupted();
    return 0;
  } catch (...) {
    // Every other failure, as the one mapping of failures renders it.
    const Error error = error_of(std::current_exception());
    for (const std::string& line : error.lines()) log::error(line);
    return error.exit_status();
  }
}

int program_main(int argc, char** argv) {
  // A core dump would hold whatever key or PIN the run has read: none is written, before
  // anything is read.
  tarntool::prepare_process();
  std::vector<std::string> arguments = tarntool::program_arguments(argc, argv);
  tarntool::startup_check("tarnsecure", arguments.empty() ? "tarnsecure" : arguments.front());
  tarntool::install_interrupt_handler();
  tarntool::install_termination_handlers();
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return run(arguments);
}

}  // namespace tarnsecure
