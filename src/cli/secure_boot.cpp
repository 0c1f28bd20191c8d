// SPDX-License-Identifier: Apache-2.0
#include "cli/secure_boot.hpp"

#include <stdexcept>

#include "cli/commands.hpp"
#include "cli/stream_messages.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "keys/pem.hpp"
#include "secure_boot_v1/secure_boot_v1.hpp"
#include "secure_boot_v2/secure_boot_v2.hpp"
#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure {
namespace {

// The lines of a verification by a key for one valid block whose digest matches.
void report_key_check(const BlockCheck& check, bool rsa_key, MessageSink& messages) {
  const std::string n = std::to_string(check.index);
  switch (check.verdict) {
    case BlockVerdict::OtherPublicKey:
      messages.warning("Warning: Signature block " + n +
                       " holds another public key than the supplied one, which the chip would check and verify "
                       "with instead.");
      [[fallthrough]];
    case BlockVerdict::DigestMismatch:
    case BlockVerdict::NotSigned:
    case BlockVerdict::Invalid:
      messages.progress("Signature block " + n + " is not signed by the supplied key. Checking the next block...");
      return;
    case BlockVerdict::Verified:
      messages.progress("Signature block " + n + " verification successful using the supplied key (" +
                        (rsa_key ? "RSA" : "ECDSA") + ").");
      return;
  }
}

// The same for a verification by key digests.
void report_key_digest_check(const BlockCheck& check, MessageSink& messages) {
  const std::string n = std::to_string(check.index);
  if (!check.key_digest_listed.value_or(false)) {
    messages.progress("Signature block " + n +
                      " holds a public key whose digest is not listed. Checking the next block...");
    return;
  }
  if (check.verdict == BlockVerdict::Verified) {
    messages.progress("Signature block " + n +
                      " verification successful using its stored key, whose digest is listed (" +
                      (check.block->is_rsa() ? "RSA" : "ECDSA") + ").");
    return;
  }
  messages.progress("Signature block " + n +
                    " holds a public key whose digest is listed, but the signature does not verify with it. "
                    "Checking the next block...");
  return;
}

}  // namespace

SchemeVersion scheme_version(const std::string& text) {
  if (text == "1") return SchemeVersion::v1;
  if (text == "2") return SchemeVersion::v2;
  throw std::invalid_argument("unknown secure boot version \"" + text + "\"");
}

std::optional<Output> output_if_given(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  return Output::path(*path);
}

std::string version_text(SchemeVersion version) { return version == SchemeVersion::v1 ? "1" : "2"; }

DigestAlgorithm digest_algorithm(const std::string& text) {
  if (text == "sha256") return DigestAlgorithm::sha256;
  if (text == "sha384") return DigestAlgorithm::sha384;
  throw std::invalid_argument("unknown hash \"" + text + "\"");
}

VerificationReport check_signature(SchemeVersion version, bool hsm, InputFile* hsm_config, KeyRef* keyfile,
                                   const std::vector<std::string>& key_digest, InputFile& datafile, bool skip_padding,
                                   MessageSink& messages) {
  check_verification_key_options(version, hsm, keyfile, key_digest);
  if (version == SchemeVersion::v1) {
    if (keyfile != nullptr && keyfile->is_uri()) {
      throw FatalError("Secure Boot V1 verifies with key files only; a pkcs11: URI names a V2 key.");
    }
    verify_signature_v1(keyfile != nullptr ? &keyfile->file() : nullptr, datafile, messages);
    return {};
  }
  if (!key_digest.empty()) {
    return verify_signature_v2_with_key_digests(read_public_key_digests(key_digest), datafile, skip_padding);
  }
  return verify_signature_v2(hsm, hsm_config, keyfile, datafile, skip_padding, stream_messages());
}

void report_verification(const VerificationReport& report, MessageSink& messages) {
  for (const auto& check : report.blocks) {
    if (!check.block) {
      messages.progress("Signature block " + std::to_string(check.index) + " invalid. Skipping.");
      continue;
    }
    messages.progress(valid_block_line(check.index, *check.block));
    // The run stops at the first block whose digest does not match, whatever came before.
    if (check.verdict == BlockVerdict::DigestMismatch) break;
    if (report.by_key_digests) {
      report_key_digest_check(check, messages);
    } else {
      report_key_check(check, report.rsa_key, messages);
    }
  }
  if (report.failure) throw VerificationError(*report.failure);
}

void verify_signature(SchemeVersion version, bool hsm, InputFile* hsm_config, KeyRef* keyfile,
                      const std::vector<std::string>& key_digest, InputFile& datafile, bool skip_padding) {
  MessageSink& messages = stream_messages();
  report_verification(check_signature(version, hsm, hsm_config, keyfile, key_digest, datafile, skip_padding, messages),
                      messages);
}

void check_key_digest_count(const std::vector<std::string>& key_digest) {
  if (key_digest.size() > MAX_KEY_DIGESTS) {
    throw UsageError("Invalid value for '--key-digest': " + std::to_string(key_digest.size()) +
                     " digests given; a chip holds at most " + std::to_string(MAX_KEY_DIGESTS) + ".");
  }
}

void check_verification_key_options(SchemeVersion version, bool hsm, const KeyRef* keyfile,
                                    const std::vector<std::string>& key_digest) {
  if (key_digest.empty()) return;
  if (keyfile != nullptr) {
    throw UsageError(
        "--keyfile and --key-digest are alternatives: verify with a key, or with the key digests that a chip "
        "holds.");
  }
  if (hsm) {
    throw UsageError(
        "--hsm and --key-digest are alternatives: verify with the HSM's key, or with the key digests that a chip "
        "holds.");
  }
  if (version != SchemeVersion::v2) throw UsageError("--key-digest is only applicable for Secure Boot V2.");
  check_key_digest_count(key_digest);
}

SignatureInfoReport read_signature_info(InputFile& datafile, const std::vector<std::string>& key_digest) {
  check_key_digest_count(key_digest);
  return read_signature_info_v2(datafile, read_public_key_digests(key_digest));
}

}  // namespace tarnsecure
