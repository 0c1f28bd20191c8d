// SPDX-License-Identifier: Apache-2.0
#pragma once

// The walk over unit keys that the AES-NI and VAES kernels of the tweaked-key AES share. Only
// the kernel files include this, after <immintrin.h> and <openssl/crypto.h>. Everything here
// has internal linkage, so that each kernel gets its own copy built with its own instructions:
// one name with two differently compiled bodies would let the linker keep either.

#include <cstdint>

#include "flash_encryption/tweaked_aes_aesni.hpp"

namespace tarnsecure::aesni {
namespace {  // NOLINT(cert-dcl59-cpp,google-build-namespaces): one copy per kernel, see above

// The key of each unit in turn, as the unit number counts up: counting up flips the number's
// trailing one bits and the zero bit above them, so the key flips their key bits. The key is
// 32 bytes, in two 16-byte halves.
class UnitKeyWalk {
 public:
  UnitKeyWalk(const TweakedKeyMaterial& material, std::uint64_t unit)
      : material_(material), unit_(unit), low_(half(material.key)), high_(half(material.key + 16)) {
    for (unsigned bit = 0; bit < UNIT_NUMBER_BITS; ++bit) {
      if (((unit >> bit) & 1U) != 0) flip(bit);
    }
  }
  UnitKeyWalk(const UnitKeyWalk&) = delete;
  UnitKeyWalk& operator=(const UnitKeyWalk&) = delete;
  ~UnitKeyWalk() { OPENSSL_cleanse(this, sizeof *this); }

  // The current unit's key; then on to the next unit.
  void take(__m128i& low, __m128i& high) {
    low = low_;
    high = high_;
    const std::uint64_t flipped = unit_ ^ (unit_ + 1);
    ++unit_;
    // Past the last unit of the flash there is no key to derive.
    for (unsigned bit = 0; bit < UNIT_NUMBER_BITS && ((flipped >> bit) & 1U) != 0; ++bit) flip(bit);
  }

 private:
  static __m128i half(const std::uint8_t* in) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)); }
  void flip(unsigned bit) {
    low_ = _mm_xor_si128(low_, half(material_.flips[bit]));
    high_ = _mm_xor_si128(high_, half(material_.flips[bit] + 16));
  }

  const TweakedKeyMaterial& material_;
  std::uint64_t unit_;
  __m128i low_;
  __m128i high_;
};

}  // namespace
}  // namespace tarnsecure::aesni
