// SPDX-License-Identifier: Apache-2.0
#pragma once

// The VAES kernel of the tweaked-key AES: the AES-NI kernel's work on two units per 256-bit
// instruction. Its source file is compiled for AVX2 and VAES, so this interface holds only
// plain types, as the AES-NI kernel's does, and shares that kernel's key material.

#include <cstddef>
#include <cstdint>

#include "flash_encryption/tweaked_aes_aesni.hpp"

namespace tarnsecure::vaes {

using aesni::TweakedKeyMaterial;

// Whether this build holds the kernel (x86-64 compilers only). The processor, and the
// operating system's saving of the 256-bit registers, must be asked as well.
bool kernel_built();

// As aesni::tweaked_aes_crypt: ciphers `length` bytes (whole 16-byte blocks) at `data` in
// place, the first block at flash address `block_address`; aes_encrypt runs AES encryption,
// otherwise AES decryption.
void tweaked_aes_crypt(std::uint8_t* data, std::size_t length, std::uint64_t block_address,
                       const TweakedKeyMaterial& material, bool aes_encrypt);

}  // namespace tarnsecure::vaes
