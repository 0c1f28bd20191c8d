// SPDX-License-Identifier: Apache-2.0
#pragma once

// The callable entry of tarnsecure, for programs that run its commands in-process.

#include <string>
#include <vector>

#include "tarntool/errors.hpp"

namespace tarnsecure {

using tarntool::FatalError;  // an expected failure, with the message for the user

// Runs one command, as the command line would: argv holds the arguments without the program
// name, for example {"signature-info-v2", "signed.bin"}. Returns 0 when the command succeeds, and
// the parser's status for a usage error, which the parser has reported on standard error. Every
// failure of the command itself is thrown to the caller unchanged and reported nowhere:
// FatalError for an expected failure (a bad image, key or option value), tarnsecure::Error for
// the rest (an HSM failure among them), tarntool::Interrupted for the interrupt key. run() turns
// them into lines and a status.
int main(const std::vector<std::string>& argv);

// main() with the failure reporting of the program: every error is reported on standard
// error and turned into the exit status (0 success, 2 expected failure or interruption,
// 1 HSM failure or unexpected error, the parser's status for usage errors).
int run(const std::vector<std::string>& argv);

// The process entry: the start-up check, then run() on the process's own arguments.
int program_main(int argc, char** argv);

}  // namespace tarnsecure
