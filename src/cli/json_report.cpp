// SPDX-License-Identifier: Apache-2.0
#include "cli/json_report.hpp"

#include <exception>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "api/block_results.hpp"
#include "cli/secure_boot.hpp"
#include "cli/stream_messages.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "secure_boot_v2/secure_boot_v2.hpp"
#include "secure_boot_v2/signature_block.hpp"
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

const char* kind_name(const SignatureBlock& sig_block) { return sig_block.is_rsa() ? "RSA" : "ECDSA"; }

// The curve that an ECDSA block's key names; null for an RSA block and an unknown curve id.
Json curve_name(const SignatureBlock& sig_block) {
  if (sig_block.is_rsa()) return nullptr;
  switch (sig_block.public_key()[key_encoding::ECDSA_CURVE_ID]) {
    case CURVE_ID_P192:
      return "P-192";
    case CURVE_ID_P256:
      return "P-256";
    case CURVE_ID_P384:
      return "P-384";
    default:
      return nullptr;
  }
}

Json block_info_json(const BlockInfo& info) {
  Json entry{{"index", info.index}, {"valid", info.block.has_value()}};
  if (!info.block) return entry;
  entry["kind"] = kind_name(*info.block);
  entry["hash"] = info.block->sha384() ? "sha384" : "sha256";
  entry["curve"] = curve_name(*info.block);
  entry["digest_matches"] = info.digest_matches;
  entry["public_key_digest"] = to_hex(info.public_key_digest);
  if (info.key_digest_listed) entry["key_digest_listed"] = *info.key_digest_listed;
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

Json block_check_json(const BlockCheck& check) {
  Json entry{
      {"index", check.index}, {"valid", check.block.has_value()}, {"result", result_name(result_of(check.verdict))}};
  if (!check.block) return entry;
  entry["kind"] = kind_name(*check.block);
  entry["digest_matches"] = check.verdict != BlockVerdict::DigestMismatch;
  // A verification by key digests has no supplied key; it names whether each block's is listed.
  if (check.key_digest_listed) {
    entry["key_digest_listed"] = *check.key_digest_listed;
  } else {
    entry["holds_supplied_key"] = check.holds_key;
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
  SignatureInfoReport report;
  report_as_json(
      [&] {
        report = read_signature_info(datafile, key_digest);
        report_signature_info_v2(report, stream_messages());
      },
      [&](bool) {
        Json result = header(datafile);
        // A file of the wrong size has no sector to report.
        if (report.blocks.empty()) return result;
        result["size"] = report.size;
        result["blocks"] = Json::array();
        for (const auto& info : report.blocks) result["blocks"].push_back(block_info_json(info));
        return result;
      });
}

void verify_signature_json(SchemeVersion version, bool hsm, InputFile* hsm_config, KeyRef* keyfile,
                           const std::vector<std::string>& key_digest, InputFile& datafile, bool skip_padding) {
  VerificationReport report;
  report_as_json(
      [&] {
        MessageSink& messages = stream_messages();
        report = check_signature(version, hsm, hsm_config, keyfile, key_digest, datafile, skip_padding, messages);
        report_verification(report, messages);
      },
      [&](bool completed) {
        Json result = header(datafile);
        result["version"] = version == SchemeVersion::v1 ? 1 : 2;
        result["verified"] = completed;
        result["blocks"] = Json::array();
        for (const auto& check : report.blocks) result["blocks"].push_back(block_check_json(check));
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
