// SPDX-License-Identifier: Apache-2.0
// AES-XTS with AES-NI for the later chips' flash: the byte reversal, the tweaks and the rounds
// of a unit in one pass over its 128 bytes, which stay in registers from load to store. A
// unit's eight blocks run through the rounds side by side, as do the tweak encryptions of eight
// units, so that the processor's AES pipelines stay full.
//
// The loops over blocks, units and rounds are unrolled in full, so that blocks and round keys
// stay in registers and the processor sees independent work side by side.
//
// The build compiles this file alone with -maes -mssse3 -msse4.1 (x86-64 only); elsewhere the
// file holds no kernel and xts_kernel_built() says so.

#include "flash_encryption/aes_xts_aesni.hpp"

#if defined(__x86_64__) && defined(__AES__) && defined(__SSSE3__)
#define TARNSECURE_XTS_KERNEL 1
#include <immintrin.h>
#include <openssl/crypto.h>

#include "flash_encryption/aes_xts_tweaks.hpp"
#endif

#include <algorithm>

namespace tarnsecure::aesni {

#ifdef TARNSECURE_XTS_KERNEL
namespace {

constexpr std::size_t BLOCK_SIZE = 16;
constexpr std::size_t UNIT_SIZE = XTS_UNIT_SIZE;
constexpr int BLOCKS = XTS_TWEAK_GROUP;  // of a unit; also the units whose tweaks are encrypted together

__m128i load(const std::uint8_t* in) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)); }
void store(std::uint8_t* out, __m128i block) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block); }

__m128i reversed(__m128i block) {
  return _mm_shuffle_epi8(block, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

// ---- Key expansion (FIPS 197, as the AES-NI instructions compute it) ----

// The next four words from the four before them and the substituted word in all four lanes.
__m128i next_words(__m128i previous, __m128i substituted) {
  previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
  previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
  previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
  return _mm_xor_si128(previous, substituted);
}

template <int RCON>
__m128i aes128_step(__m128i key) {
  return next_words(key, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(key, RCON), 0xFF));
}

void expand_aes128(const std::uint8_t* key, __m128i* round) {
  round[0] = load(key);
  round[1] = aes128_step<0x01>(round[0]);
  round[2] = aes128_step<0x02>(round[1]);
  round[3] = aes128_step<0x04>(round[2]);
  round[4] = aes128_step<0x08>(round[3]);
  round[5] = aes128_step<0x10>(round[4]);
  round[6] = aes128_step<0x20>(round[5]);
  round[7] = aes128_step<0x40>(round[6]);
  round[8] = aes128_step<0x80>(round[7]);
  round[9] = aes128_step<0x1B>(round[8]);
  round[10] = aes128_step<0x36>(round[9]);
}

// AES-256 alternates two kinds of step: RotWord, SubWord and the round constant for the even
// round keys, SubWord alone for the odd ones.
template <int RCON>
void aes256_steps(__m128i* round, int i) {
  round[i] = next_words(round[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(round[i - 1], RCON), 0xFF));
  round[i + 1] = next_words(round[i - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(round[i], 0), 0xAA));
}

void expand_aes256(const std::uint8_t* key, __m128i* round) {
  round[0] = load(key);
  round[1] = load(key + BLOCK_SIZE);
  aes256_steps<0x01>(round, 2);
  aes256_steps<0x02>(round, 4);
  aes256_steps<0x04>(round, 6);
  aes256_steps<0x08>(round, 8);
  aes256_steps<0x10>(round, 10);
  aes256_steps<0x20>(round, 12);
  round[14] = next_words(round[12], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(round[13], 0x40), 0xFF));
}

// The equivalent inverse cipher's round keys (FIPS 197, 5.3.5), for AESDEC.
void to_decryption_schedule(__m128i* round, int rounds) {
  std::reverse(round, round + rounds + 1);
  for (int r = 1; r < rounds; ++r) round[r] = _mm_aesimc_si128(round[r]);
}

template <bool DECRYPT>
__m128i middle_round(__m128i block, __m128i key) {
  return DECRYPT ? _mm_aesdec_si128(block, key) : _mm_aesenc_si128(block, key);
}
template <bool DECRYPT>
__m128i last_round(__m128i block, __m128i key) {
  return DECRYPT ? _mm_aesdeclast_si128(block, key) : _mm_aesenclast_si128(block, key);
}

