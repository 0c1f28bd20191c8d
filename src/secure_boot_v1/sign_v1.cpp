#include <stdexcept>

#include "secure_boot_v1/secure_boot_v1.hpp"

namespace tarnsecure {

void sign_secure_boot_v1(std::vector<InputFile>&, const std::optional<std::string>&, bool, std::vector<InputFile>&,
                         std::vector<InputFile>&, InputFile&) {
  throw std::logic_error("Secure Boot V1 signing is not available yet");
}

void verify_signature_v1(InputFile*, InputFile&) {
  throw std::logic_error("Secure Boot V1 verification is not available yet");
}

}  // namespace tarnsecure
