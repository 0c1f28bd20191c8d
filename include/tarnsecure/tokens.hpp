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
// A pkcs11: URI (RFC 7512): the tokens and keys that it matches. Without module-path, those of
// the providers registered with p11-kit. Its pin-value or pin-source logs in to the token it
// names, or to the one token that needs a login when it names none.
struct TokenUri {
  std::string uri;
};

struct ListHsmKeysRequest {
  std::variant<HsmConfigFile, ProviderLibrary, TokenUri> source;
  // Log in to each token that asks for it, to list its private keys too. A token on its final PIN
  // try is never logged into, and one whose PIN is locked is listed as locked; a warning says so.
  bool login = false;
};

// A key pair on a token.
struct KeyListing {
  std::string label;
  Bytes id;
  std::string kind;                        // "RSA-3072", "EC P-256", "EC secp521r1", "RSA-2048", "unknown"
  std::optional<std::string> curve;        // EC keys: "P-256"...
  std::optional<int> bits;                 // RSA keys
  bool has_private = false;                // the private object was seen
  bool has_public = false;                 // the public object was seen
  bool usable = false;                     // Secure Boot V2 can sign with it
  std::string reason;                      // why not, when not usable
  bool always_authenticate = false;        // of the private object, when seen
  std::optional<Bytes> public_key_digest;  // the digest a chip stores, as public_key_digest_v2 gives it
  std::string uri;                         // a URI that names this key alone; empty when none can
  std::string uri_note;                    // why none can, when uri is empty
};

// A token and the key pairs it shows.
struct TokenListing {
  unsigned long slot = 0;
  std::string label, manufacturer, model, serial;
  bool initialized = false;
  bool user_pin_initialized = false;
  bool pin_locked = false;
  bool pin_final_try = false;
  bool pin_count_low = false;
  bool login_required = false;
  bool pin_pad = false;
  bool logged_in = false;        // this listing logged in to the token
  std::string not_logged_in;     // why a listing with login did not log in to it, when it needed one
  bool listing_stopped = false;  // the token holds more objects than a listing takes
  std::vector<KeyListing> keys;
};

struct ListHsmKeysResult {
  std::optional<std::string> module;  // the provider library; none for p11-kit's proxy module
  bool logged_in = false;             // the request asked for logins
  std::vector<TokenListing> tokens;
};

// The tokens of the source's provider and the key pairs they hold. Progress and warnings go to
// messages. A provider or token that fails is an Error (hsm_failure, exit status 1) whose lines
// are the provider's answer and "Failed to list the keys of the HSM."; a configuration file that
// cannot be read is an Error (bad_input) "Incorrect HSM config file format (REASON).".
ListHsmKeysResult list_hsm_keys(const ListHsmKeysRequest& request, MessageSink& messages = silent_messages());

}  // namespace tarnsecure
