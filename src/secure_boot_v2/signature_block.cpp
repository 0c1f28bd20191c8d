// SPDX-License-Identifier: Apache-2.0
#include "secure_boot_v2/signature_block.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/digest.hpp"
#include "common/tool.hpp"

namespace tarnsecure {
namespace {

// Lays the fields end to end, so each offset follows from the sizes before it: a 32-byte digest at
// offset 4 puts the key at 36, a 48-byte one at 52, and the signature starts where the key ends. A
// changed size therefore moves every later field.
constexpr BlockLayout make_layout(std::uint8_t version, std::uint8_t hash_kind, std::size_t digest_size,
                                  std::size_t key_size, std::size_t signature_size) {
  const std::size_t key_offset = block::DIGEST + digest_size;
  return {version, hash_kind, digest_size, key_offset, key_size, key_offset + key_size, signature_size};
}

constexpr BlockLayout RSA_LAYOUT =
    make_layout(SIG_BLOCK_VERSION_RSA, 0, 32, key_encoding::RSA_SIZE, key_encoding::RSA_NUMBER_SIZE);
constexpr BlockLayout ECDSA_SHA256_LAYOUT = make_layout(
    SIG_BLOCK_VERSION_ECDSA, ECDSA_SHA_256, 32, key_encoding::ECDSA_POINT + key_encoding::ECDSA_FIELD_SIZE_SHA256,
    key_encoding::ECDSA_FIELD_SIZE_SHA256);
constexpr BlockLayout ECDSA_SHA384_LAYOUT = make_layout(
    SIG_BLOCK_VERSION_ECDSA, ECDSA_SHA_384, 48, key_encoding::ECDSA_POINT + key_encoding::ECDSA_FIELD_SIZE_SHA384,
    key_encoding::ECDSA_FIELD_SIZE_SHA384);
// Checked at compile time: a signature field that ran past byte 1196 would be written into the
// CRC.
static_assert(RSA_LAYOUT.signature_offset + RSA_LAYOUT.signature_size <= block::BODY_SIZE);
static_assert(ECDSA_SHA384_LAYOUT.signature_offset + ECDSA_SHA384_LAYOUT.signature_size <= block::BODY_SIZE);

// The form that a block's version and hash kind bytes name; none for an unknown version.
std::optional<BlockForm> form_of(ByteView packed) {
  switch (packed[block::VERSION]) {
    case SIG_BLOCK_VERSION_RSA:
      return BlockForm::Rsa;
    case SIG_BLOCK_VERSION_ECDSA:
      return packed[block::ECDSA_SHA_VERSION] == ECDSA_SHA_384 ? BlockForm::EcdsaSha384 : BlockForm::EcdsaSha256;
    default:
      return std::nullopt;
  }
}

// Copies to the start of the field and leaves the rest untouched. As numbers are little-endian, a
// short value keeps its meaning only because the body was zeroed beforehand. The size check keeps
// a long one out of the next field.
void put(Bytes& packed, std::size_t offset, ByteView data, std::size_t field_size) {
  if (data.size() > field_size) throw std::logic_error("value does not fit its signature block field");
  std::copy(data.begin(), data.end(), packed.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The 1196-byte body followed by its CRC-32 and 16 zero bytes: a complete 1216-byte block.
Bytes complete_signature_block(Bytes body) {
  if (body.size() != block::BODY_SIZE) throw FatalError("Incorrect signature block size.");
  // The CRC is taken before the resize, while the body holds just the bytes it covers. The resize
  // then adds 20 zero bytes, and the CRC fills the first four.
  const std::uint32_t crc = calc_crc(body);
  body.resize(SIG_BLOCK_SIZE, 0);
  put_le32(&body[block::CRC], crc);
  return body;
}

}  // namespace

const BlockLayout& block_layout(BlockForm form) {
  switch (form) {
    case BlockForm::Rsa:
      return RSA_LAYOUT;
    case BlockForm::EcdsaSha256:
      return ECDSA_SHA256_LAYOUT;
    case BlockForm::EcdsaSha384:
      break;
  }
  return ECDSA_SHA384_LAYOUT;
}

SignatureBlock::SignatureBlock(BlockForm form, ByteView digest, ByteView public_key, ByteView signature) : form_(form) {
  const BlockLayout& fields = block_layout(form);
  if (digest.size() != fields.digest_size) throw std::logic_error("signature block digest has the wrong size");
  Bytes body(block::BODY_SIZE, 0);
  body[block::MAGIC] = SIG_BLOCK_MAGIC;
  body[block::VERSION] = fields.version;
  body[block::ECDSA_SHA_VERSION] = fields.hash_kind;
  put(body, block::DIGEST, digest, fields.digest_size);
  put(body, fields.key_offset, public_key, fields.key_size);
  put(body, fields.signature_offset, signature, fields.signature_size);
  bytes_ = complete_signature_block(std::move(body));
}

// The size is tested first, so the indexed reads stay in bounds. The magic rejects 0xFF filler
// before a CRC is computed. The packed bytes are kept as they came, not rebuilt from their fields.
std::optional<SignatureBlock> SignatureBlock::unpack(ByteView packed) {
  if (packed.size() != SIG_BLOCK_SIZE || packed[block::MAGIC] != SIG_BLOCK_MAGIC) return std::nullopt;
  const std::optional<BlockForm> form = form_of(packed);
  if (!form || get_le32(&packed[block::CRC]) != calc_crc(packed.first(block::BODY_SIZE))) return std::nullopt;
  return SignatureBlock(*form, Bytes(packed.begin(), packed.end()));
}

// True for an RSA block whatever the byte holds, since its form does not depend on it.
bool SignatureBlock::hash_kind_known() const {
  const std::uint8_t kind = bytes_[block::ECDSA_SHA_VERSION];
  return is_rsa() || kind == ECDSA_SHA_256 || kind == ECDSA_SHA_384;
}

SignatureBlock generate_rsa_signature_block(ByteView digest, const Primitives& rsa_primitives, ByteView signature) {
  return SignatureBlock(BlockForm::Rsa, digest, rsa_key_encoding(rsa_primitives), reversed(signature));
}

SignatureBlock generate_ecdsa_signature_block(ByteView digest, std::uint8_t curve_id, ByteView pubkey_point,
                                              ByteView signature_rs) {
  if (curve_id != CURVE_ID_P192 && curve_id != CURVE_ID_P256 && curve_id != CURVE_ID_P384) {
    throw FatalError("Invalid ECDSA curve ID detected while generating ECDSA signature block.");
  }
  // P-192 shares the SHA-256 form with P-256, so its 48-byte signature leaves the end of the field
  // zero. The digest must fit the form: 48 bytes for P-384, 32 otherwise, or the constructor
  // throws.
  const BlockForm form = curve_id == CURVE_ID_P384 ? BlockForm::EcdsaSha384 : BlockForm::EcdsaSha256;
  return SignatureBlock(form, digest, ecdsa_key_encoding(curve_id, pubkey_point), signature_rs);
}

std::optional<SignatureBlock> read_signature_block(ByteView image_content, std::size_t sig_blk_num) {
  if (image_content.size() < SECTOR_SIZE || sig_blk_num >= SIG_BLOCK_MAX_COUNT) return std::nullopt;
  // Counts from the end of the image: in 8192 bytes, block 1 starts at 8192 - 4096 + 1216 = 5312.
  // The guard above keeps the subtraction from wrapping and the block inside the sector.
  const ByteView packed =
      image_content.subspan(image_content.size() - SECTOR_SIZE + SIG_BLOCK_SIZE * sig_blk_num, SIG_BLOCK_SIZE);
  return SignatureBlock::unpack(packed);
}

std::string valid_block_line(std::size_t sig_blk_num, const SignatureBlock& sig_block) {
  return "Signature block " + std::to_string(sig_blk_num) + " is valid (" + (sig_block.is_rsa() ? "RSA" : "ECDSA") +
         ").";
}

// An invalid position gives no message, only an empty result.
std::optional<SignatureBlock> validate_signature_block(ByteView image_content, std::size_t sig_blk_num,
                                                       MessageSink& messages) {
  auto sig_block = read_signature_block(image_content, sig_blk_num);
  if (sig_block) messages.progress(valid_block_line(sig_blk_num, *sig_block));
  return sig_block;
}

// Returns a view into sig_block, which must outlive it. The SHA-256 fallback is reached only for
// an unknown version, which a valid block does not have.
ByteView block_public_key_bytes(ByteView sig_block) {
  const BlockLayout& fields = block_layout(form_of(sig_block).value_or(BlockForm::EcdsaSha256));
  return sig_block.subspan(fields.key_offset, fields.key_size);
}

}  // namespace tarnsecure
