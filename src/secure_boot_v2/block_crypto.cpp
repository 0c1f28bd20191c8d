// SPDX-License-Identifier: Apache-2.0
#include "secure_boot_v2/block_crypto.hpp"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "common/digest.hpp"
#include "common/tool.hpp"
#include "keys/ecdsa_signature.hpp"
#include "secure_boot_v2/signature_block.hpp"

namespace tarnsecure::sbv2 {
namespace {

// Wraps OpenSSL's signing and checking of digests for signature blocks, and works out the digests
// those blocks need. Content flows through ContentDigests into SHA-256, SHA-384 or both, and the
// results are kept for later blocks. Signing and verifying each build a fresh context, initialise
// it for one operation, set its parameters and then run it on a finished digest. signature_made_by
// joins these parts by converting a block's little-endian signature into the form OpenSSL reads.
constexpr int PSS_SALT_LENGTH = 32;

Ossl<EVP_PKEY_CTX> pkey_ctx(EVP_PKEY* key) {
  return Ossl<EVP_PKEY_CTX>(
      ossl_check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), "EVP_PKEY_CTX_new_from_pkey"));
}

// Call this after the sign or verify init, because OpenSSL takes these settings only on an
// initialised context. Padding goes first, since the salt length and MGF1 hash are accepted only
// once PSS is selected.
void set_pss_parameters(EVP_PKEY_CTX* ctx) {
  ossl_check(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING), "EVP_PKEY_CTX_set_rsa_padding");
  ossl_check(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()), "EVP_PKEY_CTX_set_signature_md");
  ossl_check(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, PSS_SALT_LENGTH), "EVP_PKEY_CTX_set_rsa_pss_saltlen");
  ossl_check(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()), "EVP_PKEY_CTX_set_rsa_mgf1_md");
}

// The first EVP_PKEY_sign call, with no buffer, only reports the largest possible length; the
// second one signs.
Bytes sign_digest(EVP_PKEY_CTX* ctx, ByteView digest) {
  std::size_t length = 0;
  ossl_check(EVP_PKEY_sign(ctx, nullptr, &length, digest.data(), digest.size()), "EVP_PKEY_sign");
  Bytes signature(length);
  ossl_check(EVP_PKEY_sign(ctx, signature.data(), &length, digest.data(), digest.size()), "EVP_PKEY_sign");
  // A DER-encoded ECDSA signature can be shorter than the reported maximum, so unused bytes at the
  // end are cut off.
  signature.resize(length);
  return signature;
}

// A signature that does not verify is an answer, not a failure: OpenSSL's reasons for it are
// dropped. Setting up the check is a failure.
bool verify_digest(EVP_PKEY_CTX* ctx, ByteView digest, ByteView signature) {
  const int result = EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size());
  ERR_clear_error();
  // EVP_PKEY_verify can return a negative value, which would count as true in a plain boolean
  // test.
  return result == 1;
}

const EVP_MD* ecdsa_md(bool sha384) { return sha384 ? EVP_sha384() : EVP_sha256(); }

}  // namespace

// The lambda keeps the view and not the bytes, so the data must outlive this object.
ContentDigests::ContentDigests(ByteView data) : source_([data](const Sink& sink) { sink(data); }) {}

void ContentDigests::compute(bool sha256, bool sha384) {
  std::optional<Hasher> sha256_hasher;
  std::optional<Hasher> sha384_hasher;
  // A hasher exists only for a digest that is both requested and still unknown.
  if (sha256 && !sha256_) sha256_hasher.emplace(EVP_sha256());
  if (sha384 && !sha384_) sha384_hasher.emplace(EVP_sha384());
  if (!sha256_hasher && !sha384_hasher) return;
  source_([&](ByteView piece) {
    if (sha256_hasher) sha256_hasher->update(piece);
    if (sha384_hasher) sha384_hasher->update(piece);
  });
  if (sha256_hasher) sha256_ = sha256_hasher->finish();
  if (sha384_hasher) sha384_ = sha384_hasher->finish();
}

const Bytes& ContentDigests::sha256() {
  compute(true, false);
  return *sha256_;
}

const Bytes& ContentDigests::sha384() {
  compute(false, true);
  return *sha384_;
}

