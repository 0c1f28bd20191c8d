// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include "common/digest.hpp"
#include "secure_boot_v1/rfc6979.hpp"

namespace tarnsecure {
namespace {

// RFC 6979 appendix A.2.5: NIST P-256.
constexpr const char* PRIVATE_KEY = "C9A33FD42F18C48941B41A0696DA0F935378B36705BD3DBEF819BBB771F86744";
// Both coordinates keep all 64 hex digits, since appendix_key joins them as text behind "04" and a
// dropped zero would spoil the fixed layout.
constexpr const char* PUBLIC_X = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
constexpr const char* PUBLIC_Y = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";

struct Vector {
  const char* message;
  const char* k;
  const char* r;
  const char* s;
};

// With SHA-256.
constexpr Vector VECTORS[] = {
    {"sample", "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
     "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
     "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
    {"test", "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
     "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
     "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
};

// BN_hex2bn allocates the number because value starts out null, and the returned BignumPtr takes
// it over. An odd count of digits is fine.
BignumPtr hex_number(const char* hex) {
  BIGNUM* value = nullptr;
  if (BN_hex2bn(&value, hex) == 0) throw std::runtime_error("bad hex");
  return BignumPtr(value);
}

// The text is upper-case hex in whole bytes without leading zero bytes, so 0x23A gives "023A".
// Expected values must be written the same way, because the tests compare text, not numbers.
std::string hex_of(const BIGNUM* value) {
  char* text = BN_bn2hex(value);
  std::string result(text);
  OPENSSL_free(text);
  return result;
}

// The P-256 key pair of the appendix, built from its private scalar and public point.
PkeyPtr appendix_key() {
  const BignumPtr x = hex_number(PRIVATE_KEY);
  const std::string point_hex = std::string("04") + PUBLIC_X + PUBLIC_Y;
  // The BIGNUM only serves as a hex decoder: 2 + 64 + 64 digits become the 65 bytes of an
  // uncompressed point.
  const BignumPtr point_number = hex_number(point_hex.c_str());
  Bytes point(65);
  BN_bn2binpad(point_number.get(), point.data(), 65);
  Ossl<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  // The builder refers to x and point without copying them, so both must live until
  // OSSL_PARAM_BLD_to_param has run.
  OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, x.get());
  OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  Ossl<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
  Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // EXPECT instead of ASSERT, which cannot be used in a function that returns a value. After a
  // failure key stays null, and the caller's ASSERT_TRUE stops the test.
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()), 1);
  return PkeyPtr(key);
}

// Takes the message, not its hash: EVP_DigestVerify applies SHA-256 itself, for P-384 keys too.
bool openssl_verifies(EVP_PKEY* key, ByteView message, const EcdsaSignature& signature) {
  Ossl<ECDSA_SIG> sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes ownership of both numbers, so it gets duplicates and the caller's
  // signature keeps its own.
  ECDSA_SIG_set0(sig.get(), BN_dup(signature.r.get()), BN_dup(signature.s.get()));
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  Ossl<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key);
  // Only 1 means valid; 0 is a mismatch and other values are errors, hence the comparison with 1
  // below.
  const int result = EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(length), message.data(), message.size());
  OPENSSL_free(der);
  return result == 1;
}

// Checks the nonce on its own before the signatures, so a failure shows whether the generator or
// the signing arithmetic is off.
TEST(Rfc6979, NonceAndSignatureMatchThePublishedP256Sha256Vectors) {
  const PkeyPtr key = appendix_key();
  ASSERT_TRUE(key);
  const Ossl<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  const BignumPtr x = hex_number(PRIVATE_KEY);
  for (const Vector& vector : VECTORS) {
    SCOPED_TRACE(vector.message);
    const Bytes hash = sha256_digest(as_bytes(vector.message));

    // The order is borrowed from group, which therefore has to outlive this use.
    Rfc6979Nonce nonce(EC_GROUP_get0_order(group.get()), x.get(), hash);
    EXPECT_EQ(hex_of(nonce.next().get()), vector.k);

    const EcdsaSignature own = rfc6979_sign(key.get(), hash);
    EXPECT_EQ(hex_of(own.r.get()), vector.r);
    EXPECT_EQ(hex_of(own.s.get()), vector.s);
    EXPECT_TRUE(openssl_verifies(key.get(), as_bytes(vector.message), own));

    // The signing path the program uses (OpenSSL's own from 3.2 on) gives the same signature.
    const EcdsaSignature used = ecdsa_sign_deterministic_sha256(key.get(), as_bytes(vector.message));
    EXPECT_EQ(hex_of(used.r.get()), vector.r);
    EXPECT_EQ(hex_of(used.s.get()), vector.s);
  }
}

// The blinding of the private scalar is random and must cancel out: fresh keys, several runs
// each, one signature per key and message, and OpenSSL verifies it.
TEST(Rfc6979, BlindedSigningStaysDeterministic) {
  // The hash is SHA-256 for both curves. On P-384 one 256-bit HMAC output is too short for a
  // nonce, so a candidate takes more than one.
  for (const char* curve : {"P-256", "P-384"}) {
    SCOPED_TRACE(curve);
    for (int round = 0; round < 5; ++round) {
      PkeyPtr key(EVP_EC_gen(curve));
      ASSERT_TRUE(key);
      const std::string message = "message " + std::to_string(round);
      const Bytes hash = sha256_digest(as_bytes(message));
      const EcdsaSignature first = rfc6979_sign(key.get(), hash);
      for (int again = 0; again < 3; ++again) {
        const EcdsaSignature next = rfc6979_sign(key.get(), hash);
        EXPECT_EQ(hex_of(next.r.get()), hex_of(first.r.get()));
        EXPECT_EQ(hex_of(next.s.get()), hex_of(first.s.get()));
      }
      EXPECT_TRUE(openssl_verifies(key.get(), as_bytes(message), first));
    }
  }
}

TEST(Rfc6979, RefusedCandidateAndUnalignedOrderFollowTheWorkedExample) {
  // RFC 6979 appendix A.1.2: a 163-bit order, so the 256-bit HMAC output is cut to its leftmost
  // 163 bits, and the first candidate is not below q: the generator must step on to the second.
  const BignumPtr q = hex_number("4000000000000000000020108A2E0CC0D99F8A5EF");
  const BignumPtr x = hex_number("09A4D6792295A7F730FC3F2B49CBC0F62E862272F");
  Rfc6979Nonce nonce(q.get(), x.get(), sha256_digest(as_bytes("sample")));
  // A single call gives the second candidate, so next() skips the refused one itself. The 163-bit
  // number fills 21 bytes, which explains the leading 0.
  EXPECT_EQ(hex_of(nonce.next().get()), "023AF4074C90A02B3FE61D286D5C87F425E6BDD81B");
}

// Covers both edges of the permitted range 1 to q - 1: zero just below it and q itself just above.
TEST(Rfc6979, PrivateKeyOutsideTheGroupOrderIsRefused) {
  const Ossl<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  const BIGNUM* q = EC_GROUP_get0_order(group.get());
  const Bytes hash = sha256_digest(as_bytes("sample"));
  const BignumPtr zero(BN_new());
  EXPECT_THROW(Rfc6979Nonce(q, zero.get(), hash), std::invalid_argument);
  EXPECT_THROW(Rfc6979Nonce(q, q, hash), std::invalid_argument);
}

}  // namespace
}  // namespace tarnsecure
