#pragma once

// Secure Boot V1: one deterministic ECDSA P-256 signature in a 68-byte trailer.

#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"

namespace tarnsecure {

void sign_secure_boot_v1(std::vector<InputFile>& keyfile, const std::optional<std::string>& output, bool hsm,
                         std::vector<InputFile>& pub_key, std::vector<InputFile>& signatures, InputFile& datafile);

// keyfile may be null (the option was not given).
void verify_signature_v1(InputFile* keyfile, InputFile& datafile);

}  // namespace tarnsecure
