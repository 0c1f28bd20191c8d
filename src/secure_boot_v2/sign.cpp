// SPDX-License-Identifier: Apache-2.0
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "common/image_data.hpp"
#include "common/tool.hpp"
#include "keys/ecdsa_signature.hpp"
#include "keys/keys.hpp"
#include "secure_boot_v2/block_crypto.hpp"
#include "secure_boot_v2/contents_plan.hpp"
#include "secure_boot_v2/secure_boot_v2.hpp"
#include "secure_boot_v2/signature_block.hpp"
#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure {
namespace {

using sbv2::ContentDigests;
using sbv2::ContentsPlan;

void append_finished_block(Bytes& blocks, Bytes body) {
  const Bytes finished = complete_signature_block(std::move(body));
  if (finished.size() != SIG_BLOCK_SIZE) throw FatalError("Incorrect signature block size.");
  append(blocks, finished);
}

bool is_rsa(const EVP_PKEY* key) { return EVP_PKEY_is_a(key, "RSA") == 1; }

// The contents that are signed: the first `length` bytes of the data, then `padding` bytes
// 0xFF. They are read from the data file whenever they are needed, or from memory once they
// have been put together there.
class SignedContents {
 public:
  SignedContents(ImageData& data, std::uint64_t length, std::size_t padding)
      : data_(data), length_(length), padding_(padding) {}

  std::uint64_t size() const { return length_ + padding_; }
  bool held() const { return held_.has_value(); }

  // The contents as one buffer, which every later read uses.
  ByteView hold() {
    if (!held_) {
      Bytes bytes;
      bytes.reserve(static_cast<std::size_t>(size()));
      data_.stream(length_, [&bytes](ByteView piece) { append(bytes, piece); });
      bytes.resize(static_cast<std::size_t>(size()), 0xFF);
      held_ = std::move(bytes);
    }
    return *held_;
  }

  // Hands the contents to the sink, in order, in pieces.
  void read(const ContentDigests::Sink& sink) {
    if (held_) {
      sink(*held_);
      return;
    }
    data_.stream(length_, sink);
    if (padding_ > 0) sink(Bytes(padding_, 0xFF));
  }

 private:
  ImageData& data_;
  std::uint64_t length_;
  std::size_t padding_;
  std::optional<Bytes> held_;
};

// A signing key of --keyfile: a PEM private key, or a key that a token holds.
struct SigningKey {
  PkeyPtr pem;
  std::unique_ptr<TokenKey> token;
  EVP_PKEY* public_key() const { return pem ? pem.get() : token->public_key(); }
};

// The signature of the key over the digest, checked against the key's public key before any
// block holds it: a token's signature is checked as a pre-calculated one is.
Bytes signature_of(SigningKey& key, ByteView digest, bool sha384) {
  if (!key.token) {
    return is_rsa(key.pem.get()) ? sbv2::rsa_pss_sign(key.pem.get(), digest)
                                 : sbv2::ecdsa_sign(key.pem.get(), digest, sha384);
  }
  Bytes signature = key.token->sign(digest);
  EVP_PKEY* public_key = key.token->public_key();
  const bool verified = is_rsa(public_key) ? sbv2::rsa_pss_verify(public_key, digest, signature)
                                           : sbv2::ecdsa_verify(public_key, digest, signature, sha384);
  if (!verified) {
    throw FatalError(
        "Signature verification failed: Invalid Signature\n"
        "The signature that the token made does not verify with the token's public key.");
  }
  return signature;
}

Bytes blocks_from_private_keys(std::vector<KeyRef>& keyfiles, ContentDigests& digests) {
  // Every key is loaded before the contents are hashed, so that one pass over them makes all
  // the digests the keys ask for. Keys of one token share its session.
  TokenSessions tokens;
  std::vector<SigningKey> keys;
  bool sha256 = false;
  bool sha384 = false;
  for (auto& keyfile : keyfiles) {
    SigningKey& key = keys.emplace_back();
    if (keyfile.is_uri()) {
      key.token = pkcs11_key(keyfile.uri(), tokens);
    } else {
      key.pem = _load_sbv2_signing_key(keyfile.file().read_small_secret());
    }
    if (is_rsa(key.public_key()) || !sbv2::ecdsa_scheme(ec_curve(key.public_key())).sha384) {
      sha256 = true;
    } else {
      sha384 = true;
    }
  }
  digests.compute(sha256, sha384);

  Bytes blocks;
  for (auto& key : keys) {
    EVP_PKEY* public_key = key.public_key();
    if (is_rsa(public_key)) {
      const Bytes& digest = digests.sha256();
      const Bytes signature = signature_of(key, digest, false);
      append_finished_block(blocks,
                            generate_rsa_signature_block(digest, _get_sbv2_rsa_primitives(public_key), signature));
    } else {
      const sbv2::EcdsaScheme scheme = sbv2::ecdsa_scheme(ec_curve(public_key));
      const Bytes& digest = scheme.sha384 ? digests.sha384() : digests.sha256();
      const Bytes signature = signature_of(key, digest, scheme.sha384);
      append_finished_block(blocks,
                            generate_ecdsa_signature_block(digest, scheme.curve_id, sbv2_ecdsa_public_point(public_key),
                                                           ecdsa_little_endian_from_der(signature, scheme.curve_len)));
    }
  }
  return blocks;
}

Bytes blocks_from_pre_calculated_signatures(std::vector<InputFile>& signature, std::vector<InputFile>& pub_key,
                                            ContentDigests& digests) {
  if (signature.size() != pub_key.size()) throw std::invalid_argument("signatures and public keys must pair up");
  Bytes blocks;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    const PkeyPtr key = _get_sbv2_pub_key(pub_key[i]);
    const Bytes sig = signature[i].read_small();
    bool verified = false;
    Bytes body;
    if (is_rsa(key.get())) {
      const Bytes& digest = digests.sha256();
      verified = sbv2::rsa_pss_verify(key.get(), digest, sig);
      if (verified) body = generate_rsa_signature_block(digest, _get_sbv2_rsa_primitives(key.get()), sig);
    } else {
      const sbv2::EcdsaScheme scheme = sbv2::ecdsa_scheme(ec_curve(key.get()));
      const Bytes& digest = scheme.sha384 ? digests.sha384() : digests.sha256();
      verified = sbv2::ecdsa_verify(key.get(), digest, sig, scheme.sha384);
      if (verified) {
        body = generate_ecdsa_signature_block(digest, scheme.curve_id, sbv2_ecdsa_public_point(key.get()),
                                              ecdsa_little_endian_from_der(sig, scheme.curve_len));
      }
    }
    if (!verified) {
      throw FatalError(
          "Signature verification failed: Invalid Signature\n"
          "The pre-calculated signature has not been signed using the given public key.");
    }
    append_finished_block(blocks, std::move(body));
  }
  return blocks;
}

