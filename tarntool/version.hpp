// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

namespace tarntool {

// The tool's version, taken from the build's project version.
std::string_view version();

}  // namespace tarntool
