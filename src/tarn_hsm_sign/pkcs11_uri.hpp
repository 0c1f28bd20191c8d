// SPDX-License-Identifier: Apache-2.0
#pragma once

// pkcs11: URIs (RFC 7512) that name a key in a token, read by p11-kit's parser.

#include <p11-kit/pkcs11.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "tarn_hsm_sign/pkcs11_api.hpp"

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
  // The token, slot and library attributes (token, manufacturer, serial, model,
  // slot-description, slot-manufacturer, library-*) as p11-kit matches them.
  std::shared_ptr<const Pkcs11UriParts> parts;

  bool matches_token(const CK_TOKEN_INFO& info) const;
  // Whether the slot matches slot-description and slot-manufacturer (C_GetSlotInfo), and the
  // provider library-manufacturer, library-description and library-version (C_GetInfo). A
  // provider that cannot tell matches none that the URI gives.
  bool matches_slot(Pkcs11Api& api, CK_SLOT_ID slot) const;
  bool matches_library(Pkcs11Api& api) const;
  // Whether an attribute of the token or its slot (not of the library) is given.
  bool names_token() const;
  // The path attributes that choose the token, "token=release, serial=42", for messages; empty
  // when none does.
  std::string token_description() const;
  // The same for the key: "object=signing, id=%01".
  std::string key_description() const;
};

// Parses a pkcs11: URI. A URI that p11-kit cannot read, that names a kind of object that is no
// key, that carries path attributes this program does not use, whose slot-id is no number a slot
// id holds, or that names the library (library-*) without module-path (p11-kit's proxy module
// would answer for it), raises FatalError with the reason; the message never repeats a PIN.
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
