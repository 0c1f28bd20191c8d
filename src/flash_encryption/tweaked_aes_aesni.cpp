// SPDX-License-Identifier: Apache-2.0
// AES-256 with AES-NI for the tweaked-key AES. Every 32-byte unit has a key of its own, so a
// key is expanded for every unit; several units are in flight at once, so that the key
// expansions and the rounds of different units overlap in the processor's pipelines.
//
// The build compiles this file alone with -maes -mssse3 -msse4.1 (x86-64 only); elsewhere,
// or without those instructions, the file holds no kernel and kernel_built() says so.

#include "flash_encryption/tweaked_aes_aesni.hpp"

#if defined(__x86_64__) && defined(__AES__) && defined(__SSSE3__) && defined(__SSE4_1__)
#define TARNSECURE_AESNI_KERNEL 1
#include <immintrin.h>
#include <openssl/crypto.h>

#include "flash_encryption/tweaked_aes_unit_keys.hpp"
#endif

namespace tarnsecure::aesni {

#ifdef TARNSECURE_AESNI_KERNEL
namespace {

constexpr int ROUNDS = 14;  // AES-256
using unit_keys::BLOCK_SIZE;
using unit_keys::UNIT_SIZE;
// Units ciphered together: four key expansions, then eight blocks in the rounds.
constexpr int LANES = 4;

using RoundKeys = __m128i[ROUNDS + 1];

// The loops over lanes, blocks, rounds and key-expansion steps below are unrolled in full, so
// that blocks and round keys stay in registers and the processor sees independent work side
// by side.

__m128i load(const std::uint8_t* in) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)); }

// The vector operations of the walk over unit keys.
struct Halves {
  using Half = __m128i;
  static Half load(const std::uint8_t* in) { return aesni::load(in); }
  static Half exclusive_or(Half a, Half b) { return _mm_xor_si128(a, b); }
};
using UnitKeyWalk = unit_keys::UnitKeyWalk<Halves>;

// A block enters AES with its bytes reversed and leaves it reversed again.
__m128i reverse_bytes(__m128i block) {
  return _mm_shuffle_epi8(block, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}
__m128i load_reversed(const std::uint8_t* in) { return reverse_bytes(load(in)); }
void store_reversed(std::uint8_t* out, __m128i block) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), reverse_bytes(block));
}

// ---- Key expansion ----

// The four words of a round key from those two round keys back: each word is the XOR of
// the words up to it, then XORed with the substituted word.
__m128i next_round_key(__m128i two_back, __m128i substituted) {
  two_back = _mm_xor_si128(two_back, _mm_slli_si128(two_back, 4));
  two_back = _mm_xor_si128(two_back, _mm_slli_si128(two_back, 8));
  return _mm_xor_si128(two_back, substituted);
}

// SubWord(RotWord(last word)) XOR rcon, in all four words. The last word (rotated) is copied
// into every column, so AESENCLAST's ShiftRows has nothing to move, its SubBytes substitutes
// the word and its round key adds rcon. Unlike AESKEYGENASSIST, AESENCLAST is fully pipelined.
__m128i substitute_rotated_last_word(__m128i round_key, __m128i rcon) {
  const __m128i rotated_last_word = _mm_setr_epi8(13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12);
  return _mm_aesenclast_si128(_mm_shuffle_epi8(round_key, rotated_last_word), rcon);
}

// SubWord(last word), in all four words: the odd steps of the AES-256 key expansion.
__m128i substitute_last_word(__m128i round_key) {
  const __m128i last_word = _mm_setr_epi8(12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15);
  return _mm_aesenclast_si128(_mm_shuffle_epi8(round_key, last_word), _mm_setzero_si128());
}

// The AES-256 key expansion of N keys in lockstep.
template <int N>
void expand_keys(const __m128i (&key_low)[N], const __m128i (&key_high)[N], RoundKeys* schedules) {
#pragma GCC unroll 16
  for (int n = 0; n < N; ++n) {
    schedules[n][0] = key_low[n];
    schedules[n][1] = key_high[n];
  }
  __m128i rcon = _mm_set1_epi32(1);
#pragma GCC unroll 16
  for (int i = 2; i <= ROUNDS; i += 2) {
#pragma GCC unroll 16
    for (int n = 0; n < N; ++n) {
      schedules[n][i] = next_round_key(schedules[n][i - 2], substitute_rotated_last_word(schedules[n][i - 1], rcon));
    }
    if (i < ROUNDS) {
#pragma GCC unroll 16
      for (int n = 0; n < N; ++n) {
        schedules[n][i + 1] = next_round_key(schedules[n][i - 1], substitute_last_word(schedules[n][i]));
      }
    }
    rcon = _mm_slli_epi32(rcon, 1);
  }
}

