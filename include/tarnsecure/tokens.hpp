// SPDX-License-Identifier: Apache-2.0
#pragma once

// Keys on PKCS#11 tokens: what a provider offers, as list-hsm-keys reports it. Part of the typed
// library interface (tarnsecure/api.hpp includes it).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarnsecure/api.hpp"
#include "tarnsecure/token_listing.hpp"  // IWYU pragma: export

namespace tarnsecure {

// ---- Keys on tokens ----

// An HSM configuration file, as --hsm-config takes it: the provider library that its pkcs11_lib
// names is listed, and its PIN (credentials), or one asked for, logs in to its own token only.
struct HsmConfigFile {
  Input file;
};
// A PKCS#11 provider library, by path: a login asks for the PIN of each token.
struct ProviderLibrary {
  std::string path;
};

struct ListHsmKeysRequest {
  // A TokenUri lists the tokens and keys that its pkcs11: URI matches: without module-path, those
  // of the providers registered with p11-kit. Its pin-value or pin-source logs in to the token it
  // names, or to the one token that needs a login when it names none.
  std::variant<HsmConfigFile, ProviderLibrary, TokenUri> source;
  // Log in to each token that asks for it, to list its private keys too. A token on its final PIN
  // try is never logged into, and one whose PIN is locked is listed as locked; a warning says so.
  bool login = false;
};

// The tokens of the source's provider and the key pairs they hold. Progress and warnings go to
// messages. A provider or token that fails is an Error (hsm_failure, exit status 1) whose lines
// are the provider's answer and "Failed to list the keys of the HSM."; a configuration file that
// cannot be read is an Error (bad_input) "Incorrect HSM config file format (REASON).".
ListHsmKeysResult list_hsm_keys(const ListHsmKeysRequest& request, MessageSink& messages = silent_messages());

}  // namespace tarnsecure
