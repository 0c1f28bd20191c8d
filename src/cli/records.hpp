// SPDX-License-Identifier: Apache-2.0
#pragma once

// The options of the signed record that sign-data and remove-signature write beside their image
// with --record.

#include <optional>
#include <string>
#include <vector>

#include "common/key_ref.hpp"
#include "tarnsecure/api.hpp"

namespace tarnsecure {

// What --record, --record-key and --record-signer-command ask for; nothing when not given.
struct RecordOptions {
  std::optional<std::string> path;
  KeyRef* key = nullptr;
  std::optional<std::string> signer_command;
};

// Refuses, as usage errors, record options that do not go together.
void check_record_options(const RecordOptions& request);

// The record that the options ask for, of the command `call` with the options it states; nothing
// without --record. The record key is lent: the options must outlive the request.
std::optional<RecordOfCall> record_of_call(const RecordOptions& request, std::string call,
                                           std::vector<RecordParameter> parameters);

}  // namespace tarnsecure
