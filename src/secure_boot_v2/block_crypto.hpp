// SPDX-License-Identifier: Apache-2.0
#pragma once

// The signature operations behind Secure Boot V2 blocks, shared by signing and verification.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/bytes.hpp"
#include "common/files.hpp"
#include "common/ossl.hpp"
#include "keys/keys.hpp"
#include "secure_boot_v2/signature_block.hpp"
#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure::sbv2 {

// The SHA-256 and SHA-384 digests of one content, each computed at most once however many
// blocks ask for it. The content is held in memory, or handed over in pieces by a source.
class ContentDigests {
 public:
  using Sink = std::function<void(ByteView)>;
  // Hands the whole content to the sink, in order.
  using Source = std::function<void(const Sink&)>;

  explicit ContentDigests(ByteView data);
  explicit ContentDigests(Source source) : source_(std::move(source)) {}

  // Makes those of the named digests that are not known yet, in one pass over the content;
  // no pass when there are none.
  void compute(bool sha256, bool sha384);
  const Bytes& sha256();
  const Bytes& sha384();
  bool has_sha256() const { return sha256_.has_value(); }
  // The digest that a block of this hash kind holds.
  const Bytes& of(const SignatureBlock& block) { return block.sha384() ? sha384() : sha256(); }

 private:
  Source source_;
  std::optional<Bytes> sha256_;
  std::optional<Bytes> sha384_;
};

// The valid block at each position of a signature sector, if any. The digests that those
// blocks name are computed on the way, in one pass over the content.
std::array<std::optional<SignatureBlock>, SIG_BLOCK_MAX_COUNT> read_sector_blocks(ByteView sector,
                                                                                  ContentDigests& digests);

// What an ECDSA curve means in a block: the width of its numbers, its id and its hash.
struct EcdsaScheme {
  int curve_len = 0;
  std::uint8_t curve_id = 0;
  bool sha384 = false;
};

// The scheme of a signing key's curve; "Invalid ECDSA curve instance." for any other curve.
EcdsaScheme ecdsa_scheme(EcCurve curve);

// RSA-PSS (MGF1-SHA-256, salt 32) over a precomputed SHA-256 digest; big-endian signature.
Bytes rsa_pss_sign(EVP_PKEY* key, ByteView digest);
bool rsa_pss_verify(EVP_PKEY* key, ByteView digest, ByteView signature);

// ECDSA with a random nonce over a precomputed digest; DER signature.
Bytes ecdsa_sign(EVP_PKEY* key, ByteView digest, bool sha384);
bool ecdsa_verify(EVP_PKEY* key, ByteView digest, ByteView der_signature, bool sha384);

// Whether the key made the block's signature over the digest, judged by the key's own kind: an
// RSA key checks RSA blocks; an ECDSA key checks ECDSA blocks whose hash kind belongs to its
// curve (SHA-384 to P-384, SHA-256 to P-192 and P-256), reading r and s at its curve's width.
// Whether the block holds this key is a separate question.
bool signature_made_by(EVP_PKEY* key, const SignatureBlock& sig_block, ByteView digest);

// The HSM configuration; every failure of reading it, except an interruption, is reported
// as a FatalError in the file-format wording.
HsmConfig read_hsm_config_or_fail(InputFile& configfile, bool ask_pin = true);

}  // namespace tarnsecure::sbv2
