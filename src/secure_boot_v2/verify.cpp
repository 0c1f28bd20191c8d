#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "secure_boot_v1/secure_boot_v1.hpp"
#include "secure_boot_v2/block_crypto.hpp"
#include "secure_boot_v2/image_reader.hpp"
#include "secure_boot_v2/secure_boot_v2.hpp"
#include "secure_boot_v2/signature_block.hpp"
#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure {
namespace {

bool is_sha384_block(ByteView sig_block) {
  return sig_block[block::VERSION] == SIG_BLOCK_VERSION_ECDSA && sig_block[block::ECDSA_SHA_VERSION] == ECDSA_SHA_384;
}

// Whether an RSA key made the signature of a block whose digest has been checked.
bool rsa_block_signed_by(EVP_PKEY* key, ByteView sig_block, ByteView digest) {
  if (sig_block[block::VERSION] != SIG_BLOCK_VERSION_RSA) return false;
  const Bytes signature = reversed(sig_block.subspan(block::RSA_SIGNATURE, block::RSA_NUMBER_SIZE));
  return sbv2::rsa_pss_verify(key, digest, signature);
}

// Whether an ECDSA key made the signature of a block whose digest has been checked. The hash
// kind and the curve id must name one of the forms that signing writes (SHA-256 with P-192 or
// P-256, SHA-384 with P-384); any other block is not one the key signed.
bool ecdsa_block_signed_by(EVP_PKEY* key, ByteView sig_block, ByteView digest) {
  if (sig_block[block::VERSION] != SIG_BLOCK_VERSION_ECDSA) return false;
  const std::uint8_t hash_kind = sig_block[block::ECDSA_SHA_VERSION];
  std::size_t curve_offset = 0;
  std::size_t field_size = 0;
  if (hash_kind == ECDSA_SHA_256) {
    curve_offset = block::ECDSA256_CURVE_ID;
    field_size = block::ECDSA256_FIELD_SIZE;
  } else if (hash_kind == ECDSA_SHA_384) {
    curve_offset = block::ECDSA384_CURVE_ID;
    field_size = block::ECDSA384_FIELD_SIZE;
  } else {
    return false;
  }
  std::size_t length = 0;
  switch (sig_block[curve_offset]) {
    case CURVE_ID_P192:
      length = 24;
      break;
    case CURVE_ID_P256:
      length = 32;
      break;
    case CURVE_ID_P384:
      length = 48;
      break;
    default:
      return false;
  }
  if ((length == 48) != (hash_kind == ECDSA_SHA_384)) return false;
  const ByteView signature_rs = sig_block.subspan(curve_offset + 1 + field_size, 2 * length);
  return sbv2::ecdsa_verify(key, digest, sbv2::ecdsa_der_from_rs(signature_rs, length), hash_kind == ECDSA_SHA_384);
}

}  // namespace

void verify_signature_v2(bool hsm, InputFile* hsm_config, InputFile* keyfile, InputFile& datafile, bool skip_padding) {
  std::vector<InputFile> hsm_key;
  InputFile* key_source = keyfile;
  if (hsm) {
    if (hsm_config == nullptr) throw FatalError("Config file is required to extract public key from an external HSM.");
    require_hsm_support();
    const HsmConfig config = sbv2::read_hsm_config_or_fail(*hsm_config);
    hsm_key = extract_pubkey_from_hsm(config);
    if (hsm_key.empty()) throw std::logic_error("the HSM handed back no public key");
    key_source = &hsm_key.front();
  } else if (keyfile == nullptr) {
    throw FatalError("Key file is required to verify signature without an external HSM. Supply it with --keyfile.");
  }
  const PkeyPtr key = _get_sbv2_pub_key(*key_source);
  const bool rsa_key = EVP_PKEY_is_a(key.get(), "RSA") == 1;

  const Bytes image = sbv2::read_image(datafile);
  if (!skip_padding && (image.size() < SECTOR_SIZE || image.size() % SECTOR_SIZE != 0)) {
    throw FatalError("Invalid datafile. Data size should be non-zero & a multiple of 4096.");
  }
  if (image.size() < SECTOR_SIZE) throw FatalError("Invalid datafile. File too small (must be at least 4096 bytes).");

  sbv2::ContentDigests digests(ByteView(image).first(image.size() - SECTOR_SIZE));
  bool verified = false;
  for (std::size_t n = 0; n < SIG_BLOCK_MAX_COUNT; ++n) {
    const auto stored = validate_signature_block(image, n);
    if (!stored) {
      log::print("Signature block " + std::to_string(n) + " invalid. Skipping.");
      continue;
    }
    const ByteView sig_block(*stored);
    const Bytes& digest = is_sha384_block(sig_block) ? digests.sha384() : digests.sha256();
    const ByteView blk_digest = sig_block.subspan(block::DIGEST, digest.size());
    if (!std::equal(digest.begin(), digest.end(), blk_digest.begin())) {
      throw FatalError("Signature block image digest does not match the actual image digest " +
                       byte_string_literal(digest) + ". Expected " + byte_string_literal(blk_digest) + ".");
    }
    const bool signed_by_key = rsa_key ? rsa_block_signed_by(key.get(), sig_block, digest)
                                       : ecdsa_block_signed_by(key.get(), sig_block, digest);
    if (signed_by_key) {
      log::print("Signature block " + std::to_string(n) + " verification successful using the supplied key (" +
                 (rsa_key ? "RSA" : "ECDSA") + ").");
      verified = true;
    } else {
      log::print("Signature block " + std::to_string(n) +
                 " is not signed by the supplied key. Checking the next block...");
    }
  }
  if (!verified) throw FatalError("Checked all blocks. Signature could not be verified with the provided key.");
}

void verify_signature(const std::string& version, bool hsm, InputFile* hsm_config, InputFile* keyfile,
                      InputFile& datafile, bool skip_padding) {
  if (version == "1") {
    verify_signature_v1(keyfile, datafile);
  } else if (version == "2") {
    verify_signature_v2(hsm, hsm_config, keyfile, datafile, skip_padding);
  } else {
    throw std::invalid_argument("unknown secure boot version \"" + version + "\"");
  }
}

}  // namespace tarnsecure
