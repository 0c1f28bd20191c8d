// SPDX-License-Identifier: Apache-2.0
#pragma once

// The tweak walk that the AES-NI and VAES kernels of AES-XTS share: encrypting the tweaks of
// eight units at once, and stepping a tweak from one block to the next. Only the kernel files
// include this, after <immintrin.h> and compiled for AES-NI. Everything here has internal
// linkage, so that each kernel gets its own copy built with its own instructions: one name
// with two differently compiled bodies would let the linker keep either.

#include <cstddef>
#include <cstdint>

namespace tarnsecure::aesni {
namespace {  // NOLINT(cert-dcl59-cpp,google-build-namespaces): one copy per kernel, see above

constexpr std::size_t XTS_UNIT_SIZE = 128;
constexpr int XTS_TWEAK_GROUP = 8;  // units whose tweaks are encrypted together

// The tweak of the next block: this one, a little-endian 128-bit number, times x in GF(2^128)
// modulo x^128 + x^7 + x^2 + x + 1 (IEEE Std 1619).
inline __m128i times_x(__m128i tweak) {
  const __m128i top_bits = _mm_srli_epi64(tweak, 63);  // bit 63 of each half
  // The low half's bit moves into the high half; the high half's bit comes back as 0x87.
  const __m128i carries = _mm_shuffle_epi32(top_bits, 0x4E);
  const __m128i feedback = _mm_and_si128(_mm_sub_epi64(_mm_setzero_si128(), carries), _mm_set_epi64x(1, 0x87));
  return _mm_xor_si128(_mm_slli_epi64(tweak, 1), feedback);
}

// The tweaks of the eight units from unit `first` on, the first of all at `unit_address`: each
// address as a 128-bit little-endian number, encrypted under the tweak key. Addresses past the
// last unit are encrypted in vain. The loops are unrolled in full, so that the eight
// encryptions run side by side in the processor's AES pipelines.
template <int ROUNDS>
inline void encrypt_tweaks(__m128i (&tweaks)[XTS_TWEAK_GROUP], const __m128i* tweak_key, std::uint32_t unit_address,
                           std::size_t first) {
#pragma GCC unroll 16
  for (int i = 0; i < XTS_TWEAK_GROUP; ++i) {
    const auto address =
        static_cast<std::uint32_t>(unit_address + (first + static_cast<std::size_t>(i)) * XTS_UNIT_SIZE);
    tweaks[i] = _mm_xor_si128(_mm_cvtsi32_si128(static_cast<int>(address)), tweak_key[0]);
  }
#pragma GCC unroll 16
  for (int r = 1; r < ROUNDS; ++r) {
#pragma GCC unroll 16
    for (int i = 0; i < XTS_TWEAK_GROUP; ++i) tweaks[i] = _mm_aesenc_si128(tweaks[i], tweak_key[r]);
  }
#pragma GCC unroll 16
  for (int i = 0; i < XTS_TWEAK_GROUP; ++i) tweaks[i] = _mm_aesenclast_si128(tweaks[i], tweak_key[ROUNDS]);
}

}  // namespace
}  // namespace tarnsecure::aesni
