// SPDX-License-Identifier: Apache-2.0
#pragma once

// The forms of an ECDSA signature, and the one place that converts between them:
//   DER:            a SEQUENCE of the INTEGERs r and s, as OpenSSL signs and verifies;
//   big-endian:     r and s, most significant byte first (PKCS#11 tokens, the V1 trailer);
//   little-endian:  r then s, each curve_len / 8 bytes, least significant byte first (the V2
//                   signature block).

#include <cstddef>

#include "common/bytes.hpp"
#include "common/ossl.hpp"

namespace tarnsecure {

Bytes ecdsa_der_signature(const BIGNUM* r, const BIGNUM* s);

struct EcdsaSignatureNumbers {
  BignumPtr r;
  BignumPtr s;
};

// Whether the bytes are exactly one DER ECDSA signature, in the strict encoding that OpenSSL
// verifies, with nothing after it.
bool is_der_ecdsa_signature(ByteView der);

// r and s of a DER signature; raises when the bytes are no DER ECDSA signature.
EcdsaSignatureNumbers ecdsa_signature_numbers(ByteView der);

// The DER signature of big-endian r and s.
Bytes ecdsa_der_from_big_endian(ByteView r, ByteView s);

// The little-endian pair of a DER signature on a curve of curve_len bits.
Bytes ecdsa_little_endian_from_der(ByteView der_signature, int curve_len);
// The DER signature of a little-endian pair whose numbers are `length` bytes each.
Bytes ecdsa_der_from_little_endian(ByteView signature_rs, std::size_t length);

}  // namespace tarnsecure
