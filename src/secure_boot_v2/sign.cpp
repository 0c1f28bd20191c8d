// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/companion.hpp"
#include "common/digest.hpp"
#include "common/image_data.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "keys/pem.hpp"
#include "secure_boot_v2/block_crypto.hpp"
#include "secure_boot_v2/block_signer.hpp"
#include "secure_boot_v2/command_signer.hpp"
#include "secure_boot_v2/contents_plan.hpp"
#include "secure_boot_v2/secure_boot_v2.hpp"
#include "secure_boot_v2/signature_block.hpp"
#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure {
namespace {

using sbv2::BlockSigner;
using sbv2::ContentDigests;
using sbv2::ContentsPlan;

// The contents that are signed: the first `length` bytes of the data, then `padding` bytes
// 0xFF, read from the data file in pieces whenever they are needed.
class SignedContents {
 public:
  SignedContents(ImageData& data, std::uint64_t length, std::size_t padding)
      : data_(data), length_(length), padding_(padding) {}

  std::uint64_t size() const { return length_ + padding_; }

  // Hands the contents to the sink, in order, in pieces.
  void read(const ContentDigests::Sink& sink) {
    data_.stream(length_, sink);
    if (padding_ > 0) sink(Bytes(padding_, 0xFF));
  }

  [[noreturn]] void changed() const { data_.changed(); }

 private:
  ImageData& data_;
  std::uint64_t length_;
  std::size_t padding_;
};

// The digests of the contents, made while the contents are copied into the output: the data
// file is read once, and what is signed is exactly what is written. Only a staged output,
// a temporary file removed unless the run succeeds, is written while hashing. An output
// written through (a pipe, a device) receives nothing before every block is made: it gets the
// contents in a second reading, which must find the bytes that were hashed.
class HashingCopy {
 public:
  HashingCopy(SignedContents& contents, ImageOutput& out)
      : contents_(contents), out_(out), digests_([this](const ContentDigests::Sink& hash) { pass(hash); }) {}

  ContentDigests& digests() { return digests_; }

  // The contents in the output, once every block is made. A failure to write is raised only
  // now, after every failure of the signing itself.
  void finish() {
    if (write_failure_) std::rethrow_exception(write_failure_);
    if (copied_) return;
    const bool sha384 = !digests_.has_sha256();
    Hasher again(sha384 ? EVP_sha384() : EVP_sha256());
    contents_.read([&](ByteView piece) {
      again.update(piece);
      out_.write(piece);
    });
    const Bytes digest = again.finish();
    const Bytes& hashed = sha384 ? digests_.sha384() : digests_.sha256();
    if (!std::equal(digest.begin(), digest.end(), hashed.begin(), hashed.end())) contents_.changed();
  }

 private:
  void pass(const ContentDigests::Sink& hash) {
    const bool copy = !copied_ && out_.staged();
    contents_.read([&](ByteView piece) {
      hash(piece);
      if (!copy || write_failure_) return;
      try {
        out_.write(piece);
      } catch (const std::system_error&) {
        write_failure_ = std::current_exception();
      }
    });
    copied_ = copied_ || copy;
  }

  SignedContents& contents_;
  ImageOutput& out_;
  ContentDigests digests_;
  bool copied_ = false;
  std::exception_ptr write_failure_;
};

}  // namespace

void refuse_replacing_a_key(InputFile& datafile) {
  if (!datafile.remaining()) return;  // a stream is no file to replace
  // A PEM key file is far shorter than this.
  SecretBytes head(64 * 1024);
  head.resize(datafile.peek(0, head));
  if (holds_pem_private_key(head)) {
    throw FatalError("The data file \"" + datafile.name() + "\" holds a private key; it is not signed in place.");
  }
  if (const auto label = leading_pem_label(head)) {
    throw FatalError("The data file \"" + datafile.name() + "\" holds a PEM " + *label +
                     "; it is not signed in place.");
  }
}

// The HSM's signature over the digest of the contents, with the public key it is checked
// against: that of the --pub-key file, or the one the HSM holds. The public key is read and the
// signature made in one session with one login.
BlockSigner sbv2::hsm_config_signer(const std::vector<InputFile*>& pub_key, InputFile* hsm_config,
                                    ContentDigests& digests, MessageSink& messages) {
  if (hsm_config == nullptr) throw FatalError("Config file is required to generate signature using an external HSM.");
  require_hsm_support();
  const HsmConfig config = sbv2::read_hsm_config_or_fail(*hsm_config);
  PkeyPtr public_key = pub_key.empty() ? nullptr : read_sbv2_public_key(*pub_key.front());
  const std::unique_ptr<TokenKey> key = hsm_config_key(config, !public_key, messages);
  if (!public_key) public_key = PkeyPtr(ossl_check(EVP_PKEY_dup(key->public_key()), "EVP_PKEY_dup"));
  // The digest that the token's key signs: a --pub-key of another kind then fails its
  // verification, as a pre-calculated signature of another key does.
  Bytes signature = key->sign(key->signs_sha384() ? digests.sha384() : digests.sha256());
  key->finish();
  return pre_calculated_signer(std::move(public_key), std::move(signature));
}

BlockSigner sbv2::key_file_signer(InputFile& keyfile) {
  return private_key_signer(load_sbv2_signing_key(keyfile.read_small_secret()));
}

