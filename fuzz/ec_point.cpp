// The decoding of an HSM's CKA_EC_POINT: a DER OCTET STRING, short-form length, holding a
// point on P-256.

#include "common/tool.hpp"
#include "fuzz_support.hpp"
#include "keys/keys.hpp"
#include "tarn_hsm_sign/pkcs11_sign.hpp"

using namespace tarnsecure;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const PkeyPtr key = p256_key_from_ec_point(ByteView(data, size));
    FUZZ_CHECK(key != nullptr && ec_curve(key.get()) == EcCurve::P256);
    FUZZ_CHECK(size >= 2 && data[0] == 0x04 && data[1] < 0x80 && size - 2 >= data[1]);
  } catch (const ValueError&) {
  }
  return 0;
}
