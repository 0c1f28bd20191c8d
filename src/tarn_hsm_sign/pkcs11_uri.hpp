// SPDX-License-Identifier: Apache-2.0
#pragma once

// pkcs11: URIs (RFC 7512) that name a key in a token, read by p11-kit's parser.

#include <p11-kit/pkcs11.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace tarnsecure {

struct Pkcs11UriParts;

// What a URI selects. Every path attribute that is absent matches anything.
struct Pkcs11Uri {
  std::optional<std::string> module_path;  // query attribute module-path
  std::optional<CK_SLOT_ID> slot_id;
  std::optional<std::string> object;  // CKA_LABEL
  std::optional<Bytes> id;            // CKA_ID
  std::optional<CK_OBJECT_CLASS> type;
  std::optional<std::string> pin_source;  // a file path, or a file: URI
  std::optional<SecretString> pin_value;
  // The token attributes (token, manufacturer, serial, model) as p11-kit matches them.
  std::shared_ptr<const Pkcs11UriParts> parts;

  bool matches_token(const CK_TOKEN_INFO& info) const;
  // The path attributes that choose the token, "token=release, serial=42", for messages; empty
  // when none does.
  std::string token_description() const;
  // The same for the key: "object=signing, id=%01".
  std::string key_description() const;
};

// Parses a pkcs11: URI. A URI that p11-kit cannot read, that names a kind of object that is no
// key, or that carries path attributes this program does not use, raises FatalError with the
// reason; the message never repeats a PIN.
Pkcs11Uri parse_pkcs11_uri(std::string_view text);

// The PIN that a pin-source names: the content of the file (a path, or a file: URI), without
// one trailing line end. Read like every small input file (at most SMALL_FILE_LIMIT bytes);
// raises FatalError naming the source when it cannot be read.
SecretString read_pin_source(std::string_view source);

// A URI that names exactly this key: the token by label, manufacturer, model and serial, the key
// by label and id, and the provider library when one was named (module-path).
std::string format_key_uri(const CK_TOKEN_INFO& token, std::string_view label, ByteView id,
                           const std::optional<std::string>& module_path);

}  // namespace tarnsecure