// The pre-calculated signatures and their public keys: those of the command line, or those
// that the HSM hands back as in-memory files.
struct SignatureSources {
  std::vector<InputFile>* pub_keys;
  std::vector<InputFile>* signatures;
  std::vector<InputFile> hsm_pub_key;
  std::vector<InputFile> hsm_signature;
};

// The token's public key and signature are read and made in one session with one login; the
// contents are hashed in pieces for it.
void sign_with_hsm(SignatureSources& sources, InputFile* hsm_config, SignedContents& contents) {
  if (hsm_config == nullptr) throw FatalError("Config file is required to generate signature using an external HSM.");
  require_hsm_support();
  const HsmConfig config = sbv2::read_hsm_config_or_fail(*hsm_config);
  const bool read_public_key = sources.pub_keys->empty();
  const std::unique_ptr<TokenKey> key = hsm_config_key(config, read_public_key);
  if (read_public_key) {
    sources.hsm_pub_key.push_back(InputFile::in_memory(public_key_pem(key->public_key())));
    sources.pub_keys = &sources.hsm_pub_key;
  }
  const bool sha384 = key->signs_sha384();
  ContentDigests digests([&contents](const ContentDigests::Sink& sink) { contents.read(sink); });
  digests.compute(!sha384, sha384);
  sources.hsm_signature.push_back(InputFile::in_memory(key->sign(sha384 ? digests.sha384() : digests.sha256())));
  key->finish();
  sources.signatures = &sources.hsm_signature;
}

// The number of keys that sign, checked against the signatures and the empty blocks.
std::size_t count_signing_keys(const std::vector<KeyRef>& keyfile, const SignatureSources& sources,
                               std::size_t sig_block_num) {
  std::size_t key_count = keyfile.size();
  if (!sources.signatures->empty()) {
    log::print("Pre-calculated signatures found...");
    key_count = sources.pub_keys->size();
    if (sources.signatures->size() != key_count) {
      throw FatalError("Number of public keys (" + std::to_string(key_count) +
                       ") not equal to the number of signatures (" + std::to_string(sources.signatures->size()) + ").");
    }
  }
  const std::size_t empty_signature_blocks = SIG_BLOCK_MAX_COUNT - sig_block_num;
  if (key_count > empty_signature_blocks) {
    throw FatalError("Number of keys (" + std::to_string(key_count) + ") more than the empty signature blocks (" +
                     std::to_string(empty_signature_blocks) + ").");
  }
  log::print(std::to_string(key_count) + " signing key(s) found.");
  return key_count;
}

