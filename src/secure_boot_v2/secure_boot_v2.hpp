// SPDX-License-Identifier: Apache-2.0
#pragma once

// Secure Boot V2 signing and verification.

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/companion.hpp"
#include "common/files.hpp"
#include "common/key_ref.hpp"
#include "secure_boot_v2/signature_block.hpp"
#include "tarnsecure/messages.hpp"

namespace tarnsecure {

// Refuses to replace a data file that begins like a key file, with a PEM block (a private key,
// most often given as the data file by mistake): signed in place, it would be lost.
void refuse_replacing_a_key(InputFile& datafile);

// One finished 1216-byte block per private-key file, in order, concatenated.
Bytes generate_signature_block_using_private_key(std::vector<InputFile>& keyfiles, ByteView contents);

// One finished block per (signature, public key) pair, in order, concatenated. Each
// signature is verified against its public key first.
Bytes generate_signature_block_using_pre_calculated_signature(std::vector<InputFile>& signature,
                                                              std::vector<InputFile>& pub_key, ByteView contents);

// The hash of the digest that a key signs: SHA-384 for P-384 keys, SHA-256 for all others.
enum class ImageHash { sha256, sha384 };

// What image_digest_v2 computed: the digest, and how many bytes it covers, padding included.
struct ImageDigestResult {
  Bytes digest;
  std::uint64_t digested_bytes = 0;
};

// Prepares an image for a signer outside this program. The contents are settled as sign-data
// settles them (padding, or the image without its sector when blocks are appended), and their
// digest is written raw to `out`, or shown in hexadecimal without it. `padded` receives the data file followed by its
// padding: the file that sign-data is then given with the signature. Both outputs, when given, are put in place before
// the call returns.
ImageDigestResult image_digest_v2(ImageHash hash, bool append_signatures, bool skip_padding, OutputFile* padded,
                                  OutputFile* out, InputFile& datafile, MessageSink& messages);

// What verification finds at one block position.
enum class BlockVerdict {
  Invalid,         // no valid block there
  DigestMismatch,  // the block's digest is not that of the data, which ends the run
  NotSigned,       // the key did not make the block's signature
  OtherPublicKey,  // the key made the signature, but the block holds another public key, which
                   // is the key the chip checks and verifies with
  Verified,
};

struct BlockCheck {
  std::size_t index = 0;
  std::optional<SignatureBlock> block;  // when valid
  BlockVerdict verdict = BlockVerdict::Invalid;
  bool holds_key = false;  // the block holds the supplied public key
  // Verification by key digests: whether the digest of the public key that the block holds is
  // one of them. Absent when verifying with a key.
  std::optional<bool> key_digest_listed;
};

// Every block position of one verification, in order, and its outcome.
struct VerificationReport {
  std::vector<BlockCheck> blocks;
  // Why the image does not verify: the first valid block whose digest is not that of the data,
  // or no block verified. Absent when it verifies.
  std::optional<std::string> failure;
  bool verified() const { return !failure; }
};

// Checks the image with one public key, loaded and accepted for Secure Boot V2 (by
// read_sbv2_public_key, a token or the HSM): it verifies when at least one block of the signature
// sector was made by the key and holds that key. An image that does not verify is a report with a
// failure; one that cannot be checked (its size) is thrown.
VerificationReport verify_signature_v2_with_key(EVP_PKEY* key, InputFile& datafile, bool skip_padding = false);

// The check that a chip makes with the public-key digests it holds (up to three): the image
// verifies when at least one block holds a public key whose digest is listed and that key made
// the block's signature. The digests are 32 bytes each.
VerificationReport verify_signature_v2_with_key_digests(const std::vector<Bytes>& key_digests, InputFile& datafile,
                                                        bool skip_padding = false);

// Which blocks remove-signature takes out: the block at a position, or every valid block that
// holds the public key of a key file or whose public key has a given digest. Exactly one is set.
struct BlockSelection {
  std::optional<std::int64_t> index;
  InputFile* pub_key = nullptr;           // a PEM public or private key
  std::optional<std::string> key_digest;  // 64 hexadecimal digits, or a file of 32 bytes
};

// What remove-signature did.
struct RemovalReport {
  struct Removed {
    std::size_t index = 0;  // the block's position before the removal
    Bytes public_key_digest;
  };
  std::vector<Removed> removed;
  std::size_t remaining = 0;         // valid blocks left in the signature sector
  std::uint64_t data_size = 0;       // the bytes before the signature sector, which stay as they are
  bool sector_removed = false;       // no valid block was left, so the output is the data alone
  std::vector<std::size_t> dropped;  // positions of invalid blocks, which the new sector leaves out
};

// Removes the selected blocks from the signature sector at the end of the image: the valid
// blocks that stay move up in their order, every other position becomes 0xFF (an invalid block
// too, which would stop the chip before the valid ones behind it), and without any valid block left
// the sector goes, leaving the data that was signed. Writes `output`, or replaces the data file
// without it (durably). Every refusal comes before anything is written. companion, when given,
// is made from the new image and put in place with it.
RemovalReport remove_signature_v2(const BlockSelection& selection, const std::optional<std::string>& output,
                                  InputFile& datafile, MessageSink& messages, CompanionOutput* companion = nullptr);

}  // namespace tarnsecure
