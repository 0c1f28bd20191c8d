#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/tool.hpp"
#include "keys/ecdsa_signature.hpp"
#include "keys/keys.hpp"
#include "secure_boot_v2/block_crypto.hpp"
#include "secure_boot_v2/image_reader.hpp"
#include "secure_boot_v2/secure_boot_v2.hpp"
#include "secure_boot_v2/signature_block.hpp"
#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure {
namespace {

// Whether an RSA key made the signature of a block whose digest has been checked.
bool rsa_block_signed_by(EVP_PKEY* key, const SignatureBlock& sig_block, ByteView digest) {
  if (!sig_block.is_rsa()) return false;
  return sbv2::rsa_pss_verify(key, digest, reversed(sig_block.signature()));
}

// The width of r and s on the curve that an ECDSA block's key names, or none for an unknown id.
std::optional<std::size_t> ecdsa_number_size(const SignatureBlock& sig_block) {
  switch (sig_block.public_key()[key_encoding::ECDSA_CURVE_ID]) {
    case CURVE_ID_P192:
      return 24;
    case CURVE_ID_P256:
      return 32;
    case CURVE_ID_P384:
      return 48;
    default:
      return std::nullopt;
  }
}

// Whether an ECDSA key made the signature of a block whose digest has been checked. The hash
// kind and the curve id must name one of the forms that signing writes (SHA-256 with P-192 or
// P-256, SHA-384 with P-384); any other block is not one the key signed.
bool ecdsa_block_signed_by(EVP_PKEY* key, const SignatureBlock& sig_block, ByteView digest) {
  if (sig_block.is_rsa() || !sig_block.hash_kind_known()) return false;
  const std::optional<std::size_t> length = ecdsa_number_size(sig_block);
  if (!length || (*length == 48) != sig_block.sha384()) return false;
  return sbv2::ecdsa_verify(key, digest, ecdsa_der_from_little_endian(sig_block.signature(), *length),
                            sig_block.sha384());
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
    const SignatureBlock& sig_block = *stored;
    const Bytes& digest = sig_block.sha384() ? digests.sha384() : digests.sha256();
    const ByteView blk_digest = sig_block.digest();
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

}  // namespace tarnsecure
