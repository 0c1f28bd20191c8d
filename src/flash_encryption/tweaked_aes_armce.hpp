// SPDX-License-Identifier: Apache-2.0
#pragma once

// The ARMv8 Cryptography Extensions kernel of the tweaked-key AES. Its source file is compiled
// for the AES instructions, so this interface holds only plain types, as the AES-NI kernel's
// does, and takes that kernel's key material.

#include <cstddef>
#include <cstdint>

#include "flash_encryption/tweaked_aes_aesni.hpp"

namespace tarnsecure::armce {

using aesni::TweakedKeyMaterial;
using aesni::UNIT_NUMBER_BITS;

// Whether this build holds the kernel (64-bit ARM compilers only). The processor must be asked
// as well.
bool kernel_built();

// Ciphers `length` bytes (whole 16-byte blocks) at `data` in place, as the AES-NI kernel's
// tweaked_aes_crypt does.
void tweaked_aes_crypt(std::uint8_t* data, std::size_t length, std::uint64_t block_address,
                       const TweakedKeyMaterial& material, bool aes_encrypt);

}  // namespace tarnsecure::armce
