// SPDX-License-Identifier: Apache-2.0
#pragma once

// Signing and public-key extraction inside one open session.

#include <optional>

#include "common/bytes.hpp"
#include "common/ossl.hpp"
#include "keys/keys.hpp"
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
// cannot be decoded, FatalError on an EC key on a curve that Secure Boot V2 does not use.
PkeyPtr get_pubkey(const Pkcs11Session& session, const HsmConfig& config);

// The key's signature over the digest of payload (SHA-384 for an EC key on P-384, SHA-256
// otherwise): raw for RSA, DER for ECDSA. Ends the run on a PKCS#11 failure; raises
// FatalError, before signing, for an EC key on a curve other than P-192, P-256 and P-384.
Bytes sign_payload(const Pkcs11Session& session, CK_OBJECT_HANDLE private_key, ByteView payload);
// The same over a digest already made, of the kind the key's curve asks for.
Bytes sign_digest(const Pkcs11Session& session, CK_OBJECT_HANDLE private_key, ByteView digest);

// The curve named by the value of CKA_EC_PARAMS (a DER object identifier). A curve other
// than P-192, P-256 and P-384, or parameters that name no curve, raise FatalError naming it.
EcCurve ec_curve_from_params(ByteView ec_params);

// A public key on the curve from the value of CKA_EC_POINT (a DER OCTET STRING holding the
// point). Raises ValueError when the value is no such octet string or no point on the curve.
PkeyPtr ec_key_from_ec_point(ByteView ec_point, EcCurve curve);

}  // namespace tarnsecure
