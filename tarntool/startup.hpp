// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarntool {

// Checks how the tool was started. A start under a former program name still works but
// brings a caution that names the current one.
void startup_check(std::string_view program_name, std::string_view invoked_as);

// The name of the file the program was started from, without its folder; on Windows also
// without the ".exe" that every program there has (in any case).
std::string_view started_as(std::string_view invoked_as);

// Prepares the process before it reads anything: no core dump or crash dump is to hold a key
// or a PIN that the run has read, and on Windows the standard streams carry the same bytes as
// on POSIX systems (UTF-8 text, line ends as written).
void prepare_process();

// The program's arguments in UTF-8, its own name first. On Windows they are taken from the
// command line as the system received it in UTF-16, whatever the code page.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace tarntool
