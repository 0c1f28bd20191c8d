// SPDX-License-Identifier: Apache-2.0
#pragma once

// The AES-NI kernel of the tweaked-key AES. Its source file is compiled for the AES, SSSE3 and
// SSE4.1 instructions, so this interface holds only plain types: nothing that the file would
// instantiate with those instructions may be shared with code that runs on any processor.

#include <cstddef>
#include <cstdint>

namespace tarnsecure::aesni {

// The first chip's flash is 16 MiB: its 32-byte units are numbered by address bits 5 to 23.
inline constexpr unsigned UNIT_NUMBER_BITS = 19;

// What derives the AES key of any unit: the key of unit 0 and, for every bit of the unit
// number, the key bits that it flips (the tweak of that single bit, within the tweak range).
// All of them 32 bytes, most significant first, as AES takes its key. The tweak is linear in
// the unit number's bits, so a unit's key is the key of unit 0 XORed with the flips of the
// unit number's set bits.
struct TweakedKeyMaterial {
  std::uint8_t key[32];
  std::uint8_t flips[UNIT_NUMBER_BITS][32];
};

// Whether this build holds the kernel (x86-64 compilers only). The processor must be asked
// as well: see cpu_has_aesni_kernel_instructions.
bool kernel_built();

// Ciphers `length` bytes (whole 16-byte blocks) at `data` in place. The first block lies at
// flash address `block_address`, a multiple of 16; the last one below the end of the flash.
// Each block enters AES and leaves it with its bytes reversed. aes_encrypt runs AES
// encryption (flash contents to plaintext), otherwise AES decryption.
void tweaked_aes_crypt(std::uint8_t* data, std::size_t length, std::uint64_t block_address,
                       const TweakedKeyMaterial& material, bool aes_encrypt);

}  // namespace tarnsecure::aesni
