// SPDX-License-Identifier: Apache-2.0
#include "secure_boot_v2/block_signer.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "common/tool.hpp"
#include "keys/ecdsa_signature.hpp"
#include "keys/keys.hpp"
#include "secure_boot_v2/signature_block.hpp"

namespace tarnsecure::sbv2 {
namespace {

bool is_rsa(const EVP_PKEY* key) { return EVP_PKEY_is_a(key, "RSA") == 1; }

bool equal_bytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

[[noreturn]] void refuse(SignatureOrigin origin) {
  switch (origin) {
    case SignatureOrigin::MadeHere:
      throw VerificationError(
          "The signature just made does not verify with the key's public key; the key file may be damaged.");
    case SignatureOrigin::Token:
      throw VerificationError(
          "Signature verification failed: Invalid Signature\n"
          "The signature that the token made does not verify with the token's public key.");
    case SignatureOrigin::HandedIn:
      break;
  }
  throw VerificationError(
      "Signature verification failed: Invalid Signature\n"
      "The pre-calculated signature has not been signed using the given public key.");
}

bool signature_verifies(EVP_PKEY* key, ByteView digest, ByteView signature) {
  if (is_rsa(key)) return rsa_pss_verify(key, digest, signature);
  return ecdsa_verify(key, digest, signature, signs_sha384(key));
}

SignatureBlock signature_block(EVP_PKEY* key, ByteView digest, ByteView signature) {
  if (is_rsa(key)) return generate_rsa_signature_block(digest, sbv2_rsa_primitives(key), signature);
  const EcdsaScheme scheme = ecdsa_scheme(ec_curve(key));
  return generate_ecdsa_signature_block(digest, scheme.curve_id, sbv2_ecdsa_public_point(key),
                                        ecdsa_little_endian_from_der(signature, scheme.curve_len));
}

// What the chip checks, with nothing taken from the key that made the block: its magic,
// version and CRC; the digest; the public key it stores, with the numbers that the chip's
// RSA hardware computes with; and the signature, verified with that stored key. The stored
// key must also be the signer's.
bool verifies_as_the_chip_checks(ByteView finished, EVP_PKEY* key, ByteView digest) {
  const auto sig_block = SignatureBlock::unpack(finished);
  if (!sig_block || !equal_bytes(sig_block->digest(), digest)) return false;
  const PkeyPtr stored = sbv2_public_key_from_encoding(sig_block->public_key(), sig_block->is_rsa());
  if (!stored || EVP_PKEY_eq(stored.get(), key) != 1) return false;
  if (!equal_bytes(sbv2_public_key_encoding(stored.get()), sig_block->public_key())) return false;
  return signature_made_by(stored.get(), *sig_block, digest);
}

Bytes make_block(const BlockSigner& signer, ContentDigests& digests) {
  EVP_PKEY* key = signer.public_key.get();
  const Bytes& digest = signs_sha384(key) ? digests.sha384() : digests.sha256();
  const Bytes signature = signer.sign(digest);
  if (!signature_verifies(key, digest, signature)) refuse(signer.origin);
  const SignatureBlock made = signature_block(key, digest, signature);
  const Bytes& finished = made.bytes();
  if (finished.size() != SIG_BLOCK_SIZE) throw VerificationError("Incorrect signature block size.");
  if (!verifies_as_the_chip_checks(finished, key, digest)) refuse(signer.origin);
  return finished;
}

}  // namespace

BlockSigner private_key_signer(PkeyPtr private_key) {
  PkeyPtr public_key = public_half(private_key.get());
  // Shared: a DigestSigner is copied about, the key is not.
  std::shared_ptr<EVP_PKEY> key(private_key.release(), EVP_PKEY_free);
  DigestSigner sign = [key](ByteView digest) {
    if (is_rsa(key.get())) return rsa_pss_sign(key.get(), digest);
    return ecdsa_sign(key.get(), digest, signs_sha384(key.get()));
  };
  return {std::move(public_key), std::move(sign), SignatureOrigin::MadeHere};
}

BlockSigner pre_calculated_signer(PkeyPtr public_key, Bytes signature) {
  return {std::move(public_key), [signature = std::move(signature)](ByteView) { return signature; },
          SignatureOrigin::HandedIn};
}

BlockSigner external_signer(PkeyPtr public_key, DigestSigner sign) {
  return {std::move(public_key), std::move(sign), SignatureOrigin::HandedIn};
}

BlockSigner token_key_signer(std::unique_ptr<TokenKey> key) {
  PkeyPtr public_key(ossl_check(EVP_PKEY_dup(key->public_key()), "EVP_PKEY_dup"));
  // Shared: a DigestSigner is copied about, and the key holds the token's session.
  std::shared_ptr<TokenKey> token(std::move(key));
  return {std::move(public_key), [token](ByteView digest) { return token->sign(digest); }, SignatureOrigin::Token};
}

bool signs_sha384(const EVP_PKEY* public_key) {
  return !is_rsa(public_key) && ecdsa_scheme(ec_curve(public_key)).sha384;
}

Bytes make_signature_blocks(const std::vector<BlockSigner>& signers, ContentDigests& digests) {
  // One pass over the contents makes every digest that the keys ask for.
  bool sha256 = false;
  bool sha384 = false;
  for (const auto& signer : signers) (signs_sha384(signer.public_key.get()) ? sha384 : sha256) = true;
  digests.compute(sha256, sha384);
  Bytes blocks;
  for (const auto& signer : signers) append(blocks, make_block(signer, digests));
  return blocks;
}

}  // namespace tarnsecure::sbv2
