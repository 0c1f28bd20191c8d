// SPDX-License-Identifier: Apache-2.0
#include "cli/verification.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api/files_impl.hpp"
#include "cli/stream_messages.hpp"
#include "common/tool.hpp"

namespace tarnsecure {
namespace {

// Turns the key options into one VerifyRequest, has the library verify the image, and writes the
// outcome from the report it gets back. Conflicting options are refused by
// check_verification_key_options, which verify_signature does not call: verification_request then
// settles a conflict by precedence instead of an error. report_verification walks the blocks in
// order and passes a valid block with a matching digest to one of two helpers, chosen by whether
// the report says anything about listed digests. The text goes out before a failed verification is
// thrown.
const char* kind_name(const BlockVerification& block) { return block.kind == BlockKind::rsa ? "RSA" : "ECDSA"; }

// The lines of a verification by a key for one valid block whose digest matches. A verified
// block holds the supplied key, so its kind is the key's.
void report_key_check(const BlockVerification& block, MessageSink& messages) {
  const std::string n = std::to_string(block.index);
  if (block.result == BlockResult::verified) {
    messages.progress("Signature block " + n + " verification successful using the supplied key (" + kind_name(block) +
                      ").");
    return;
  }
  // An absent flag counts as false. The first one must therefore be known to be true, while a
  // block whose held key is unknown still gets the warning.
  if (block.signed_by_supplied_key.value_or(false) && !block.holds_supplied_key.value_or(false)) {
    messages.warning("Warning: Signature block " + n +
                     " holds another public key than the supplied one, which the chip would check and verify "
                     "with instead.");
  }
  messages.progress("Signature block " + n + " is not signed by the supplied key. Checking the next block...");
}

// The same for a verification by key digests.
void report_key_digest_check(const BlockVerification& block, MessageSink& messages) {
  const std::string n = std::to_string(block.index);
  // Tested before the result, so that a signature's verdict is only mentioned for a listed key.
  if (!block.key_digest_listed.value_or(false)) {
    messages.progress("Signature block " + n +
                      " holds a public key whose digest is not listed. Checking the next block...");
    return;
  }
  if (block.result == BlockResult::verified) {
    messages.progress("Signature block " + n +
                      " verification successful using its stored key, whose digest is listed (" + kind_name(block) +
                      ").");
    return;
  }
  messages.progress("Signature block " + n +
                    " holds a public key whose digest is listed, but the signature does not verify with it. "
                    "Checking the next block...");
}

}  // namespace

void check_key_digest_count(const std::vector<std::string>& key_digest) {
  // Counts the values as given, repeats included: three pass, a fourth throws.
  if (key_digest.size() > MAX_KEY_DIGESTS) {
    throw UsageError("Invalid value for '--key-digest': " + std::to_string(key_digest.size()) +
                     " digests given; a chip holds at most " + std::to_string(MAX_KEY_DIGESTS) + ".");
  }
}

void check_verification_key_options(SchemeVersion version, bool hsm, const KeyRef* keyfile,
                                    const std::vector<std::string>& key_digest) {
  // Without key digests no combination is refused here: --hsm beside --keyfile passes, and
  // verification_request then takes the HSM's key.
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
  // Reached only when neither other key source was given, so a version 1 command line with
  // --keyfile and --key-digest hears about the two alternatives, not about the version.
  if (version != SchemeVersion::v2) throw UsageError("--key-digest is only applicable for Secure Boot V2.");
  check_key_digest_count(key_digest);
}

std::vector<Bytes> key_digests(const std::vector<std::string>& hex_or_paths) {
  std::vector<Bytes> digests;
  // Here key_digest is the function that reads one value; in the functions around this one the
  // same name is a parameter. Order and repeats are kept.
  for (const std::string& given : hex_or_paths) digests.push_back(key_digest(given));
  return digests;
}

VerifyRequest verification_request(SchemeVersion version, bool hsm, InputFile* hsm_config, KeyRef* keyfile,
                                   const std::vector<std::string>& key_digest, InputFile& datafile, bool skip_padding) {
  VerifyRequest request{.version = version, .image = lent_input(datafile), .skip_padding = skip_padding};
  // The order of the branches is the precedence. With version 1, both version tests fail even if
  // hsm is set, so only the key file is left; when no branch applies, request.key keeps its
  // initial value.
  if (version == SchemeVersion::v2 && hsm) {
    request.key = HsmConfigKey{.config = hsm_config != nullptr ? std::optional(lent_input(*hsm_config)) : std::nullopt};
  } else if (version == SchemeVersion::v2 && !key_digest.empty()) {
    request.key = KeyDigests{.digests = key_digests(key_digest)};
  } else if (keyfile != nullptr) {
    // Moves whichever kind of key the variant holds into request.key, so each alternative of
    // lent_key's result must be assignable to it.
    std::visit([&request](auto&& key) { request.key = std::move(key); }, lent_key(*keyfile));
  }
  return request;
}

void report_verification(const VerifyReport& report, MessageSink& messages) {
  // For example, with block 0 invalid, block 1 valid but with another digest, and block 2 valid,
  // the lines are "Signature block 0 invalid. Skipping." and "Signature block 1 is valid (...).";
  // block 2 is not mentioned.
  for (const BlockVerification& block : report.blocks) {
    if (!block.valid) {
      messages.progress("Signature block " + std::to_string(block.index) + " invalid. Skipping.");
      continue;
    }
    messages.progress("Signature block " + std::to_string(block.index) + " is valid (" + kind_name(block) + ").");
    // The run stops at the first block whose digest does not match, whatever came before.
    if (!block.digest_matches.value_or(false)) break;
    // Only a verification by key digests tells whether a block's key is listed.
    if (block.key_digest_listed) {
      report_key_digest_check(block, messages);
    } else {
      report_key_check(block, messages);
    }
  }
  // The verdict is the report's own flag, not worked out from the lines above, so it also holds
  // when the loop stopped early or there were no blocks.
  if (!report.verified) throw Error(ErrorCode::verification_failed, report.message);
}

void verify_signature(SchemeVersion version, bool hsm, InputFile* hsm_config, KeyRef* keyfile,
                      const std::vector<std::string>& key_digest, InputFile& datafile, bool skip_padding) {
  MessageSink& messages = stream_messages();
  // verify is an argument here and so finishes first: whatever it sends to the sink comes before
  // the block lines.
  report_verification(
      verify(verification_request(version, hsm, hsm_config, keyfile, key_digest, datafile, skip_padding), messages),
      messages);
}

}  // namespace tarnsecure
