// SPDX-License-Identifier: Apache-2.0
#pragma once

// The option values that the Secure Boot commands share: the scheme of --version, the hash of
// --hash and the file of an optional output.

#include <optional>
#include <string>

#include "tarnsecure/api.hpp"

namespace tarnsecure {

// The scheme of --version ("1" or "2"), its text again, and the hash of --hash ("sha256" or
// "sha384"): the options' choices allow no other.
SchemeVersion scheme_version(const std::string& text);
std::string version_text(SchemeVersion version);
// The file of an output option, staged until the command succeeds; none when the option is
// absent.
std::optional<Output> output_if_given(const std::optional<std::string>& path);
DigestAlgorithm digest_algorithm(const std::string& text);

}  // namespace tarnsecure
