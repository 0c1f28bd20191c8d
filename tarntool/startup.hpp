// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

namespace tarntool {

// Checks how the tool was started. A start under a former program name still works but
// brings a caution that names the current one.
void startup_check(std::string_view program_name, std::string_view invoked_as);

}  // namespace tarntool
