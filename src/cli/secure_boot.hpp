// SPDX-License-Identifier: Apache-2.0
#pragma once

// The commands verify-signature and signature-info-v2, and the option values that the Secure Boot
// commands share: the scheme of --version picks the operation, and public-key digests named as
// hexadecimal text or as files are read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/key_ref.hpp"
#include "secure_boot_v2/secure_boot_v2.hpp"
#include "tarnsecure/api.hpp"
#include "tarnsecure/messages.hpp"

namespace tarnsecure {

class CommandArgs;
struct SignatureInfoReport;

// The most public-key digests that a chip holds, and so that a command takes.
inline constexpr std::size_t MAX_KEY_DIGESTS = 3;

// The scheme of --version ("1" or "2"), its text again, and the hash of --hash ("sha256" or
// "sha384"): the options' choices allow no other.
SchemeVersion scheme_version(const std::string& text);
std::string version_text(SchemeVersion version);
// The file of an output option, staged until the command succeeds; none when the option is
// absent.
std::optional<Output> output_if_given(const std::optional<std::string>& path);
DigestAlgorithm digest_algorithm(const std::string& text);

// Checks a signed file against one key (a key file, or for version 2 a pkcs11: URI), with the
// scheme of `version`, or, with key_digest (version 2), against the public-key
// digests that a chip holds: each 64 hexadecimal digits or a 32-byte file. keyfile and
// hsm_config are null when the option was not given. Returns what a version 2 verification
// found at each block position; a version 1 verification tells its lines and fails at once.
VerificationReport check_signature(SchemeVersion version, bool hsm, InputFile* hsm_config, KeyRef* keyfile,
                                   const std::vector<std::string>& key_digest, InputFile& datafile, bool skip_padding,
                                   MessageSink& messages);

// The text of verify-signature for a version 2 report: each block position with its verdict,
// up to the first block whose digest does not match. Fails (VerificationError) when the image
// does not verify, after the lines.
void report_verification(const VerificationReport& report, MessageSink& messages);

// check_signature, then its text on the command line's streams.
void verify_signature(SchemeVersion version, bool hsm, InputFile* hsm_config, KeyRef* keyfile,
                      const std::vector<std::string>& key_digest, InputFile& datafile, bool skip_padding = false);

// Refuses, as usage errors, key options of verify-signature that do not go together:
// --key-digest beside --keyfile or --hsm, with version 1, or more than MAX_KEY_DIGESTS times.
void check_verification_key_options(SchemeVersion version, bool hsm, const KeyRef* keyfile,
                                    const std::vector<std::string>& key_digest);

// Refuses, as a usage error, more key digests than a chip holds.
void check_key_digest_count(const std::vector<std::string>& key_digest);

// The blocks of signature-info-v2, marking those whose public-key digest is one of key_digest.
SignatureInfoReport read_signature_info(InputFile& datafile, const std::vector<std::string>& key_digest);

}  // namespace tarnsecure
