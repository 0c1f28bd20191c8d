// SPDX-License-Identifier: Apache-2.0
#include <stdexcept>

#include "common/tool.hpp"
#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure {

const SecretString* HsmConfig::find(std::string_view key) const {
  const auto found = values_.find(key);
  return found == values_.end() ? nullptr : &found->second;
}

#if defined(TARNSECURE_HSM)

// The PKCS#11 support is built in (the pkcs11_* sources); nothing to bring in.
void require_hsm_support() {}

#else

void require_hsm_support() {
#ifdef _WIN32
  // The libraries it needs (p11-kit's URI functions, inih) are not built for Windows.
  log::error(
      "PKCS#11 support is not built into this tarnsecure. The Windows program has none: sign with a key file, "
      "pre-calculated signatures (--pub-key with --signature) or a signer command (--signer-command) that "
      "reaches the key instead.");
#else
  log::error(
      "PKCS#11 support is not built into this tarnsecure. Build it with the HSM support (Debian packages "
      "libinih-dev and libp11-kit-dev): cmake -S . -B build -DTARNSECURE_HSM=ON && cmake --build build");
#endif
  throw ExitRequest(1);
}

HsmConfig::Values parse_hsm_config(std::string_view) { throw std::logic_error("HSM support is not built in"); }

HsmConfig read_hsm_config(InputFile&, bool) { throw std::logic_error("HSM support is not built in"); }

std::vector<InputFile> extract_pubkey_from_hsm(const HsmConfig&) {
  throw std::logic_error("HSM support is not built in");
}

std::vector<InputFile> generate_signature_using_hsm(const HsmConfig&, ByteView) {
  throw std::logic_error("HSM support is not built in");
}

struct TokenSessions::State {};
TokenSessions::TokenSessions() : state_(std::make_unique<State>()) {}
TokenSessions::~TokenSessions() = default;

std::unique_ptr<TokenKey> find_token_key(std::string_view, TokenSessions&) {
  require_hsm_support();
  throw std::logic_error("HSM support is not built in");
}

std::unique_ptr<TokenKey> find_token_key(std::string_view uri) {
  TokenSessions sessions;
  return find_token_key(uri, sessions);
}

std::unique_ptr<TokenKey> hsm_config_key(const HsmConfig&, bool) {
  throw std::logic_error("HSM support is not built in");
}

PkeyPtr hsm_config_public_key(const HsmConfig&) { throw std::logic_error("HSM support is not built in"); }

HsmListing list_hsm_keys(const HsmListingSource&, bool) {
  require_hsm_support();
  throw std::logic_error("HSM support is not built in");
}

#endif

}  // namespace tarnsecure
