// SPDX-License-Identifier: Apache-2.0
#include "cli/records.hpp"

#include <utility>

#include "api/files_impl.hpp"
#include "common/tool.hpp"

namespace tarnsecure {

// Checks the record options against each other and turns them into the request for a signed
// record. A path and a key must come together, and a signer command needs both. record_of_call()
// dereferences the key without a test, so check_record_options() has to pass first.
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
  // The signer command does the signing, so the key serves only as the public half here.
  if (request.signer_command && request.key != nullptr && request.key->is_uri()) {
    throw UsageError("--record-signer-command takes the record key's public key as a PEM file, not a pkcs11: URI.");
  }
}

std::optional<RecordOfCall> record_of_call(const RecordOptions& request, std::string call,
                                           std::vector<RecordParameter> parameters) {
  // The path alone decides whether there is a record; without it the call and its parameters are
  // dropped.
  if (!request.path) return std::nullopt;
  return RecordOfCall{.output = Output::path(*request.path),
                      .key = lent_key(*request.key),
                      .signer_command = request.signer_command,
                      .call = std::move(call),
                      .parameters = std::move(parameters)};
}

}  // namespace tarnsecure
