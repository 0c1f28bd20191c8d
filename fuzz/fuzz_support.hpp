// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the fuzz targets share: turning the fuzzer's bytes into the inputs of the parsers, and
// mending the checks that random bytes almost never pass, so that the code behind them is
// reached too.
//
// A target catches only the failures that its parser documents for bad input; any other
// exception escapes, ends the process and counts as a crash. A broken expectation of a
// target is reported with FUZZ_CHECK, which aborts.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/bytes.hpp"
#include "common/digest.hpp"
#include "common/files.hpp"
#include "secure_boot_v2/signature_block.hpp"

#define FUZZ_CHECK(condition)                                                                  \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "%s:%d: expectation failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (false)

namespace tarnsecure::fuzz {

inline InputFile memory_file(ByteView content) { return InputFile::in_memory(Bytes(content.begin(), content.end())); }

// What shape_image() mends, as bits of one byte.
enum ShapeFlags : unsigned {
  PAD_TO_SECTORS = 1,  // 0xFF up to a whole number of 4096-byte sectors, at least one
  MEND_DIGESTS = 2,    // each block that starts with the magic gets the digest of the data
  MEND_CRCS = 4,       // each block that starts with the magic gets its right CRC
};

// The image made of the fuzzer's bytes, mended as the flags say. The digests are mended
// before the CRCs, which cover them.
inline Bytes shape_image(ByteView input, unsigned flags) {
  Bytes image(input.begin(), input.end());
  if ((flags & PAD_TO_SECTORS) != 0) {
    const std::size_t sectors = image.empty() ? 1 : (image.size() + SECTOR_SIZE - 1) / SECTOR_SIZE;
    image.resize(sectors * SECTOR_SIZE, 0xFF);
  }
  if (image.size() < SECTOR_SIZE) return image;
  const std::size_t sector = image.size() - SECTOR_SIZE;
  const ByteView data = ByteView(image).first(sector);
  for (std::size_t k = 0; k < SIG_BLOCK_MAX_COUNT; ++k) {
    std::uint8_t* blk = image.data() + sector + SIG_BLOCK_SIZE * k;
    if (blk[block::MAGIC] != SIG_BLOCK_MAGIC) continue;
    if ((flags & MEND_DIGESTS) != 0) {
      const bool sha384 =
          blk[block::VERSION] == SIG_BLOCK_VERSION_ECDSA && blk[block::ECDSA_SHA_VERSION] == ECDSA_SHA_384;
      const Bytes digest = sha384 ? sha384_digest(data) : sha256_digest(data);
      std::copy(digest.begin(), digest.end(), blk + block::DIGEST);
    }
    if ((flags & MEND_CRCS) != 0) put_le32(blk + block::CRC, calc_crc(ByteView(blk, block::BODY_SIZE)));
  }
  return image;
}

}  // namespace tarnsecure::fuzz
