// SPDX-License-Identifier: Apache-2.0
#include <stdexcept>

#include "common/tool.hpp"
#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure {

// The pointer refers to the value inside this configuration and must not be used after it is gone.
// The lookup is exact, so a key has to be passed in lower case.
const SecretString* HsmConfig::find(std::string_view key) const {
  const auto found = values_.find(key);
  return found == values_.end() ? nullptr : &found->second;
}

// The lines "a" and "b" give the message "a\nb". The message is built in full before the lines are
// moved into the Error, which carries both.
Error token_failure(std::vector<std::string> lines) {
  std::string message;
  for (const std::string& line : lines) message += (message.empty() ? "" : "\n") + line;
  return Error(ErrorCode::hsm_failure, message, std::move(lines), 1);
}

#if defined(TARNSECURE_HSM)

// The PKCS#11 support is built in (the pkcs11_* sources); nothing to bring in.
void require_hsm_support() {}

#else

// Throws on every platform in this branch, so nothing after a call to it runs; only the advice
// differs.
void require_hsm_support() {
#ifdef _WIN32
  // The libraries it needs (p11-kit's URI functions, inih) are not built for Windows.
  throw token_failure(
      {"PKCS#11 support is not built into this tarnsecure. The Windows program has none: sign with a key file, "
       "pre-calculated signatures (--pub-key with --signature) or a signer command (--signer-command) that "
       "reaches the key instead."});
#else
  throw token_failure(
      {"PKCS#11 support is not built into this tarnsecure. Build it with the HSM support (Debian packages "
       "libinih-dev and libp11-kit-dev): cmake -S . -B build -DTARNSECURE_HSM=ON && cmake --build build"});
#endif
}

// A logic_error marks a call made without HSM support as a mistake in the program, unlike the
// Error from require_hsm_support, which carries advice for the user.
HsmConfig::Values parse_hsm_config(std::string_view) { throw std::logic_error("HSM support is not built in"); }

HsmConfig read_hsm_config(InputFile&, bool) { throw std::logic_error("HSM support is not built in"); }

std::vector<InputFile> extract_pubkey_from_hsm(const HsmConfig&, MessageSink&) {
  throw std::logic_error("HSM support is not built in");
}

std::vector<InputFile> generate_signature_using_hsm(const HsmConfig&, ByteView, MessageSink&) {
  throw std::logic_error("HSM support is not built in");
}

// Empty, but it must be a complete type before the constructor and destructor below, because
// make_unique creates one and unique_ptr deletes it.
struct TokenSessions::State {};
TokenSessions::TokenSessions(MessageSink& messages) : messages_(messages), state_(std::make_unique<State>()) {}
TokenSessions::~TokenSessions() = default;

std::unique_ptr<TokenKey> find_token_key(std::string_view, TokenSessions&) {
  // This call raises the Error that the user sees; the throw after it only closes the path that
  // would otherwise need a return value.
  require_hsm_support();
  throw std::logic_error("HSM support is not built in");
}

std::unique_ptr<TokenKey> find_token_key(std::string_view uri, MessageSink& messages) {
  // These sessions are local, which is enough here because the call below always throws and no key
  // can outlive them.
  TokenSessions sessions(messages);
  return find_token_key(uri, sessions);
}

std::unique_ptr<TokenKey> hsm_config_key(const HsmConfig&, bool, MessageSink&) {
  throw std::logic_error("HSM support is not built in");
}

PkeyPtr hsm_config_public_key(const HsmConfig&, MessageSink&) { throw std::logic_error("HSM support is not built in"); }

HsmListing list_hsm_keys(const HsmListingSource&, bool, MessageSink&) {
  // As in find_token_key, the user gets the build advice from here, before source is looked at.
  require_hsm_support();
  throw std::logic_error("HSM support is not built in");
}

#endif

}  // namespace tarnsecure
