// SPDX-License-Identifier: Apache-2.0
#include "secure_boot_v1/rfc6979.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/opensslv.h>

#include <stdexcept>
#include <utility>

#include "common/digest.hpp"
#include "keys/ecdsa_signature.hpp"

namespace tarnsecure {
namespace {

std::size_t octet_length(int bits) { return static_cast<std::size_t>((bits + 7) / 8); }

BignumPtr new_bignum() { return BignumPtr(ossl_check(BN_secure_new(), "BN_secure_new")); }

// int2octets: the number as rlen big-endian bytes.
SecretBytes int2octets(const BIGNUM* value, int qlen) {
  SecretBytes out(octet_length(qlen));
  ossl_check(BN_bn2binpad(value, out.data(), static_cast<int>(out.size())), "BN_bn2binpad");
  return out;
}

BignumPtr private_scalar(const EVP_PKEY* key) {
  BIGNUM* scalar = nullptr;
  ossl_check(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &scalar), "EVP_PKEY_get_bn_param");
  BignumPtr result(scalar);
  BN_set_flags(result.get(), BN_FLG_CONSTTIME);
  return result;
}

Ossl<EC_GROUP> group_of(const EVP_PKEY* key) {
  char name[64] = {};
  std::size_t length = 0;
  ossl_check(EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length),
             "EVP_PKEY_get_utf8_string_param");
  const int nid = OBJ_txt2nid(name);
  if (nid == NID_undef) throw std::invalid_argument(std::string("unknown curve ") + name);
  return Ossl<EC_GROUP>(ossl_check(EC_GROUP_new_by_curve_name(nid), "EC_GROUP_new_by_curve_name"));
}

}  // namespace

// ---- Rfc6979Nonce ----

Rfc6979Nonce::Rfc6979Nonce(const BIGNUM* q, const BIGNUM* x, ByteView h1, const char* digest)
    : q_(ossl_check(BN_dup(q), "BN_dup")), qlen_(BN_num_bits(q)) {
  const EVP_MD* md = ossl_check(EVP_get_digestbyname(digest), "EVP_get_digestbyname");
  const auto hlen = static_cast<std::size_t>(EVP_MD_get_size(md));
  if (BN_is_zero(x) || BN_is_negative(x) || BN_cmp(x, q) >= 0) {
    throw std::invalid_argument("the private key is not in [1, q-1]");
  }

  Ossl<EVP_MAC> mac(ossl_check(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "EVP_MAC_fetch"));
  mac_.reset(ossl_check(EVP_MAC_CTX_new(mac.get()), "EVP_MAC_CTX_new"));
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end(),
  };
  ossl_check(EVP_MAC_CTX_set_params(mac_.get(), params), "EVP_MAC_CTX_set_params");

  // bits2octets(h1) = int2octets(bits2int(h1) mod q)
  const BignumPtr h1_reduced = bits2int(h1);
  Ossl<BN_CTX> ctx(ossl_check(BN_CTX_secure_new(), "BN_CTX_secure_new"));
  ossl_check(BN_nnmod(h1_reduced.get(), h1_reduced.get(), q, ctx.get()), "BN_nnmod");
  const SecretBytes x_octets = int2octets(x, qlen_);
  const SecretBytes h1_octets = int2octets(h1_reduced.get(), qlen_);

  static constexpr std::uint8_t ZERO = 0x00;
  static constexpr std::uint8_t ONE = 0x01;
  v_.assign(hlen, 0x01);                                    // step b
  k_.assign(hlen, 0x00);                                    // step c
  hmac(k_, {v_, ByteView(&ZERO, 1), x_octets, h1_octets});  // step d
  hmac(v_, {v_});                                           // step e
  hmac(k_, {v_, ByteView(&ONE, 1), x_octets, h1_octets});   // step f
  hmac(v_, {v_});                                           // step g
}

void Rfc6979Nonce::hmac(SecretBytes& out, std::initializer_list<ByteView> parts) {
  ossl_check(EVP_MAC_init(mac_.get(), k_.data(), k_.size(), nullptr), "EVP_MAC_init");
  for (const ByteView part : parts) ossl_check(EVP_MAC_update(mac_.get(), part.data(), part.size()), "EVP_MAC_update");
  // out may be one of the parts: the result goes to a buffer of its own first.
  SecretBytes result(EVP_MAC_CTX_get_mac_size(mac_.get()));
  std::size_t length = 0;
  ossl_check(EVP_MAC_final(mac_.get(), result.data(), &length, result.size()), "EVP_MAC_final");
  result.resize(length);
  out.swap(result);
}

