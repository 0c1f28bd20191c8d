#pragma once

// Signing and public-key extraction inside one open session.

#include <optional>

#include "common/bytes.hpp"
#include "common/ossl.hpp"
#include "tarn_hsm_sign/pkcs11_session.hpp"

namespace tarnsecure {

// A signing mechanism with its parameters; the parameters live in the object.
struct SigningMechanism {
  CK_MECHANISM_TYPE type = 0;
  CK_RSA_PKCS_PSS_PARAMS pss{};  // used with CKM_RSA_PKCS_PSS only

  CK_MECHANISM mechanism();
};

// CKM_RSA_PKCS_PSS (SHA-256, MGF1 with SHA-256, 32-byte salt) for an RSA key, CKM_ECDSA for
// an EC key; nothing for any other key type.
std::optional<SigningMechanism> get_mechanism(CK_KEY_TYPE key_type);

// The public key labelled `label_pubkey`, or `label` when the configuration has no
// label_pubkey. Ends the run on a PKCS#11 failure; raises ValueError on an EC point that
// cannot be decoded.
PkeyPtr get_pubkey(const Pkcs11Session& session, const HsmConfig& config);

// The key's signature over the SHA-256 digest of payload: raw for RSA, DER for ECDSA.
// Ends the run on failure.
Bytes sign_payload(const Pkcs11Session& session, CK_OBJECT_HANDLE private_key, ByteView payload);

// A P-256 public key from the value of CKA_EC_POINT (a DER OCTET STRING holding the point).
PkeyPtr p256_key_from_ec_point(ByteView ec_point);

}  // namespace tarnsecure
