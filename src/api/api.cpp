// SPDX-License-Identifier: Apache-2.0
// The typed library interface. Each part has a file of its own: secure_boot.cpp (signing,
// verification, inspection, records), keys.cpp, flash.cpp, tokens.cpp, files.cpp; each function
// hands its request to the operation that the matching command runs, with the caller's message
// sink, and turns whatever fails into an Error through the one mapping of failures.

#include "tarnsecure/api.hpp"

#include "tarntool/interrupt.hpp"

namespace tarnsecure {

void handle_interrupts() { tarntool::install_interrupt_handler(); }

}  // namespace tarnsecure
