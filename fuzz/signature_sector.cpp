// The signature sector of a Secure Boot V2 image: the validity test of each block, the bytes
// of its public key, and the signature-info-v2 report, over an image held in memory.
//
// Input: one byte of ShapeFlags, then the image.

#include "common/tool.hpp"
#include "fuzz_support.hpp"
#include "secure_boot_v2/signature_block.hpp"

using namespace tarnsecure;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes image = fuzz::shape_image(ByteView(data + 1, size - 1), data[0]);

  for (std::size_t k = 0; k < SIG_BLOCK_MAX_COUNT; ++k) {
    const auto blk = validate_signature_block(image, k);
    if (!blk) continue;
    FUZZ_CHECK(image.size() >= SECTOR_SIZE && blk->size() == SIG_BLOCK_SIZE);
    FUZZ_CHECK((*blk)[block::MAGIC] == SIG_BLOCK_MAGIC);
    const ByteView key = block_public_key_bytes(*blk);
    FUZZ_CHECK(key.size() == block::RSA_KEY_SIZE || key.size() == 1 + block::ECDSA256_FIELD_SIZE ||
               key.size() == 1 + block::ECDSA384_FIELD_SIZE);
  }

  InputFile file = fuzz::memory_file(image);
  try {
    signature_info_v2(file);
  } catch (const FatalError&) {
  }
  return 0;
}
