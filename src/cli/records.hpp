// SPDX-License-Identifier: Apache-2.0
#pragma once

// The signed record that sign-data and remove-signature write beside their image with
// --record, and the command verify-record that checks one.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/stream_messages.hpp"
#include "common/files.hpp"
#include "common/key_ref.hpp"
#include "record/record.hpp"
#include "tarnsecure/messages.hpp"

namespace tarnsecure {

// What --record, --record-key and --record-signer-command ask for; nothing when not given.
struct RecordOptions {
  std::optional<std::string> path;
  KeyRef* key = nullptr;
  std::optional<std::string> signer_command;
};

// Refuses, as usage errors, record options that do not go together.
void check_record_options(const RecordOptions& request);

// The record of one run, with the token sessions that its key may need for as long as it lives.
class RunRecord {
 public:
  // Loads the record key, so that a key that cannot sign stops the run before the image is
  // made; run.input_sha256 is taken here from the data file. in_place: the image replaces the
  // data file, and the record is made as durable as the image.
  RunRecord(const RecordOptions& request, record::RunDescription run, InputFile& datafile, bool in_place);
  CompanionOutput* companion() { return output_.get(); }
  // Tells where the record went, once the run has put it in place.
  void report(MessageSink& messages) const;

 private:
  TokenSessions tokens_{stream_messages()};
  std::unique_ptr<record::RecordOutput> output_;
};

// Checks that the record names no input of the run and not the image, by name or as a file.
void check_record_path(const RecordOptions& request, const std::vector<const InputFile*>& inputs,
                       const InputFile& datafile, const std::string& image_path);

// verify-record: checks the record's signature with the public key (PEM, public or private;
// any key that signs records) and its statement, and, with an image, that the image is a
// subject. json: the statement's fields as one JSON document on standard output.
void verify_record(InputFile& pub_key, InputFile& record_file, InputFile* image, bool json, MessageSink& messages);

}  // namespace tarnsecure