std::array<std::optional<SignatureBlock>, SIG_BLOCK_MAX_COUNT> read_sector_blocks(ByteView sector,
                                                                                  ContentDigests& digests) {
  std::array<std::optional<SignatureBlock>, SIG_BLOCK_MAX_COUNT> blocks;
  bool sha256 = false;
  bool sha384 = false;
  for (std::size_t n = 0; n < SIG_BLOCK_MAX_COUNT; ++n) {
    blocks[n] = read_signature_block(sector, n);
    // The conditional picks which flag to set. A sector with one SHA-256 block and one SHA-384
    // block sets both, and the content is still read once.
    if (blocks[n]) (blocks[n]->sha384() ? sha384 : sha256) = true;
  }
  digests.compute(sha256, sha384);
  return blocks;
}

EcdsaScheme ecdsa_scheme(EcCurve curve) {
  switch (curve) {
    case EcCurve::P192:
      return {192, CURVE_ID_P192, false};
    case EcCurve::P256:
      return {256, CURVE_ID_P256, false};
    case EcCurve::P384:
      return {384, CURVE_ID_P384, true};
    case EcCurve::Other:
      break;
  }
  throw FatalError("Invalid ECDSA curve instance.");
}

Bytes rsa_pss_sign(EVP_PKEY* key, ByteView digest) {
  auto ctx = pkey_ctx(key);
  ossl_check(EVP_PKEY_sign_init(ctx.get()), "EVP_PKEY_sign_init");
  set_pss_parameters(ctx.get());
  return sign_digest(ctx.get(), digest);
}

bool rsa_pss_verify(EVP_PKEY* key, ByteView digest, ByteView signature) {
  auto ctx = pkey_ctx(key);
  ossl_check(EVP_PKEY_verify_init(ctx.get()), "EVP_PKEY_verify_init");
  set_pss_parameters(ctx.get());
  return verify_digest(ctx.get(), digest, signature);
}

Bytes ecdsa_sign(EVP_PKEY* key, ByteView digest, bool sha384) {
  auto ctx = pkey_ctx(key);
  ossl_check(EVP_PKEY_sign_init(ctx.get()), "EVP_PKEY_sign_init");
  // With the hash named, OpenSSL refuses a digest of the wrong length: it expects 48 bytes for
  // SHA-384 and 32 for SHA-256.
  ossl_check(EVP_PKEY_CTX_set_signature_md(ctx.get(), ecdsa_md(sha384)), "EVP_PKEY_CTX_set_signature_md");
  return sign_digest(ctx.get(), digest);
}

bool ecdsa_verify(EVP_PKEY* key, ByteView digest, ByteView der_signature, bool sha384) {
  auto ctx = pkey_ctx(key);
  ossl_check(EVP_PKEY_verify_init(ctx.get()), "EVP_PKEY_verify_init");
  ossl_check(EVP_PKEY_CTX_set_signature_md(ctx.get(), ecdsa_md(sha384)), "EVP_PKEY_CTX_set_signature_md");
  return verify_digest(ctx.get(), digest, der_signature);
}

bool signature_made_by(EVP_PKEY* key, const SignatureBlock& sig_block, ByteView digest) {
  if (EVP_PKEY_is_a(key, "RSA") == 1) {
    return sig_block.is_rsa() && rsa_pss_verify(key, digest, reversed(sig_block.signature()));
  }
  if (sig_block.is_rsa() || !sig_block.hash_kind_known()) return false;
  // A curve without a scheme throws FatalError here instead of returning false.
  const EcdsaScheme scheme = ecdsa_scheme(ec_curve(key));
  if (scheme.sha384 != sig_block.sha384()) return false;
  // Bits to bytes: 256 / 8 gives 32 bytes each for r and s, and P-384 gives 48.
  const std::size_t length = static_cast<std::size_t>(scheme.curve_len) / 8;
  return ecdsa_verify(key, digest, ecdsa_der_from_little_endian(sig_block.signature(), length), scheme.sha384);
}

HsmConfig read_hsm_config_or_fail(InputFile& configfile, bool ask_pin) {
  try {
    return read_hsm_config(configfile, ask_pin);
  } catch (const tarntool::Interrupted&) {
    // Rethrown unchanged, so an interruption is not reported as a badly formatted file.
    throw;
  } catch (const std::exception& e) {
    throw FatalError("Incorrect HSM config file format (" + std::string(e.what()) + ").");
  }
}

}  // namespace tarnsecure::sbv2
