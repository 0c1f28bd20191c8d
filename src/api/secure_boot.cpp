// SPDX-License-Identifier: Apache-2.0
// Secure Boot signing, verification and inspection for the library's callers: each call runs the
// operation that the matching command runs, with the caller's messages, and throws its failure
// as the Error of its cause.

#include <algorithm>
#include <new>
#include <system_error>
#include <variant>

#include "api/files_impl.hpp"
#include "common/companion.hpp"
#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/guard.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "record/record.hpp"
#include "secure_boot_v1/secure_boot_v1.hpp"
#include "secure_boot_v2/block_signer.hpp"
#include "secure_boot_v2/command_signer.hpp"
#include "secure_boot_v2/secure_boot_v2.hpp"
#include "secure_boot_v2/signature_block.hpp"
#include "tarn_hsm_sign/hsm.hpp"
#include "tarnsecure/api.hpp"

namespace tarnsecure {

struct KeySource::Impl {
  enum class Kind { pem, file, pkcs11, external };
  Kind kind = Kind::pem;
  SecretBytes private_key_pem;  // pem
  std::optional<Input> file;    // file: a PEM private key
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
    case KeySource::Impl::Kind::file:
      return sbv2::key_file_signer(key.file->impl().file());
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

// Every key loaded (keys of one token share its session and login, for the call's length).
std::vector<sbv2::BlockSigner> block_signers(const std::vector<KeySource>& keys, TokenSessions& tokens) {
  std::vector<sbv2::BlockSigner> signers;
  for (const KeySource& key : keys) signers.push_back(block_signer(key.impl(), tokens));
  return signers;
}

InputFile memory_input(ByteView data) { return InputFile::in_memory(Bytes(data.begin(), data.end())); }

// What a block found valid holds, as both reports give it.
template <class Report>
void describe_block(const SignatureBlock& block, Report& report) {
  report.kind = block.is_rsa() ? BlockKind::rsa : BlockKind::ecdsa;
  report.hash = block.sha384() ? DigestAlgorithm::sha384 : DigestAlgorithm::sha256;
  if (block.is_rsa()) {
    report.scheme = Scheme::rsa3072;
    return;
  }
  switch (block.public_key()[key_encoding::ECDSA_CURVE_ID]) {
    case CURVE_ID_P192:
      report.scheme = Scheme::ecdsa192;
      break;
    case CURVE_ID_P256:
      report.scheme = Scheme::ecdsa256;
      break;
    case CURVE_ID_P384:
      report.scheme = Scheme::ecdsa384;
      break;
    default:
      break;
  }
}

// A block that the key did not make, one whose digest does not match and one that holds another
// key than the supplied one are all not signed by it.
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

VerifyReport verify_report_of(const VerificationReport& found) {
  VerifyReport report{.verified = found.verified(), .message = found.failure.value_or("")};
  for (const BlockCheck& check : found.blocks) {
    BlockVerification& block = report.blocks.emplace_back(
        BlockVerification{.index = check.index, .valid = check.block.has_value(), .result = result_of(check.verdict)});
    if (!check.block) continue;
    describe_block(*check.block, block);
    block.digest_matches = check.verdict != BlockVerdict::DigestMismatch;
    if (check.key_digest_listed) {
      block.key_digest_listed = check.key_digest_listed;
      continue;
    }
    block.holds_supplied_key = check.holds_key;
    if (*block.digest_matches) {
      block.signed_by_supplied_key =
          check.verdict == BlockVerdict::Verified || check.verdict == BlockVerdict::OtherPublicKey;
    }
  }
  return report;
}

ImageReport image_report_of(const SignatureInfoReport& found) {
  ImageReport report{.size = found.size};
  for (const BlockInfo& info : found.blocks) {
    BlockReport& block = report.blocks.emplace_back(BlockReport{.index = info.index, .valid = info.block.has_value()});
    if (!info.block) continue;
    describe_block(*info.block, block);
    block.digest_matches = info.digest_matches;
    block.public_key_digest = info.public_key_digest;
    block.key_digest_listed = info.key_digest_listed;
  }
  // The lines are not wanted here: only where the command would stop.
  report.message = report_signature_info_v2(found, silent_messages()).value_or("");
  return report;
}

// The digests that a chip holds: at most three, of 32 bytes each.
const std::vector<Bytes>& checked_key_digests(const std::vector<Bytes>& digests) {
  if (digests.size() > SIG_BLOCK_MAX_COUNT) {
    throw FatalError(std::to_string(digests.size()) + " key digests given; a chip holds at most 3.");
  }
  for (const Bytes& digest : digests) {
    if (digest.size() != 32) throw FatalError("A public-key digest is 32 bytes (SHA-256).");
  }
  return digests;
}

std::vector<InputFile*> files_of(const std::vector<Input>& inputs) {
  std::vector<InputFile*> files;
  for (const Input& input : inputs) files.push_back(&input.impl().file());
  return files;
}

// Every file that a signing call reads besides the image, in the order in which they are checked
// against the output.
std::vector<const InputFile*> key_files_of(const SigningKeys& keys) {
  std::vector<const InputFile*> files;
  const auto add = [&files](const std::vector<Input>& inputs) {
    const std::vector<InputFile*> more = files_of(inputs);
    files.insert(files.end(), more.begin(), more.end());
  };
  if (const auto* sources = std::get_if<std::vector<KeySource>>(&keys)) {
    for (const KeySource& key : *sources) {
      if (key.impl().file) files.push_back(&key.impl().file->impl().file());
    }
  } else if (const auto* hsm = std::get_if<HsmConfigSigning>(&keys)) {
    add(hsm->public_keys);
    if (hsm->config) files.push_back(&hsm->config->impl().file());
  } else if (const auto* signatures = std::get_if<PreCalculatedSignatures>(&keys)) {
    add(signatures->public_keys);
    add(signatures->signatures);
  } else {
    add(std::get<SignerCommands>(keys).public_keys);
  }
  return files;
}

SignResult sign_v1(const SignRequest& request, InputFile& datafile, MessageSink& messages, CompanionOutput* companion) {
  std::vector<InputFile> in_memory;  // PEM keys given as bytes
  std::vector<InputFile*> keyfiles;
  std::vector<InputFile*> pub_keys;
  std::vector<InputFile*> signatures;
  bool hsm = false;
  if (const auto* sources = std::get_if<std::vector<KeySource>>(&request.keys)) {
    in_memory.reserve(sources->size());
    for (const KeySource& key : *sources) {
      if (key.impl().kind == KeySource::Impl::Kind::file) {
        keyfiles.push_back(&key.impl().file->impl().file());
      } else if (key.impl().kind == KeySource::Impl::Kind::pem) {
        keyfiles.push_back(&in_memory.emplace_back(memory_input(key.impl().private_key_pem)));
      } else if (key.impl().kind == KeySource::Impl::Kind::pkcs11) {
        throw FatalError("Secure Boot V1 signs with key files only; a pkcs11: URI names a V2 key.");
      } else {
        throw FatalError("Secure Boot V1 signs with a PEM private key only.");
      }
    }
  } else if (const auto* pre_calculated = std::get_if<PreCalculatedSignatures>(&request.keys)) {
    pub_keys = files_of(pre_calculated->public_keys);
    signatures = files_of(pre_calculated->signatures);
  } else if (std::holds_alternative<HsmConfigSigning>(request.keys)) {
    hsm = true;  // which V1 refuses
  } else {
    throw FatalError("Signer commands sign for Secure Boot V2 only.");
  }
  const std::optional<std::string> output =
      request.output ? std::optional<std::string>(request.output->impl().file().name()) : std::nullopt;
  const std::uint64_t signed_bytes =
      sign_secure_boot_v1(keyfiles, output, hsm, pub_keys, signatures, datafile, messages, companion);
  return {.signed_bytes = signed_bytes, .signature_blocks = 1};
}

// The signers of a V2 signing call, counted against the free blocks as sign-data counts them. The
// HSM signs before the keys are counted, as its signature is then counted like a pre-calculated
// one; every other key is loaded before the contents are hashed, so that one pass over them makes
// all the digests the keys ask for.
std::vector<sbv2::BlockSigner> v2_signers(const SigningKeys& keys, sbv2::ContentDigests& digests,
                                          std::size_t sig_block_num, MessageSink& messages) {
  if (const auto* hsm = std::get_if<HsmConfigSigning>(&keys)) {
    const std::vector<InputFile*> pub_keys = files_of(hsm->public_keys);
    std::vector<sbv2::BlockSigner> signers;
    signers.push_back(
        sbv2::hsm_config_signer(pub_keys, hsm->config ? &hsm->config->impl().file() : nullptr, digests, messages));
    sbv2::count_signing_keys(0, std::max<std::size_t>(pub_keys.size(), 1), 1, sig_block_num, messages);
    return signers;
  }
  if (const auto* commands = std::get_if<SignerCommands>(&keys)) {
    sbv2::count_signing_keys(0, commands->public_keys.size(), commands->commands.size(), sig_block_num, messages,
                             "Signer commands found...");
    return sbv2::command_signers(commands->commands, files_of(commands->public_keys));
  }
  if (const auto* pre_calculated = std::get_if<PreCalculatedSignatures>(&keys)) {
    sbv2::count_signing_keys(0, pre_calculated->public_keys.size(), pre_calculated->signatures.size(), sig_block_num,
                             messages);
    return sbv2::pre_calculated_signers(files_of(pre_calculated->signatures), files_of(pre_calculated->public_keys));
  }
  const auto& sources = std::get<std::vector<KeySource>>(keys);
  sbv2::count_signing_keys(sources.size(), 0, 0, sig_block_num, messages);
  // Keys of one token share its session and its login.
  TokenSessions tokens(messages);
  return block_signers(sources, tokens);
}

// Pre-calculated signatures sign the data as it is: it cannot be padded for them.
bool needs_sector_alignment(const SigningKeys& keys) {
  if (const auto* hsm = std::get_if<HsmConfigSigning>(&keys)) return hsm->sector_aligned;
  return std::holds_alternative<PreCalculatedSignatures>(keys);
}

// The one V2 signing run, of a file or of bytes in memory, into a file or into memory.
SignResult sign_v2_into(const SigningKeys& keys, const SignOptions& options, bool in_place, InputFile& datafile,
                        ImageOutput& out, MessageSink& messages) {
  sbv2::FileSigning signing{.append_signatures = options.append_signatures,
                            .skip_padding = options.skip_padding,
                            .pre_calculated = needs_sector_alignment(keys),
                            .in_place = in_place};
  signing.signers = [&](sbv2::ContentDigests& digests, std::size_t sig_block_num) {
    return v2_signers(keys, digests, sig_block_num, messages);
  };
  const sbv2::SignedFile made = sbv2::sign_file(datafile, out, signing, messages);
  return {.signed_bytes = made.signed_bytes, .signature_blocks = made.signature_blocks};
}

SignResult sign_v2(const SignRequest& request, InputFile& datafile, MessageSink& messages, CompanionOutput* companion) {
  std::optional<OutputFile> replacement;
  OutputFile* file = nullptr;
  if (request.output) {
    file = &request.output->impl().file();
  } else {
    if (!datafile.has_name()) throw FatalError("An image without a path is signed into an output.");
    // The image file is replaced: the signed image must be on the disk by then.
    file = &replacement.emplace(datafile.name(), OutputFile::Options{.durable = true});
  }
  ImageOutput out(*file, companion);
  const SignResult made = sign_v2_into(request.keys, request.options, !request.output, datafile, out, messages);
  messages.progress("Signed " + std::to_string(made.signed_bytes) + " bytes of data from \"" + datafile.name() +
                    "\". Signature sector now has " + std::to_string(made.signature_blocks) + " signature blocks.");
  return made;
}

// The image signed in memory, as sign_v2 signs a file, without the line that names the data file.
Bytes sign_in_memory(ByteView image, const std::vector<KeySource>& keys, const SignOptions& options,
                     MessageSink& messages, CompanionOutput* companion) {
  InputFile datafile = memory_input(image);
  Bytes signed_image;
  ImageOutput out(signed_image, companion);
  sign_v2_into(keys, options, false, datafile, out, messages);
  return signed_image;
}

// The record that the memory form of signing returns beside the image.
class RecordInMemory : public CompanionOutput {
 public:
  RecordInMemory(record::RunDescription run, sbv2::BlockSigner key) : run_(std::move(run)), key_(std::move(key)) {}
  void prepare(const WrittenImage& image) override {
    const std::string envelope =
        record::signed_envelope(record::statement_json(run_, image, record::record_time()), key_);
    envelope_.assign(envelope.begin(), envelope.end());
  }
  void commit() override {}
  Bytes take() { return std::move(envelope_); }

