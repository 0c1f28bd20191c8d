// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the verdict of a verification at one block position means to a caller, for the library's
// reports and the command line's alike.

#include "secure_boot_v2/secure_boot_v2.hpp"
#include "tarnsecure/api.hpp"

namespace tarnsecure {

// A block that the key did not make, one whose digest does not match and one that holds another
// key than the supplied one are all not signed by it.
BlockResult result_of(BlockVerdict verdict);

}  // namespace tarnsecure
