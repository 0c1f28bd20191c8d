// SPDX-License-Identifier: Apache-2.0
#pragma once

// The commands verify-signature and signature-info-v2 as clients of the library: their options
// become a request, and their text is written from the library's report.

#include <cstddef>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/key_ref.hpp"
#include "tarnsecure/api.hpp"

namespace tarnsecure {

// The most public-key digests that a chip holds, and so that a command takes.
inline constexpr std::size_t MAX_KEY_DIGESTS = 3;

// Refuses, as a usage error, more key digests than a chip holds.
void check_key_digest_count(const std::vector<std::string>& key_digest);

// Refuses, as usage errors, key options of verify-signature that do not go together:
// --key-digest beside --keyfile or --hsm, with version 1, or more than MAX_KEY_DIGESTS times.
void check_verification_key_options(SchemeVersion version, bool hsm, const KeyRef* keyfile,
                                    const std::vector<std::string>& key_digest);

// The digests of --key-digest: each 64 hexadecimal digits or a 32-byte file.
std::vector<Bytes> key_digests(const std::vector<std::string>& hex_or_paths);

// What verify-signature checks with which key. keyfile and hsm_config are null when the option
// was not given. Version 1 checks with the key file alone, as it always has (--hsm is no key of
// it); version 2 with the HSM's key over any key file, else with the key digests, else with the
// key file. Reads the key digests, which fail as the verification would.
VerifyRequest verification_request(SchemeVersion version, bool hsm, InputFile* hsm_config, KeyRef* keyfile,
                                   const std::vector<std::string>& key_digest, InputFile& datafile, bool skip_padding);

// The text of verify-signature for a report: each block position with its verdict, up to the
// first block whose digest does not match. Fails (verification_failed) when the image does not
// verify, after the lines.
void report_verification(const VerifyReport& report, MessageSink& messages);

// verify-signature: the verification, then its text on the command line's streams.
void verify_signature(SchemeVersion version, bool hsm, InputFile* hsm_config, KeyRef* keyfile,
                      const std::vector<std::string>& key_digest, InputFile& datafile, bool skip_padding = false);

}  // namespace tarnsecure
