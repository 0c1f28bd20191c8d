// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "common/bytes.hpp"

namespace tarnsecure {

// Asks for the HSM's PIN on the terminal (/dev/tty; on Windows the console, when standard input
// is the console) with echo off and reads one line. A process without a terminal reads one
// line from standard input instead, without a prompt, so that a build pipeline can pipe the
// PIN in. The line end is not part of the PIN.
// Raises HsmConfigError when no PIN can be read, and tarntool::Interrupted when the user
// presses the interrupt key at the prompt (the terminal is restored first).
SecretString read_pin();

}  // namespace tarnsecure
