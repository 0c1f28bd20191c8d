// SPDX-License-Identifier: Apache-2.0
#pragma once

// The parts of the shared tool library that the subsystems use, under this program's names.
#include <stdexcept>

#include "tarntool/errors.hpp"
#include "tarntool/log.hpp"

namespace tarnsecure {

using tarntool::FatalError;
using tarntool::Interrupted;
using tarntool::UsageError;
using tarntool::ValueError;
namespace log = tarntool::log;

// Expected failures of two causes that a caller of the library tells apart from the rest; the
// command line reports them as every FatalError.
// A key that cannot be used: unreadable, protected by a pass phrase, or of a kind, size, curve
// or length that the operation does not take.
class KeyError : public FatalError {
 public:
  using FatalError::FatalError;
};
// A signature that does not verify, or an image whose signature sector does not match its data.
class VerificationError : public FatalError {
 public:
  using FatalError::FatalError;
};

// A configuration file that cannot be used, or a PIN that could not be read. Its text names
// the fault and never repeats a value of the file; the callers turn it into the FatalError
// "Incorrect HSM config file format ({reason})."
class HsmConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tarnsecure
