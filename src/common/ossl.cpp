// SPDX-License-Identifier: Apache-2.0
#include "common/ossl.hpp"

#include <openssl/err.h>

#include <stdexcept>

namespace tarnsecure {

std::string openssl_errors() {
  std::string text;
  unsigned long code = 0;
  // Each call takes the oldest entry off the calling thread's own queue, so a later failure does
  // not repeat these reasons.
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    // A text longer than the buffer is cut short, still ending in a zero.
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

void throw_openssl_error(const std::string& what) {
  const std::string reasons = openssl_errors();
  throw std::runtime_error("OpenSSL: " + what + " failed" + (reasons.empty() ? "" : " (" + reasons + ")"));
}

}  // namespace tarnsecure
