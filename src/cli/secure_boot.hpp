// SPDX-License-Identifier: Apache-2.0
#pragma once

// The commands sign-data, verify-signature and image-digest: the scheme of --version picks the
// operation.

#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"

namespace tarnsecure {

struct VerifyReport;

// Checks that the output names none of the inputs, then signs with the scheme of `version`
// ("1" or "2"). Without an output the data file itself is replaced by the signed image.
void sign_data(const std::string& version, std::vector<InputFile>& keyfile, const std::optional<std::string>& output,
               bool append_signatures, bool hsm, InputFile* hsm_config, std::vector<InputFile>& pub_key,
               std::vector<InputFile>& signature, InputFile& datafile, bool skip_padding = false);

// Verifies a signed file against one key, with the scheme of `version` ("1" or "2").
// keyfile and hsm_config are null when the option was not given. report, when given, receives
// what a version 2 verification found at each block position.
void verify_signature(const std::string& version, bool hsm, InputFile* hsm_config, InputFile* keyfile,
                      InputFile& datafile, bool skip_padding = false, VerifyReport* report = nullptr);

// Checks that neither output names the data file nor the other output, then prepares the
// image for an external signer with the scheme of `version` ("2").
void image_digest(const std::string& version, const std::string& hash, bool append_signatures, bool skip_padding,
                  const std::optional<std::string>& padded_output, const std::optional<std::string>& output,
                  InputFile& datafile);

}  // namespace tarnsecure
