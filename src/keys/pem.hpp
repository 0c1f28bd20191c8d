#pragma once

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

// The refusal of a key protected by a pass phrase.
[[noreturn]] void throw_passphrase_protected();

// The failure of key data that the PEM readers cannot read as a key: a ValueError whose text
// holds "Could not deserialize key data.", which the top level reports with a note.
[[noreturn]] void throw_not_deserialized();

}  // namespace tarnsecure
