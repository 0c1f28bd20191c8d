// SPDX-License-Identifier: Apache-2.0
#pragma once

// A signer command: a command of the user's that is handed the digest of the contents and gives
// back the signature, as the command-line clients of cloud key services and remote signing
// services do. Its signature is then what a pre-calculated signature file would hold, and it is
// checked and built into a block as such.

#include <string>

#include "common/ossl.hpp"
#include "secure_boot_v2/block_signer.hpp"

namespace tarnsecure::sbv2 {

// The variables that a signer command finds in its environment, besides the program's own.
inline constexpr const char* DIGEST_ALGORITHM_VARIABLE = "TARNSECURE_DIGEST_ALGORITHM";  // sha256 or sha384
inline constexpr const char* DIGEST_HEX_VARIABLE = "TARNSECURE_DIGEST_HEX";              // lower-case hexadecimal
// A file that holds the raw digest: owner-only, removed once the command has ended.
inline constexpr const char* DIGEST_FILE_VARIABLE = "TARNSECURE_DIGEST_FILE";
inline constexpr const char* KEY_KIND_VARIABLE = "TARNSECURE_KEY_KIND";  // rsa3072, ecdsa192, ecdsa256, ecdsa384
inline constexpr const char* PUB_KEY_VARIABLE = "TARNSECURE_PUB_KEY";    // the public-key file as given

// The kind of a key accepted for Secure Boot V2, as TARNSECURE_KEY_KIND names it.
std::string key_kind_name(const EVP_PKEY* public_key);

// The signer of one public key (accepted for Secure Boot V2): `command` runs by /bin/sh -c once
// for each signature, with the raw digest on its standard input and the variables above in its
// environment, and writes the signature on its standard output: for RSA the 384-byte RSA-PSS
// signature, most significant byte first; for ECDSA the DER SEQUENCE of r and s. Its standard
// error is the program's. A command that fails, is ended by a signal, or writes no, too much or
// no such signature raises FatalError; a well-formed signature that does not verify is refused
// in the words of a pre-calculated one.
BlockSigner command_signer(PkeyPtr public_key, std::string command, std::string pub_key_name);

}  // namespace tarnsecure::sbv2