// Step h.3 for a candidate that was refused: K = HMAC_K(V || 0x00), V = HMAC_K(V).
void Rfc6979Nonce::step_on_rejection() {
  static constexpr std::uint8_t ZERO = 0x00;
  hmac(k_, {v_, ByteView(&ZERO, 1)});
  hmac(v_, {v_});
}

BignumPtr Rfc6979Nonce::bits2int(ByteView bits) const {
  BignumPtr value = new_bignum();
  BN_set_flags(value.get(), BN_FLG_CONSTTIME);
  ossl_check(BN_bin2bn(bits.data(), static_cast<int>(bits.size()), value.get()) != nullptr, "BN_bin2bn");
  const auto blen = static_cast<int>(bits.size() * 8);
  if (blen > qlen_) ossl_check(BN_rshift(value.get(), value.get(), blen - qlen_), "BN_rshift");
  return value;
}

BignumPtr Rfc6979Nonce::next() {
  if (started_) step_on_rejection();
  started_ = true;
  while (true) {
    // Step h.2: T = V || V' || ... until it has at least qlen bits.
    SecretBytes t;
    while (t.size() * 8 < static_cast<std::size_t>(qlen_)) {
      hmac(v_, {v_});
      t.insert(t.end(), v_.begin(), v_.end());
    }
    BignumPtr k = bits2int(t);
    if (!BN_is_zero(k.get()) && BN_cmp(k.get(), q_.get()) < 0) return k;
    step_on_rejection();
  }
}

// ---- Signing ----

namespace {

// Every secret number: wiped when freed, and marked for OpenSSL's constant-time code paths.
BignumPtr new_secret_bignum() {
  BignumPtr value = new_bignum();
  BN_set_flags(value.get(), BN_FLG_CONSTTIME);
  return value;
}

// Arithmetic modulo the group order q, in the Montgomery form of a constant-time context.
class OrderArithmetic {
 public:
  OrderArithmetic(const BIGNUM* q, BN_CTX* ctx)
      : q_(q), ctx_(ctx), mont_(ossl_check(BN_MONT_CTX_new(), "BN_MONT_CTX_new")), q_minus_2_(new_bignum()) {
    ossl_check(BN_MONT_CTX_set(mont_.get(), q, ctx), "BN_MONT_CTX_set");
    ossl_check(BN_copy(q_minus_2_.get(), q) != nullptr, "BN_copy");
    ossl_check(BN_sub_word(q_minus_2_.get(), 2), "BN_sub_word");
  }

  // a b mod q; both below q.
  BignumPtr multiply(const BIGNUM* a, const BIGNUM* b) const {
    BignumPtr a_mont = new_secret_bignum();
    ossl_check(BN_to_montgomery(a_mont.get(), a, mont_.get(), ctx_), "BN_to_montgomery");
    BignumPtr product = new_secret_bignum();
    ossl_check(BN_mod_mul_montgomery(product.get(), a_mont.get(), b, mont_.get(), ctx_), "BN_mod_mul_montgomery");
    return product;
  }

  // a + b mod q; both below q.
  BignumPtr add(const BIGNUM* a, const BIGNUM* b) const {
    BignumPtr sum = new_secret_bignum();
    ossl_check(BN_mod_add_quick(sum.get(), a, b, q_), "BN_mod_add_quick");
    return sum;
  }

  // a^-1 mod q as a^(q-2) mod q (q is prime), in constant time.
  BignumPtr inverse(const BIGNUM* a) const {
    BignumPtr result = new_secret_bignum();
    ossl_check(BN_mod_exp_mont_consttime(result.get(), a, q_minus_2_.get(), q_, ctx_, mont_.get()),
               "BN_mod_exp_mont_consttime");
    return result;
  }

  // A random number in [1, q-1] from the private random generator.
  BignumPtr random_nonzero() const {
    BignumPtr value = new_secret_bignum();
    do {
      ossl_check(BN_priv_rand_range(value.get(), q_), "BN_priv_rand_range");
    } while (BN_is_zero(value.get()));
    return value;
  }

 private:
  const BIGNUM* q_;
  BN_CTX* ctx_;
  Ossl<BN_MONT_CTX> mont_;
  BignumPtr q_minus_2_;
};

}  // namespace

