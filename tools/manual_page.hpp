// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "cli/command.hpp"

namespace tarnsecure::docs {

// The manual page tarnsecure(1), in the man macros of roff: every command of the table with its
// options, values, defaults and the files it writes, then exit statuses, environment and examples.
std::string manual_page(const std::vector<CommandSpec>& commands);

}  // namespace tarnsecure::docs
