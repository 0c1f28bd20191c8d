// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/files.hpp"

namespace tarnsecure {

// A value that starts with "pkcs11:" names a key in a token (RFC 7512) rather than a file.
inline constexpr std::string_view PKCS11_URI_PREFIX = "pkcs11:";
inline bool is_pkcs11_uri(std::string_view value) { return value.starts_with(PKCS11_URI_PREFIX); }

// A key named on the command line: a file that the front end opened for reading, or a pkcs11:
// URI, which is no file and is never opened as one.
class KeyRef {
 public:
  explicit KeyRef(InputFile file) : file_(std::move(file)) {}
  static KeyRef from_uri(std::string uri) { return KeyRef(std::move(uri)); }

  bool is_uri() const { return uri_.has_value(); }
  const std::string& uri() const { return uri_.value(); }
  InputFile& file() { return file_.value(); }
  const InputFile& file() const { return file_.value(); }

 private:
  explicit KeyRef(std::string uri) : uri_(std::move(uri)) {}
  std::optional<InputFile> file_;
  std::optional<std::string> uri_;
};

}  // namespace tarnsecure