EcdsaSignature rfc6979_sign(const EVP_PKEY* private_key, ByteView hash, const char* digest) {
  const Ossl<EC_GROUP> group = group_of(private_key);
  const BIGNUM* q = EC_GROUP_get0_order(group.get());
  const int qlen = BN_num_bits(q);
  const BignumPtr x = private_scalar(private_key);
  Ossl<BN_CTX> ctx(ossl_check(BN_CTX_secure_new(), "BN_CTX_secure_new"));
  const OrderArithmetic order(q, ctx.get());

  // The message representative: the leftmost qlen bits of the hash, as ECDSA takes them,
  // reduced modulo q.
  BignumPtr e(ossl_check(BN_bin2bn(hash.data(), static_cast<int>(hash.size()), nullptr), "BN_bin2bn"));
  const auto hash_bits = static_cast<int>(hash.size() * 8);
  if (hash_bits > qlen) ossl_check(BN_rshift(e.get(), e.get(), hash_bits - qlen), "BN_rshift");
  ossl_check(BN_nnmod(e.get(), e.get(), q, ctx.get()), "BN_nnmod");

  Rfc6979Nonce nonce(q, x.get(), hash, digest);
  Ossl<EC_POINT> point(ossl_check(EC_POINT_new(group.get()), "EC_POINT_new"));
  BignumPtr point_x = new_bignum();
  while (true) {
    const BignumPtr k = nonce.next();
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    // r = (k G).x mod q. A constant-time k below q takes OpenSSL's scalar-multiplication ladder,
    // which itself works on a scalar of fixed length (k + q or k + 2q).
    ossl_check(EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, ctx.get()), "EC_POINT_mul");
    ossl_check(EC_POINT_get_affine_coordinates(group.get(), point.get(), point_x.get(), nullptr, ctx.get()),
               "EC_POINT_get_affine_coordinates");
    BignumPtr r(ossl_check(BN_new(), "BN_new"));
    ossl_check(BN_nnmod(r.get(), point_x.get(), q, ctx.get()), "BN_nnmod");
    if (BN_is_zero(r.get())) continue;

    // s = k^-1 (e + x r) mod q, with the private scalar blinded by a random b that cancels out:
    // s = b^-1 k^-1 (b e + b x r). Neither x nor its products are ever handled alone.
    const BignumPtr b = order.random_nonzero();
    const BignumPtr blinded_xr = order.multiply(order.multiply(b.get(), x.get()).get(), r.get());
    const BignumPtr blinded_sum = order.add(order.multiply(b.get(), e.get()).get(), blinded_xr.get());
    const BignumPtr unblinded = order.multiply(blinded_sum.get(), order.inverse(b.get()).get());
    BignumPtr s = order.multiply(unblinded.get(), order.inverse(k.get()).get());
    if (BN_is_zero(s.get())) continue;
    return {std::move(r), std::move(s)};
  }
}

EcdsaSignature ecdsa_sign_deterministic_sha256(EVP_PKEY* private_key, ByteView data) {
  return ecdsa_sign_deterministic_sha256_hash(private_key, sha256_digest(data));
}

EcdsaSignature ecdsa_sign_deterministic_sha256_hash(EVP_PKEY* private_key, ByteView hash) {
  if (hash.size() != 32) throw std::invalid_argument("a SHA-256 hash is 32 bytes long");
#if OPENSSL_VERSION_NUMBER >= 0x30200000L
  Ossl<EVP_PKEY_CTX> ctx(ossl_check(EVP_PKEY_CTX_new_from_pkey(nullptr, private_key, nullptr), "EVP_PKEY_CTX_new"));
  ossl_check(EVP_PKEY_sign_init(ctx.get()), "EVP_PKEY_sign_init");
  ossl_check(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), "EVP_PKEY_CTX_set_signature_md");
  unsigned int nonce_type = 1;  // RFC 6979
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_SIGNATURE_PARAM_NONCE_TYPE, &nonce_type),
      OSSL_PARAM_construct_end(),
  };
  ossl_check(EVP_PKEY_CTX_set_params(ctx.get(), params), "EVP_PKEY_CTX_set_params");
  std::size_t length = 0;
  ossl_check(EVP_PKEY_sign(ctx.get(), nullptr, &length, hash.data(), hash.size()), "EVP_PKEY_sign");
  Bytes der(length);
  ossl_check(EVP_PKEY_sign(ctx.get(), der.data(), &length, hash.data(), hash.size()), "EVP_PKEY_sign");
  EcdsaSignatureNumbers numbers = ecdsa_signature_numbers(ByteView(der).first(length));
  return {std::move(numbers.r), std::move(numbers.s)};
#else
  return rfc6979_sign(private_key, hash, "SHA256");
#endif
}

}  // namespace tarnsecure
