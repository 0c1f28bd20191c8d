// SPDX-License-Identifier: Apache-2.0
// AES-256 with VAES for the tweaked-key AES: the AES-NI kernel's scheme on 256-bit registers.
// Each register holds two units side by side, one in each 128-bit half: their two key
// expansions run in the same instructions, and so do the rounds of their first blocks and
// those of their second blocks. Several pairs are in flight at once, so that key expansions
// and rounds of different pairs overlap in the processor's pipelines.
//
// The build compiles this file alone with -mvaes -mavx2 (x86-64 only); elsewhere, or without
// those instructions, the file holds no kernel and kernel_built() says so.

#include "flash_encryption/tweaked_aes_vaes.hpp"

#if defined(__x86_64__) && defined(__VAES__) && defined(__AVX2__)
#define TARNSECURE_VAES_KERNEL 1
#include <immintrin.h>
#include <openssl/crypto.h>

#include "flash_encryption/tweaked_aes_unit_keys.hpp"
#endif

namespace tarnsecure::vaes {

#ifdef TARNSECURE_VAES_KERNEL
namespace {

constexpr int ROUNDS = 14;  // AES-256
using unit_keys::BLOCK_SIZE;
using unit_keys::UNIT_SIZE;
constexpr std::size_t PAIR_SIZE = 2 * UNIT_SIZE;
// Pairs of units ciphered together: eight key expansions, then sixteen blocks in the rounds.
// (Three or six pairs, or the next group's key expansion interleaved with the rounds, ran
// slower.)
constexpr int LANES = 4;

// The round keys of a pair of units: the first unit's in the low halves.
using RoundKeys = __m256i[ROUNDS + 1];

// The loops over lanes, blocks, rounds and key-expansion steps below are unrolled in full, so
// that blocks and round keys stay in registers and the processor sees independent work side
// by side.

// A block enters AES with its bytes reversed and leaves it reversed again.
__m256i reverse_bytes(__m256i blocks) {
  return _mm256_shuffle_epi8(blocks, _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13,
                                                      12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}
// The block at `low` in the low half, the one at `high` in the high half.
__m256i load_reversed(const std::uint8_t* low, const std::uint8_t* high) {
  return reverse_bytes(
      _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(high), reinterpret_cast<const __m128i*>(low)));
}
void store_reversed(std::uint8_t* low, std::uint8_t* high, __m256i blocks) {
  _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(high), reinterpret_cast<__m128i*>(low), reverse_bytes(blocks));
}

// ---- Key expansion, in each half ----

// The four words of a round key from those two round keys back: each word is the XOR of
// the words up to it, then XORed with the substituted word.
__m256i next_round_key(__m256i two_back, __m256i substituted) {
  two_back = _mm256_xor_si256(two_back, _mm256_slli_si256(two_back, 4));
  two_back = _mm256_xor_si256(two_back, _mm256_slli_si256(two_back, 8));
  return _mm256_xor_si256(two_back, substituted);
}

// SubWord(RotWord(last word)) XOR rcon, in all four words: the last word (rotated) is copied
// into every column, so AESENCLAST's ShiftRows has nothing to move, its SubBytes substitutes
// the word and its round key adds rcon.
__m256i substitute_rotated_last_word(__m256i round_key, __m256i rcon) {
  const __m256i rotated_last_word = _mm256_setr_epi8(13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13,
                                                     14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12);
  return _mm256_aesenclast_epi128(_mm256_shuffle_epi8(round_key, rotated_last_word), rcon);
}

// SubWord(last word), in all four words: the odd steps of the AES-256 key expansion.
__m256i substitute_last_word(__m256i round_key) {
  const __m256i last_word = _mm256_setr_epi8(12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14,
                                             15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15);
  return _mm256_aesenclast_epi128(_mm256_shuffle_epi8(round_key, last_word), _mm256_setzero_si256());
}

// InvMixColumns in each half. AESIMC has no 256-bit form; AESENCLAST with a zero key applies
// ShiftRows and SubBytes, which AESDEC undoes before its InvMixColumns. Two 256-bit AES
// instructions for two round keys run faster than AESIMC on each half.
__m256i inv_mix_columns(__m256i round_key) {
  const __m256i zero = _mm256_setzero_si256();
  return _mm256_aesdec_epi128(_mm256_aesenclast_epi128(round_key, zero), zero);
}

// Keeps round key i of a schedule: for AES encryption in place; for AES decryption as the
// equivalent inverse cipher takes it, in reverse order and, but for the first and the last,
// through InvMixColumns.
template <bool AES_ENCRYPT>
void keep_round_key(RoundKeys& schedule, int i, __m256i round_key) {
  if constexpr (AES_ENCRYPT) {
    schedule[i] = round_key;
  } else {
    schedule[ROUNDS - i] = i == 0 || i == ROUNDS ? round_key : inv_mix_columns(round_key);
  }
}

// The AES-256 key expansion of N pairs of keys in lockstep, into the schedules of one
// direction. The last two round keys stay in registers; each is stored once, as the rounds
// take it.
template <bool AES_ENCRYPT, int N>
void expand_keys(const __m256i (&key_low)[N], const __m256i (&key_high)[N], RoundKeys* schedules) {
  __m256i two_back[N];
  __m256i one_back[N];
#pragma GCC unroll 16
  for (int n = 0; n < N; ++n) {
    two_back[n] = key_low[n];
    one_back[n] = key_high[n];
    keep_round_key<AES_ENCRYPT>(schedules[n], 0, key_low[n]);
    keep_round_key<AES_ENCRYPT>(schedules[n], 1, key_high[n]);
  }
  __m256i rcon = _mm256_set1_epi32(1);
#pragma GCC unroll 16
  for (int i = 2; i <= ROUNDS; ++i) {
#pragma GCC unroll 16
    for (int n = 0; n < N; ++n) {
      const __m256i substituted =
          i % 2 == 0 ? substitute_rotated_last_word(one_back[n], rcon) : substitute_last_word(one_back[n]);
      const __m256i round_key = next_round_key(two_back[n], substituted);
      keep_round_key<AES_ENCRYPT>(schedules[n], i, round_key);
      two_back[n] = one_back[n];
      one_back[n] = round_key;
    }
    if (i % 2 == 0) rcon = _mm256_slli_epi32(rcon, 1);
  }
}

// ---- Rounds: N pairs of units of two blocks, pair n under schedule n ----

// The AES rounds of one direction: its middle rounds and its last round.
struct EncryptRounds {
  static __m256i round(__m256i blocks, __m256i key) { return _mm256_aesenc_epi128(blocks, key); }
  static __m256i last(__m256i blocks, __m256i key) { return _mm256_aesenclast_epi128(blocks, key); }
};
struct DecryptRounds {
  static __m256i round(__m256i blocks, __m256i key) { return _mm256_aesdec_epi128(blocks, key); }
  static __m256i last(__m256i blocks, __m256i key) { return _mm256_aesdeclast_epi128(blocks, key); }
};

template <typename Rounds, int N>
void cipher_blocks(const RoundKeys* schedules, __m256i (&blocks)[N][2]) {
#pragma GCC unroll 16
  for (int n = 0; n < N; ++n) {
#pragma GCC unroll 16
    for (int b = 0; b < 2; ++b) blocks[n][b] = _mm256_xor_si256(blocks[n][b], schedules[n][0]);
  }
#pragma GCC unroll 16
  for (int round = 1; round < ROUNDS; ++round) {
#pragma GCC unroll 16
    for (int n = 0; n < N; ++n) {
#pragma GCC unroll 16
      for (int b = 0; b < 2; ++b) blocks[n][b] = Rounds::round(blocks[n][b], schedules[n][round]);
    }
  }
#pragma GCC unroll 16
  for (int n = 0; n < N; ++n) {
#pragma GCC unroll 16
    for (int b = 0; b < 2; ++b) blocks[n][b] = Rounds::last(blocks[n][b], schedules[n][ROUNDS]);
  }
}

// ---- Unit keys ----

// The vector operations of the walk over unit keys.
struct Halves {
  using Half = __m128i;
  static Half load(const std::uint8_t* in) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)); }
  static Half exclusive_or(Half a, Half b) { return _mm_xor_si128(a, b); }
};
using UnitKeyWalk = unit_keys::UnitKeyWalk<Halves>;

