// SPDX-License-Identifier: Apache-2.0
// The typed library interface: each function hands its request to the same operations that the
// commands run, with the caller's message sink, and turns whatever fails into an Error in one
// place.

#include "tarnsecure/api.hpp"

#include <new>
#include <system_error>

#include "common/companion.hpp"
#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/guard.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "record/record.hpp"
#include "secure_boot_v2/block_signer.hpp"
#include "secure_boot_v2/secure_boot_v2.hpp"
#include "secure_boot_v2/signature_block.hpp"
#include "tarn_hsm_sign/hsm.hpp"
#include "tarntool/interrupt.hpp"

namespace tarnsecure {

struct KeySource::Impl {
  enum class Kind { pem, pkcs11, external };
  Kind kind = Kind::pem;
  SecretBytes private_key_pem;  // pem
  std::string uri;              // pkcs11
  SecretBytes public_key_pem;   // external: public, or a private key whose public half is used
  ExternalSigner sign;          // external
};

namespace {

KeySource make_key_source(KeySource::Impl impl) {
  return KeySource(std::make_shared<const KeySource::Impl>(std::move(impl)));
}

// The callback's failures: an Error stays as it is, anything else is the signer's failure.
sbv2::DigestSigner digest_signer(ExternalSigner sign, bool sha384) {
  return [sign = std::move(sign), sha384](ByteView digest) -> Bytes {
    try {
      return sign(digest, sha384 ? DigestAlgorithm::sha384 : DigestAlgorithm::sha256);
    } catch (const Error&) {
      throw;
    } catch (const std::exception& e) {
      throw Error(ErrorCode::hsm_failure, std::string("The external signer failed: ") + e.what());
    } catch (...) {
      throw Error(ErrorCode::hsm_failure, "The external signer failed.");
    }
  };
}

sbv2::BlockSigner block_signer(const KeySource::Impl& key, TokenSessions& tokens) {
  switch (key.kind) {
    case KeySource::Impl::Kind::pem:
      return sbv2::private_key_signer(load_sbv2_signing_key(key.private_key_pem));
    case KeySource::Impl::Kind::pkcs11:
      return sbv2::token_key_signer(find_token_key(key.uri, tokens));
    case KeySource::Impl::Kind::external: {
      PkeyPtr public_key = parse_sbv2_public_key(key.public_key_pem);
      const bool sha384 = sbv2::signs_sha384(public_key.get());
      return sbv2::external_signer(std::move(public_key), digest_signer(key.sign, sha384));
    }
  }
  throw std::logic_error("unknown key source");
}

InputFile memory_input(ByteView data) { return InputFile::in_memory(Bytes(data.begin(), data.end())); }

std::optional<BlockKind> kind_of(const std::optional<SignatureBlock>& block) {
  if (!block) return std::nullopt;
  return block->is_rsa() ? BlockKind::rsa : BlockKind::ecdsa;
}

BlockResult result_of(BlockVerdict verdict) {
  switch (verdict) {
    case BlockVerdict::Invalid:
      return BlockResult::invalid;
    case BlockVerdict::Verified:
      return BlockResult::verified;
    case BlockVerdict::DigestMismatch:
    case BlockVerdict::NotSigned:
    case BlockVerdict::OtherPublicKey:
      break;
  }
  return BlockResult::not_signed;
}

}  // namespace

KeySource pem_key(ByteView private_key_pem) {
  return make_key_source({.kind = KeySource::Impl::Kind::pem,
                          .private_key_pem = SecretBytes(private_key_pem.begin(), private_key_pem.end())});
}

KeySource pkcs11_key(std::string_view uri) {
  return make_key_source({.kind = KeySource::Impl::Kind::pkcs11, .uri = std::string(uri)});
}

KeySource external_signer(ByteView public_key_pem, ExternalSigner sign) {
  if (!sign) throw Error(ErrorCode::bad_input, "An external signer needs a callback that signs.");
  return make_key_source({.kind = KeySource::Impl::Kind::external,
                          .public_key_pem = SecretBytes(public_key_pem.begin(), public_key_pem.end()),
                          .sign = std::move(sign)});
}

Bytes sign_image_v2(ByteView image, const std::vector<KeySource>& keys, const SignOptions& options,
                    MessageSink& messages) {
  return as_typed_errors([&] {
    // Keys of one token share its session and login, for this call.
    TokenSessions tokens(messages);
    std::vector<sbv2::BlockSigner> signers;
    for (const KeySource& key : keys) signers.push_back(block_signer(key.impl(), tokens));
    return sbv2::sign_image(image, signers, options.append_signatures, options.skip_padding);
  });
}

SignedImage sign_image_v2(ByteView image, const std::vector<KeySource>& keys, const RecordRequest& record,
                          const SignOptions& options, MessageSink& messages) {
  return as_typed_errors([&] {
    TokenSessions tokens(messages);
    // The record key first: one that cannot be had stops the call before any image key signs.
    const sbv2::BlockSigner record_key = block_signer(record.key.impl(), tokens);
    record::check_record_key(record_key.public_key.get());
    std::vector<sbv2::BlockSigner> signers;
    for (const KeySource& key : keys) signers.push_back(block_signer(key.impl(), tokens));
    SignedImage made{.image = sbv2::sign_image(image, signers, options.append_signatures, options.skip_padding)};

    WrittenImage written{
        .sha256 = sha256_digest(made.image), .sha512 = sha512_digest(made.image), .size = made.image.size()};
    record::RunDescription run{
        .command = "sign_image_v2",
        .parameters = {{"appendSignatures", options.append_signatures}, {"skipPadding", options.skip_padding}},
        .input_name = record.input_name,
        .input_sha256 = sha256_digest(image),
        .image_name = record.image_name};
    for (std::size_t i = 0; i < signers.size(); ++i) {
      written.signing_key_digests.push_back(sbv2_public_key_digest(signers[i].public_key.get()));
      const KeySource::Impl& key = keys[i].impl();
      run.key_names.push_back(key.kind == KeySource::Impl::Kind::pkcs11 ? record::without_pin(key.uri)
                                                                        : "key " + std::to_string(i + 1));
    }
    const std::string envelope =
        record::signed_envelope(record::statement_json(run, written, record::record_time()), record_key);
    made.record.assign(envelope.begin(), envelope.end());
    return made;
  });
}

RecordVerification verify_record(ByteView record, ByteView public_key_pem, std::optional<ByteView> image) {
  return as_typed_errors([&] {
    const PkeyPtr key = parse_sbv2_public_key(public_key_pem, KeyPairCheck::skip);
    record::check_record_key(key.get());
    RecordVerification result;
    try {
      const record::CheckedRecord checked = record::verify_record(record, key.get());
      result.keyid = checked.keyid;
      result.statement = checked.statement;
      for (const auto& subject : checked.subjects) {
        result.subjects.push_back({.name = subject.name, .sha256 = subject.sha256, .sha512 = subject.sha512});
      }
      result.verified = true;
      if (image) {
        result.image_is_subject = record::subject_with(checked, sha256_digest(*image)) != nullptr;
        result.verified = *result.image_is_subject;
        if (!result.verified) result.message = "The image is not a subject of the record.";
      }
    } catch (const FatalError& e) {
      // A signature that does not verify and a record that is no signed statement alike.
      result.message = e.what();
    }
    return result;
  });
}

ImageReport inspect_image_v2(ByteView image) {
  return as_typed_errors([&] {
    InputFile file = memory_input(image);
    SignatureInfoReport found;
    try {
      signature_info_v2(file, &found);
    } catch (const VerificationError&) {
      // A block whose digest does not match the data: the report says so.
    }
    ImageReport report{.size = found.size};
    for (const BlockInfo& info : found.blocks) {
      BlockReport& block =
          report.blocks.emplace_back(BlockReport{.index = info.index, .valid = info.block.has_value()});
      if (!info.block) continue;
      block.kind = kind_of(info.block);
      block.digest_matches = info.digest_matches;
      block.public_key_digest = info.public_key_digest;
    }
    return report;
  });
}

VerifyReport verify_image_v2(ByteView image, ByteView public_key_pem, bool skip_padding) {
  return as_typed_errors([&] {
    const PkeyPtr key = parse_sbv2_public_key(public_key_pem, KeyPairCheck::skip);
    InputFile file = memory_input(image);
    VerificationReport found;
    VerifyReport report;
    try {
      verify_signature_v2_with_key(key.get(), file, skip_padding, &found);
      report.verified = true;
    } catch (const VerificationError& e) {
      report.message = e.what();
    }
    for (const BlockCheck& check : found.blocks) {
      BlockVerification& block = report.blocks.emplace_back(BlockVerification{
          .index = check.index, .valid = check.block.has_value(), .result = result_of(check.verdict)});
      if (!check.block) continue;
      block.kind = kind_of(check.block);
      block.digest_matches = check.verdict != BlockVerdict::DigestMismatch;
      block.holds_supplied_key = check.holds_key;
    }
    return report;
  });
}

void handle_interrupts() { tarntool::install_interrupt_handler(); }

}  // namespace tarnsecure
