// SPDX-License-Identifier: Apache-2.0
#include <system_error>
#include <typeinfo>

#include "cli/group.hpp"
#include "common/tool.hpp"
#include "tarnsecure/tarnsecure.hpp"
#include "tarntool/interrupt.hpp"
#include "tarntool/startup.hpp"

namespace tarnsecure {
namespace {

constexpr std::string_view DESERIALIZE_FAILURE = "Could not deserialize key data.";

std::string error_kind(const std::exception& e) {
  if (dynamic_cast<const ValueError*>(&e) != nullptr) return "ValueError";
  if (dynamic_cast<const std::system_error*>(&e) != nullptr) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "MemoryError";
  return "RuntimeError";
}

}  // namespace

void main(const std::vector<std::string>& argv) {
  const int status = Group{}.run(argv);
  if (status != 0) throw ExitRequest(status);
}

int run(const std::vector<std::string>& argv) {
  try {
    main(argv);
    // An interrupt that came while nothing was checking for it still ends the run as one.
    tarntool::throw_if_interrupted();
    return 0;
  } catch (const ExitRequest& e) {
    return e.status();
  } catch (const FatalError& e) {
    log::error(std::string("\nA fatal error occurred: ") + e.what());
    return 2;
  } catch (const Interrupted&) {
    log::error("KeyboardInterrupt: Run cancelled by user.");
    return 2;
  } catch (const std::exception& e) {
    const std::string text = e.what();
    if (dynamic_cast<const ValueError*>(&e) != nullptr && text.find(DESERIALIZE_FAILURE) != std::string::npos) {
      log::error(
          "Note: This error originates from the cryptography module. It is likely not a problem with tarnsecure, "
          "please make sure you are using a compatible OpenSSL backend.");
    }
    log::error(error_kind(e) + ": " + text);
    return 1;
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
