// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <stdexcept>
#include <string>

namespace tarntool {

// The error kind of every expected failure. Its text is the complete message for the user.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command line that the parser cannot accept: a missing or unknown option, a bad value,
// an input file that cannot be opened. Ends the run with status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value that cannot be read, such as key data the PEM reader does not understand.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user interrupted the run (the terminal's interrupt key).
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("Run cancelled by user.") {}
};

}  // namespace tarntool
