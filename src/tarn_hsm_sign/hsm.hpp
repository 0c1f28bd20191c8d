// SPDX-License-Identifier: Apache-2.0
#pragma once

// Signing with a key held in a hardware security module, reached over PKCS#11.
//
// A run reads the configuration once, then opens as many sessions as it needs through the
// configuration it holds:
//
//   HsmConfig config = read_hsm_config(configfile);       // may ask for the PIN, once
//   std::vector<InputFile> pub_key = extract_pubkey_from_hsm(config);
//   std::vector<InputFile> signature = generate_signature_using_hsm(config, contents);
//   // or, over a digest already made:
//   std::vector<InputFile> signature = generate_signature_over_digest_using_hsm(config, digest);
//
// The provider library is loaded by the first session and stays loaded and initialised for
// the next one; it is finalised and unloaded when the configuration goes out of scope.

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/files.hpp"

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

// A configuration file that cannot be used, or a PIN that could not be read. Its text names
// the fault and never repeats a value of the file; callers turn it into their FatalError
// "Incorrect HSM config file format ({reason})."
class HsmConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Brings in the HSM support. In a build without it, reports that and ends the run with
// exit status 1 (ExitRequest).
void require_hsm_support();

// The checked hsm_config section of a configuration file's text, read as read_hsm_config
// reads it but without asking for a PIN: "credentials" is there only when the text has it.
// Raises HsmConfigError on any fault.
HsmConfig::Values parse_hsm_config(std::string_view text);

// Reads the configuration file and, when it holds no PIN, asks for one. Raises HsmConfigError
// on any fault, and tarntool::Interrupted when the user interrupts the PIN prompt.
HsmConfig read_hsm_config(InputFile& configfile);

// The HSM's public key as a PEM SubjectPublicKeyInfo in-memory file (one PKCS#11 session).
// Failures are logged and end the run with ExitRequest(1).
std::vector<InputFile> extract_pubkey_from_hsm(const HsmConfig& config);

// The HSM's signature over contents, in the form of a pre-calculated signature file
// (one PKCS#11 session). Failures are logged and end the run with ExitRequest(1).
std::vector<InputFile> generate_signature_using_hsm(const HsmConfig& config, ByteView contents);

// The same over a digest of the contents already made: SHA-256, or SHA-384 for a key on P-384.
std::vector<InputFile> generate_signature_over_digest_using_hsm(const HsmConfig& config, ByteView digest);

}  // namespace tarnsecure
