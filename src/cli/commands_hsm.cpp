// SPDX-License-Identifier: Apache-2.0
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/json_report.hpp"
#include "common/tool.hpp"
#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure {
namespace {

using Json = nlohmann::ordered_json;

std::string yes_no(bool value) { return value ? "yes" : "no"; }

std::string token_state(const HsmTokenListing& token) {
  if (!token.initialized) return "not initialised";
  std::string state = "initialised";
  state += token.user_pin_initialized ? ", user PIN set" : ", user PIN not set";
  if (token.pin_locked) state += ", PIN locked";
  if (token.pin_final_try) state += ", PIN final try";
  if (token.pin_count_low) state += ", PIN count low";
  if (token.login_required) state += ", login required";
  if (token.pin_pad) state += ", PIN pad";
  return state;
}

void print_text(const HsmListing& listing) {
  if (listing.tokens.empty()) log::print("No token found.");
  for (const auto& token : listing.tokens) {
    log::print("Slot " + std::to_string(token.slot) + ": token \"" + token.label + "\"");
    log::print("  manufacturer: " + token.manufacturer + ", model: " + token.model + ", serial: " + token.serial);
    log::print("  state: " + token_state(token));
    if (token.initialized && token.keys.empty()) {
      log::print(listing.logged_in || !token.login_required ? "  no key pair"
                                                            : "  no key pair visible without login (try --login)");
    }
    for (const auto& key : token.keys) {
      log::print("  key \"" + key.label + "\", id " + (key.id.empty() ? "none" : to_hex(key.id)) + ": " + key.kind);
      log::print("    Secure Boot V2: " + (key.usable ? std::string("usable") : "not usable (" + key.reason + ")"));
      std::string objects = key.has_private ? "private" : "";
      if (key.has_public) objects += objects.empty() ? "public" : " and public";
      log::print("    objects seen: " + objects + "; always authenticate: " +
                 (key.has_private ? yes_no(key.always_authenticate) : "not known without the private object"));
      if (key.public_key_digest) log::print("    public key digest: " + to_hex(*key.public_key_digest));
      log::print("    uri: " + key.uri);
    }
  }
}

Json listing_json(const HsmListing& listing) {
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
             {"uri", key.uri}};
      entry["keys"].push_back(std::move(k));
    }
    document["tokens"].push_back(std::move(entry));
  }
  return document;
}

void list_hsm_keys_cli(CommandArgs& args) {
  InputFile* config_file = args.file("hsm-config");
  const std::optional<std::string> library = args.text("pkcs11-lib");
  const std::optional<std::string> uri = args.text("uri");
  if ((config_file != nullptr) + library.has_value() + uri.has_value() != 1) {
    throw UsageError("Give exactly one of --hsm-config, --pkcs11-lib and a pkcs11: URI.");
  }
  if (uri && !is_pkcs11_uri(*uri)) throw UsageError("Invalid value for 'URI': '" + *uri + "' is no pkcs11: URI.");
  require_hsm_support();
  std::optional<HsmConfig> config;
  if (config_file != nullptr) {
    try {
      config = read_hsm_config(*config_file, false);
    } catch (const HsmConfigError& e) {
      throw FatalError("Incorrect HSM config file format (" + std::string(e.what()) + ").");
    }
  }
  const HsmListing listing =
      list_hsm_keys({.config = config ? &*config : nullptr, .library = library, .uri = uri}, args.flag("login"));
  if (args.flag("json")) {
    std::cout << listing_json(listing).dump(2, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
  } else {
    print_text(listing);
  }
}

}  // namespace

CommandSpec list_hsm_keys_command() {
  return {
      .name = "list-hsm-keys",
      .help =
          "List the tokens of a PKCS#11 provider and the key pairs they hold, with the pkcs11: URI and the "
          "public-key digest of each key that Secure Boot V2 can use.",
      .options =
          {
              {.name = "--hsm-config",
               .kind = ValueKind::InputText,
               .help = "HSM configuration file whose provider library (pkcs11_lib) is listed."},
              {.name = "--pkcs11-lib", .kind = ValueKind::Path, .help = "Provider library to list."},
              {.name = "--login",
               .kind = ValueKind::Flag,
               .help = "Log in to each token that asks for it, to list its private keys too; the PIN comes from the "
                       "configuration file or the URI, or is asked for."},
              json_option(),
          },
      .arguments = {{.name = "uri",
                     .kind = ValueKind::Path,
                     .help = "A pkcs11: URI: the tokens and keys it matches are listed. Without module-path, the "
                             "providers registered with p11-kit are.",
                     .metavar = "PKCS11_URI"}},
      .function = list_hsm_keys_cli,
      .examples = {"tarnsecure list-hsm-keys --pkcs11-lib /usr/lib/softhsm/libsofthsm2.so",
                   "tarnsecure list-hsm-keys --login --json 'pkcs11:token=release'"},
  };
}

}  // namespace tarnsecure
