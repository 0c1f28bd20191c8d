// SPDX-License-Identifier: Apache-2.0
#pragma once

// Signing with a key held in a hardware security module, reached over PKCS#11.
//
// A run reads the configuration once, then opens as many sessions as it needs through the
// configuration it holds:
//
//   HsmConfig config = read_hsm_config(configfile);       // may ask for the PIN, once
//   std::vector<InputFile> pub_key = extract_pubkey_from_hsm(config, messages);
//   std::vector<InputFile> signature = generate_signature_using_hsm(config, contents, messages);
//
// Nothing here prints or ends the run. The lines of a session's progress and a token's warnings
// go to the caller's MessageSink; a failure of the provider or the token is a tarnsecure::Error
// (hsm_failure, exit status 1) whose lines are the provider's answer and the step that failed,
// as "CKR_PIN_INCORRECT: C_Login on the token "release"" then "Session establishment failed.".
//
// The provider library is loaded by the first session and stays loaded and initialised for
// the next one; it is finalised and unloaded when the configuration goes out of scope.

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/files.hpp"
#include "common/ossl.hpp"
#include "common/tool.hpp"
#include "tarnsecure/error.hpp"
#include "tarnsecure/messages.hpp"
#include "tarnsecure/token_listing.hpp"

namespace tarnsecure {

// The calls into a loaded PKCS#11 provider library (defined with the PKCS#11 support).
class Pkcs11Api;

// The hsm_config section of the HSM configuration file, with the PIN ("credentials") filled
// in, and the provider library of the run once a session has loaded it. Values are wiped
// from memory when the configuration goes.
class HsmConfig {
 public:
  // Key names in lower case.
  using Values = std::map<std::string, SecretString, std::less<>>;

  HsmConfig() = default;
  explicit HsmConfig(Values values) : values_(std::move(values)) {}

  const Values& values() const { return values_; }
  // The value of a key, or null when the section does not have it.
  const SecretString* find(std::string_view key) const;

  // The provider library that this run's sessions go through; null before the first session.
  // A cache: loading it does not change the configuration's values.
  const std::shared_ptr<Pkcs11Api>& provider() const { return provider_; }
  void set_provider(std::shared_ptr<Pkcs11Api> provider) const { provider_ = std::move(provider); }

 private:
  Values values_;
  mutable std::shared_ptr<Pkcs11Api> provider_;
};

// Brings in the HSM support. In a build without it, raises the Error (hsm_failure, status 1)
// that says so and how to build it.
void require_hsm_support();

// The failure of a token step, as the command line reports it: its lines on standard error, one
// after the other, and exit status 1. The message is the lines joined by line breaks.
Error token_failure(std::vector<std::string> lines);

// The checked hsm_config section of a configuration file's text, read as read_hsm_config
// reads it but without asking for a PIN: "credentials" is there only when the text has it.
// Raises HsmConfigError on any fault.
HsmConfig::Values parse_hsm_config(std::string_view text);

// Reads the configuration file and, when it holds no PIN and ask_pin is set, asks for one.
// Raises HsmConfigError on any fault, and tarntool::Interrupted when the user interrupts the PIN
// prompt. Without ask_pin a session that must log in asks then.
HsmConfig read_hsm_config(InputFile& configfile, bool ask_pin = true);

// The HSM's public key as a PEM SubjectPublicKeyInfo in-memory file (one PKCS#11 session).
// Failures raise token_failure's Error.
std::vector<InputFile> extract_pubkey_from_hsm(const HsmConfig& config, MessageSink& messages);

// The HSM's signature over contents, in the form of a pre-calculated signature file
// (one PKCS#11 session). Failures raise token_failure's Error.
std::vector<InputFile> generate_signature_using_hsm(const HsmConfig& config, ByteView contents, MessageSink& messages);

// ---- Keys in tokens, one session per token and run ----

// A Secure Boot V2 key that a PKCS#11 token holds: its public key, and signatures that the
// token makes over a digest. Its session stays open, and logged in once it has been, until
// the key and every other key of the run on the same token are gone. PKCS#11 failures raise
// token_failure's Error; a key of a kind that Secure Boot V2 does not take is refused with a
// KeyError before it signs anything.
class TokenKey {
 public:
  virtual ~TokenKey() = default;
  // RSA-3072, or EC on P-192, P-256 or P-384; read without logging in when the token shows
  // its public object.
  virtual EVP_PKEY* public_key() = 0;
  // The signature over a digest that this program computed (SHA-384 for a P-384 key, SHA-256
  // otherwise): RSA-PSS (MGF1-SHA-256, 32-byte salt) as the token returns it, big-endian, or
  // ECDSA as DER. Logs in first when the session has not.
  virtual Bytes sign(ByteView digest) = 0;
  // Whether the key signs a SHA-384 digest (an EC key on P-384) rather than a SHA-256 one.
  virtual bool signs_sha384() = 0;
  // Closes the session and says so, when the key's report has a line for it.
  virtual void finish() {}
};

// The sessions of one run: keys on the same token share one session and one login, and each
// provider library is loaded once. Their progress lines and warnings go to the sink, which must
// outlive the sessions and every key found through them.
class TokenSessions {
 public:
  explicit TokenSessions(MessageSink& messages);
  ~TokenSessions();
  TokenSessions(const TokenSessions&) = delete;
  TokenSessions& operator=(const TokenSessions&) = delete;
  struct State;
  State& state() { return *state_; }
  MessageSink& messages() const { return messages_; }

 private:
  MessageSink& messages_;
  std::unique_ptr<State> state_;
};

// The key that a pkcs11: URI names. Without module-path the token is looked for through
// p11-kit's proxy module, among the providers registered on the system. The PIN comes from the
// URI's pin-value or pin-source, or is asked for, only when a login is needed. A URI that cannot
// be read raises FatalError.
std::unique_ptr<TokenKey> find_token_key(std::string_view uri, TokenSessions& sessions);
// The same with sessions of its own, whose lines go to messages.
std::unique_ptr<TokenKey> find_token_key(std::string_view uri, MessageSink& messages);

// The key of an HSM configuration, with the progress lines of the two sessions of a signing
// run, made in one session with one login: with read_public_key the public key is read first (no
// login needed for that), then the private key is found. The key keeps the sink.
std::unique_ptr<TokenKey> hsm_config_key(const HsmConfig& config, bool read_public_key, MessageSink& messages);
// The public key of an HSM configuration, read in a session of its own, which is closed.
PkeyPtr hsm_config_public_key(const HsmConfig& config, MessageSink& messages);

// ---- What a provider offers (list-hsm-keys) ----

// The listing types are the public ones (tarnsecure/token_listing.hpp).

// The tokens and key pairs that a provider offers: the provider of an HSM configuration, a
// provider library, or the tokens and keys that a pkcs11: URI matches (exactly one is given).
// Without login only the objects that a token shows without it are listed; with login a token
// that needs one is logged into with the PIN of the configuration or URI, or one asked for, where
// that PIN belongs to it: the configuration's own token, the tokens a URI names (a URI that names
// none: the one token that needs a login), every token of a library (a PIN asked for each). A
// token on its final PIN try is never logged into, and one whose login answers CKR_PIN_LOCKED
// is listed as locked; a warning to messages says so. Attributes larger than MAX_ATTRIBUTE_SIZE
// end the listing with token_failure's Error.
struct HsmListingSource {
  const HsmConfig* config = nullptr;
  std::optional<std::string> library;
  std::optional<std::string> uri;
};
ListHsmKeysResult list_hsm_keys(const HsmListingSource& source, bool login, MessageSink& messages);

}  // namespace tarnsecure
