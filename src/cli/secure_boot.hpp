// SPDX-License-Identifier: Apache-2.0
#pragma once

// The commands sign-data, verify-signature and image-digest: the scheme of --version picks the
// operation.

#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/key_ref.hpp"

namespace tarnsecure {

struct VerifyReport;

// Checks that the output names none of the inputs, then signs with the scheme of `version`
// ("1" or "2"). Without an output the data file itself is replaced by the signed image.
void sign_data(const std::string& version, std::vector<KeyRef>& keyfile, const std::optional<std::string>& output,
               bool append_signatures, bool hsm, InputFile* hsm_config, std::vector<InputFile>& pub_key,
               std::vector<InputFile>& signature, InputFile& datafile, bool skip_padding = false);

// Verifies a signed file against one key, with the scheme of `version` ("1" or "2").
// keyfile and hsm_config are null when the option was not given. report, when given, receives
// what a version 2 verification found at each block position.
void verify_signature(const std::string& version, bool hsm, InputFile* hsm_config, KeyRef* keyfile, InputFile& datafile,
                      bool skip_padding = false, VerifyReport* report = nullptr);

// Checks that neither output names the data file nor the other output, then prepares the
// image for an external signer with the scheme of `version` ("2").
void image_digest(const std::string& version, const std::string& hash, bool append_signatures, bool skip_padding,
                  const std::optional<std::string>& padded_output, const std::optional<std::string>& output,
                  InputFile& datafile);

// extract-public-key and digest-sbv2-public-key with a key file or a pkcs11: URI, whose token's
// public key is read (version 2 only).
void extract_public_key_of(const std::string& version, KeyRef& keyfile, OutputFile& public_keyfile);
void digest_sbv2_public_key_of(KeyRef& keyfile, const std::string& output);

}  // namespace tarnsecure
