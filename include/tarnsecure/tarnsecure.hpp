// SPDX-License-Identifier: Apache-2.0
#pragma once

// The callable entry of tarnsecure, for programs that run its commands in-process.

#include <string>
#include <vector>

#include "tarnsecure/error.hpp"  // IWYU pragma: export

namespace tarnsecure {

// Runs one command, as the command line would: argv holds the arguments without the program
// name, for example {"signature-info-v2", "signed.bin"}. Returns 0 when the command succeeds, and
// the parser's status for a usage error, which the parser has reported on standard error. Every
// failure of the command itself is thrown as a tarnsecure::Error and reported nowhere: its code
// tells the cause, and its lines and exit status are what run() prints and returns for it.
int main(const std::vector<std::string>& argv);

// main() with the failure reporting of the program: every error is reported on standard
// error and turned into the exit status (0 success, 2 expected failure or interruption,
// 1 HSM failure or unexpected error, the parser's status for usage errors).
int run(const std::vector<std::string>& argv);

// The process entry: the start-up check, then run() on the process's own arguments.
int program_main(int argc, char** argv);

}  // namespace tarnsecure
