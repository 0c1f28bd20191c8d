// SPDX-License-Identifier: Apache-2.0
#include "keys/ecdsa_signature.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "keys/keys.hpp"

namespace tarnsecure {

// Turns two borrowed numbers into a DER signature. ECDSA_SIG_set0 takes ownership of what it is
// given, so r and s are duplicated first and the caller keeps its own.
Bytes ecdsa_der_signature(const BIGNUM* r, const BIGNUM* s) {
  const Ossl<ECDSA_SIG> signature(ossl_check(ECDSA_SIG_new(), "ECDSA_SIG_new"));
  BignumPtr r_copy(ossl_check(BN_dup(r), "BN_dup"));
  BignumPtr s_copy(ossl_check(BN_dup(s), "BN_dup"));
  // Ownership moves only when this call succeeds, so the holders let go after it. Released any
  // earlier, the copies would leak on a failure.
  ossl_check(ECDSA_SIG_set0(signature.get(), r_copy.get(), s_copy.get()), "ECDSA_SIG_set0");
  // The signature owns the copies now.
  (void)r_copy.release();
  (void)s_copy.release();
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which is why it is copied and
  // then freed with OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(signature.get(), &der);
  if (length <= 0) throw_openssl_error("i2d_ECDSA_SIG");
  Bytes result(der, der + length);
  OPENSSL_free(der);
  return result;
}

bool is_der_ecdsa_signature(ByteView der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return false;
  const unsigned char* cursor = der.data();
  const Ossl<ECDSA_SIG> signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
  // A refused parse leaves entries in OpenSSL's error queue. Here that is an ordinary answer, and
  // a later call must not report them as its own.
  ERR_clear_error();
  if (!signature || cursor != der.data() + der.size()) return false;
  // The parser also takes encodings that are not strict DER, such as the length 0x44 written as 81
  // 44. Encoding the numbers again and comparing every byte rules those out.
  unsigned char* encoded = nullptr;
  const int length = i2d_ECDSA_SIG(signature.get(), &encoded);
  const bool strict =
      length > 0 && static_cast<std::size_t>(length) == der.size() && std::equal(der.begin(), der.end(), encoded);
  OPENSSL_free(encoded);
  return strict;
}

EcdsaSignatureNumbers ecdsa_signature_numbers(ByteView der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) throw std::length_error("DER signature too long");
  const unsigned char* cursor = der.data();
  const Ossl<ECDSA_SIG> signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
  if (!signature) throw_openssl_error("d2i_ECDSA_SIG");
  // The get0 calls return pointers that the signature still owns, so the numbers are duplicated to
  // outlive it.
  return {BignumPtr(ossl_check(BN_dup(ECDSA_SIG_get0_r(signature.get())), "BN_dup")),
          BignumPtr(ossl_check(BN_dup(ECDSA_SIG_get0_s(signature.get())), "BN_dup"))};
}

namespace {

// The converter sets the byte order: BN_bin2bn for big-endian input, BN_lebin2bn for
// little-endian. The size check keeps the cast to int from overflowing.
BignumPtr number(ByteView bytes, BIGNUM* (*convert)(const unsigned char*, int, BIGNUM*)) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw std::length_error("signature number too long");
  return BignumPtr(ossl_check(convert(bytes.data(), static_cast<int>(bytes.size()), nullptr), "BN_bin2bn"));
}

}  // namespace

Bytes ecdsa_der_from_big_endian(ByteView r, ByteView s) {
  const BignumPtr r_number = number(r, BN_bin2bn);
  const BignumPtr s_number = number(s, BN_bin2bn);
  return ecdsa_der_signature(r_number.get(), s_number.get());
}

Bytes ecdsa_little_endian_from_der(ByteView der_signature, int curve_len) {
  const EcdsaSignatureNumbers numbers = ecdsa_signature_numbers(der_signature);
  return microecc_format(numbers.r.get(), numbers.s.get(), curve_len);
}

Bytes ecdsa_der_from_little_endian(ByteView signature_rs, std::size_t length) {
  // The field may be longer than the pair: with a length of 32, r is bytes 0 to 31, s is bytes 32
  // to 63, and what follows is ignored.
  if (signature_rs.size() < 2 * length) throw std::logic_error("signature field too short");
  const BignumPtr r = number(signature_rs.first(length), BN_lebin2bn);
  const BignumPtr s = number(signature_rs.subspan(length, length), BN_lebin2bn);
  return ecdsa_der_signature(r.get(), s.get());
}

}  // namespace tarnsecure