// The kept blocks, then the new ones, padded with 0xFF to a whole sector.
Bytes finish_signature_sector(Bytes signature_sector, const Bytes& new_blocks, std::size_t& total_sig_blocks) {
  if (new_blocks.empty()) throw FatalError("Signature Block generation failed.");
  append(signature_sector, new_blocks);
  if (signature_sector.size() > SIG_BLOCK_MAX_COUNT * SIG_BLOCK_SIZE || signature_sector.size() % SIG_BLOCK_SIZE != 0) {
    throw FatalError("Incorrect signature sector generation.");
  }
  total_sig_blocks = signature_sector.size() / SIG_BLOCK_SIZE;
  signature_sector.resize(SECTOR_SIZE, 0xFF);
  return signature_sector;
}

// Makes the new blocks while the contents are copied into the output as they are hashed, so
// that the data file is read once and what is signed is exactly what is written. A staged
// output is a temporary file, removed unless the run succeeds. Outputs written through (a
// pipe, a device) receive nothing before every signature is made, and pre-calculated
// signatures of several keys may ask for both digests one after the other: there the
// contents are held in memory instead. Returns the new blocks; the output then holds the
// contents.
Bytes sign_while_copying(SignedContents& contents, OutputFile& out, std::vector<KeyRef>& keyfile,
                         SignatureSources& sources, std::size_t key_count) {
  const bool pre_calculated = !sources.signatures->empty();
  if (!out.staged() || (pre_calculated && key_count > 1)) contents.hold();
  const bool copy_while_hashing = !contents.held();
  bool copied = false;
  // A failure to write is raised after every failure of the signing itself.
  std::exception_ptr write_failure;
  ContentDigests digests([&](const ContentDigests::Sink& hash) {
    if (copied) throw std::logic_error("the data file is read more than once");
    contents.read([&](ByteView piece) {
      hash(piece);
      if (!copy_while_hashing || write_failure) return;
      try {
        out.write(piece);
      } catch (const std::system_error&) {
        write_failure = std::current_exception();
      }
    });
    copied = copy_while_hashing;
  });

  Bytes new_blocks = pre_calculated
                         ? blocks_from_pre_calculated_signatures(*sources.signatures, *sources.pub_keys, digests)
                         : blocks_from_private_keys(keyfile, digests);
  if (write_failure) std::rethrow_exception(write_failure);
  if (!copied && !new_blocks.empty()) contents.read([&out](ByteView piece) { out.write(piece); });
  return new_blocks;
}

}  // namespace

Bytes generate_signature_block_using_private_key(std::vector<InputFile>& keyfiles, ByteView contents) {
  ContentDigests digests(contents);
  std::vector<KeyRef> keys;
  for (auto& keyfile : keyfiles) keys.emplace_back(std::move(keyfile));
  Bytes blocks = blocks_from_private_keys(keys, digests);
  for (std::size_t i = 0; i < keys.size(); ++i) keyfiles[i] = std::move(keys[i].file());
  return blocks;
}

Bytes generate_signature_block_using_pre_calculated_signature(std::vector<InputFile>& signature,
                                                              std::vector<InputFile>& pub_key, ByteView contents) {
  ContentDigests digests(contents);
  return blocks_from_pre_calculated_signatures(signature, pub_key, digests);
}

void sign_secure_boot_v2(std::vector<KeyRef>& keyfile, const std::optional<std::string>& output, bool append_signatures,
                         bool hsm, InputFile* hsm_config, std::vector<InputFile>& pub_key,
                         std::vector<InputFile>& signature, InputFile& datafile, bool skip_padding) {
  // A regular data file is not read here but when it is hashed, in pieces.
  ImageData data(datafile);
  ContentsPlan plan = sbv2::plan_contents(data, append_signatures, skip_padding, !signature.empty());
  SignedContents contents(data, plan.length, plan.padding);

  SignatureSources sources{&pub_key, &signature, {}, {}};
  if (hsm) sign_with_hsm(sources, hsm_config, contents);
  const std::size_t key_count = count_signing_keys(keyfile, sources, plan.sig_block_num);

  if (!output && !datafile.has_name()) throw std::logic_error("an unnamed data file needs an output path");
  // Signed in place, the data file is replaced: the signed image must be on the disk by then.
  OutputFile out(output ? *output : datafile.name(), {.durable = !output});
  const Bytes new_blocks = sign_while_copying(contents, out, keyfile, sources, key_count);
  std::size_t total_sig_blocks = 0;
  const Bytes signature_sector =
      finish_signature_sector(std::move(plan.signature_sector), new_blocks, total_sig_blocks);

  if (!output) datafile.close();
  out.write(signature_sector);
  out.commit();
  log::print("Signed " + std::to_string(contents.size()) + " bytes of data from \"" + datafile.name() +
             "\". Signature sector now has " + std::to_string(total_sig_blocks) + " signature blocks.");
}

}  // namespace tarnsecure
