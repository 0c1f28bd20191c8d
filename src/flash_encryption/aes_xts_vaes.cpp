// SPDX-License-Identifier: Apache-2.0
// AES-XTS with VAES for the later chips' flash: the AES-NI kernel's pass over a unit on 256-bit
// registers, two blocks in each, and two units at a time, so that sixteen blocks are in the
// rounds side by side. The tweaks are encrypted with AES-NI, eight units at a time, as there.
//
// The loops over blocks, units and rounds are unrolled in full, so that blocks and round keys
// stay in registers and the processor sees independent work side by side.
//
// The build compiles this file alone with -mvaes -mavx2 -maes (x86-64 only); elsewhere the file
// holds no kernel and xts_vaes_kernel_built() says so.

#include "flash_encryption/aes_xts_aesni.hpp"

#if defined(__x86_64__) && defined(__VAES__) && defined(__AVX2__) && defined(__AES__)
#define TARNSECURE_XTS_VAES_KERNEL 1
#include <immintrin.h>

#include "flash_encryption/aes_xts_tweaks.hpp"
#endif

#include <algorithm>

namespace tarnsecure::aesni {

#ifdef TARNSECURE_XTS_VAES_KERNEL
namespace {

constexpr std::size_t BLOCK_SIZE = 16;
constexpr std::size_t UNIT_SIZE = XTS_UNIT_SIZE;
constexpr int BLOCKS = XTS_TWEAK_GROUP;  // of a unit; also the units whose tweaks are encrypted together
constexpr int PAIRS = BLOCKS / 2;

__m128i load(const std::uint8_t* in) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)); }

// Each 16-byte half reversed on its own.
__m256i reversed(__m256i blocks) {
  return _mm256_shuffle_epi8(blocks, _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13,
                                                      12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

template <bool DECRYPT>
__m256i middle_round(__m256i blocks, __m256i key) {
  return DECRYPT ? _mm256_aesdec_epi128(blocks, key) : _mm256_aesenc_epi128(blocks, key);
}
template <bool DECRYPT>
__m256i last_round(__m256i blocks, __m256i key) {
  return DECRYPT ? _mm256_aesdeclast_epi128(blocks, key) : _mm256_aesenclast_epi128(blocks, key);
}

// UNITS (one or two) units from `unit`, whose encrypted tweaks are `tweaks`. XTS sees a unit
// reversed: its block j is the unit's block 7 - j, bytes reversed. The 32 bytes at the unit's
// block 6 - 2k hold XTS blocks 2k + 1 (low half) and 2k (high half), which take the unit's
// tweak times x^(2k + 1) and x^(2k).
template <bool DECRYPT, int ROUNDS, int UNITS>
void crypt_some(std::uint8_t* unit, const __m128i* tweaks, const __m256i* data_key) {
  __m256i tweak[UNITS][PAIRS];
  __m256i blocks[UNITS][PAIRS];
#pragma GCC unroll 4
  for (int u = 0; u < UNITS; ++u) {
    __m128i single[BLOCKS];
    single[0] = tweaks[u];
#pragma GCC unroll 16
    for (int j = 1; j < BLOCKS; ++j) single[j] = times_x(single[j - 1]);
#pragma GCC unroll 16
    for (int k = 0; k < PAIRS; ++k) {
      tweak[u][k] = _mm256_set_m128i(single[2 * k], single[2 * k + 1]);
      const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
          unit + static_cast<std::size_t>(u) * UNIT_SIZE + static_cast<std::size_t>(BLOCKS - 2 - 2 * k) * BLOCK_SIZE));
      blocks[u][k] = _mm256_xor_si256(_mm256_xor_si256(reversed(in), tweak[u][k]), data_key[0]);
    }
  }
#pragma GCC unroll 16
  for (int r = 1; r < ROUNDS; ++r) {
#pragma GCC unroll 4
    for (int u = 0; u < UNITS; ++u) {
#pragma GCC unroll 16
      for (int k = 0; k < PAIRS; ++k) blocks[u][k] = middle_round<DECRYPT>(blocks[u][k], data_key[r]);
    }
  }
#pragma GCC unroll 4
  for (int u = 0; u < UNITS; ++u) {
#pragma GCC unroll 16
    for (int k = 0; k < PAIRS; ++k) {
      const __m256i out = _mm256_xor_si256(last_round<DECRYPT>(blocks[u][k], data_key[ROUNDS]), tweak[u][k]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(unit + static_cast<std::size_t>(u) * UNIT_SIZE +
                                                     static_cast<std::size_t>(BLOCKS - 2 - 2 * k) * BLOCK_SIZE),
                          reversed(out));
    }
  }
}

template <bool DECRYPT, int ROUNDS>
void crypt_units(std::uint8_t* units, std::size_t count, std::uint32_t unit_address, const std::uint8_t* round_keys) {
  __m256i data_key[ROUNDS + 1];
  __m128i tweak_key[ROUNDS + 1];
#pragma GCC unroll 16
  for (int r = 0; r <= ROUNDS; ++r) {
    data_key[r] = _mm256_broadcastsi128_si256(load(round_keys + BLOCK_SIZE * static_cast<std::size_t>(r)));
    tweak_key[r] = load(round_keys + BLOCK_SIZE * (XTS_MAX_ROUNDS + 1 + static_cast<std::size_t>(r)));
  }
  for (std::size_t first = 0; first < count; first += BLOCKS) {
    const std::size_t group = std::min<std::size_t>(BLOCKS, count - first);
    __m128i tweaks[BLOCKS];
    encrypt_tweaks<ROUNDS>(tweaks, tweak_key, unit_address, first);

    std::uint8_t* unit = units + first * UNIT_SIZE;
    std::size_t u = 0;
    for (; u + 2 <= group; u += 2) crypt_some<DECRYPT, ROUNDS, 2>(unit + u * UNIT_SIZE, tweaks + u, data_key);
    if (u < group) crypt_some<DECRYPT, ROUNDS, 1>(unit + u * UNIT_SIZE, tweaks + u, data_key);
  }
}

}  // namespace

bool xts_vaes_kernel_built() { return true; }

void xts_crypt_units_vaes(std::uint8_t* units, std::size_t count, std::uint32_t unit_address,
                          const std::uint8_t* round_keys, int rounds, bool decrypt) {
  if (rounds == 10) {
    decrypt ? crypt_units<true, 10>(units, count, unit_address, round_keys)
            : crypt_units<false, 10>(units, count, unit_address, round_keys);
  } else {
    decrypt ? crypt_units<true, 14>(units, count, unit_address, round_keys)
            : crypt_units<false, 14>(units, count, unit_address, round_keys);
  }
}

#else

bool xts_vaes_kernel_built() { return false; }
void xts_crypt_units_vaes(std::uint8_t*, std::size_t, std::uint32_t, const std::uint8_t*, int, bool) {}

#endif

}  // namespace tarnsecure::aesni
