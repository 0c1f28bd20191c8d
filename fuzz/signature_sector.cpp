// SPDX-License-Identifier: Apache-2.0
// The signature sector of a Secure Boot V2 image: the validity test of each block, the bytes
// of its public key and the key read back from them, and the signature-info-v2 report, over an
// image held in memory.
//
// Input: one byte of ShapeFlags, then the image.

#include <algorithm>

#include "common/tool.hpp"
#include "fuzz_support.hpp"
#include "keys/keys.hpp"
#include "secure_boot_v2/signature_block.hpp"

using namespace tarnsecure;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes image = fuzz::shape_image(ByteView(data + 1, size - 1), data[0]);

  for (std::size_t k = 0; k < SIG_BLOCK_MAX_COUNT; ++k) {
    const auto blk = validate_signature_block(image, k);
    if (!blk) continue;
    FUZZ_CHECK(image.size() >= SECTOR_SIZE && blk->bytes().size() == SIG_BLOCK_SIZE);
    FUZZ_CHECK(blk->bytes()[block::MAGIC] == SIG_BLOCK_MAGIC);
    // The fields of the block's form lie inside the body, and the key bytes that the
    // public-key digest hashes are the block's key field.
    const BlockLayout& layout = blk->layout();
    FUZZ_CHECK(layout.signature_offset + layout.signature_size <= block::BODY_SIZE);
    FUZZ_CHECK(layout.key_offset + layout.key_size <= layout.signature_offset);
    const ByteView key = block_public_key_bytes(blk->bytes());
    FUZZ_CHECK(key.data() != nullptr && key.size() == blk->public_key().size());
    FUZZ_CHECK(std::equal(key.begin(), key.end(), blk->public_key().begin()));
    // A key read back from the block is exactly the key that the block's bytes encode.
    if (const PkeyPtr stored = sbv2_public_key_from_exact_encoding(key)) {
      const Bytes again = sbv2_public_key_encoding(stored.get());
      FUZZ_CHECK(std::equal(again.begin(), again.end(), key.begin(), key.end()));
    }
  }

  InputFile file = fuzz::memory_file(image);
  try {
    report_signature_info_v2(read_signature_info_v2(file), silent_messages());
  } catch (const FatalError&) {
  }
  return 0;
}
