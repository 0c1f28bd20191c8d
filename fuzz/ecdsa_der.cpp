// SPDX-License-Identifier: Apache-2.0
// DER ECDSA signature decoding, and the conversion between a DER signature and the
// little-endian r and s of a signature block. A decoded signature must encode and decode to
// the same numbers; one whose numbers fit a curve must come back from the block form as the
// same DER.

#include <openssl/bn.h>

#include <array>
#include <stdexcept>

#include "fuzz_support.hpp"
#include "keys/ecdsa_signature.hpp"

using namespace tarnsecure;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView der(data, size);
  std::optional<EcdsaSignatureNumbers> numbers;
  try {
    numbers = ecdsa_signature_numbers(der);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const BIGNUM* r = numbers->r.get();
  const BIGNUM* s = numbers->s.get();
  const Bytes encoded = ecdsa_der_signature(r, s);
  const EcdsaSignatureNumbers again = ecdsa_signature_numbers(encoded);
  FUZZ_CHECK(BN_cmp(r, again.r.get()) == 0 && BN_cmp(s, again.s.get()) == 0);

  if (BN_is_negative(r) || BN_is_negative(s)) return 0;
  for (const int curve_len : std::array{192, 256, 384}) {
    const int length = curve_len / 8;
    if (BN_num_bytes(r) > length || BN_num_bytes(s) > length) continue;
    const Bytes rs = ecdsa_little_endian_from_der(der, curve_len);
    FUZZ_CHECK(rs.size() == 2 * static_cast<std::size_t>(length));
    FUZZ_CHECK(ecdsa_der_from_little_endian(rs, static_cast<std::size_t>(length)) == encoded);
  }
  return 0;
}
