// SPDX-License-Identifier: Apache-2.0
#include <string>

#include "tarn_hsm_sign/pkcs11_library.hpp"

namespace tarnsecure {

std::shared_ptr<Pkcs11Api> system_provider() {
  const std::string proxy = TARNSECURE_P11KIT_PROXY;
  if (!proxy.empty() && !library_file_status(proxy)) return shared_provider(proxy);
  // The proxy module is also what libp11-kit itself exports, which this program links.
  return shared_provider("libp11-kit.so.0", true);
}

}  // namespace tarnsecure