template <bool DECRYPT, int ROUNDS>
void crypt_units(std::uint8_t* units, std::size_t count, std::uint32_t unit_address, const std::uint8_t* round_keys) {
  __m128i data_key[ROUNDS + 1];
  __m128i tweak_key[ROUNDS + 1];
#pragma GCC unroll 16
  for (int r = 0; r <= ROUNDS; ++r) {
    data_key[r] = load(round_keys + BLOCK_SIZE * static_cast<std::size_t>(r));
    tweak_key[r] = load(round_keys + BLOCK_SIZE * (XTS_MAX_ROUNDS + 1 + static_cast<std::size_t>(r)));
  }
  for (std::size_t first = 0; first < count; first += BLOCKS) {
    const std::size_t group = std::min<std::size_t>(BLOCKS, count - first);
    __m128i tweaks[BLOCKS];
    encrypt_tweaks<ROUNDS>(tweaks, tweak_key, unit_address, first);

    for (std::size_t u = 0; u < group; ++u) {
      std::uint8_t* unit = units + (first + u) * UNIT_SIZE;
      // XTS sees the unit reversed: its block j is the unit's block 7 - j, bytes reversed,
      // and takes the unit's tweak times x^j.
      __m128i tweak[BLOCKS];
      __m128i blocks[BLOCKS];
      tweak[0] = tweaks[u];
#pragma GCC unroll 16
      for (int j = 1; j < BLOCKS; ++j) tweak[j] = times_x(tweak[j - 1]);
#pragma GCC unroll 16
      for (int j = 0; j < BLOCKS; ++j) {
        const __m128i in = reversed(load(unit + static_cast<std::size_t>(BLOCKS - 1 - j) * BLOCK_SIZE));
        blocks[j] = _mm_xor_si128(_mm_xor_si128(in, tweak[j]), data_key[0]);
      }
#pragma GCC unroll 16
      for (int r = 1; r < ROUNDS; ++r) {
#pragma GCC unroll 16
        for (int j = 0; j < BLOCKS; ++j) blocks[j] = middle_round<DECRYPT>(blocks[j], data_key[r]);
      }
#pragma GCC unroll 16
      for (int j = 0; j < BLOCKS; ++j) {
        const __m128i out = _mm_xor_si128(last_round<DECRYPT>(blocks[j], data_key[ROUNDS]), tweak[j]);
        store(unit + static_cast<std::size_t>(BLOCKS - 1 - j) * BLOCK_SIZE, reversed(out));
      }
    }
  }
}

}  // namespace

bool xts_kernel_built() { return true; }

int xts_expand_keys(const std::uint8_t* key, std::size_t key_length, bool decrypt, std::uint8_t* round_keys) {
  const std::size_t half = key_length / 2;
  const int rounds = half == 16 ? 10 : 14;
  __m128i data_key[XTS_MAX_ROUNDS + 1];
  __m128i tweak_key[XTS_MAX_ROUNDS + 1];
  if (rounds == 10) {
    expand_aes128(key, data_key);
    expand_aes128(key + half, tweak_key);
  } else {
    expand_aes256(key, data_key);
    expand_aes256(key + half, tweak_key);
  }
  if (decrypt) to_decryption_schedule(data_key, rounds);
  for (int r = 0; r <= rounds; ++r) {
    store(round_keys + BLOCK_SIZE * static_cast<std::size_t>(r), data_key[r]);
    store(round_keys + BLOCK_SIZE * (XTS_MAX_ROUNDS + 1 + static_cast<std::size_t>(r)), tweak_key[r]);
  }
  // The stack copies of the round keys go with this frame; the caller's copy is its own.
  OPENSSL_cleanse(data_key, sizeof data_key);
  OPENSSL_cleanse(tweak_key, sizeof tweak_key);
  return rounds;
}

void xts_crypt_units(std::uint8_t* units, std::size_t count, std::uint32_t unit_address, const std::uint8_t* round_keys,
                     int rounds, bool decrypt) {
  if (rounds == 10) {
    decrypt ? crypt_units<true, 10>(units, count, unit_address, round_keys)
            : crypt_units<false, 10>(units, count, unit_address, round_keys);
  } else {
    decrypt ? crypt_units<true, 14>(units, count, unit_address, round_keys)
            : crypt_units<false, 14>(units, count, unit_address, round_keys);
  }
}

#else

bool xts_kernel_built() { return false; }
int xts_expand_keys(const std::uint8_t*, std::size_t, bool, std::uint8_t*) { return 0; }
void xts_crypt_units(std::uint8_t*, std::size_t, std::uint32_t, const std::uint8_t*, int, bool) {}

#endif

}  // namespace tarnsecure::aesni
