#pragma once

namespace tarntool {

// Installs the handler for the terminal's interrupt key. The handler only records the
// interruption; long-running loops and blocking reads turn it into tarntool::Interrupted,
// so that every open output is discarded on the way out.
void install_interrupt_handler();

bool interrupted() noexcept;

// Raises tarntool::Interrupted when the user has pressed the interrupt key.
void throw_if_interrupted();

}  // namespace tarntool