// The keys of the next two units, the first in the low halves; with `second` false, only the
// next unit's, and an all-zero key for a half whose result is not used.
void take_pair(UnitKeyWalk& keys, __m256i& low, __m256i& high, bool second = true) {
  __m128i first_low;
  __m128i first_high;
  keys.take(first_low, first_high);
  __m128i second_low = _mm_setzero_si128();
  __m128i second_high = _mm_setzero_si128();
  if (second) keys.take(second_low, second_high);
  low = _mm256_set_m128i(second_low, first_low);
  high = _mm256_set_m128i(second_high, first_high);
}

// ---- Units ----

// Ciphers N pairs of units at data, 64 bytes each, with the keys of pair n in key_low[n] and
// key_high[n].
template <bool AES_ENCRYPT, int N>
void crypt_pairs(std::uint8_t* data, const __m256i (&key_low)[N], const __m256i (&key_high)[N], RoundKeys* schedules) {
  expand_keys<AES_ENCRYPT, N>(key_low, key_high, schedules);
  __m256i blocks[N][2];
#pragma GCC unroll 16
  for (int n = 0; n < N; ++n) {
#pragma GCC unroll 16
    for (int b = 0; b < 2; ++b) {
      blocks[n][b] =
          load_reversed(data + n * PAIR_SIZE + b * BLOCK_SIZE, data + n * PAIR_SIZE + UNIT_SIZE + b * BLOCK_SIZE);
    }
  }
  if constexpr (AES_ENCRYPT) {
    cipher_blocks<EncryptRounds>(schedules, blocks);
  } else {
    cipher_blocks<DecryptRounds>(schedules, blocks);
  }
#pragma GCC unroll 16
  for (int n = 0; n < N; ++n) {
#pragma GCC unroll 16
    for (int b = 0; b < 2; ++b) {
      store_reversed(data + n * PAIR_SIZE + b * BLOCK_SIZE, data + n * PAIR_SIZE + UNIT_SIZE + b * BLOCK_SIZE,
                     blocks[n][b]);
    }
  }
}

