// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the tweaked-key AES kernels share: the walk over unit keys (AES-NI, VAES, ARMv8) and the
// order in which the kernels that cipher single units take the data (AES-NI, ARMv8). Only the
// kernel files include this, inside the guard that holds their kernel, after their vector
// header and <openssl/crypto.h>. Everything here has internal linkage and is templated on the
// kernel's vector operations, so that each kernel gets its own copy built with its own
// instructions: one name with differently compiled bodies would let the linker keep either.

#include <cstddef>
#include <cstdint>

#include "flash_encryption/tweaked_aes_aesni.hpp"

namespace tarnsecure::unit_keys {
namespace {  // NOLINT(cert-dcl59-cpp,google-build-namespaces): one copy per kernel, see above

using aesni::TweakedKeyMaterial;
using aesni::UNIT_NUMBER_BITS;

constexpr std::size_t BLOCK_SIZE = 16;
constexpr std::size_t UNIT_SIZE = 32;

// The key of each unit in turn, as the unit number counts up: counting up flips the number's
// trailing one bits and the zero bit above them, so the key flips their key bits. The key is
// 32 bytes, in two 16-byte halves. Vector gives the halves' type (Vector::Half), loads 16
// bytes into one (Vector::load) and XORs two (Vector::exclusive_or).
template <typename Vector>
class UnitKeyWalk {
 public:
  using Half = typename Vector::Half;

  UnitKeyWalk(const TweakedKeyMaterial& material, std::uint64_t unit)
      : material_(material), unit_(unit), low_(Vector::load(material.key)), high_(Vector::load(material.key + 16)) {
    for (unsigned bit = 0; bit < UNIT_NUMBER_BITS; ++bit) {
      if (((unit >> bit) & 1U) != 0) flip(bit);
    }
  }
  UnitKeyWalk(const UnitKeyWalk&) = delete;
  UnitKeyWalk& operator=(const UnitKeyWalk&) = delete;
  ~UnitKeyWalk() { OPENSSL_cleanse(this, sizeof *this); }

  // The current unit's key; then on to the next unit.
  void take(Half& low, Half& high) {
    low = low_;
    high = high_;
    const std::uint64_t flipped = unit_ ^ (unit_ + 1);
    ++unit_;
    // Past the last unit of the flash there is no key to derive.
    for (unsigned bit = 0; bit < UNIT_NUMBER_BITS && ((flipped >> bit) & 1U) != 0; ++bit) flip(bit);
  }

 private:
  void flip(unsigned bit) {
    low_ = Vector::exclusive_or(low_, Vector::load(material_.flips[bit]));
    high_ = Vector::exclusive_or(high_, Vector::load(material_.flips[bit] + 16));
  }

  const TweakedKeyMaterial& material_;
  std::uint64_t unit_;
  Half low_;
  Half high_;
};

// The order in which a kernel of single units takes data that starts at block_address: the lone
// block of a unit that the data starts inside, LANES whole units at a time, the whole units
// left one by one, and the lone block of a unit that the data ends inside (a partial block is
// the caller's). units.template operator()<N, B>(offset) ciphers N consecutive units of B
// blocks each at that offset of the data, taking their keys in turn.
template <int LANES, typename Units>
void walk_units(std::size_t length, std::uint64_t block_address, Units&& units) {
  std::size_t pos = 0;
  if (block_address % UNIT_SIZE != 0 && length >= BLOCK_SIZE) {
    units.template operator()<1, 1>(pos);
    pos += BLOCK_SIZE;
  }
  for (; length - pos >= LANES * UNIT_SIZE; pos += LANES * UNIT_SIZE) units.template operator()<LANES, 2>(pos);
  for (; length - pos >= UNIT_SIZE; pos += UNIT_SIZE) units.template operator()<1, 2>(pos);
  if (length - pos >= BLOCK_SIZE) units.template operator()<1, 1>(pos);
}

}  // namespace
}  // namespace tarnsecure::unit_keys
