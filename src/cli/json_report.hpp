// SPDX-License-Identifier: Apache-2.0
#pragma once

// The machine-readable reports (--json) of signature-info-v2, verify-signature and list-hsm-keys: one JSON
// document on standard output, whose "schema" number changes only when a field changes its
// meaning or goes away. A failure adds "error" to the document and is then reported as usual,
// with its usual exit status.

#include <functional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/key_ref.hpp"
#include "tarnsecure/api.hpp"

namespace tarnsecure {

struct ListHsmKeysResult;

inline constexpr int JSON_REPORT_SCHEMA = 1;

// signature-info-v2 with a JSON report: every block position, also those after an invalid one.
// With key digests, each valid block says whether its public-key digest is one of them.
void signature_info_v2_json(InputFile& datafile, const std::vector<std::string>& key_digest = {});

// verify-signature with a JSON report: for version 2, every block position.
void verify_signature_json(SchemeVersion version, bool hsm, InputFile* hsm_config, KeyRef* keyfile,
                           const std::vector<std::string>& key_digest, InputFile& datafile, bool skip_padding);

// list-hsm-keys with a JSON report: the listing that `list` makes, which reads the configuration
// or URI and lists; a failure of it writes the schema and the error.
void list_hsm_keys_json(const std::function<ListHsmKeysResult()>& list);

// The document of a run that ends with a usage error, found by the parser or by the command
// before it reads anything: the schema and the error, whose exit status is the parser's.
void write_usage_error_json(const std::string& message);

}  // namespace tarnsecure