 private:
  record::RunDescription run_;
  sbv2::BlockSigner key_;
  Bytes envelope_;
};

// A name that a record gives a file: its path, or nothing for bytes in memory.
std::string name_of(const InputFile& file) { return file.has_name() ? file.name() : ""; }

std::vector<std::string> names_of(const std::vector<Input>& inputs) {
  std::vector<std::string> names;
  for (const Input& input : inputs) names.push_back(name_of(input.impl().file()));
  return names;
}

std::string key_name(const KeySource::Impl& key, std::size_t position) {
  if (key.kind == KeySource::Impl::Kind::pkcs11) return record::without_pin(key.uri);
  if (key.kind == KeySource::Impl::Kind::file) return name_of(key.file->impl().file());
  return "key " + std::to_string(position + 1);
}

// The keys of a signing call as the record names them, in the order of the blocks they make.
std::vector<std::string> signing_key_names(const SigningKeys& keys) {
  if (const auto* hsm = std::get_if<HsmConfigSigning>(&keys)) {
    if (!hsm->public_keys.empty()) return {name_of(hsm->public_keys.front().impl().file())};
    return {hsm->config ? "hsm:" + name_of(hsm->config->impl().file()) : "hsm"};
  }
  if (const auto* signatures = std::get_if<PreCalculatedSignatures>(&keys)) return names_of(signatures->public_keys);
  if (const auto* commands = std::get_if<SignerCommands>(&keys)) return names_of(commands->public_keys);
  std::vector<std::string> names;
  const auto& sources = std::get<std::vector<KeySource>>(keys);
  for (std::size_t i = 0; i < sources.size(); ++i) names.push_back(key_name(sources[i].impl(), i));
  return names;
}

// A token URI among a call's options may carry its PIN, which a record never shows.
record::ParameterValue stated(const std::variant<bool, std::string, std::vector<std::string>>& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return record::without_pin(*text);
  if (const auto* texts = std::get_if<std::vector<std::string>>(&value)) {
    std::vector<std::string> kept;
    for (const std::string& text : *texts) kept.push_back(record::without_pin(text));
    return kept;
  }
  return std::get<bool>(value);
}

// What a call in files states in its record: the input, the image it writes and the keys that
// sign it (none when it removes blocks).
record::RunDescription run_of(const RecordOfCall& record, const InputFile& datafile, const std::string& image_name,
                              std::vector<std::string> key_names) {
  record::RunDescription run{.command = record.call,
                             .input_name = name_of(datafile),
                             .key_names = std::move(key_names),
                             .image_name = image_name};
  for (const RecordParameter& parameter : record.parameters) {
    run.parameters.push_back({parameter.name, stated(parameter.value)});
  }
  return run;
}

// The key that signs a record: a private key, a token's key, or a command that signs for a public
// key.
sbv2::BlockSigner record_signer(const RecordOfCall& record, TokenSessions& tokens) {
  sbv2::BlockSigner signer;
  if (const auto* uri = std::get_if<TokenUri>(&record.key)) {
    if (record.signer_command) {
      throw FatalError("A record's signer command takes the record key's public key as a PEM file, not a pkcs11: URI.");
    }
    signer = sbv2::token_key_signer(find_token_key(uri->uri, tokens));
  } else {
    InputFile& key = std::get<Input>(record.key).impl().file();
    if (record.signer_command) {
      signer = sbv2::command_signer(read_sbv2_public_key(key), *record.signer_command, name_of(key));
    } else {
      signer = sbv2::private_key_signer(load_sbv2_signing_key(key.read_small_secret()));
    }
  }
  record::check_record_key(signer.public_key.get());
  return signer;
}

// Refuses a record that would overwrite a file that the call reads, or its image.
void check_record_output(const RecordOfCall& record, const std::vector<const InputFile*>& inputs,
                         const InputFile& datafile, const std::string& image_name) {
  const OutputFile& output = record.output.impl().file();
  for (const InputFile* input : inputs) check_output_is_not_input(*input, output);
  if (const auto* key = std::get_if<Input>(&record.key)) check_output_is_not_input(key->impl().file(), output);
  check_output_is_not_input(datafile, output);
  check_outputs_differ(image_name, output.name());
}

// The record of one call in files, with the token sessions that its key may need for as long as
// it lives. The key is loaded when it is made, so that a key that cannot sign stops the call
// before the image is made; the input's digest is taken then too.
class RecordCompanion {
 public:
  RecordCompanion(const RecordOfCall& record, record::RunDescription run, InputFile& datafile, bool in_place,
                  MessageSink& messages)
      : tokens_(messages), file_(record.output.impl().file()) {
    run.input_sha256 = record::input_sha256(datafile);
    // Beside an image that replaces its input, the record is as durable as the image.
    if (in_place) file_.mark_durable();
    output_.emplace(file_, std::move(run), record_signer(record, tokens_));
  }
  CompanionOutput* companion() { return &*output_; }
  // Tells where the record went, once the call has put it in place.
  void report(MessageSink& messages) const {
    messages.progress("Wrote the signed record of this run to \"" + file_.name() + "\".");
  }

