// SPDX-License-Identifier: Apache-2.0
#pragma once

// Where an operation sends what it has to say to a person while it works: the progress lines
// and the results that the command line prints on standard output, and the warnings that it
// prints on standard error. Failures are not messages: they are thrown (tarnsecure::Error).

#include <string_view>

namespace tarnsecure {

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // A line of progress or of a result, as "Signed 4096 bytes of data from app.bin with key
  // key.pem using scheme RSA-PSS."
  virtual void progress(std::string_view line) { (void)line; }
  // A caution that does not stop the operation, as a warning that an image is re-signed.
  virtual void warning(std::string_view line) { (void)line; }
};

// The sink that keeps nothing: the library's default.
MessageSink& silent_messages();

}  // namespace tarnsecure
