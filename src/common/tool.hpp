// SPDX-License-Identifier: Apache-2.0
#pragma once

// The parts of the shared tool library that the subsystems use, under this program's names.
#include "tarntool/errors.hpp"
#include "tarntool/log.hpp"

namespace tarnsecure {

using tarntool::ExitRequest;
using tarntool::FatalError;
using tarntool::Interrupted;
using tarntool::UsageError;
using tarntool::ValueError;
namespace log = tarntool::log;

}  // namespace tarnsecure
