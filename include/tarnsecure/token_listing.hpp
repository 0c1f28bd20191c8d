// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a PKCS#11 provider offers, as list-hsm-keys reports it: the result of list_hsm_keys
// (tarnsecure/tokens.hpp). A header of its own, with nothing of the library beside it, so that
// the token layer that makes the listing and the interface that returns it share one definition.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnsecure {

using Bytes = std::vector<std::uint8_t>;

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

}  // namespace tarnsecure
