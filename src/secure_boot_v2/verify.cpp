// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/digest.hpp"
#include "common/image_data.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "secure_boot_v2/block_crypto.hpp"
#include "secure_boot_v2/secure_boot_v2.hpp"
#include "secure_boot_v2/signature_block.hpp"

namespace tarnsecure {
namespace {

bool equal_bytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The chip verifies a block with the public key that the block holds, once that key has
// matched its eFuse digest; so a block verifies only when it holds the supplied key and that
// key made its signature.
BlockVerdict verdict(const SignatureBlock& sig_block, EVP_PKEY* key, ByteView key_encoding,
                     sbv2::ContentDigests& digests) {
  const Bytes& digest = digests.of(sig_block);
  if (!equal_bytes(digest, sig_block.digest())) return BlockVerdict::DigestMismatch;
  if (!sbv2::signature_made_by(key, sig_block, digest)) return BlockVerdict::NotSigned;
  if (!equal_bytes(sig_block.public_key(), key_encoding)) return BlockVerdict::OtherPublicKey;
  return BlockVerdict::Verified;
}

// Every position of the sector, checked against the key.
std::vector<BlockCheck> check_blocks(ByteView sector, EVP_PKEY* key, sbv2::ContentDigests& digests) {
  const Bytes key_encoding = sbv2_public_key_encoding(key);
  std::vector<BlockCheck> checks;
  auto found = sbv2::read_sector_blocks(sector, digests);
  for (std::size_t n = 0; n < found.size(); ++n) {
    BlockCheck& check = checks.emplace_back(BlockCheck{.index = n, .block = std::move(found[n])});
    if (!check.block) continue;
    check.verdict = verdict(*check.block, key, key_encoding, digests);
    check.holds_key = equal_bytes(check.block->public_key(), key_encoding);
  }
  return checks;
}

// Every position of the sector, checked as a chip that holds these public-key digests checks
// it: a block counts when the digest of the key that it holds is listed and that key made its
// signature.
std::vector<BlockCheck> check_blocks_by_key_digest(ByteView sector, const std::vector<Bytes>& key_digests,
                                                   sbv2::ContentDigests& digests) {
  std::vector<BlockCheck> checks;
  auto found = sbv2::read_sector_blocks(sector, digests);
  for (std::size_t n = 0; n < found.size(); ++n) {
    BlockCheck& check = checks.emplace_back(BlockCheck{.index = n, .block = std::move(found[n])});
    if (!check.block) continue;
    const Bytes key_digest = sha256_digest(check.block->public_key());
    check.key_digest_listed = std::any_of(key_digests.begin(), key_digests.end(),
                                          [&](const Bytes& listed) { return equal_bytes(listed, key_digest); });
    const Bytes& digest = digests.of(*check.block);
    if (!equal_bytes(digest, check.block->digest())) {
      check.verdict = BlockVerdict::DigestMismatch;
      continue;
    }
    const PkeyPtr stored_key =
        *check.key_digest_listed ? sbv2_public_key_from_exact_encoding(check.block->public_key()) : nullptr;
    const bool verified = stored_key && sbv2::signature_made_by(stored_key.get(), *check.block, digest);
    check.verdict = verified ? BlockVerdict::Verified : BlockVerdict::NotSigned;
  }
  return checks;
}

std::string digest_mismatch(const SignatureBlock& sig_block, sbv2::ContentDigests& digests) {
  return "Signature block image digest does not match the actual image digest " +
         byte_string_literal(digests.of(sig_block)) + ". Expected " + byte_string_literal(sig_block.digest()) + ".";
}

// The checks with their outcome: the first valid block whose digest does not match fails the
// verification, as does a sector in which no block verified.
VerificationReport concluded(std::vector<BlockCheck> checks, sbv2::ContentDigests& digests) {
  VerificationReport report{.blocks = std::move(checks)};
  bool verified = false;
  for (const auto& check : report.blocks) {
    if (!check.block) continue;
    if (check.verdict == BlockVerdict::DigestMismatch) {
      report.failure = digest_mismatch(*check.block, digests);
      return report;
    }
    verified = verified || check.verdict == BlockVerdict::Verified;
  }
  if (!verified) report.failure = "Checked all blocks. Signature could not be verified with the provided key.";
  return report;
}

// The data file checked for its size; its signature sector is then its last 4096 bytes.
void check_signed_size(const ImageData& image, bool skip_padding) {
  if (!skip_padding && (image.size() < SECTOR_SIZE || image.size() % SECTOR_SIZE != 0)) {
    throw FatalError("Invalid datafile. Data size should be non-zero & a multiple of 4096.");
  }
  if (image.size() < SECTOR_SIZE) throw FatalError("Invalid datafile. File too small (must be at least 4096 bytes).");
}

}  // namespace

VerificationReport verify_signature_v2_with_key(EVP_PKEY* key, InputFile& datafile, bool skip_padding) {
  // The data is read in pieces as it is hashed; only the signature sector is held.
  ImageData image(datafile);
  check_signed_size(image, skip_padding);

  const Bytes sector = image.tail(SECTOR_SIZE);
  sbv2::ContentDigests digests(
      [&image](const sbv2::ContentDigests::Sink& sink) { image.stream(image.size() - SECTOR_SIZE, sink); });
  return concluded(check_blocks(sector, key, digests), digests);
}

VerificationReport verify_signature_v2_with_key_digests(const std::vector<Bytes>& key_digests, InputFile& datafile,
                                                        bool skip_padding) {
  if (key_digests.empty()) throw std::logic_error("verification by key digest needs at least one digest");
  ImageData image(datafile);
  check_signed_size(image, skip_padding);

  const Bytes sector = image.tail(SECTOR_SIZE);
  sbv2::ContentDigests digests(
      [&image](const sbv2::ContentDigests::Sink& sink) { image.stream(image.size() - SECTOR_SIZE, sink); });
  return concluded(check_blocks_by_key_digest(sector, key_digests, digests), digests);
}

}  // namespace tarnsecure
