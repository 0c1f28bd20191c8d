// SPDX-License-Identifier: Apache-2.0
#pragma once

// The one mapping of failures: every exception that an operation lets through becomes the
// tarnsecure::Error of its cause, with the lines and the exit status of the command line. The
// library's functions throw what it gives; the command line prints its lines and ends with its
// status.

#include <exception>

#include "tarnsecure/error.hpp"
#include "tarnsecure/messages.hpp"

namespace tarnsecure {

// The Error of a caught exception (an Error stays as it is). Call it from a catch block with
// std::current_exception().
Error error_of(std::exception_ptr failure);

// Runs an operation and turns whatever it throws into the Error of its cause.
template <class Operation>
auto as_typed_errors(Operation&& operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (...) {
    throw error_of(std::current_exception());
  }
}

}  // namespace tarnsecure
