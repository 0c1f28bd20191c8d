// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>

#include "common/bytes.hpp"
#include "common/ossl.hpp"

namespace tarnsecure {

enum class PemStatus { Ok, NotParsed, PassphraseProtected };

struct PemKey {
  PemStatus status = PemStatus::NotParsed;
  PkeyPtr key;
};

// Reads a private key in PEM (traditional or PKCS#8) without a pass phrase: a protected key
// is reported, never prompted for.
PemKey read_private_key_pem(ByteView text);
// Reads a public key in PEM (SubjectPublicKeyInfo).
PemKey read_public_key_pem(ByteView text);

// Whether text holds a PEM private key block (a begin line whose label ends in "PRIVATE KEY":
// traditional, PKCS#8, encrypted or any other), looked for up to the first NUL byte: key files are
// text, firmware images hold NUL bytes from their first header on.
bool holds_pem_private_key(ByteView text);

// The label of the PEM block that text begins with ("PUBLIC KEY" for "-----BEGIN PUBLIC
// KEY-----"), white space before it allowed; nothing when text does not begin with one.
std::optional<std::string> leading_pem_label(ByteView text);

// The refusal of a key protected by a pass phrase.
[[noreturn]] void throw_passphrase_protected();

// The failure of key data that the PEM readers cannot read as a key: a ValueError whose text
// holds "Could not deserialize key data.", which the top level reports with a note.
[[noreturn]] void throw_not_deserialized();

}  // namespace tarnsecure
