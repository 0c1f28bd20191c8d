#pragma once

// Secure Boot V2 signing and verification, and the version dispatch of sign-data and
// verify-signature.

#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/files.hpp"

namespace tarnsecure {

// Checks that the output names none of the inputs, then signs with the scheme of `version`
// ("1" or "2"). Without an output the data file itself is replaced by the signed image.
void sign_data(const std::string& version, std::vector<InputFile>& keyfile, const std::optional<std::string>& output,
               bool append_signatures, bool hsm, InputFile* hsm_config, std::vector<InputFile>& pub_key,
               std::vector<InputFile>& signature, InputFile& datafile, bool skip_padding = false);

// Signs the data with one to three keys and writes it followed by a signature sector. Every
// check and every signature is made before the output is written, in one piece.
void sign_secure_boot_v2(std::vector<InputFile>& keyfile, const std::optional<std::string>& output,
                         bool append_signatures, bool hsm, InputFile* hsm_config, std::vector<InputFile>& pub_key,
                         std::vector<InputFile>& signature, InputFile& datafile, bool skip_padding = false);

// One finished 1216-byte block per private-key file, in order, concatenated.
Bytes generate_signature_block_using_private_key(std::vector<InputFile>& keyfiles, ByteView contents);

// One finished block per (signature, public key) pair, in order, concatenated. Each
// signature is verified against its public key first.
Bytes generate_signature_block_using_pre_calculated_signature(std::vector<InputFile>& signature,
                                                              std::vector<InputFile>& pub_key, ByteView contents);

// Verifies a signed file against one key, with the scheme of `version` ("1" or "2").
// keyfile and hsm_config are null when the option was not given.
void verify_signature(const std::string& version, bool hsm, InputFile* hsm_config, InputFile* keyfile,
                      InputFile& datafile, bool skip_padding = false);

// Returns when at least one block of the signature sector was made by the key.
void verify_signature_v2(bool hsm, InputFile* hsm_config, InputFile* keyfile, InputFile& datafile,
                         bool skip_padding = false);

}  // namespace tarnsecure
