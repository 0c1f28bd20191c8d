// SPDX-License-Identifier: Apache-2.0
#include "cli/secure_boot.hpp"

#include <stdexcept>

#include "api/files_impl.hpp"
#include "api/signing.hpp"
#include "cli/commands.hpp"
#include "cli/stream_messages.hpp"
#include "common/guard.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "keys/pem.hpp"
#include "secure_boot_v2/secure_boot_v2.hpp"
#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure {
namespace {

// Every input of sign-data other than the data file, in the order in which they are checked.
// A pkcs11: URI of --keyfile is no file: there is nothing of it to compare with the output.
std::vector<const InputFile*> other_inputs(const std::vector<KeyRef>& keyfile, const std::vector<InputFile>& pub_key,
                                           const std::vector<InputFile>& signature, const InputFile* hsm_config) {
  std::vector<const InputFile*> inputs;
  for (const auto& key : keyfile) {
    if (!key.is_uri()) inputs.push_back(&key.file());
  }
  for (const auto* files : {&pub_key, &signature}) {
    for (const auto& file : *files) inputs.push_back(&file);
  }
  if (hsm_config != nullptr) inputs.push_back(hsm_config);
  return inputs;
}

// Signed in place, the data file is replaced. One of the other inputs given as the data file,
// most often because the data file was forgotten after --keyfile or --pub-key, must not be:
// neither a file that is one of them, nor one that begins like a key file, with a PEM block.
void refuse_signing_in_place(const std::vector<const InputFile*>& inputs, InputFile& datafile) {
  for (const auto* input : inputs) check_output_is_not_input(input, datafile);
  refuse_replacing_a_key(datafile);
}

std::string key_reference(const KeyRef& key) {
  return key.is_uri() ? record::without_pin(key.uri()) : key.file().name();
}

std::vector<std::string> names_of(const std::vector<InputFile>& files) {
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file.has_name() ? file.name() : "");
  return names;
}

// The keys of a signing run as given, in the order of the blocks they make.
std::vector<std::string> signing_key_names(const std::vector<KeyRef>& keyfile, bool hsm, const InputFile* hsm_config,
                                           const std::vector<InputFile>& pub_key,
                                           const std::vector<InputFile>& signature,
                                           const std::vector<std::string>& signer_command) {
  if (hsm) {
    if (!pub_key.empty()) return {pub_key.front().name()};
    return {hsm_config != nullptr ? "hsm:" + hsm_config->name() : "hsm"};
  }
  if (!signature.empty() || !signer_command.empty()) return names_of(pub_key);
  std::vector<std::string> names;
  for (const auto& key : keyfile) names.push_back(key_reference(key));
  return names;
}

// What a sign-data run states in its record.
record::RunDescription signing_run(SchemeVersion version, const std::vector<KeyRef>& keyfile,
                                   const std::optional<std::string>& output, bool append_signatures, bool hsm,
                                   const InputFile* hsm_config, const std::vector<InputFile>& pub_key,
                                   const std::vector<InputFile>& signature, const InputFile& datafile,
                                   bool skip_padding, const std::vector<std::string>& signer_command) {
  const std::vector<std::string> keys = signing_key_names(keyfile, hsm, hsm_config, pub_key, signature, signer_command);
  std::vector<std::string> key_files;
  for (const auto& key : keyfile) key_files.push_back(key_reference(key));
  std::vector<record::Parameter> parameters = {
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
  return {.command = "sign-data",
          .parameters = std::move(parameters),
          .input_name = datafile.name(),
          .key_names = keys,
          .image_name = output.value_or(datafile.name())};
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
  const std::vector<const InputFile*> inputs = other_inputs(keyfile, pub_key, signature, hsm_config);
  for (const auto* input : inputs) check_output_is_not_input(input, output);
  check_output_is_not_input(datafile, output);
  check_record_path(record, inputs, datafile, output.value_or(datafile.name()));
  if (!output) refuse_signing_in_place(inputs, datafile);
  std::optional<RunRecord> run_record;
  if (record.path) {
    run_record.emplace(record,
                       signing_run(version, keyfile, output, append_signatures, hsm, hsm_config, pub_key, signature,
                                   datafile, skip_padding, signer_command),
                       datafile, !output);
  }
  if (version == SchemeVersion::v1) {
    for (const auto& key : keyfile) {
      if (key.is_uri()) throw FatalError("Secure Boot V1 signs with key files only; a pkcs11: URI names a V2 key.");
    }
  }
  MessageSink& messages = stream_messages();
  sign_image_file({.version = version,
                   .image = lent_input(datafile),
                   .output = output_if_given(output),
                   .keys = signing_keys(keyfile, hsm, hsm_config, pub_key, signature, signer_command),
                   .options = {.append_signatures = append_signatures, .skip_padding = skip_padding}},
                  messages, run_record ? run_record->companion() : nullptr);
  if (run_record) run_record->report(messages);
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

void check_block_selection(const std::optional<std::int64_t>& index, const InputFile* pub_key,
                           const std::optional<std::string>& key_digest) {
  const int ways = int{index.has_value()} + int{pub_key != nullptr} + int{key_digest.has_value()};
  if (ways != 1) {
    throw UsageError("Name the signature blocks to remove with exactly one of --index, --pub-key and --key-digest.");
  }
}

void remove_signature(SchemeVersion version, const std::optional<std::int64_t>& index, InputFile* pub_key,
                      const std::optional<std::string>& key_digest, const std::optional<std::string>& output,
                      InputFile& datafile, const RecordOptions& record) {
  check_block_selection(index, pub_key, key_digest);
  check_record_options(record);
  // A digest given as hexadecimal text names no file.
  const std::optional<std::string> digest_file =
      key_digest && !public_key_digest_from_hex(*key_digest) ? key_digest : std::nullopt;
  if (pub_key != nullptr) check_output_is_not_input(*pub_key, output ? FileRef(*output) : FileRef(datafile));
  if (digest_file) check_output_is_not_input(*digest_file, output ? FileRef(*output) : FileRef(datafile));
  check_output_is_not_input(datafile, output);
  check_record_path(record, {pub_key}, datafile, output.value_or(datafile.name()));
  if (version != SchemeVersion::v2) throw std::invalid_argument("signatures are removed from Secure Boot V2 images");
  std::optional<RunRecord> run_record;
  if (record.path) {
    std::vector<record::Parameter> parameters = {{"version", version_text(version)}};
    if (index) parameters.push_back({"index", std::to_string(*index)});
    if (pub_key != nullptr) parameters.push_back({"pubKey", pub_key->name()});
    if (key_digest) parameters.push_back({"keyDigest", *key_digest});
    parameters.push_back({"input", datafile.name()});
    parameters.push_back({"output", output.value_or(datafile.name())});
    run_record.emplace(record,
                       record::RunDescription{.command = "remove-signature",
                                              .parameters = std::move(parameters),
                                              .input_name = datafile.name(),
                                              .image_name = output.value_or(datafile.name())},
                       datafile, !output);
  }
  MessageSink& messages = stream_messages();
  remove_signature_v2({.index = index, .pub_key = pub_key, .key_digest = key_digest}, output, datafile, messages,
                      run_record ? run_record->companion() : nullptr);
  if (run_record) run_record->report(messages);
}

}  // namespace tarnsecure
