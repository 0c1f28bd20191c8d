// SPDX-License-Identifier: Apache-2.0
#pragma once

// The AES-NI and VAES kernels of the later chips' AES-XTS. Their source files are compiled for
// the instructions they use (the AES-NI one as the tweaked-key AES's AES-NI kernel is, and the
// VAES one as its VAES kernel is, so that the same processor checks serve both), so this
// interface holds only plain types.

#include <cstddef>
#include <cstdint>

namespace tarnsecure::aesni {

// The round keys of both halves of an XTS key: the data key's first (its decryption schedule
// when the kernel decrypts), then the tweak key's encryption schedule, 16 bytes each.
inline constexpr std::size_t XTS_MAX_ROUNDS = 14;
inline constexpr std::size_t XTS_ROUND_KEYS_SIZE = 2 * (XTS_MAX_ROUNDS + 1) * 16;

// Whether this build holds the kernel (x86-64 compilers only). The processor must be asked
// as well.
bool xts_kernel_built();

// Expands a 32- or 64-byte XTS key (data key, then tweak key) into `round_keys`
// (XTS_ROUND_KEYS_SIZE bytes). Returns the number of rounds: 10 or 14.
int xts_expand_keys(const std::uint8_t* key, std::size_t key_length, bool decrypt, std::uint8_t* round_keys);

// Whether this build holds the VAES kernel (aes_xts_vaes.cpp), which takes the same round keys.
// The processor and its operating system (for the 256-bit registers) must be asked as well.
bool xts_vaes_kernel_built();

// Ciphers `count` 128-byte units in place; the first lies at `unit_address` and the addresses
// of the others follow it without passing 2^32. Each unit enters XTS and leaves it with its
// 128 bytes reversed; its tweak is its address.
void xts_crypt_units(std::uint8_t* units, std::size_t count, std::uint32_t unit_address, const std::uint8_t* round_keys,
                     int rounds, bool decrypt);

// The same with VAES.
void xts_crypt_units_vaes(std::uint8_t* units, std::size_t count, std::uint32_t unit_address,
                          const std::uint8_t* round_keys, int rounds, bool decrypt);

}  // namespace tarnsecure::aesni