// Ciphers fewer than a pair's bytes (16, 32 or 48) through a spare pair: a lone block of a
// unit that the data starts or ends inside, or a last whole unit with or without one.
template <bool AES_ENCRYPT>
void crypt_through_spare(std::uint8_t* data, std::size_t length, UnitKeyWalk& keys, RoundKeys* schedules,
                         std::uint8_t (&spare)[PAIR_SIZE]) {
  __builtin_memset(spare, 0, sizeof spare);
  __builtin_memcpy(spare, data, length);
  __m256i key_low[1];
  __m256i key_high[1];
  take_pair(keys, key_low[0], key_high[0], length > UNIT_SIZE);
  crypt_pairs<AES_ENCRYPT, 1>(spare, key_low, key_high, schedules);
  __builtin_memcpy(data, spare, length);
}

template <bool AES_ENCRYPT>
void crypt_all(std::uint8_t* data, std::size_t length, std::uint64_t block_address,
               const TweakedKeyMaterial& material) {
  UnitKeyWalk keys(material, block_address / UNIT_SIZE);
  RoundKeys schedules[LANES];
  std::uint8_t spare[PAIR_SIZE];
  std::size_t pos = 0;
  if (block_address % UNIT_SIZE != 0 && length >= BLOCK_SIZE) {
    crypt_through_spare<AES_ENCRYPT>(data, BLOCK_SIZE, keys, schedules, spare);
    pos += BLOCK_SIZE;
  }
  for (; length - pos >= LANES * PAIR_SIZE; pos += LANES * PAIR_SIZE) {
    __m256i key_low[LANES];
    __m256i key_high[LANES];
#pragma GCC unroll 16
    for (int n = 0; n < LANES; ++n) take_pair(keys, key_low[n], key_high[n]);
    crypt_pairs<AES_ENCRYPT, LANES>(data + pos, key_low, key_high, schedules);
  }
  for (; length - pos >= PAIR_SIZE; pos += PAIR_SIZE) {
    __m256i key_low[1];
    __m256i key_high[1];
    take_pair(keys, key_low[0], key_high[0]);
    crypt_pairs<AES_ENCRYPT, 1>(data + pos, key_low, key_high, schedules);
  }
  if (length > pos) crypt_through_spare<AES_ENCRYPT>(data + pos, length - pos, keys, schedules, spare);
  OPENSSL_cleanse(schedules, sizeof schedules);
  OPENSSL_cleanse(spare, sizeof spare);
}

}  // namespace

bool kernel_built() { return true; }

void tweaked_aes_crypt(std::uint8_t* data, std::size_t length, std::uint64_t block_address,
                       const TweakedKeyMaterial& material, bool aes_encrypt) {
  if (aes_encrypt) {
    crypt_all<true>(data, length, block_address, material);
  } else {
    crypt_all<false>(data, length, block_address, material);
  }
}

#else

bool kernel_built() { return false; }

void tweaked_aes_crypt(std::uint8_t*, std::size_t, std::uint64_t, const TweakedKeyMaterial&, bool) {
  // Chosen only when kernel_built() is true.
  __builtin_trap();
}

#endif

}  // namespace tarnsecure::vaes
