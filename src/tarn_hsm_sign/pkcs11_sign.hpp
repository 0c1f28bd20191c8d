// SPDX-License-Identifier: Apache-2.0
#pragma once

// Mechanisms, public keys and signatures as the provider hands them over.

#include <optional>
#include <string>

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

// The curve that CKA_EC_PARAMS names: one of Secure Boot V2's, with its name ("P-256"), or
// none, with a name for messages (OpenSSL's short name, or the dotted object identifier).
struct EcParamsCurve {
  std::optional<EcCurve> curve;
  std::string name;
};
EcParamsCurve ec_params_curve(ByteView ec_params);

// An RSA public key from the big-endian modulus and exponent.
PkeyPtr rsa_public_key(ByteView modulus, ByteView exponent);
// The raw signature is r then s, each of the same width: split at half its length, as a DER
// SEQUENCE.
Bytes der_ecdsa_signature(ByteView raw);
// The key as PEM SubjectPublicKeyInfo.
Bytes pem_public_key(EVP_PKEY* key);

// A public key on the curve from the value of CKA_EC_POINT (a DER OCTET STRING holding the
// point). Raises ValueError when the value is no such octet string or no point on the curve.
PkeyPtr ec_key_from_ec_point(ByteView ec_point, EcCurve curve);

}  // namespace tarnsecure
