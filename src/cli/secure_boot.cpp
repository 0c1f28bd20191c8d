// SPDX-License-Identifier: Apache-2.0
#include "cli/secure_boot.hpp"

#include <stdexcept>

namespace tarnsecure {

// Converts option texts into API values and back. Matching is exact: "2" gives v2, while a text
// outside the listed ones raises std::invalid_argument. An absent output path stays absent.
SchemeVersion scheme_version(const std::string& text) {
  if (text == "1") return SchemeVersion::v1;
  if (text == "2") return SchemeVersion::v2;
  throw std::invalid_argument("unknown secure boot version \"" + text + "\"");
}

std::optional<Output> output_if_given(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  return Output::path(*path);
}

// Any version other than v1 is written as "2".
std::string version_text(SchemeVersion version) { return version == SchemeVersion::v1 ? "1" : "2"; }

DigestAlgorithm digest_algorithm(const std::string& text) {
  if (text == "sha256") return DigestAlgorithm::sha256;
  if (text == "sha384") return DigestAlgorithm::sha384;
  throw std::invalid_argument("unknown hash \"" + text + "\"");
}

}  // namespace tarnsecure