 private:
  TokenSessions tokens_;
  OutputFile& file_;
  std::optional<record::RecordOutput> output_;
};

}  // namespace

KeySource pem_key(ByteView private_key_pem) {
  return make_key_source({.kind = KeySource::Impl::Kind::pem,
                          .private_key_pem = SecretBytes(private_key_pem.begin(), private_key_pem.end())});
}

KeySource pkcs11_key(std::string_view uri) {
  return make_key_source({.kind = KeySource::Impl::Kind::pkcs11, .uri = std::string(uri)});
}

KeySource key_input(const KeyInput& key) {
  if (const auto* uri = std::get_if<TokenUri>(&key)) return pkcs11_key(uri->uri);
  return make_key_source({.kind = KeySource::Impl::Kind::file, .file = std::get<Input>(key)});
}

KeySource external_signer(ByteView public_key_pem, ExternalSigner sign) {
  if (!sign) throw Error(ErrorCode::bad_input, "An external signer needs a callback that signs.");
  return make_key_source({.kind = KeySource::Impl::Kind::external,
                          .public_key_pem = SecretBytes(public_key_pem.begin(), public_key_pem.end()),
                          .sign = std::move(sign)});
}

Bytes sign_image_v2(ByteView image, const std::vector<KeySource>& keys, const SignOptions& options,
                    MessageSink& messages) {
  return as_typed_errors([&] { return sign_in_memory(image, keys, options, messages, nullptr); });
}

SignedImage sign_image_v2(ByteView image, const std::vector<KeySource>& keys, const RecordRequest& record,
                          const SignOptions& options, MessageSink& messages) {
  return as_typed_errors([&] {
    TokenSessions tokens(messages);
    // The record key first: one that cannot be had stops the call before any image key signs.
    sbv2::BlockSigner record_key = block_signer(record.key.impl(), tokens);
    record::check_record_key(record_key.public_key.get());
    record::RunDescription run{
        .command = "sign_image_v2",
        .parameters = {{"appendSignatures", options.append_signatures}, {"skipPadding", options.skip_padding}},
        .input_name = record.input_name,
        .input_sha256 = sha256_digest(image),
        .image_name = record.image_name};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const KeySource::Impl& key = keys[i].impl();
      run.key_names.push_back(key.kind == KeySource::Impl::Kind::pkcs11 ? record::without_pin(key.uri)
                                                                        : "key " + std::to_string(i + 1));
    }
    RecordInMemory made_record(std::move(run), std::move(record_key));
    SignedImage made{.image = sign_in_memory(image, keys, options, messages, &made_record)};
    made.record = made_record.take();
    return made;
  });
}

