// SPDX-License-Identifier: Apache-2.0
// AES-256 with the ARMv8 Cryptography Extensions for the tweaked-key AES, in the AES-NI
// kernel's scheme: a key expanded for every 32-byte unit, several units in flight at once so
// that their key expansions and rounds overlap in the pipelines.
//
// ARM's instructions split a round differently from x86's: AESE adds the round key first and
// then substitutes and shifts, AESMC mixes. A round of encryption is AESMC(AESE(block, key)),
// and the last round key is added with a plain XOR; decryption likewise with AESD and AESIMC
// over the schedule of the equivalent inverse cipher.
//
// The build compiles this file alone for the crypto extension (64-bit ARM only); elsewhere,
// or without it, the file holds no kernel and kernel_built() says so.

#include "flash_encryption/tweaked_aes_armce.hpp"

#if defined(__aarch64__) && defined(__ARM_FEATURE_AES)
#define TARNSECURE_ARMCE_KERNEL 1
#include <arm_neon.h>
#include <openssl/crypto.h>

#include "flash_encryption/tweaked_aes_unit_keys.hpp"
#endif

namespace tarnsecure::armce {

#ifdef TARNSECURE_ARMCE_KERNEL
namespace {

constexpr int ROUNDS = 14;  // AES-256
using unit_keys::BLOCK_SIZE;
using unit_keys::UNIT_SIZE;
// Units ciphered together: four key expansions, then eight blocks in the rounds.
constexpr int LANES = 4;

using RoundKeys = uint8x16_t[ROUNDS + 1];

uint8x16_t load(const std::uint8_t* in) { return vld1q_u8(in); }

// A block enters AES with its bytes reversed and leaves it reversed again.
uint8x16_t reverse_bytes(uint8x16_t block) {
  const uint8x16_t halves_reversed = vrev64q_u8(block);
  return vextq_u8(halves_reversed, halves_reversed, 8);
}
uint8x16_t load_reversed(const std::uint8_t* in) { return reverse_bytes(load(in)); }
void store_reversed(std::uint8_t* out, uint8x16_t block) { vst1q_u8(out, reverse_bytes(block)); }

// ---- Key expansion ----

// The four words of a round key from the round key two back: each word is the XOR of the
// words up to it, then XORed with the substituted word.
uint8x16_t next_round_key(uint8x16_t two_back, uint8x16_t substituted) {
  const uint8x16_t zero = vdupq_n_u8(0);
  two_back = veorq_u8(two_back, vextq_u8(zero, two_back, 12));
  two_back = veorq_u8(two_back, vextq_u8(zero, two_back, 8));
  return veorq_u8(two_back, substituted);
}

// SubWord(last word), in all four words. With the word in every column, ShiftRows has nothing
// to move, and AESE with a zero key is SubBytes alone.
uint8x16_t substitute_last_word(uint8x16_t round_key) {
  const uint8x16_t last_word = vreinterpretq_u8_u32(vdupq_laneq_u32(vreinterpretq_u32_u8(round_key), 3));
  return vaeseq_u8(last_word, vdupq_n_u8(0));
}

// SubWord(RotWord(last word)) XOR rcon, in all four words. Substituting bytes and rotating them
// commute: the word is rotated after it is substituted (by 8 bits, in the little-endian words
// of the register).
uint8x16_t substitute_rotated_last_word(uint8x16_t round_key, std::uint32_t rcon) {
  const uint32x4_t substituted = vreinterpretq_u32_u8(substitute_last_word(round_key));
  const uint32x4_t rotated = vorrq_u32(vshrq_n_u32(substituted, 8), vshlq_n_u32(substituted, 24));
  return vreinterpretq_u8_u32(veorq_u32(rotated, vdupq_n_u32(rcon)));
}

// The AES-256 key expansion of N keys in lockstep.
template <int N>
void expand_keys(const uint8x16_t (&key_low)[N], const uint8x16_t (&key_high)[N], RoundKeys* schedules) {
#pragma GCC unroll 16
  for (int n = 0; n < N; ++n) {
    schedules[n][0] = key_low[n];
    schedules[n][1] = key_high[n];
  }
  std::uint32_t rcon = 1;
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
    rcon <<= 1;
  }
}

// The schedule of the equivalent inverse cipher: the round keys in reverse order, the inner
// ones through InvMixColumns (AESIMC).
template <int N>
void invert_schedules(RoundKeys* schedules) {
#pragma GCC unroll 16
  for (int n = 0; n < N; ++n) {
    uint8x16_t* keys = schedules[n];
    const uint8x16_t first = keys[0];
    keys[0] = keys[ROUNDS];
    keys[ROUNDS] = first;
#pragma GCC unroll 16
    for (int i = 1; i < ROUNDS / 2; ++i) {
      const uint8x16_t front = vaesimcq_u8(keys[i]);
      keys[i] = vaesimcq_u8(keys[ROUNDS - i]);
      keys[ROUNDS - i] = front;
    }
    keys[ROUNDS / 2] = vaesimcq_u8(keys[ROUNDS / 2]);
  }
}

// ---- Rounds: N units of B blocks, unit n under schedule n ----

struct EncryptRounds {
  static uint8x16_t round(uint8x16_t block, uint8x16_t key) { return vaesmcq_u8(vaeseq_u8(block, key)); }
  static uint8x16_t last(uint8x16_t block, uint8x16_t key) { return vaeseq_u8(block, key); }
};
struct DecryptRounds {
  static uint8x16_t round(uint8x16_t block, uint8x16_t key) { return vaesimcq_u8(vaesdq_u8(block, key)); }
  static uint8x16_t last(uint8x16_t block, uint8x16_t key) { return vaesdq_u8(block, key); }
};

template <typename Rounds, int N, int B>
void cipher_blocks(const RoundKeys* schedules, uint8x16_t (&blocks)[N][B]) {
#pragma GCC unroll 16
  for (int round = 0; round < ROUNDS - 1; ++round) {
#pragma GCC unroll 16
    for (int n = 0; n < N; ++n) {
#pragma GCC unroll 16
      for (int b = 0; b < B; ++b) blocks[n][b] = Rounds::round(blocks[n][b], schedules[n][round]);
    }
  }
#pragma GCC unroll 16
  for (int n = 0; n < N; ++n) {
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b) {
      blocks[n][b] = veorq_u8(Rounds::last(blocks[n][b], schedules[n][ROUNDS - 1]), schedules[n][ROUNDS]);
    }
  }
}

// ---- Unit keys ----

// The vector operations of the walk over unit keys.
struct Halves {
  using Half = uint8x16_t;
  static Half load(const std::uint8_t* in) { return armce::load(in); }
  static Half exclusive_or(Half a, Half b) { return veorq_u8(a, b); }
};
using UnitKeys = unit_keys::UnitKeyWalk<Halves>;

// ---- Units ----

// Ciphers N consecutive units of B blocks each at data: B is 2 for whole units and 1 for the
// lone block of a unit that the data starts or ends inside.
template <bool AES_ENCRYPT, int N, int B>
void crypt_units(std::uint8_t* data, UnitKeys& keys, RoundKeys* schedules) {
  uint8x16_t key_low[N];
  uint8x16_t key_high[N];
#pragma GCC unroll 16
  for (int n = 0; n < N; ++n) keys.take(key_low[n], key_high[n]);
  expand_keys<N>(key_low, key_high, schedules);
  uint8x16_t blocks[N][B];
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
  UnitKeys keys(material, block_address / UNIT_SIZE);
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

}  // namespace tarnsecure::armce
