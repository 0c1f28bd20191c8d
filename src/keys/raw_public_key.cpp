// SPDX-License-Identifier: Apache-2.0
// The 64-byte raw public key of Secure Boot V1.

#include <openssl/core_names.h>

#include <stdexcept>

#include "common/tool.hpp"
#include "keys/keys.hpp"

namespace tarnsecure {
namespace {

constexpr std::size_t COORDINATE_SIZE = V1_RAW_PUBLIC_KEY_SIZE / 2;

void put_coordinate(const EVP_PKEY* key, const char* name, std::uint8_t* out) {
  BIGNUM* value_out = nullptr;
  ossl_check(EVP_PKEY_get_bn_param(key, name, &value_out), "EVP_PKEY_get_bn_param");
  const BignumPtr value(value_out);
  ossl_check(BN_bn2binpad(value.get(), out, static_cast<int>(COORDINATE_SIZE)), "BN_bn2binpad");
}

}  // namespace

Bytes v1_raw_public_key(const EVP_PKEY* key) {
  if (ec_curve(key) != EcCurve::P256) throw std::invalid_argument("the V1 raw public key is a P-256 point");
  Bytes raw(V1_RAW_PUBLIC_KEY_SIZE);
  put_coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X, raw.data());
  put_coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y, raw.data() + COORDINATE_SIZE);
  return raw;
}

PkeyPtr load_v1_raw_public_key(ByteView raw) {
  if (raw.size() != V1_RAW_PUBLIC_KEY_SIZE) throw std::invalid_argument("the V1 raw public key is 64 bytes long");
  // The SEC 1 uncompressed point; OpenSSL refuses coordinates that are no point on the curve.
  Bytes point{0x04};
  append(point, raw);
  Ossl<OSSL_PARAM_BLD> builder(ossl_check(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
  ossl_check(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0),
             "OSSL_PARAM_BLD_push_utf8_string");
  ossl_check(OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
             "OSSL_PARAM_BLD_push_octet_string");
  Ossl<OSSL_PARAM> params(ossl_check(OSSL_PARAM_BLD_to_param(builder.get()), "OSSL_PARAM_BLD_to_param"));
  Ossl<EVP_PKEY_CTX> ctx(ossl_check(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), "EVP_PKEY_CTX_new_from_name"));
  ossl_check(EVP_PKEY_fromdata_init(ctx.get()), "EVP_PKEY_fromdata_init");
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    const std::string reasons = openssl_errors();
    throw ValueError("Invalid EC key: the 64 bytes are not a point on NIST256p" +
                     (reasons.empty() ? std::string() : " (" + reasons + ")") + ".");
  }
  return PkeyPtr(key);
}

}  // namespace tarnsecure
