// SPDX-License-Identifier: Apache-2.0
// What a provider offers: its tokens, their states, and the key pairs they show.

#include <sys/stat.h>

#include <map>
#include <stdexcept>

#include "common/digest.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "tarn_hsm_sign/pkcs11_pin.hpp"
#include "tarn_hsm_sign/pkcs11_sign.hpp"
#include "tarn_hsm_sign/pkcs11_token.hpp"
#include "tarn_hsm_sign/pkcs11_uri.hpp"

namespace tarnsecure {
namespace {

// More than any real token holds; keeps a provider that never ends a search from filling memory.
constexpr std::size_t MAX_OBJECTS = 1024;

std::string field(const CK_UTF8CHAR* text, std::size_t size) {
  std::string_view value(reinterpret_cast<const char*>(text), size);
  const auto end = value.find_last_not_of(std::string_view(" \0", 2));
  return std::string(value.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

HsmTokenListing token_entry(CK_SLOT_ID slot, const CK_TOKEN_INFO& info) {
  HsmTokenListing token;
  token.slot = slot;
  token.label = token_label(info);
  token.manufacturer = field(info.manufacturerID, sizeof info.manufacturerID);
  token.model = field(info.model, sizeof info.model);
  token.serial = field(info.serialNumber, sizeof info.serialNumber);
  token.initialized = (info.flags & CKF_TOKEN_INITIALIZED) != 0;
  token.user_pin_initialized = (info.flags & CKF_USER_PIN_INITIALIZED) != 0;
  token.pin_locked = (info.flags & CKF_USER_PIN_LOCKED) != 0;
  token.pin_final_try = (info.flags & CKF_USER_PIN_FINAL_TRY) != 0;
  token.pin_count_low = (info.flags & CKF_USER_PIN_COUNT_LOW) != 0;
  token.login_required = (info.flags & CKF_LOGIN_REQUIRED) != 0;
  token.pin_pad = (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
  return token;
}

std::vector<CK_OBJECT_HANDLE> objects_of(const Pkcs11Session& session, CK_OBJECT_CLASS object_class,
                                         const Pkcs11Uri* uri) {
  std::vector<CK_ATTRIBUTE> search = {{CKA_CLASS, &object_class, sizeof object_class}};
  if (uri != nullptr && uri->object) {
    search.push_back({CKA_LABEL, const_cast<char*>(uri->object->data()), static_cast<CK_ULONG>(uri->object->size())});
  }
  if (uri != nullptr && uri->id) {
    search.push_back({CKA_ID, const_cast<std::uint8_t*>(uri->id->data()), static_cast<CK_ULONG>(uri->id->size())});
  }
  return find_objects(session, search, MAX_OBJECTS);
}

struct Pair {
  std::optional<CK_OBJECT_HANDLE> private_key;
  std::optional<CK_OBJECT_HANDLE> public_key;
};

HsmKeyListing key_entry(const Pkcs11Session& session, const std::string& label, const Bytes& id, const Pair& pair,
                        const CK_TOKEN_INFO& info, const std::optional<std::string>& module) {
  HsmKeyListing key;
  key.label = label;
  key.id = id;
  key.has_private = pair.private_key.has_value();
  key.has_public = pair.public_key.has_value();
  const CK_OBJECT_HANDLE described = pair.private_key ? *pair.private_key : *pair.public_key;
  const TokenKeyKind kind = token_key_kind(session, described);
  key.kind = kind.name;
  key.bits = kind.bits;
  if (kind.type == CKK_EC && kind.curve) key.curve = kind.name.substr(3);
  key.usable = kind.usable;
  key.reason = kind.reason;
  if (pair.private_key) {
    const std::optional<Bytes> always = find_attribute(session, *pair.private_key, CKA_ALWAYS_AUTHENTICATE);
    key.always_authenticate = always && !always->empty() && always->front() != 0;
  }
  PkeyPtr public_key;
  try {
    if (pair.public_key) public_key = public_key_of(session, *pair.public_key);
    if (!public_key && pair.private_key) public_key = public_key_of(session, *pair.private_key);
  } catch (const ValueError&) {
    public_key = nullptr;  // a point that does not decode has no digest
  }
  if (public_key && kind.usable) {
    if (EVP_PKEY_is_a(public_key.get(), "RSA") == 1 && EVP_PKEY_get_bits(public_key.get()) != 3072) {
      key.usable = false;
      key.reason = "Secure Boot V2 takes RSA keys of 3072 bits only";
    } else {
      key.public_key_digest = _sha256_digest(sbv2_public_key_encoding(public_key.get()));
    }
  }
  if (key.usable && !public_key) {
    key.usable = false;
    key.reason = "the token shows no public key for it; pass its public key with --pub-key";
  }
  key.uri = format_key_uri(info, label, id, module);
  return key;
}

void list_keys(TokenSession& token, const Pkcs11Uri* uri, const std::optional<std::string>& module,
               HsmTokenListing& entry) {
  const Pkcs11Session session = token.session();
  std::map<std::pair<std::string, Bytes>, Pair> pairs;
  const auto name_of = [&](CK_OBJECT_HANDLE object) {
    const std::optional<Bytes> label = find_attribute(session, object, CKA_LABEL);
    const std::optional<Bytes> id = find_attribute(session, object, CKA_ID);
    return std::pair{label ? std::string(as_text(*label)) : std::string(), id.value_or(Bytes{})};
  };
  const bool want_private = uri == nullptr || uri->type != CKO_PUBLIC_KEY;
  const bool want_public = uri == nullptr || uri->type != CKO_PRIVATE_KEY;
  if (want_private) {
    for (const CK_OBJECT_HANDLE object : objects_of(session, CKO_PRIVATE_KEY, uri)) {
      pairs[name_of(object)].private_key = object;
    }
  }
  if (want_public) {
    for (const CK_OBJECT_HANDLE object : objects_of(session, CKO_PUBLIC_KEY, uri)) {
      pairs[name_of(object)].public_key = object;
    }
  }
  for (const auto& [name, pair] : pairs) {
    entry.keys.push_back(key_entry(session, name.first, name.second, pair, token.info(), module));
  }
}

PinReader listing_pin(const HsmListingSource& source, const Pkcs11Uri* uri) {
  return [&source, uri]() -> SecretString {
    if (source.config != nullptr) {
      if (const SecretString* pin = source.config->find("credentials")) return *pin;
    }
    if (uri != nullptr && uri->pin_value) return *uri->pin_value;
    if (uri != nullptr && uri->pin_source) return read_pin_source(*uri->pin_source);
    try {
      return read_pin();
    } catch (const HsmConfigError& e) {
      throw FatalError("The PIN of the token cannot be read: " + std::string(e.what()) + ".");
    }
  };
}

}  // namespace

HsmListing list_hsm_keys(const HsmListingSource& source, bool login) {
  std::optional<Pkcs11Uri> uri;
  HsmListing listing;
  listing.logged_in = login;
  if (source.config != nullptr) {
    listing.module = config_value(*source.config, "pkcs11_lib");
  } else if (source.library) {
    listing.module = source.library;
  } else if (source.uri) {
    uri = parse_pkcs11_uri(*source.uri);
    listing.module = uri->module_path;
  } else {
    throw std::invalid_argument("no provider to list");
  }
  const Pkcs11Uri* selection = uri ? &*uri : nullptr;
  try {
    if (listing.module) {
      struct stat info {};
      if (::stat(listing.module->c_str(), &info) != 0) {
        log::error("LIB file does not exist at \"" + *listing.module + "\".");
        throw ExitRequest(1);
      }
    }
    const std::shared_ptr<Pkcs11Api> provider = load_provider(listing.module);
    const PinReader pin = listing_pin(source, selection);
    for (const CK_SLOT_ID slot : slots_with_token(*provider)) {
      if (selection != nullptr && selection->slot_id && *selection->slot_id != slot) continue;
      CK_TOKEN_INFO info{};
      const CK_RV rv = provider->get_token_info(slot, &info);
      if (rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED) continue;
      pkcs11_check(rv, "C_GetTokenInfo");
      if (selection != nullptr && !selection->matches_token(info)) continue;
      HsmTokenListing& entry = listing.tokens.emplace_back(token_entry(slot, info));
      if (!entry.initialized) continue;
      TokenSession token(provider, slot, false, pin);
      if (login && entry.login_required && !entry.pin_locked && entry.user_pin_initialized) token.login();
      list_keys(token, selection, listing.module, entry);
    }
  } catch (const Pkcs11Error& e) {
    handle_exceptions(e);
    log::error("Failed to list the keys of the HSM.");
    throw ExitRequest(1);
  }
  return listing;
}

}  // namespace tarnsecure