SignResult sign(const SignRequest& request, MessageSink& messages) {
  return as_typed_errors([&] {
    InputFile& datafile = request.image.impl().file();
    const FileRef written = request.output ? FileRef(request.output->impl().file()) : FileRef(datafile);
    const std::vector<const InputFile*> inputs = key_files_of(request.keys);
    // Neither a key nor a signature is ever overwritten by the image.
    for (const InputFile* input : inputs) check_output_is_not_input(*input, written);
    if (request.output) check_output_is_not_input(datafile, request.output->impl().file());
    const std::string image_name = request.output ? request.output->impl().file().name() : name_of(datafile);
    if (request.record) check_record_output(*request.record, inputs, datafile, image_name);
    if (!request.output) refuse_replacing_a_key(datafile);
    std::optional<RecordCompanion> record;
    if (request.record) {
      record.emplace(*request.record, run_of(*request.record, datafile, image_name, signing_key_names(request.keys)),
                     datafile, !request.output, messages);
    }
    CompanionOutput* companion = record ? record->companion() : nullptr;
    const SignResult result = request.version == SchemeVersion::v1 ? sign_v1(request, datafile, messages, companion)
                                                                   : sign_v2(request, datafile, messages, companion);
    if (record) record->report(messages);
    return result;
  });
}

