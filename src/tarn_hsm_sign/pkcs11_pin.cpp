// SPDX-License-Identifier: Apache-2.0
#include "tarn_hsm_sign/pkcs11_pin.hpp"

#include <string>
#include <utility>

#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure {

// Room for the longest line is reserved up front, so take() never reallocates and leaves part of
// the PIN in an outgrown buffer.
PinLine::PinLine(std::string source) : source_(std::move(source)) { line_.reserve(MAX_PIN_SIZE); }

bool PinLine::take(char c) {
  any_ = true;
  if (c == '\n') return true;
  // A CR counts here: 1024 bytes then LF pass, but with CR LF the CR raises.
  if (line_.size() == MAX_PIN_SIZE) {
    throw HsmConfigError("the line given as PIN on " + source_ + " is longer than " + std::to_string(MAX_PIN_SIZE) +
                         " bytes");
  }
  line_.push_back(c);
  return false;
}

SecretString PinLine::finish() {
  // An empty line is no error: its LF set any_, so the PIN is empty.
  if (!any_) throw HsmConfigError("no PIN was given on " + source_);
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return std::move(line_);
}

}  // namespace tarnsecure