std::vector<BlockSigner> sbv2::pre_calculated_signers(const std::vector<InputFile*>& signature,
                                                      const std::vector<InputFile*>& pub_key) {
  if (signature.size() != pub_key.size()) throw std::invalid_argument("signatures and public keys must pair up");
  std::vector<BlockSigner> signers;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    PkeyPtr public_key = read_sbv2_public_key(*pub_key[i]);
    signers.push_back(pre_calculated_signer(std::move(public_key), signature[i]->read_small()));
  }
  return signers;
}

// The public keys are all read before any command runs.
std::vector<BlockSigner> sbv2::command_signers(const std::vector<std::string>& signer_command,
                                               const std::vector<InputFile*>& pub_key) {
  if (signer_command.size() != pub_key.size()) {
    throw std::invalid_argument("signer commands and public keys must pair up");
  }
  std::vector<BlockSigner> signers;
  for (std::size_t i = 0; i < signer_command.size(); ++i) {
    PkeyPtr public_key = read_sbv2_public_key(*pub_key[i]);
    signers.push_back(command_signer(std::move(public_key), signer_command[i], pub_key[i]->name()));
  }
  return signers;
}

Bytes generate_signature_block_using_private_key(std::vector<InputFile>& keyfiles, ByteView contents) {
  ContentDigests digests(contents);
  std::vector<BlockSigner> signers;
  for (auto& keyfile : keyfiles) signers.push_back(sbv2::key_file_signer(keyfile));
  return sbv2::make_signature_blocks(signers, digests);
}

Bytes generate_signature_block_using_pre_calculated_signature(std::vector<InputFile>& signature,
                                                              std::vector<InputFile>& pub_key, ByteView contents) {
  ContentDigests digests(contents);
  std::vector<InputFile*> signatures;
  for (auto& file : signature) signatures.push_back(&file);
  std::vector<InputFile*> pub_keys;
  for (auto& file : pub_key) pub_keys.push_back(&file);
  return sbv2::make_signature_blocks(sbv2::pre_calculated_signers(signatures, pub_keys), digests);
}

// The number of keys that sign, checked against the signatures and the empty blocks.
// signatures: 0 when none was given or made; else found_line says where they come from.
std::size_t sbv2::count_signing_keys(std::size_t keyfiles, std::size_t pub_keys, std::size_t signatures,
                                     std::size_t sig_block_num, MessageSink& messages, std::string_view found_line) {
  std::size_t key_count = keyfiles;
  if (signatures > 0) {
    messages.progress(found_line);
    key_count = pub_keys;
    if (signatures != key_count) {
      throw FatalError("Number of public keys (" + std::to_string(key_count) +
                       ") not equal to the number of signatures (" + std::to_string(signatures) + ").");
    }
  }
  const std::size_t empty_signature_blocks = SIG_BLOCK_MAX_COUNT - sig_block_num;
  if (key_count > empty_signature_blocks) {
    throw FatalError("Number of keys (" + std::to_string(key_count) + ") more than the empty signature blocks (" +
                     std::to_string(empty_signature_blocks) + ").");
  }
  messages.progress(std::to_string(key_count) + " signing key(s) found.");
  return key_count;
}

Bytes sbv2::make_signature_sector(Bytes kept_blocks, const std::vector<BlockSigner>& signers, ContentDigests& digests,
                                  std::size_t& total_sig_blocks) {
  const Bytes new_blocks = make_signature_blocks(signers, digests);
  Bytes signature_sector = std::move(kept_blocks);
  if (new_blocks.empty()) throw FatalError("Signature Block generation failed.");
  append(signature_sector, new_blocks);
  if (signature_sector.size() > SIG_BLOCK_MAX_COUNT * SIG_BLOCK_SIZE || signature_sector.size() % SIG_BLOCK_SIZE != 0) {
    throw FatalError("Incorrect signature sector generation.");
  }
  total_sig_blocks = signature_sector.size() / SIG_BLOCK_SIZE;
  signature_sector.resize(SECTOR_SIZE, 0xFF);
  return signature_sector;
}

sbv2::SignedFile sbv2::sign_file(InputFile& datafile, ImageOutput& out, const FileSigning& signing,
                                 MessageSink& messages) {
  // A regular data file is not read here but when it is hashed, in pieces.
  ImageData data(datafile);
  ContentsPlan plan =
      plan_contents(data, signing.append_signatures, signing.skip_padding, signing.pre_calculated, messages);
  SignedContents contents(data, plan.length, plan.padding);
  HashingCopy copy(contents, out);

  const std::vector<BlockSigner> signers = signing.signers(copy.digests(), plan.sig_block_num);
  std::size_t total_sig_blocks = 0;
  const Bytes signature_sector =
      make_signature_sector(std::move(plan.signature_sector), signers, copy.digests(), total_sig_blocks);

  copy.finish();
  for (const BlockSigner& signer : signers) out.add_signing_key(sbv2_public_key_digest(signer.public_key.get()));
  if (signing.in_place) datafile.close();
  out.write(signature_sector);
  out.commit();
  return {.signed_bytes = contents.size(), .signature_blocks = total_sig_blocks};
}

}  // namespace tarnsecure
