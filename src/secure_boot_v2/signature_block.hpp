// SPDX-License-Identifier: Apache-2.0
#pragma once

// The signature sector at the end of a signed image and the blocks it holds.
//
// The sector is the last 4096 bytes; it holds up to three 1216-byte blocks, the rest is 0xFF.
// A block, every number little-endian:
//   0     magic 0xE7
//   1     version: 2 for RSA, 3 for ECDSA
//   2     hash kind of an ECDSA block: 0 for SHA-256, 1 for SHA-384 (0 in an RSA block)
//   3     zero
//   4     digest of the signed data: 32 bytes, or 48 for SHA-384
//   then  the public key, in the key encoding that the public-key digest hashes
//   then  the signature: RSA-PSS reversed into 384 bytes, or ECDSA r and s as a little-endian pair
//   1196  CRC-32 of bytes 0 to 1195, then 16 zero bytes
// block_layout() gives the offsets of each of the three forms; nothing else computes them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "common/files.hpp"
#include "keys/keys.hpp"
#include "tarnsecure/messages.hpp"

namespace tarnsecure {

inline constexpr std::size_t SECTOR_SIZE = 4096;
inline constexpr std::size_t SIG_BLOCK_SIZE = 1216;
inline constexpr std::uint8_t SIG_BLOCK_MAGIC = 0xE7;
inline constexpr std::uint8_t SIG_BLOCK_VERSION_RSA = 2;
inline constexpr std::uint8_t SIG_BLOCK_VERSION_ECDSA = 3;
inline constexpr std::uint8_t ECDSA_SHA_256 = 0;
inline constexpr std::uint8_t ECDSA_SHA_384 = 1;
inline constexpr std::size_t SIG_BLOCK_MAX_COUNT = 3;

namespace block {
inline constexpr std::size_t MAGIC = 0;
inline constexpr std::size_t VERSION = 1;
inline constexpr std::size_t ECDSA_SHA_VERSION = 2;
inline constexpr std::size_t DIGEST = 4;
inline constexpr std::size_t BODY_SIZE = 1196;  // the bytes covered by the CRC
inline constexpr std::size_t CRC = 1196;
}  // namespace block

enum class BlockForm { Rsa, EcdsaSha256, EcdsaSha384 };

struct BlockLayout {
  std::uint8_t version = 0;
  std::uint8_t hash_kind = 0;
  std::size_t digest_size = 0;
  std::size_t key_offset = 0;
  std::size_t key_size = 0;
  std::size_t signature_offset = 0;
  std::size_t signature_size = 0;
};

const BlockLayout& block_layout(BlockForm form);

// One block, held packed: the 1216 bytes that the sector holds.
class SignatureBlock {
 public:
  // A new block. public_key is the key encoding; signature is in the block's own form
  // (little-endian) and may be shorter than its field, whose high-order end then stays zero.
  SignatureBlock(BlockForm form, ByteView digest, ByteView public_key, ByteView signature);

  // The block in 1216 bytes when its magic, version and CRC are right. An ECDSA block whose
  // hash kind is neither SHA-256 nor SHA-384 is read in the SHA-256 form.
  static std::optional<SignatureBlock> unpack(ByteView packed);

  BlockForm form() const { return form_; }
  const BlockLayout& layout() const { return block_layout(form_); }
  bool is_rsa() const { return form_ == BlockForm::Rsa; }
  bool sha384() const { return form_ == BlockForm::EcdsaSha384; }
  // Whether the hash kind byte names SHA-256 or SHA-384.
  bool hash_kind_known() const;

  ByteView digest() const { return field(block::DIGEST, layout().digest_size); }
  ByteView public_key() const { return field(layout().key_offset, layout().key_size); }
  ByteView signature() const { return field(layout().signature_offset, layout().signature_size); }
  ByteView body() const { return ByteView(bytes_).first(block::BODY_SIZE); }
  const Bytes& bytes() const { return bytes_; }

 private:
  SignatureBlock(BlockForm form, Bytes packed) : form_(form), bytes_(std::move(packed)) {}
  ByteView field(std::size_t offset, std::size_t size) const { return ByteView(bytes_).subspan(offset, size); }

  BlockForm form_;
  Bytes bytes_;
};

// An RSA block, CRC and all. signature is the RSA-PSS signature as made, most significant byte
// first.
SignatureBlock generate_rsa_signature_block(ByteView digest, const Primitives& rsa_primitives, ByteView signature);

// An ECDSA block, CRC and all; pubkey_point and signature_rs are already in their little-endian
// pair encoding (48, 64 or 96 bytes).
SignatureBlock generate_ecdsa_signature_block(ByteView digest, std::uint8_t curve_id, ByteView pubkey_point,
                                              ByteView signature_rs);

// Block sig_blk_num of the signature sector at the end of image_content (at least 4096
// bytes), when its magic, version and CRC are right; logs nothing.
std::optional<SignatureBlock> read_signature_block(ByteView image_content, std::size_t sig_blk_num);
// The line that says a block is valid: "Signature block {n} is valid ({kind})."
std::string valid_block_line(std::size_t sig_blk_num, const SignatureBlock& sig_block);
// read_signature_block, then valid_block_line to the messages for a valid block.
std::optional<SignatureBlock> validate_signature_block(ByteView image_content, std::size_t sig_blk_num,
                                                       MessageSink& messages = silent_messages());

// The bytes of a valid block that make up its public key: hashed for the public-key digest.
ByteView block_public_key_bytes(ByteView sig_block);

// What signature-info-v2 finds at one block position.
struct BlockInfo {
  std::size_t index = 0;
  std::optional<SignatureBlock> block;  // when valid
  bool digest_matches = false;          // the block's digest is that of the signed data
  Bytes public_key_digest;              // SHA-256 of the public key that the block holds
  // Whether public_key_digest is one of the digests given; absent when none were given.
  std::optional<bool> key_digest_listed;
};

// Every block position of a signed image, in order.
struct SignatureInfoReport {
  std::uint64_t size = 0;  // of the whole image
  std::vector<BlockInfo> blocks;
};

// Every block position of a signed image, read once the sector has been read, marking each valid
// block whose public-key digest is one of key_digests (32 bytes each), as a chip that holds them
// would accept its key. A block whose digest does not match is reported, not refused.
SignatureInfoReport read_signature_info_v2(InputFile& datafile, const std::vector<Bytes>& key_digests = {});

// The text of signature-info-v2 for a report: the blocks up to the first invalid one, each with
// its public-key digest. It stops at the first block whose digest is not that of the data and
// returns the message with which the command then fails; none when it does not fail.
std::optional<std::string> report_signature_info_v2(const SignatureInfoReport& report, MessageSink& messages);

}  // namespace tarnsecure
