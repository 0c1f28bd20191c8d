// SPDX-License-Identifier: Apache-2.0
#include "cli/secure_boot.hpp"

#include <stdexcept>

#include "api/files_impl.hpp"
#include "cli/commands.hpp"
#include "cli/stream_messages.hpp"
#include "common/guard.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "keys/pem.hpp"
#include "secure_boot_v1/secure_boot_v1.hpp"
#include "secure_boot_v2/secure_boot_v2.hpp"
#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure {
namespace {

// The files among the options of sign-data that its source of signatures leaves unused: the
// request does not carry them, yet neither the image nor the record may overwrite one.
std::vector<const InputFile*> unused_inputs(const std::vector<KeyRef>& keyfile, bool hsm, const InputFile* hsm_config,
                                            const std::vector<InputFile>& pub_key,
                                            const std::vector<InputFile>& signature,
                                            const std::vector<std::string>& signer_command) {
  const bool by_keyfile = !hsm && signer_command.empty() && signature.empty();
  std::vector<const InputFile*> inputs;
  if (!by_keyfile) {
    for (const auto& key : keyfile) {
      if (!key.is_uri()) inputs.push_back(&key.file());
    }
  }
  if (by_keyfile) {
    for (const auto& file : pub_key) inputs.push_back(&file);
  }
  if (hsm) {
    for (const auto& file : signature) inputs.push_back(&file);
  }
  if (!hsm && hsm_config != nullptr) inputs.push_back(hsm_config);
  return inputs;
}

std::vector<std::string> names_of(const std::vector<InputFile>& files) {
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file.has_name() ? file.name() : "");
  return names;
}

// The options of sign-data as its record states them.
std::vector<RecordParameter> signing_parameters(SchemeVersion version, const std::vector<KeyRef>& keyfile,
                                                const std::optional<std::string>& output, bool append_signatures,
                                                bool hsm, const std::vector<InputFile>& pub_key,
                                                const std::vector<InputFile>& signature, const InputFile& datafile,
                                                bool skip_padding, const std::vector<std::string>& signer_command) {
  std::vector<std::string> key_files;
  for (const auto& key : keyfile) key_files.push_back(key.is_uri() ? key.uri() : key.file().name());
  return {
      {"version", version_text(version)},
      {"keyfile", key_files},
      {"appendSignatures", append_signatures},
      {"skipPadding", skip_padding},
      {"hsm", hsm},
      {"pubKey", names_of(pub_key)},
      {"signature", names_of(signature)},
      // The commands themselves may carry credentials: the record tells only that they signed.
      {"signerCommand", !signer_command.empty()},
      {"input", datafile.name()},
      {"output", output.value_or(datafile.name())},
  };
}

std::vector<Input> lent_inputs(std::vector<InputFile>& files) {
  std::vector<Input> inputs;
  for (auto& file : files) inputs.push_back(lent_input(file));
  return inputs;
}

// The one source of signatures among the options, looked for in the order in which sign-data
// has always consulted them: the HSM, signer commands, pre-calculated signatures, then the key
// files. The parsing refuses signer commands beside any other source.
SigningKeys signing_keys(std::vector<KeyRef>& keyfile, bool hsm, InputFile* hsm_config, std::vector<InputFile>& pub_key,
                         std::vector<InputFile>& signature, const std::vector<std::string>& signer_command) {
  if (hsm) {
    return HsmConfigSigning{
        .config = hsm_config != nullptr ? std::optional<Input>(lent_input(*hsm_config)) : std::nullopt,
        .public_keys = lent_inputs(pub_key),
        .sector_aligned = !signature.empty()};
  }
  if (!signer_command.empty()) {
    return SignerCommands{.public_keys = lent_inputs(pub_key), .commands = signer_command};
  }
  if (!signature.empty()) {
    return PreCalculatedSignatures{.public_keys = lent_inputs(pub_key), .signatures = lent_inputs(signature)};
  }
  std::vector<KeySource> keys;
  for (auto& key : keyfile) keys.push_back(key_input(lent_key(key)));
  return keys;
}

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

void sign_data(CommandArgs& args) {
  const SchemeVersion version = scheme_version(*args.text("version"));
  std::vector<KeyRef>& keyfile = args.keys("keyfile");
  const std::optional<std::string> output = args.text("output");
  const bool append_signatures = args.flag("append-signatures");
  const bool skip_padding = args.flag("skip-padding");
  const bool hsm = args.flag("hsm");
  InputFile* hsm_config = args.file("hsm-config");
  std::vector<InputFile>& pub_key = args.files("pub-key");
  std::vector<InputFile>& signature = args.files("signature");
  const std::vector<std::string> signer_command = args.texts("signer-command");
  InputFile& datafile = *args.file("datafile");
  const RecordOptions record = record_options(args);

  check_signer_command_options(version, keyfile, hsm, signature, signer_command);
  check_record_options(record);
  for (const InputFile* input : unused_inputs(keyfile, hsm, hsm_config, pub_key, signature, signer_command)) {
    check_output_is_not_input(input, output ? FileRef(*output) : FileRef(datafile));
    check_output_is_not_input(input, record.path);
  }
  sign({.version = version,
        .image = lent_input(datafile),
        .output = output_if_given(output),
        .keys = signing_keys(keyfile, hsm, hsm_config, pub_key, signature, signer_command),
        .options = {.append_signatures = append_signatures, .skip_padding = skip_padding},
        .record = record_of_call(record, "sign-data",
                                 signing_parameters(version, keyfile, output, append_signatures, hsm, pub_key,
                                                    signature, datafile, skip_padding, signer_command))},
       stream_messages());
}

void check_signer_command_options(SchemeVersion version, const std::vector<KeyRef>& keyfile, bool hsm,
                                  const std::vector<InputFile>& signature,
                                  const std::vector<std::string>& signer_command) {
  if (signer_command.empty()) return;
  if (!signature.empty()) {
    throw UsageError(
        "--signer-command and --signature are alternatives: a signature comes from a command or from a file.");
  }
  if (hsm) {
    throw UsageError("--signer-command and --hsm are alternatives: sign with a command or with the HSM.");
  }
  if (!keyfile.empty()) {
    throw UsageError("--signer-command and --keyfile are alternatives: sign with a command or with a key.");
  }
  if (version != SchemeVersion::v2) throw UsageError("--signer-command is only applicable for Secure Boot V2.");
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