// The schedule of the equivalent inverse cipher: the round keys in reverse order, the inner
// ones through InvMixColumns (AESIMC).
template <int N>
void invert_schedules(RoundKeys* schedules) {
#pragma GCC unroll 16
  for (int n = 0; n < N; ++n) {
    __m128i* keys = schedules[n];
    const __m128i first = keys[0];
    keys[0] = keys[ROUNDS];
    keys[ROUNDS] = first;
#pragma GCC unroll 16
    for (int i = 1; i < ROUNDS / 2; ++i) {
      const __m128i front = _mm_aesimc_si128(keys[i]);
      keys[i] = _mm_aesimc_si128(keys[ROUNDS - i]);
      keys[ROUNDS - i] = front;
    }
    keys[ROUNDS / 2] = _mm_aesimc_si128(keys[ROUNDS / 2]);
  }
}

// ---- Rounds: N units of B blocks, unit n under schedule n ----

// The AES rounds of one direction: its middle rounds and its last round.
struct EncryptRounds {
  static __m128i round(__m128i block, __m128i key) { return _mm_aesenc_si128(block, key); }
  static __m128i last(__m128i block, __m128i key) { return _mm_aesenclast_si128(block, key); }
};
struct DecryptRounds {
  static __m128i round(__m128i block, __m128i key) { return _mm_aesdec_si128(block, key); }
  static __m128i last(__m128i block, __m128i key) { return _mm_aesdeclast_si128(block, key); }
};

template <typename Rounds, int N, int B>
void cipher_blocks(const RoundKeys* schedules, __m128i (&blocks)[N][B]) {
#pragma GCC unroll 16
  for (int n = 0; n < N; ++n) {
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b) blocks[n][b] = _mm_xor_si128(blocks[n][b], schedules[n][0]);
  }
#pragma GCC unroll 16
  for (int round = 1; round < ROUNDS; ++round) {
#pragma GCC unroll 16
    for (int n = 0; n < N; ++n) {
#pragma GCC unroll 16
      for (int b = 0; b < B; ++b) blocks[n][b] = Rounds::round(blocks[n][b], schedules[n][round]);
    }
  }
#pragma GCC unroll 16
  for (int n = 0; n < N; ++n) {
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b) blocks[n][b] = Rounds::last(blocks[n][b], schedules[n][ROUNDS]);
  }
}

// ---- Units ----

// Ciphers N consecutive units of B blocks each at data: B is 2 for whole units and 1 for the
// lone block of a unit that the data starts or ends inside.
template <bool AES_ENCRYPT, int N, int B>
void crypt_units(std::uint8_t* data, UnitKeyWalk& keys, RoundKeys* schedules) {
  __m128i key_low[N];
  __m128i key_high[N];
#pragma GCC unroll 16
  for (int n = 0; n < N; ++n) keys.take(key_low[n], key_high[n]);
  expand_keys<N>(key_low, key_high, schedules);
  __m128i blocks[N][B];
#pragma GCC unroll 16
  for (int n = 0; n < N; ++n) {
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b) blocks[n][b] = load_reversed(data + (n * B + b) * BLOCK_SIZE);
  }
  if constexpr (AES_ENCRYPT) {
    cipher_blocks<EncryptRounds>(schedules, blocks);
  } else {
    invert_schedules<N>(schedules);
    cipher_blocks<DecryptRounds>(schedules, blocks);
  }
#pragma GCC unroll 16
  for (int n = 0; n < N; ++n) {
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b) store_reversed(data + (n * B + b) * BLOCK_SIZE, blocks[n][b]);
  }
}

template <bool AES_ENCRYPT>
void crypt_all(std::uint8_t* data, std::size_t length, std::uint64_t block_address,
               const TweakedKeyMaterial& material) {
  UnitKeyWalk keys(material, block_address / UNIT_SIZE);
  RoundKeys schedules[LANES];
  unit_keys::walk_units<LANES>(length, block_address, [&]<int N, int B>(std::size_t pos) {
    crypt_units<AES_ENCRYPT, N, B>(data + pos, keys, schedules);
  });
  OPENSSL_cleanse(schedules, sizeof schedules);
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

}  // namespace tarnsecure::aesni
