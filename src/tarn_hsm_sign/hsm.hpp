#pragma once

// Signing with a key held in a hardware security module, reached over PKCS#11.

#include <map>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/files.hpp"

namespace tarnsecure {

// The hsm_config section of the HSM configuration file, with the PIN ("credentials")
// filled in. Values are wiped from memory when the configuration goes.
using HsmConfig = std::map<std::string, SecretString, std::less<>>;

// Brings in the HSM support. In a build without it, reports that and ends the run with
// exit status 1 (ExitRequest).
void require_hsm_support();

// Reads the configuration file and, when it holds no PIN, asks for one. Raises an error whose
// text names the fault (never a value of the file); callers turn it into their FatalError.
HsmConfig read_hsm_config(InputFile& configfile);

// The HSM's public key as a PEM SubjectPublicKeyInfo in-memory file (one PKCS#11 session).
std::vector<InputFile> extract_pubkey_from_hsm(const HsmConfig& config);

// The HSM's signature over contents, in the form of a pre-calculated signature file
// (one PKCS#11 session).
std::vector<InputFile> generate_signature_using_hsm(const HsmConfig& config, ByteView contents);

}  // namespace tarnsecure