RemoveSignatureResult remove_signature(const RemoveSignatureRequest& request, MessageSink& messages) {
  return as_typed_errors([&] {
    const int ways =
        int{request.index.has_value()} + int{request.public_key.has_value()} + int{request.key_digest.has_value()};
    if (ways != 1) throw FatalError("Name the signature blocks to remove in exactly one way: by index, key or digest.");
    InputFile& datafile = request.image.impl().file();
    const std::optional<std::string> output =
        request.output ? std::optional(request.output->impl().file().name()) : std::nullopt;
    const FileRef written = output ? FileRef(*output) : FileRef(datafile);
    std::vector<const InputFile*> inputs;
    if (request.public_key) inputs.push_back(&request.public_key->impl().file());
    for (const InputFile* input : inputs) check_output_is_not_input(*input, written);
    // A digest given as hexadecimal text names no file.
    const bool digest_file = request.key_digest && !public_key_digest_from_hex(*request.key_digest);
    if (digest_file) check_output_is_not_input(*request.key_digest, written);
    check_output_is_not_input(datafile, output);
    std::optional<RecordCompanion> record;
    if (request.record) {
      const std::string image_name = output.value_or(name_of(datafile));
      check_record_output(*request.record, inputs, datafile, image_name);
      if (digest_file) check_output_is_not_input(*request.key_digest, request.record->output.impl().file());
      record.emplace(*request.record, run_of(*request.record, datafile, image_name, {}), datafile, !output, messages);
    }
    const RemovalReport report =
        remove_signature_v2({.index = request.index,
                             .pub_key = request.public_key ? &request.public_key->impl().file() : nullptr,
                             .key_digest = request.key_digest},
                            output, datafile, messages, record ? record->companion() : nullptr);
    if (record) record->report(messages);
    RemoveSignatureResult result{.remaining_blocks = report.remaining,
                                 .data_size = report.data_size,
                                 .sector_removed = report.sector_removed,
                                 .dropped = report.dropped};
    for (const auto& removed : report.removed) {
      result.removed.push_back({.index = removed.index, .public_key_digest = removed.public_key_digest});
    }
    return result;
  });
}

