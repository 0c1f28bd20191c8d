// SPDX-License-Identifier: Apache-2.0
#pragma once

// The commands sign-data and remove-signature: the scheme of --version picks the operation
// (verify-signature and signature-info-v2: cli/verification.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/records.hpp"
#include "cli/verification.hpp"
#include "common/files.hpp"
#include "common/key_ref.hpp"
#include "secure_boot_v2/secure_boot_v2.hpp"
#include "tarnsecure/api.hpp"
#include "tarnsecure/messages.hpp"

namespace tarnsecure {

class CommandArgs;

// The scheme of --version ("1" or "2"), its text again, and the hash of --hash ("sha256" or
// "sha384"): the options' choices allow no other.
SchemeVersion scheme_version(const std::string& text);
std::string version_text(SchemeVersion version);
// The file of an output option, staged until the command succeeds; none when the option is
// absent.
std::optional<Output> output_if_given(const std::optional<std::string>& path);
DigestAlgorithm digest_algorithm(const std::string& text);

// sign-data: checks that the output names none of the inputs, then signs with the scheme of
// --version through the library's signing run. Without an output the data file itself is replaced
// by the signed image. --record: a signed record of the run, written beside the image and put in
// place with it.
void sign_data(CommandArgs& args);

// Refuses, as usage errors, --signer-command beside --signature, --hsm or --keyfile, or with
// version 1.
void check_signer_command_options(SchemeVersion version, const std::vector<KeyRef>& keyfile, bool hsm,
                                  const std::vector<InputFile>& signature,
                                  const std::vector<std::string>& signer_command);

// Refuses, as a usage error, a remove-signature that does not name its blocks in exactly one way.
void check_block_selection(const std::optional<std::int64_t>& index, const InputFile* pub_key,
                           const std::optional<std::string>& key_digest);

// Checks that the output names none of the inputs (in place: that the data file is not the key
// or digest file), then removes the blocks with the scheme of `version` (V2). Without an
// output the data file itself is replaced. record: as for sign_data.
void remove_signature(SchemeVersion version, const std::optional<std::int64_t>& index, InputFile* pub_key,
                      const std::optional<std::string>& key_digest, const std::optional<std::string>& output,
                      InputFile& datafile, const RecordOptions& record = {});

}  // namespace tarnsecure
