// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>

#include "common/bytes.hpp"

namespace tarnsecure {

// Longer than any PIN a token takes; stops a wrong file on standard input from being read whole.
inline constexpr std::size_t MAX_PIN_SIZE = 1024;

// A PIN given as one line of input (standard input, or the POSIX terminal), taken a byte at a
// time so that nothing after its end is taken from the input. The end of the input ends a line
// that has some text; the line end (LF, or CR LF) is not part of the PIN.
class PinLine {
 public:
  // source: what the line is read from, as the messages name it ("standard input").
  explicit PinLine(std::string source);
  // Takes the next byte; true when it ended the line. Raises HsmConfigError when the line
  // grows longer than MAX_PIN_SIZE.
  bool take(char c);
  // The PIN, once the line or the input has ended. Raises HsmConfigError when the input ended
  // before it gave anything.
  SecretString finish();

 private:
  std::string source_;
  SecretString line_;
  bool any_ = false;
};

// Asks for the HSM's PIN on the terminal (/dev/tty; on Windows the console, when standard input
// is the console) with echo off and reads one line. A process without a terminal reads one
// line from standard input instead, without a prompt, so that a build pipeline can pipe the
// PIN in. The line end is not part of the PIN.
// Raises HsmConfigError when no PIN can be read, and tarntool::Interrupted when the user
// presses the interrupt key at the prompt (the terminal is restored first).
SecretString read_pin();

// The file that the path of a file: URI names, once its host part is taken off (file:///path,
// file://localhost/path). On POSIX systems the path as it is; on Windows a drive letter after
// the URI's slash starts the path (file:///C:/pin.txt names C:/pin.txt).
std::string local_path_of_file_uri(std::string path);

}  // namespace tarnsecure