ImageDigest image_digest(const ImageDigestRequest& request, MessageSink& messages) {
  return as_typed_errors([&] {
    InputFile& datafile = request.image.impl().file();
    OutputFile* padded = request.padded_image ? &request.padded_image->impl().file() : nullptr;
    OutputFile* digest = request.digest ? &request.digest->impl().file() : nullptr;
    check_output_is_not_input(datafile, digest);
    check_output_is_not_input(datafile, padded);
    check_outputs_differ(padded ? std::optional(padded->name()) : std::nullopt,
                         digest ? std::optional(digest->name()) : std::nullopt);
    const ImageDigestResult made = image_digest_v2(
        request.algorithm == DigestAlgorithm::sha384 ? ImageHash::sha384 : ImageHash::sha256,
        request.options.append_signatures, request.options.skip_padding, padded, digest, datafile, messages);
    return ImageDigest{.digest = made.digest, .digested_bytes = made.digested_bytes};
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

RecordVerification verify_record(const VerifyRecordRequest& request) {
  return as_typed_errors([&] {
    const PkeyPtr key = parse_sbv2_public_key(request.public_key.impl().file().read_small(), KeyPairCheck::skip);
    record::check_record_key(key.get());
    const Bytes envelope = request.record.impl().file().read_small();
    RecordVerification result;
    try {
      const record::CheckedRecord checked = record::verify_record(envelope, key.get());
      result.keyid = checked.keyid;
      result.statement = checked.statement;
      result.predicate_type = checked.predicate_type;
      for (const auto& subject : checked.subjects) {
        result.subjects.push_back({.name = subject.name, .sha256 = subject.sha256, .sha512 = subject.sha512});
      }
      if (request.image) {
        InputFile& image = request.image->impl().file();
        const Bytes digest = record::input_sha256(image);
        result.image_sha256 = digest;
        const record::Subject* subject = record::subject_with(checked, digest);
        result.image_is_subject = subject != nullptr;
        if (subject == nullptr) {
          throw VerificationError("The image \"" + name_of(image) + "\" (sha256 " + to_hex(digest) +
                                  ") is not a subject of the record.");
        }
        result.image_subject =
            RecordSubject{.name = subject->name, .sha256 = subject->sha256, .sha512 = subject->sha512};
      }
      result.verified = true;
    } catch (const FatalError& e) {
      result.message = e.what();
    }
    return result;
  });
}

ImageReport inspect_image_v2(ByteView image) {
  return as_typed_errors([&] {
    InputFile file = memory_input(image);
    return image_report_of(read_signature_info_v2(file));
  });
}

ImageReport inspect(const InspectRequest& request, MessageSink& messages) {
  return as_typed_errors([&] {
    const SignatureInfoReport found =
        read_signature_info_v2(request.image.impl().file(), checked_key_digests(request.key_digests));
    ImageReport report = image_report_of(found);
    report_signature_info_v2(found, messages);
    if (!report.message.empty() && request.refuse_digest_mismatch) throw VerificationError(report.message);
    return report;
  });
}

VerifyReport verify_image_v2(ByteView image, ByteView public_key_pem, bool skip_padding) {
  return as_typed_errors([&] {
    const PkeyPtr key = parse_sbv2_public_key(public_key_pem, KeyPairCheck::skip);
    InputFile file = memory_input(image);
    return verify_report_of(verify_signature_v2_with_key(key.get(), file, skip_padding));
  });
}

Bytes key_digest(const std::string& hex_or_path) {
  return as_typed_errors([&] { return read_public_key_digest(hex_or_path); });
}

namespace {

// A V1 trailer holds one signature, checked with a key file or one in memory.
void verify_v1(const VerificationKey& key, InputFile& datafile, MessageSink& messages) {
  if (std::holds_alternative<TokenUri>(key)) {
    throw FatalError("Secure Boot V1 verifies with key files only; a pkcs11: URI names a V2 key.");
  }
  if (std::holds_alternative<HsmConfigKey>(key)) {
    throw FatalError("Secure Boot V1 verifies with a key, not with an HSM.");
  }
  if (std::holds_alternative<KeyDigests>(key)) {
    throw FatalError("Secure Boot V1 verifies with a key, not with key digests.");
  }
  if (const auto* file = std::get_if<Input>(&key)) return verify_signature_v1(&file->impl().file(), datafile, messages);
  if (const auto* pem = std::get_if<Bytes>(&key)) {
    InputFile keyfile = memory_input(*pem);
    return verify_signature_v1(&keyfile, datafile, messages);
  }
  // No key: the check refuses it with the command's message.
  verify_signature_v1(nullptr, datafile, messages);
}

// The public key that a V2 image is checked with. A token is asked for the public key alone: no
// login unless the token shows it only after one.
PkeyPtr v2_verification_key(const VerificationKey& key, MessageSink& messages) {
  if (const auto* pem = std::get_if<Bytes>(&key)) return parse_sbv2_public_key(*pem, KeyPairCheck::skip);
  if (const auto* file = std::get_if<Input>(&key)) return read_sbv2_public_key(file->impl().file(), KeyPairCheck::skip);
  if (const auto* uri = std::get_if<TokenUri>(&key)) {
    const std::unique_ptr<TokenKey> token_key = find_token_key(uri->uri, messages);
    return PkeyPtr(EVP_PKEY_dup(token_key->public_key()));
  }
  if (const auto* hsm = std::get_if<HsmConfigKey>(&key)) {
    if (!hsm->config) throw FatalError("Config file is required to extract public key from an external HSM.");
    require_hsm_support();
    const HsmConfig config = sbv2::read_hsm_config_or_fail(hsm->config->impl().file(), false);
    return hsm_config_public_key(config, messages);
  }
  throw FatalError("Key file is required to verify signature without an external HSM. Supply it with --keyfile.");
}

}  // namespace

VerifyReport verify(const VerifyRequest& request, MessageSink& messages) {
  return as_typed_errors([&] {
    InputFile& datafile = request.image.impl().file();
    if (request.version == SchemeVersion::v1) {
      verify_v1(request.key, datafile, messages);
      return VerifyReport{.verified = true};
    }
    if (const auto* digests = std::get_if<KeyDigests>(&request.key)) {
      if (digests->digests.empty()) throw FatalError("Key digests to verify with are missing.");
      return verify_report_of(
          verify_signature_v2_with_key_digests(checked_key_digests(digests->digests), datafile, request.skip_padding));
    }
    const PkeyPtr key = v2_verification_key(request.key, messages);
    return verify_report_of(verify_signature_v2_with_key(key.get(), datafile, request.skip_padding));
  });
}

}  // namespace tarnsecure
