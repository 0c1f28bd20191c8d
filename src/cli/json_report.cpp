// SPDX-License-Identifier: Apache-2.0
#include "cli/json_report.hpp"

#include <exception>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "api/files_impl.hpp"
#include "cli/stream_messages.hpp"
#include "cli/verification.hpp"
#include "common/bytes.hpp"
#include "common/tool.hpp"
#include "tarnsecure/tokens.hpp"

namespace tarnsecure {
namespace {

// Fields stay in the order in which they are documented.
using Json = nlohmann::ordered_json;

void write_document(const Json& document) {
  // File names and messages are bytes as the system gave them; any that are not UTF-8 are
  // written as U+FFFD rather than making the document invalid.
  std::cout << document.dump(2, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

// Runs the operation, then writes the document that `document` makes of what it found, with
// "error" when the operation failed; the failure then goes on to be reported as usual. A usage
// error writes no document here: the front end writes its own for it.
void report_as_json(const std::function<void()>& operation, const std::function<Json(bool completed)>& document) {
  std::exception_ptr failure;
  std::optional<std::string> error;
  try {
    operation();
  } catch (const UsageError&) {
    // Reported as a document of its own, as the parser's are.
    throw;
  } catch (const std::exception& e) {
    failure = std::current_exception();
    error = e.what();
  }
  Json result = document(!failure);
  if (error) result["error"] = *error;
  write_document(result);
  if (failure) std::rethrow_exception(failure);
}

Json header(const InputFile& datafile) { return Json{{"schema", JSON_REPORT_SCHEMA}, {"file", datafile.name()}}; }

Json kind_name(const std::optional<BlockKind>& kind) { return kind == BlockKind::rsa ? "RSA" : "ECDSA"; }

Json hash_name(const std::optional<DigestAlgorithm>& hash) {
  return hash == DigestAlgorithm::sha384 ? "sha384" : "sha256";
}

// The curve of an ECDSA block's key; null for an RSA block and a curve id that no chip knows.
Json curve_name(const std::optional<Scheme>& scheme) {
  if (!scheme) return nullptr;
  switch (*scheme) {
    case Scheme::ecdsa192:
      return "P-192";
    case Scheme::ecdsa256:
      return "P-256";
    case Scheme::ecdsa384:
      return "P-384";
    case Scheme::rsa3072:
      break;
  }
  return nullptr;
}

Json block_report_json(const BlockReport& block) {
  Json entry{{"index", block.index}, {"valid", block.valid}};
  if (!block.valid) return entry;
  entry["kind"] = kind_name(block.kind);
  entry["hash"] = hash_name(block.hash);
  entry["curve"] = curve_name(block.scheme);
  entry["digest_matches"] = block.digest_matches.value_or(false);
  entry["public_key_digest"] = to_hex(block.public_key_digest.value_or(Bytes{}));
  if (block.key_digest_listed) entry["key_digest_listed"] = *block.key_digest_listed;
  return entry;
}

const char* result_name(BlockResult result) {
  switch (result) {
    case BlockResult::invalid:
      return "invalid";
    case BlockResult::verified:
      return "verified";
    case BlockResult::not_signed:
      break;
  }
  return "not-signed";
}

Json block_verification_json(const BlockVerification& block) {
  Json entry{{"index", block.index}, {"valid", block.valid}, {"result", result_name(block.result)}};
  if (!block.valid) return entry;
  entry["kind"] = kind_name(block.kind);
  entry["digest_matches"] = block.digest_matches.value_or(false);
  // A verification by key digests has no supplied key; it names whether each block's is listed.
  if (block.key_digest_listed) {
    entry["key_digest_listed"] = *block.key_digest_listed;
  } else {
    entry["holds_supplied_key"] = block.holds_supplied_key.value_or(false);
  }
  return entry;
}

Json listing_json(const ListHsmKeysResult& listing) {
  Json document{{"schema", JSON_REPORT_SCHEMA}};
  document["module"] = listing.module ? Json(*listing.module) : Json(nullptr);
  document["logged_in"] = listing.logged_in;
  document["tokens"] = Json::array();
  for (const auto& token : listing.tokens) {
    Json entry{{"slot", token.slot},
               {"label", token.label},
               {"manufacturer", token.manufacturer},
               {"model", token.model},
               {"serial", token.serial},
               {"initialized", token.initialized},
               {"user_pin_initialized", token.user_pin_initialized},
               {"pin_locked", token.pin_locked},
               {"pin_final_try", token.pin_final_try},
               {"pin_count_low", token.pin_count_low},
               {"login_required", token.login_required},
               {"pin_pad", token.pin_pad},
               {"token_logged_in", token.logged_in},
               {"not_logged_in", token.not_logged_in.empty() ? Json(nullptr) : Json(token.not_logged_in)},
               {"listing_stopped", token.listing_stopped},
               {"keys", Json::array()}};
    for (const auto& key : token.keys) {
      Json k{{"label", key.label},
             {"id", to_hex(key.id)},
             {"kind", key.kind},
             {"bits", key.bits ? Json(*key.bits) : Json(nullptr)},
             {"curve", key.curve ? Json(*key.curve) : Json(nullptr)},
             {"private_object", key.has_private},
             {"public_object", key.has_public},
             {"usable", key.usable},
             {"reason", key.usable ? Json(nullptr) : Json(key.reason)},
             {"always_authenticate", key.has_private ? Json(key.always_authenticate) : Json(nullptr)},
             {"public_key_digest", key.public_key_digest ? Json(to_hex(*key.public_key_digest)) : Json(nullptr)},
             {"uri", key.uri.empty() ? Json(nullptr) : Json(key.uri)},
             {"uri_note", key.uri.empty() ? Json(key.uri_note) : Json(nullptr)}};
      entry["keys"].push_back(std::move(k));
    }
    document["tokens"].push_back(std::move(entry));
  }
  return document;
}

}  // namespace

void write_usage_error_json(const std::string& message) {
  write_document(Json{{"schema", JSON_REPORT_SCHEMA}, {"error", message}});
}

void signature_info_v2_json(InputFile& datafile, const std::vector<std::string>& key_digest) {
  std::optional<ImageReport> report;
  report_as_json(
      [&] {
        // The blocks are reported also when the command then fails at one whose digest does not
        // match.
        report = inspect(
            {.image = lent_input(datafile), .key_digests = key_digests(key_digest), .refuse_digest_mismatch = false},
            stream_messages());
        if (!report->message.empty()) throw Error(ErrorCode::verification_failed, report->message);
      },
      [&](bool) {
        Json result = header(datafile);
        // A file of the wrong size has no sector to report.
        if (!report || report->blocks.empty()) return result;
        result["size"] = report->size;
        result["blocks"] = Json::array();
        for (const auto& block : report->blocks) result["blocks"].push_back(block_report_json(block));
        return result;
      });
}

void verify_signature_json(SchemeVersion version, bool hsm, InputFile* hsm_config, KeyRef* keyfile,
                           const std::vector<std::string>& key_digest, InputFile& datafile, bool skip_padding) {
  std::optional<VerifyReport> report;
  report_as_json(
      [&] {
        MessageSink& messages = stream_messages();
        report = verify(verification_request(version, hsm, hsm_config, keyfile, key_digest, datafile, skip_padding),
                        messages);
        report_verification(*report, messages);
      },
      [&](bool completed) {
        Json result = header(datafile);
        result["version"] = version == SchemeVersion::v1 ? 1 : 2;
        result["verified"] = completed;
        result["blocks"] = Json::array();
        if (report) {
          for (const auto& block : report->blocks) result["blocks"].push_back(block_verification_json(block));
        }
        return result;
      });
}

void list_hsm_keys_json(const std::function<ListHsmKeysResult()>& list) {
  std::optional<ListHsmKeysResult> listing;
  report_as_json([&] { listing = list(); },
                 [&](bool) {
                   return listing ? listing_json(*listing) : Json{{"schema", JSON_REPORT_SCHEMA}};
                 });
}

}  // namespace tarnsecure
