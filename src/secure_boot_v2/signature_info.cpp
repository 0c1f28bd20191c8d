// SPDX-License-Identifier: Apache-2.0
// The command signature-info-v2: what the signature sector of a signed image holds.

#include <algorithm>
#include <optional>
#include <string>

#include "common/digest.hpp"
#include "common/image_data.hpp"
#include "common/tool.hpp"
#include "secure_boot_v2/block_crypto.hpp"
#include "secure_boot_v2/signature_block.hpp"

namespace tarnsecure {
namespace {

// Compares length as well as bytes, so a digest of another length never matches, and an empty list
// gives false.
bool listed(const std::vector<Bytes>& key_digests, ByteView key_digest) {
  return std::any_of(key_digests.begin(), key_digests.end(), [&](const Bytes& digest) {
    return std::equal(digest.begin(), digest.end(), key_digest.begin(), key_digest.end());
  });
}

// Every position of the sector.
std::vector<BlockInfo> read_blocks(ByteView sector, sbv2::ContentDigests& digests,
                                   const std::vector<Bytes>& key_digests) {
  std::vector<BlockInfo> blocks;
  auto found = sbv2::read_sector_blocks(sector, digests);
  for (std::size_t k = 0; k < found.size(); ++k) {
    // The reference points into the growing vector, so it holds only until the next emplace_back;
    // nothing keeps it past its own turn of the loop.
    BlockInfo& info = blocks.emplace_back(BlockInfo{.index = k, .block = std::move(found[k])});
    // A position without a block keeps its entry, so index still equals the place in the sector.
    if (!info.block) continue;
    const Bytes& image_digest = digests.of(*info.block);
    const ByteView stored = info.block->digest();
    info.digest_matches = std::equal(image_digest.begin(), image_digest.end(), stored.begin(), stored.end());
    info.public_key_digest = sha256_digest(info.block->public_key());
    // Left unset when the caller gave no digests, which the report tells apart from a key that was
    // looked for and not found.
    if (!key_digests.empty()) info.key_digest_listed = listed(key_digests, info.public_key_digest);
  }
  return blocks;
}

}  // namespace

// Returns the failure text, or nothing when the report ends without one. The first position
// without a block ends it that way, and a digest mismatch returns before that block's key digest
// is printed.
std::optional<std::string> report_signature_info_v2(const SignatureInfoReport& report, MessageSink& messages) {
  for (const auto& info : report.blocks) {
    const std::string k = std::to_string(info.index);
    if (!info.block) {
      messages.progress("Signature block " + k + " absent/invalid. Skipping checking next blocks...");
      return std::nullopt;
    }
    messages.progress(valid_block_line(info.index, *info.block));
    if (!info.digest_matches) return "Digest in signature block " + k + " doesn't match the image digest.";
    messages.progress("Public key digest for block " + k + ": " + to_hex(info.public_key_digest, " "));
    // Tests whether a lookup was made; the dereference below reads its answer.
    if (info.key_digest_listed) {
      messages.progress("Public key digest for block " + k +
                        (*info.key_digest_listed ? " is listed." : " is not listed."));
    }
  }
  return std::nullopt;
}

SignatureInfoReport read_signature_info_v2(InputFile& datafile, const std::vector<Bytes>& key_digests) {
  // The data is read in pieces as it is hashed; only the signature sector is held.
  ImageData image(datafile);
  // Zero is a multiple of 4096 too, so the first test is what rejects an empty file; it also keeps
  // the subtraction below from wrapping around.
  if (image.size() < SECTOR_SIZE || image.size() % SECTOR_SIZE != 0) {
    throw FatalError("Invalid datafile. Data size should be non-zero & a multiple of 4096.");
  }
  const Bytes sector = image.tail(SECTOR_SIZE);
  // Hashes everything before the signature sector: 8192 bytes of a 12288-byte file. The lambda
  // holds image by reference, so image must outlive digests.
  sbv2::ContentDigests digests(
      [&image](const sbv2::ContentDigests::Sink& sink) { image.stream(image.size() - SECTOR_SIZE, sink); });
  return {.size = image.size(), .blocks = read_blocks(sector, digests, key_digests)};
}

}  // namespace tarnsecure
