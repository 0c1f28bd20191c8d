// SPDX-License-Identifier: Apache-2.0
// Keys on tokens through the typed interface: the request's source as the token layer takes it,
// and its listing as the public types give it.

#include "tarnsecure/tokens.hpp"

#include "api/files_impl.hpp"
#include "common/errors.hpp"
#include "common/tool.hpp"
#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure {
namespace {

KeyListing public_key_listing(HsmKeyListing key) {
  return {.label = std::move(key.label),
          .id = std::move(key.id),
          .kind = std::move(key.kind),
          .curve = std::move(key.curve),
          .bits = key.bits,
          .has_private = key.has_private,
          .has_public = key.has_public,
          .usable = key.usable,
          .reason = std::move(key.reason),
          .always_authenticate = key.always_authenticate,
          .public_key_digest = std::move(key.public_key_digest),
          .uri = std::move(key.uri),
          .uri_note = std::move(key.uri_note)};
}

TokenListing public_token_listing(HsmTokenListing token) {
  TokenListing listed{.slot = token.slot,
                      .label = std::move(token.label),
                      .manufacturer = std::move(token.manufacturer),
                      .model = std::move(token.model),
                      .serial = std::move(token.serial),
                      .initialized = token.initialized,
                      .user_pin_initialized = token.user_pin_initialized,
                      .pin_locked = token.pin_locked,
                      .pin_final_try = token.pin_final_try,
                      .pin_count_low = token.pin_count_low,
                      .login_required = token.login_required,
                      .pin_pad = token.pin_pad,
                      .logged_in = token.logged_in,
                      .not_logged_in = std::move(token.not_logged_in),
                      .listing_stopped = token.listing_stopped};
  for (HsmKeyListing& key : token.keys) listed.keys.push_back(public_key_listing(std::move(key)));
  return listed;
}

HsmConfig read_listing_config(const HsmConfigFile& source) {
  try {
    // No PIN is asked for unless a token needs a login.
    return read_hsm_config(source.file.impl().file(), false);
  } catch (const HsmConfigError& e) {
    throw FatalError("Incorrect HSM config file format (" + std::string(e.what()) + ").");
  }
}

}  // namespace

ListHsmKeysResult list_hsm_keys(const ListHsmKeysRequest& request, MessageSink& messages) {
  return as_typed_errors([&] {
    require_hsm_support();
    std::optional<HsmConfig> config;
    HsmListingSource source;
    if (const auto* file = std::get_if<HsmConfigFile>(&request.source)) {
      config = read_listing_config(*file);
      source.config = &*config;
    } else if (const auto* library = std::get_if<ProviderLibrary>(&request.source)) {
      source.library = library->path;
    } else {
      source.uri = std::get<TokenUri>(request.source).uri;
    }
    HsmListing found = list_hsm_keys(source, request.login, messages);
    ListHsmKeysResult result{.module = std::move(found.module), .logged_in = found.logged_in};
    for (HsmTokenListing& token : found.tokens) result.tokens.push_back(public_token_listing(std::move(token)));
    return result;
  });
}

}  // namespace tarnsecure
