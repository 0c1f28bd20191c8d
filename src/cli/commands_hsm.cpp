// SPDX-License-Identifier: Apache-2.0

#include "api/files_impl.hpp"
#include "cli/commands.hpp"
#include "cli/json_report.hpp"
#include "cli/stream_messages.hpp"
#include "common/key_ref.hpp"
#include "common/tool.hpp"
#include "tarnsecure/tokens.hpp"

namespace tarnsecure {
namespace {

// Lists the tokens of a PKCS#11 provider and their key pairs, as text or as one JSON document. The
// handler first makes sure that exactly one source is named, then builds the request and wraps the
// listing in a lambda. The JSON branch hands that lambda on, while the text branch runs it and
// prints the result. The printing functions only format what the listing holds and ask the token
// nothing.
std::string yes_no(bool value) { return value ? "yes" : "no"; }

// Stops early for a token that is not initialised, so no PIN state is shown for it. Otherwise the
// user PIN is mentioned either way and the other states only when they hold, for example
// "initialised, user PIN set, login required".
std::string token_state(const TokenListing& token) {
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

void print_text(const ListHsmKeysResult& listing) {
  if (listing.tokens.empty()) log::print("No token found.");
  for (const auto& token : listing.tokens) {
    log::print("Slot " + std::to_string(token.slot) + ": token \"" + token.label + "\"");
    log::print("  manufacturer: " + token.manufacturer + ", model: " + token.model + ", serial: " + token.serial);
    log::print("  state: " + token_state(token));
    if (!token.not_logged_in.empty()) log::print("  not logged in: " + token.not_logged_in);
    // An uninitialised token gets no line here, as its state already tells why it has no keys.
    // Login is suggested only when the token requires it and the listing was made without it,
    // because private keys may then be hidden.
    if (token.initialized && token.keys.empty()) {
      log::print(listing.logged_in || !token.login_required ? "  no key pair"
                                                            : "  no key pair visible without login (try --login)");
    }
    for (const auto& key : token.keys) {
      log::print("  key \"" + key.label + "\", id " + (key.id.empty() ? "none" : to_hex(key.id)) + ": " + key.kind);
      log::print("    Secure Boot V2: " + (key.usable ? std::string("usable") : "not usable (" + key.reason + ")"));
      // Builds "private", "public" or "private and public" from the objects found; the "and"
      // appears only when the private one is already there.
      std::string objects = key.has_private ? "private" : "";
      if (key.has_public) objects += objects.empty() ? "public" : " and public";
      // Whether a key always asks for authentication is known from its private object, so without
      // that object a plain "no" would be misleading.
      log::print("    objects seen: " + objects + "; always authenticate: " +
                 (key.has_private ? yes_no(key.always_authenticate) : "not known without the private object"));
      if (key.public_key_digest) log::print("    public key digest: " + to_hex(*key.public_key_digest));
      log::print("    uri: " + (key.uri.empty() ? "none (" + key.uri_note + ")" : key.uri));
    }
    if (token.listing_stopped) {
      log::print("  the listing stopped here: the token holds more objects than a listing takes");
    }
  }
}

void list_hsm_keys_cli(CommandArgs& args) {
  InputFile* config_file = args.file("hsm-config");
  const std::optional<std::string> library = args.text("pkcs11-lib");
  const std::optional<std::string> uri = args.text("uri");
  // Each test counts as 0 or 1, so the sum is the number of sources given. Both none (0) and, say,
  // --hsm-config with a URI (2) are refused.
  if ((config_file != nullptr) + library.has_value() + uri.has_value() != 1) {
    throw UsageError("Give exactly one of --hsm-config, --pkcs11-lib and a pkcs11: URI.");
  }
  if (uri && !is_pkcs11_uri(*uri)) throw UsageError("Invalid value for 'URI': '" + *uri + "' is no pkcs11: URI.");
  // The return type is spelled out because the three returns have different types, which a lambda
  // could not deduce. The last return dereferences uri without a test: the count above proves that
  // it is set once the other two are ruled out.
  const auto source = [&]() -> decltype(ListHsmKeysRequest::source) {
    if (config_file != nullptr) return HsmConfigFile{lent_input(*config_file)};
    if (library) return ProviderLibrary{*library};
    return TokenUri{*uri};
  };
  const ListHsmKeysRequest request{.source = source(), .login = args.flag("login")};
  // Not run yet: the JSON branch needs the call itself, not its result. The lambda refers to the
  // local request, so it must be used before this function returns.
  const auto list = [&] { return list_hsm_keys(request, stream_messages()); };
  if (args.flag("json")) {
    list_hsm_keys_json(list);
  } else {
    print_text(list());
  }
}

}  // namespace

// None of the three sources is marked required, because any one of them will do; the handler
// enforces the choice.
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
