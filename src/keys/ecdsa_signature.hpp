#pragma once

#include "common/bytes.hpp"
#include "common/ossl.hpp"

namespace tarnsecure {

// The DER form of an ECDSA signature (a SEQUENCE of the INTEGERs r and s), as OpenSSL signs
// and verifies it.
Bytes ecdsa_der_signature(const BIGNUM* r, const BIGNUM* s);

struct EcdsaSignatureNumbers {
  BignumPtr r;
  BignumPtr s;
};

// r and s of a DER signature; raises when the bytes are no DER ECDSA signature.
EcdsaSignatureNumbers ecdsa_signature_numbers(ByteView der);

}  // namespace tarnsecure
