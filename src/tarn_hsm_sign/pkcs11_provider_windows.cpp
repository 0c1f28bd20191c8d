// SPDX-License-Identifier: Apache-2.0
#include "tarn_hsm_sign/pkcs11_library.hpp"

namespace tarnsecure {

// Windows has no registry of PKCS#11 modules and no p11-kit proxy: each provider is a DLL that
// its vendor installs where it likes. Searching for one by name would load whatever DLL of that
// name the search path offers, so the provider is named by its full path or not at all.
std::shared_ptr<Pkcs11Api> system_provider() {
  throw Pkcs11Error(Pkcs11Failure::NotALibrary,
                    "No provider library is named, and Windows has no p11-kit proxy module to find tokens with: "
                    "name the provider's DLL by its full path with module-path, for example "
                    "\"pkcs11:token=NAME;object=KEY?module-path=C:%5CWindows%5CSystem32%5CeTPKCS11.dll\" "
                    "(backslashes as %5C, or written as /), or with pkcs11_lib in the HSM configuration file.");
}

}  // namespace tarnsecure
