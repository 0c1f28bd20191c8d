#include "secure_boot_v2/signature_block.hpp"

#include <algorithm>
#include <string>

#include "common/digest.hpp"
#include "common/tool.hpp"

namespace tarnsecure {
namespace {

// A big-endian magnitude written least significant byte first into a field.
void put_reversed(Bytes& body, std::size_t offset, ByteView big_endian, std::size_t field_size) {
  if (big_endian.size() > field_size) throw std::logic_error("number does not fit its signature block field");
  std::copy(big_endian.rbegin(), big_endian.rend(), body.begin() + static_cast<std::ptrdiff_t>(offset));
}

void put(Bytes& body, std::size_t offset, ByteView data) {
  std::copy(data.begin(), data.end(), body.begin() + static_cast<std::ptrdiff_t>(offset));
}

bool is_sha384_block(ByteView sig_block) {
  return sig_block[block::VERSION] == SIG_BLOCK_VERSION_ECDSA && sig_block[block::ECDSA_SHA_VERSION] == ECDSA_SHA_384;
}

}  // namespace

Bytes generate_rsa_signature_block(ByteView digest, const Primitives& rsa_primitives, ByteView signature) {
  Bytes body(block::BODY_SIZE, 0);
  body[block::MAGIC] = SIG_BLOCK_MAGIC;
  body[block::VERSION] = SIG_BLOCK_VERSION_RSA;
  if (digest.size() != 32) throw std::logic_error("RSA signature block digest must be 32 bytes");
  put(body, block::DIGEST, digest);
  put_reversed(body, block::RSA_N, rsa_primitives.n, block::RSA_NUMBER_SIZE);
  put_le32(&body[block::RSA_E], rsa_primitives.e);
  put_reversed(body, block::RSA_RINV, rsa_primitives.rinv, block::RSA_NUMBER_SIZE);
  put_le32(&body[block::RSA_M], rsa_primitives.m);
  put_reversed(body, block::RSA_SIGNATURE, signature, block::RSA_NUMBER_SIZE);
  return body;
}

Bytes generate_ecdsa_signature_block(ByteView digest, std::uint8_t curve_id, ByteView pubkey_point,
                                     ByteView signature_rs) {
  Bytes body(block::BODY_SIZE, 0);
  body[block::MAGIC] = SIG_BLOCK_MAGIC;
  body[block::VERSION] = SIG_BLOCK_VERSION_ECDSA;
  std::size_t curve_offset = 0;
  std::size_t field_size = 0;
  std::size_t digest_size = 0;
  if (curve_id == CURVE_ID_P192 || curve_id == CURVE_ID_P256) {
    body[block::ECDSA_SHA_VERSION] = ECDSA_SHA_256;
    curve_offset = block::ECDSA256_CURVE_ID;
    field_size = block::ECDSA256_FIELD_SIZE;
    digest_size = 32;
  } else if (curve_id == CURVE_ID_P384) {
    body[block::ECDSA_SHA_VERSION] = ECDSA_SHA_384;
    curve_offset = block::ECDSA384_CURVE_ID;
    field_size = block::ECDSA384_FIELD_SIZE;
    digest_size = 48;
  } else {
    throw FatalError("Invalid ECDSA curve ID detected while generating ECDSA signature block.");
  }
  if (digest.size() != digest_size || pubkey_point.size() > field_size || signature_rs.size() > field_size) {
    throw std::logic_error("ECDSA signature block fields have the wrong size");
  }
  put(body, block::DIGEST, digest);
  body[curve_offset] = curve_id;
  put(body, curve_offset + 1, pubkey_point);
  put(body, curve_offset + 1 + field_size, signature_rs);
  return body;
}

Bytes complete_signature_block(Bytes body) {
  if (body.size() != block::BODY_SIZE) throw FatalError("Incorrect signature block size.");
  const std::uint32_t crc = calc_crc(body);
  body.resize(SIG_BLOCK_SIZE, 0);
  put_le32(&body[block::CRC], crc);
  return body;
}

std::optional<Bytes> validate_signature_block(ByteView image_content, std::size_t sig_blk_num) {
  if (image_content.size() < SECTOR_SIZE || sig_blk_num >= SIG_BLOCK_MAX_COUNT) return std::nullopt;
  const ByteView sig_block =
      image_content.subspan(image_content.size() - SECTOR_SIZE + SIG_BLOCK_SIZE * sig_blk_num, SIG_BLOCK_SIZE);
  const std::uint8_t version = sig_block[block::VERSION];
  const bool valid = sig_block[block::MAGIC] == SIG_BLOCK_MAGIC &&
                     (version == SIG_BLOCK_VERSION_RSA || version == SIG_BLOCK_VERSION_ECDSA) &&
                     get_le32(&sig_block[block::CRC]) == calc_crc(sig_block.first(block::BODY_SIZE));
  if (!valid) return std::nullopt;
  log::print("Signature block " + std::to_string(sig_blk_num) + " is valid (" +
             (version == SIG_BLOCK_VERSION_RSA ? "RSA" : "ECDSA") + ").");
  return Bytes(sig_block.begin(), sig_block.end());
}

ByteView block_public_key_bytes(ByteView sig_block) {
  if (sig_block[block::VERSION] == SIG_BLOCK_VERSION_RSA) return sig_block.subspan(block::RSA_N, block::RSA_KEY_SIZE);
  if (is_sha384_block(sig_block)) return sig_block.subspan(block::ECDSA384_CURVE_ID, 1 + block::ECDSA384_FIELD_SIZE);
  return sig_block.subspan(block::ECDSA256_CURVE_ID, 1 + block::ECDSA256_FIELD_SIZE);
}

void signature_info_v2(InputFile& datafile) {
  const Bytes image = datafile.read_all();
  if (image.size() < SECTOR_SIZE || image.size() % SECTOR_SIZE != 0) {
    throw FatalError("Invalid datafile. Data size should be non-zero & a multiple of 4096.");
  }
  const ByteView data = ByteView(image).first(image.size() - SECTOR_SIZE);
  std::optional<Bytes> sha256;
  std::optional<Bytes> sha384;
  for (std::size_t k = 0; k < SIG_BLOCK_MAX_COUNT; ++k) {
    const auto sig_block = validate_signature_block(image, k);
    if (!sig_block) {
      log::print("Signature block " + std::to_string(k) + " absent/invalid. Skipping checking next blocks...");
      return;
    }
    const ByteView blk(*sig_block);
    const bool sha384_block = is_sha384_block(blk);
    Bytes& image_digest = sha384_block ? (sha384 ? *sha384 : sha384.emplace(_sha384_digest(data)))
                                       : (sha256 ? *sha256 : sha256.emplace(_sha256_digest(data)));
    if (!std::equal(image_digest.begin(), image_digest.end(), blk.begin() + block::DIGEST)) {
      throw FatalError("Digest in signature block " + std::to_string(k) + " doesn't match the image digest.");
    }
    log::print("Public key digest for block " + std::to_string(k) + ": " +
               to_hex(_sha256_digest(block_public_key_bytes(blk)), " "));
  }
}

}  // namespace tarnsecure
