// SPDX-License-Identifier: Apache-2.0
#pragma once

// The one error of tarnsecure: what every operation throws when it fails, in the library and
// under the command line alike. It tells its cause (code()), the message (what()), the lines
// that the command line prints on standard error for it (lines()), and the exit status that the
// command line ends with (exit_status()).

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnsecure {

enum class ErrorCode {
  bad_input,            // data that the operation does not take: size, alignment, address, option
  bad_key,              // a key that cannot be read, or of a kind, size, curve or length not taken
  verification_failed,  // a signature that does not verify: a signer's, or an image's (inspection)
  hsm_failure,          // a PKCS#11 token, or an external signer callback, failed
  io,                   // a file could not be read or written (the forms that take paths)
  interrupted,          // the user pressed the interrupt key (see handle_interrupts())
  internal,             // anything else: a fault of the library or of the cipher library
};

// The name of a code, as "bad_key".
std::string_view to_string(ErrorCode code);

class Error : public std::runtime_error {
 public:
  // An error whose lines and status are those of its code: for bad_input, bad_key and
  // verification_failed a blank line and "A fatal error occurred: MESSAGE", status 2; for
  // interrupted "KeyboardInterrupt: MESSAGE", status 2; for hsm_failure the message's lines,
  // status 1; for io "OSError: MESSAGE" and for internal "RuntimeError: MESSAGE", status 1.
  Error(ErrorCode code, const std::string& message);
  // An error with lines and a status of its own.
  Error(ErrorCode code, const std::string& message, std::vector<std::string> lines, int exit_status);

  ErrorCode code() const noexcept { return code_; }
  const std::vector<std::string>& lines() const noexcept { return lines_; }
  int exit_status() const noexcept { return exit_status_; }

 private:
  ErrorCode code_;
  std::vector<std::string> lines_;
  int exit_status_;
};

}  // namespace tarnsecure
