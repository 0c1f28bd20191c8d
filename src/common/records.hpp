#pragma once

#include <cstdint>

#include "common/bytes.hpp"

namespace tarnsecure {

// The numbers of an RSA-3072 public key that the chip's RSA hardware takes. n and rinv are
// unsigned big-endian magnitudes; m is the low 32 bits of -(n^-1 mod 2^32).
struct Primitives {
  Bytes n;
  std::uint32_t e = 0;
  std::uint32_t m = 0;
  Bytes rinv;
};

}  // namespace tarnsecure
