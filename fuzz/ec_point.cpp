// SPDX-License-Identifier: Apache-2.0
// The decoding of an HSM's CKA_EC_POINT: a DER OCTET STRING, short-form length, holding a
// point on the key's curve. The first byte chooses the curve (P-192, P-256, P-384); the rest
// is the attribute's value.

#include <array>

#include "common/tool.hpp"
#include "fuzz_support.hpp"
#include "keys/keys.hpp"
#include "tarn_hsm_sign/pkcs11_sign.hpp"

using namespace tarnsecure;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::array<EcCurve, 3> CURVES = {EcCurve::P192, EcCurve::P256, EcCurve::P384};
  const EcCurve curve = CURVES[data[0] % CURVES.size()];
  const ByteView ec_point(data + 1, size - 1);
  try {
    const PkeyPtr key = ec_key_from_ec_point(ec_point, curve);
    FUZZ_CHECK(key != nullptr && ec_curve(key.get()) == curve);
    FUZZ_CHECK(ec_point.size() >= 2 && ec_point[0] == 0x04 && ec_point[1] < 0x80 &&
               ec_point.size() - 2 >= ec_point[1]);
  } catch (const ValueError&) {
  }
  return 0;
}
