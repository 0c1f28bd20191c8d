// SPDX-License-Identifier: Apache-2.0
// Public keys read back from the key encoding that a signature block holds.

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <algorithm>

#include "common/tool.hpp"
#include "keys/keys.hpp"

namespace tarnsecure {
namespace {

constexpr int RSA_KEY_BITS = 3072;

// The key of the parameters; none when OpenSSL takes them for no valid public key.
PkeyPtr public_key_from(const char* type, OSSL_PARAM_BLD* builder) {
  const Ossl<OSSL_PARAM> params(ossl_check(OSSL_PARAM_BLD_to_param(builder), "OSSL_PARAM_BLD_to_param"));
  const Ossl<EVP_PKEY_CTX> ctx(ossl_check(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), "EVP_PKEY_CTX_new"));
  ossl_check(EVP_PKEY_fromdata_init(ctx.get()), "EVP_PKEY_fromdata_init");
  EVP_PKEY* raw = nullptr;
  const bool made = EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) == 1;
  PkeyPtr key(raw);
  if (made) {
    const Ossl<EVP_PKEY_CTX> check(ossl_check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), "check"));
    if (EVP_PKEY_public_check(check.get()) != 1) key.reset();
  }
  // Bytes that hold no key are an answer here, not a failure: OpenSSL's reasons are dropped.
  ERR_clear_error();
  return key;
}

PkeyPtr rsa_key_from_encoding(ByteView encoding) {
  using namespace key_encoding;
  const BignumPtr n(ossl_check(BN_lebin2bn(&encoding[RSA_N], RSA_NUMBER_SIZE, nullptr), "BN_lebin2bn"));
  const BignumPtr e(ossl_check(BN_new(), "BN_new"));
  ossl_check(BN_set_word(e.get(), get_le32(&encoding[RSA_E])), "BN_set_word");
  // The chip's RSA hardware works with odd moduli of 3072 bits only.
  if (BN_num_bits(n.get()) != RSA_KEY_BITS || !BN_is_odd(n.get()) || !BN_is_odd(e.get()) || BN_is_one(e.get())) {
    return nullptr;
  }
  const Ossl<OSSL_PARAM_BLD> builder(ossl_check(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
  ossl_check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()), "OSSL_PARAM_BLD_push_BN");
  ossl_check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()), "OSSL_PARAM_BLD_push_BN");
  return public_key_from("RSA", builder.get());
}

PkeyPtr ec_key_from_encoding(ByteView encoding) {
  using namespace key_encoding;
  const char* group = nullptr;
  std::size_t coordinate_size = 0;
  switch (encoding[ECDSA_CURVE_ID]) {
    case CURVE_ID_P192:
      group = "prime192v1";
      coordinate_size = 24;
      break;
    case CURVE_ID_P256:
      group = "prime256v1";
      coordinate_size = 32;
      break;
    case CURVE_ID_P384:
      group = "secp384r1";
      coordinate_size = 48;
      break;
    default:
      return nullptr;
  }
  if (encoding.size() < ECDSA_POINT + 2 * coordinate_size) return nullptr;
  // The SEC 1 uncompressed point: 04, then x and y most significant byte first.
  Bytes point{0x04};
  for (std::size_t offset : {ECDSA_POINT, ECDSA_POINT + coordinate_size}) {
    append(point, reversed(encoding.subspan(offset, coordinate_size)));
  }
  const Ossl<OSSL_PARAM_BLD> builder(ossl_check(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
  ossl_check(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
             "OSSL_PARAM_BLD_push_utf8_string");
  ossl_check(OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
             "OSSL_PARAM_BLD_push_octet_string");
  return public_key_from("EC", builder.get());
}

}  // namespace

PkeyPtr sbv2_public_key_from_exact_encoding(ByteView encoding) {
  PkeyPtr key;
  if (encoding.size() == key_encoding::RSA_SIZE) {
    key = rsa_key_from_encoding(encoding);
  } else if (!encoding.empty()) {
    key = ec_key_from_encoding(encoding);
  }
  if (!key) return nullptr;
  // A key is only what its whole encoding says: the same key encoded again gives the same bytes.
  const Bytes again = sbv2_public_key_encoding(key.get());
  if (!std::equal(again.begin(), again.end(), encoding.begin(), encoding.end())) return nullptr;
  return key;
}

}  // namespace tarnsecure
