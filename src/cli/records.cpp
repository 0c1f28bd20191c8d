// SPDX-License-Identifier: Apache-2.0
#include "cli/records.hpp"

#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/guard.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"

namespace tarnsecure {
namespace {

using Json = nlohmann::ordered_json;

void write_document(const Json& document) {
  std::cout << document.dump(2, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

// A public key of any kind that signs records: RSA-3072, ECDSA P-256 or P-384.
PkeyPtr record_public_key(InputFile& pub_key) {
  PkeyPtr key = parse_sbv2_public_key(pub_key.read_small(), KeyPairCheck::skip);
  record::check_record_key(key.get());
  return key;
}

Json subjects_json(const std::vector<record::Subject>& subjects) {
  Json list = Json::array();
  for (const auto& subject : subjects) {
    Json entry = {{"name", subject.name}, {"sha256", subject.sha256}};
    if (!subject.sha512.empty()) entry["sha512"] = subject.sha512;
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace

void check_record_options(const RecordOptions& request) {
  if (request.path && request.key == nullptr) {
    throw UsageError("--record needs --record-key, the key that signs the record.");
  }
  if (!request.path && request.key != nullptr) {
    throw UsageError("--record-key signs the record that --record names; give --record too.");
  }
  if (request.signer_command && !request.path) {
    throw UsageError("--record-signer-command signs the record that --record names; give --record too.");
  }
}

void check_record_path(const RecordOptions& request, const std::vector<const InputFile*>& inputs,
                       const InputFile& datafile, const std::string& image_path) {
  if (!request.path) return;
  for (const InputFile* input : inputs) check_output_is_not_input(input, request.path);
  if (!request.key->is_uri()) check_output_is_not_input(request.key->file(), request.path);
  check_output_is_not_input(datafile, request.path);
  check_outputs_differ(image_path, request.path);
}

RunRecord::RunRecord(const RecordOptions& request, record::RunDescription run, InputFile& datafile, bool in_place) {
  run.input_sha256 = record::input_sha256(datafile);
  sbv2::BlockSigner key = record::record_signer(*request.key, request.signer_command, tokens_);
  output_ = std::make_unique<record::RecordOutput>(*request.path, std::move(run), std::move(key), in_place);
}

void RunRecord::report(MessageSink& messages) const {
  messages.progress("Wrote the signed record of this run to \"" + output_->path() + "\".");
}

void verify_record(InputFile& pub_key, InputFile& record_file, InputFile* image, bool json, MessageSink& messages) {
  Json document = {{"schema", 1}, {"record", record_file.name()}};
  std::exception_ptr failure;
  try {
    const PkeyPtr key = record_public_key(pub_key);
    const Bytes envelope = record_file.read_small();
    const record::CheckedRecord checked = record::verify_record(envelope, key.get());
    document["keyid"] = checked.keyid;
    document["predicateType"] = checked.predicate_type;
    document["subjects"] = subjects_json(checked.subjects);
    document["statement"] = Json::parse(checked.statement);
    messages.progress("Record signature is valid (keyid " + checked.keyid + ").");
    for (const auto& subject : checked.subjects) {
      messages.progress("Subject \"" + subject.name + "\", sha256 " + subject.sha256 + ".");
    }
    if (image != nullptr) {
      const Bytes digest = record::input_sha256(*image);
      document["image"] = {{"file", image->name()}, {"sha256", to_hex(digest)}};
      const record::Subject* subject = record::subject_with(checked, digest);
      document["image"]["subject"] = subject != nullptr;
      if (subject == nullptr) {
        throw VerificationError("The image \"" + image->name() + "\" (sha256 " + to_hex(digest) +
                                ") is not a subject of the record.");
      }
      messages.progress("The image \"" + image->name() + "\" is the record's subject \"" + subject->name + "\".");
    }
    document["verified"] = true;
  } catch (const std::exception& e) {
    failure = std::current_exception();
    document["verified"] = false;
    document["error"] = e.what();
  }
  if (json) write_document(document);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tarnsecure
