// SPDX-License-Identifier: Apache-2.0
#pragma once

// The keys that make new Secure Boot V2 blocks, whatever holds them: a private-key file, a
// pre-calculated signature with its public key, the HSM, a command that signs, a token. Each
// is a BlockSigner: a public key, known before the contents are hashed, and a way to sign the
// digest of the contents.
//
// make_signature_blocks is the one path on which every new block is made. The contents are
// hashed once for all the keys; each signature is verified with its key's public key, built
// into a block, and the finished block is checked as the chip checks it, with the public key
// that the block itself stores. A signature that fails is never built into a returned block,
// so nothing that does not verify can be written.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/companion.hpp"
#include "common/files.hpp"
#include "common/ossl.hpp"
#include "secure_boot_v2/block_crypto.hpp"
#include "tarn_hsm_sign/hsm.hpp"
#include "tarnsecure/messages.hpp"

namespace tarnsecure::sbv2 {

// Where a signature comes from; it names the fault when the signature does not verify.
enum class SignatureOrigin {
  // Made by this run with a private key it holds (a key file): the key is damaged. "The
  // signature just made does not verify with the key's public key; the key file may be
  // damaged."
  MadeHere,
  // Handed in from outside (a signature file, the HSM, a signer command): it is not the
  // signature of that public key. "Signature verification failed: Invalid Signature\nThe
  // pre-calculated signature has not been signed using the given public key."
  HandedIn,
  // Made by a key that a token holds (a pkcs11: URI): the private key that signed is not the
  // pair of the public key that the token shows. "Signature verification failed: Invalid
  // Signature\nThe signature that the token made does not verify with the token's public key."
  Token,
};

// Signs a digest: SHA-256 (32 bytes), or SHA-384 (48 bytes) for a P-384 key. The signature
// may come in any form that a pre-calculated signature file may take: for RSA the RSA-PSS
// signature (MGF1-SHA-256, salt 32), most significant byte first; for ECDSA the DER SEQUENCE
// of r and s.
using DigestSigner = std::function<Bytes(ByteView digest)>;

struct BlockSigner {
  PkeyPtr public_key;  // accepted for Secure Boot V2; it chooses the digest, and the block stores it
  DigestSigner sign;
  SignatureOrigin origin = SignatureOrigin::MadeHere;
};

// A private key, loaded and accepted for Secure Boot V2: it signs here.
BlockSigner private_key_signer(PkeyPtr private_key);
// A signature made before, over the digest of these contents, with its public key.
BlockSigner pre_calculated_signer(PkeyPtr public_key, Bytes signature);
// A signature that something outside makes when it is handed the digest (an HSM, a command).
BlockSigner external_signer(PkeyPtr public_key, DigestSigner sign);
// A key that a token holds: its public key, and the signatures that the token makes in the
// session the key keeps open for as long as a copy of the signer lives.
BlockSigner token_key_signer(std::unique_ptr<TokenKey> key);

// Whether the key's blocks hold the SHA-384 digest (P-384) rather than the SHA-256 one.
bool signs_sha384(const EVP_PKEY* public_key);

// The finished 1216-byte blocks, one per signer in order, concatenated; empty for no signer.
// Raises FatalError, in the words of the signer's origin, for a signature that does not verify.
Bytes make_signature_blocks(const std::vector<BlockSigner>& signers, ContentDigests& digests);

// The number of keys that sign: the key files, or, when signatures are handed in (signatures
// > 0), the public keys, which must be as many. Refuses more keys than the empty blocks after
// the sig_block_num kept ones, and tells the messages found_line (where the signatures come from) and the count.
std::size_t count_signing_keys(std::size_t keyfiles, std::size_t pub_keys, std::size_t signatures,
                               std::size_t sig_block_num, MessageSink& messages,
                               std::string_view found_line = "Pre-calculated signatures found...");

// The signature sector: the kept blocks, then one new block per signer, filled with 0xFF to
// 4096 bytes; total_sig_blocks receives the number of blocks it holds. Refuses no signer.
Bytes make_signature_sector(Bytes kept_blocks, const std::vector<BlockSigner>& signers, ContentDigests& digests,
                            std::size_t& total_sig_blocks);

// A PEM private-key file.
BlockSigner key_file_signer(InputFile& keyfile);

// Each pre-calculated signature with its public-key file (PEM), the first with the first.
std::vector<BlockSigner> pre_calculated_signers(const std::vector<InputFile*>& signature,
                                                const std::vector<InputFile*>& pub_key);

// Each command that signs with its public-key file, the first with the first (see command_signer.hpp).
std::vector<BlockSigner> command_signers(const std::vector<std::string>& signer_command,
                                         const std::vector<InputFile*>& pub_key);

// The key of the HSM configuration signs the digest of the contents at once, so that its
// signature is then counted like a pre-calculated one; it is checked with the public key of the
// first pub_key file, or the one the token holds.
BlockSigner hsm_config_signer(const std::vector<InputFile*>& pub_key, InputFile* hsm_config, ContentDigests& digests,
                              MessageSink& messages);

// How a data file is signed: the contents as sign-data settles them, and the signers, made once
// the contents are planned (a signer may need their digest first, as an HSM that signs before
// the keys are counted) and counted against the blocks left free after the sig_block_num kept ones.
struct FileSigning {
  bool append_signatures = false;
  bool skip_padding = false;
  bool pre_calculated = false;  // the signatures were made before: the data must be sector aligned
  bool in_place = false;        // the output replaces the data file, which is closed before
  std::function<std::vector<BlockSigner>(ContentDigests& digests, std::size_t sig_block_num)> signers;
};

struct SignedFile {
  std::uint64_t signed_bytes = 0;  // the contents that the blocks sign, padding included
  std::size_t signature_blocks = 0;
};

// Signs the data file into `out`: the contents, then the signature sector, written once every
// block is made and verified, then put in place with its companion, if it has one.
SignedFile sign_file(InputFile& datafile, ImageOutput& out, const FileSigning& signing, MessageSink& messages);

}  // namespace tarnsecure::sbv2
