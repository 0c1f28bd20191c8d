// SPDX-License-Identifier: Apache-2.0
// Keys on tokens through the typed interface: the request's source as the token layer takes it;
// the token layer's listing is already of the public types.

#include "tarnsecure/tokens.hpp"

#include "api/files_impl.hpp"
#include "common/errors.hpp"
#include "common/tool.hpp"
#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure {
namespace {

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
    return list_hsm_keys(source, request.login, messages);
  });
}

}  // namespace tarnsecure
