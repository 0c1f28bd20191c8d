#include <stdexcept>

#include "common/tool.hpp"
#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure {

void require_hsm_support() {
  log::error(
      "PKCS#11 support is not built into this tarnsecure. Build it with the HSM support: "
      "cmake -S . -B build -DTARNSECURE_HSM=ON && cmake --build build");
  throw ExitRequest(1);
}

HsmConfig read_hsm_config(InputFile&) { throw std::logic_error("HSM support is not built in"); }

std::vector<InputFile> extract_pubkey_from_hsm(const HsmConfig&) {
  throw std::logic_error("HSM support is not built in");
}

std::vector<InputFile> generate_signature_using_hsm(const HsmConfig&, ByteView) {
  throw std::logic_error("HSM support is not built in");
}

}  // namespace tarnsecure
