// SPDX-License-Identifier: Apache-2.0
#pragma once

// Deterministic ECDSA (RFC 6979): the nonce comes from an HMAC_DRBG seeded with the private key
// and the message hash, so the same key and message always give the same signature.

#include <initializer_list>

#include "common/bytes.hpp"
#include "common/ossl.hpp"

namespace tarnsecure {

// The nonce candidates of RFC 6979 section 3.2 for the group order q, the private key x
// (1 <= x < q) and the message hash h1 made with the named digest, which also drives the HMAC.
class Rfc6979Nonce {
 public:
  Rfc6979Nonce(const BIGNUM* q, const BIGNUM* x, ByteView h1, const char* digest = "SHA256");
  Rfc6979Nonce(const Rfc6979Nonce&) = delete;
  Rfc6979Nonce& operator=(const Rfc6979Nonce&) = delete;

  // The next k in [1, q-1]. The first call gives the nonce; further calls give the ones that
  // follow when a k turned out unusable (r = 0 or s = 0).
  BignumPtr next();

 private:
  // HMAC_K(parts...) into out.
  void hmac(SecretBytes& out, std::initializer_list<ByteView> parts);
  void step_on_rejection();
  BignumPtr bits2int(ByteView bits) const;

  Ossl<EVP_MAC_CTX> mac_;
  BignumPtr q_;
  int qlen_ = 0;
  SecretBytes k_;
  SecretBytes v_;
  bool started_ = false;
};

struct EcdsaSignature {
  BignumPtr r;
  BignumPtr s;
};

// ECDSA over a hash with the RFC 6979 nonce, computed with OpenSSL's curve and big-number
// arithmetic. digest names the function that made the hash.
EcdsaSignature rfc6979_sign(const EVP_PKEY* private_key, ByteView hash, const char* digest = "SHA256");

// Deterministic ECDSA with SHA-256 over data. With OpenSSL 3.2 or later OpenSSL signs by itself;
// before that rfc6979_sign does. Both give the same signature.
EcdsaSignature ecdsa_sign_deterministic_sha256(EVP_PKEY* private_key, ByteView data);
// The same over the SHA-256 hash of the data, for data that is hashed in pieces.
EcdsaSignature ecdsa_sign_deterministic_sha256_hash(EVP_PKEY* private_key, ByteView hash);

}  // namespace tarnsecure
