// SPDX-License-Identifier: Apache-2.0
// What a provider offers: its tokens, their states, and the key pairs they show.

#include <algorithm>
#include <map>
#include <stdexcept>

#include "common/digest.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "tarn_hsm_sign/pkcs11_library.hpp"
#include "tarn_hsm_sign/pkcs11_pin.hpp"
#include "tarn_hsm_sign/pkcs11_sign.hpp"
#include "tarn_hsm_sign/pkcs11_token.hpp"
#include "tarn_hsm_sign/pkcs11_uri.hpp"

namespace tarnsecure {
namespace {

// Objects of one class listed per token: more than any real token holds, and few enough that a
// provider that never ends a search cannot fill memory. A listing that reaches it says so.
constexpr std::size_t MAX_OBJECTS = 65536;

std::string field(const CK_UTF8CHAR* text, std::size_t size) {
  std::string_view value(reinterpret_cast<const char*>(text), size);
  const auto end = value.find_last_not_of(std::string_view(" \0", 2));
  return std::string(value.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

TokenListing token_entry(CK_SLOT_ID slot, const CK_TOKEN_INFO& info) {
  TokenListing token;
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

// The objects of one class that the URI selects, and whether the listing stopped before the end.
FoundObjects objects_of(const Pkcs11Session& session, CK_OBJECT_CLASS object_class, const Pkcs11Uri* uri) {
  std::vector<CK_ATTRIBUTE> search = {{CKA_CLASS, &object_class, sizeof object_class}};
  if (uri != nullptr && uri->object) {
    search.push_back({CKA_LABEL, const_cast<char*>(uri->object->data()), static_cast<CK_ULONG>(uri->object->size())});
  }
  if (uri != nullptr && uri->id) {
    search.push_back({CKA_ID, const_cast<std::uint8_t*>(uri->id->data()), static_cast<CK_ULONG>(uri->id->size())});
  }
  return find_objects_upto(session, search, MAX_OBJECTS);
}

struct Pair {
  std::optional<CK_OBJECT_HANDLE> private_key;
  std::optional<CK_OBJECT_HANDLE> public_key;
};

// What a key URI holds of a key: its label and, when it has one, its id.
struct KeyName {
  std::string label;
  std::optional<Bytes> id;
  auto operator<=>(const KeyName&) const = default;
};

PkeyPtr public_key_or_null(const Pkcs11Session& session, CK_OBJECT_HANDLE object) {
  try {
    return public_key_of(session, object);
  } catch (const ValueError&) {
    return nullptr;  // a point that does not decode has no digest
  }
}

KeyListing key_entry(const Pkcs11Session& session, const KeyName& name, const Pair& pair) {
  KeyListing key;
  key.label = name.label;
  key.id = name.id.value_or(Bytes{});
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
  if (pair.public_key) public_key = public_key_or_null(session, *pair.public_key);
  if (!public_key && pair.private_key) public_key = public_key_or_null(session, *pair.private_key);
  if (public_key && kind.usable) {
    if (EVP_PKEY_is_a(public_key.get(), "RSA") == 1 && EVP_PKEY_get_bits(public_key.get()) != 3072) {
      key.usable = false;
      key.reason = "Secure Boot V2 takes RSA keys of 3072 bits only";
    } else {
      key.public_key_digest = sha256_digest(sbv2_public_key_encoding(public_key.get()));
    }
  }
  if (key.usable && !public_key) {
    key.usable = false;
    key.reason = "the token shows no public key for it; pass its public key with --pub-key";
  }
  return key;
}

// The key pairs of objects that share a label and an id: a private object goes with the public
// object of the same public key; what finds no partner stands alone.
std::vector<Pair> pairs_of(const Pkcs11Session& session, const std::vector<CK_OBJECT_HANDLE>& privates,
                           const std::vector<CK_OBJECT_HANDLE>& publics) {
  std::vector<Pair> pairs;
  if (privates.size() <= 1 && publics.size() <= 1) {
    Pair pair;
    if (!privates.empty()) pair.private_key = privates.front();
    if (!publics.empty()) pair.public_key = publics.front();
    pairs.push_back(pair);
    return pairs;
  }
  std::vector<std::pair<CK_OBJECT_HANDLE, PkeyPtr>> unpaired;
  for (const CK_OBJECT_HANDLE object : publics) unpaired.emplace_back(object, public_key_or_null(session, object));
  for (const CK_OBJECT_HANDLE object : privates) {
    Pair& pair = pairs.emplace_back();
    pair.private_key = object;
    const PkeyPtr key = public_key_or_null(session, object);
    if (!key) continue;
    const auto partner = std::find_if(unpaired.begin(), unpaired.end(), [&](const auto& candidate) {
      return candidate.second && EVP_PKEY_eq(candidate.second.get(), key.get()) == 1;
    });
    if (partner == unpaired.end()) continue;
    pair.public_key = partner->first;
    unpaired.erase(partner);
  }
  for (const auto& [object, key] : unpaired) pairs.push_back({std::nullopt, object});
  return pairs;
}

// Each key's URI, where it names that key alone: a URI without an id matches every key of the
// label, and keys that share label and id cannot be told apart by any URI.
void add_uris(std::vector<KeyListing>& keys, const std::vector<KeyName>& names, const CK_TOKEN_INFO& info,
              const std::optional<std::string>& module) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::size_t matched = 0;
    for (const KeyName& other : names) {
      if (other.label == names[i].label && (!names[i].id || other.id == names[i].id)) ++matched;
    }
    if (matched == 1) {
      keys[i].uri = format_key_uri(info, names[i].label, keys[i].id, module);
    } else if (names[i].id) {
      keys[i].uri_note = std::to_string(matched) +
                         " key pairs in the token have this label and id; give each its own "
                         "id or label to name it in a URI";
    } else {
      keys[i].uri_note = "the key has no id, and " + std::to_string(matched - 1) +
                         " other key pairs in the token have its label; give it an id or a label of its own to name "
                         "it in a URI";
    }
  }
}

void list_keys(TokenSession& token, const Pkcs11Uri* uri, const std::optional<std::string>& module,
               TokenListing& entry) {
  const Pkcs11Session session = token.session();
  std::map<KeyName, std::pair<std::vector<CK_OBJECT_HANDLE>, std::vector<CK_OBJECT_HANDLE>>> groups;
  const auto name_of = [&](CK_OBJECT_HANDLE object) {
    const std::optional<Bytes> label = find_attribute(session, object, CKA_LABEL);
    std::optional<Bytes> id = find_attribute(session, object, CKA_ID);
    if (id && id->empty()) id.reset();
    return KeyName{label ? std::string(as_text(*label)) : std::string(), std::move(id)};
  };
  const bool want_private = uri == nullptr || uri->type != CKO_PUBLIC_KEY;
  const bool want_public = uri == nullptr || uri->type != CKO_PRIVATE_KEY;
  if (want_private) {
    const FoundObjects found = objects_of(session, CKO_PRIVATE_KEY, uri);
    entry.listing_stopped = entry.listing_stopped || found.more;
    for (const CK_OBJECT_HANDLE object : found.objects) groups[name_of(object)].first.push_back(object);
  }
  if (want_public) {
    const FoundObjects found = objects_of(session, CKO_PUBLIC_KEY, uri);
    entry.listing_stopped = entry.listing_stopped || found.more;
    for (const CK_OBJECT_HANDLE object : found.objects) groups[name_of(object)].second.push_back(object);
  }
  std::vector<KeyName> names;
  for (const auto& [name, objects] : groups) {
    for (const Pair& pair : pairs_of(session, objects.first, objects.second)) {
      entry.keys.push_back(key_entry(session, name, pair));
      names.push_back(name);
    }
  }
  add_uris(entry.keys, names, token.info(), module);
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

// Why a login may not use the PIN of the source on the token; empty when it may. The PIN of a
// configuration file belongs to its token, and so does the PIN of a URI that names a token (with
// token=, serial=, slot-id=...). A URI that names none has one PIN for whichever token it
// matches: it is tried only where the listing has a single token to log in to. A provider
// library alone asks for each token's PIN.
std::string pin_refusal(const HsmListingSource& source, const Pkcs11Uri* uri, CK_SLOT_ID slot,
                        const CK_TOKEN_INFO& info, bool several) {
  if (source.config != nullptr) {
    const bool own = source.config->find("token_label") != nullptr
                         ? token_label(info) == config_value(*source.config, "token_label")
                         : parse_slot(config_value(*source.config, "slot")) == slot;
    return own ? std::string() : "the configuration file is for another token";
  }
  if (uri == nullptr || uri->names_token() || !several) return {};
  return "the URI names no token, and its PIN belongs to one";
}

bool wants_login(const TokenListing& entry) {
  return entry.initialized && entry.login_required && entry.user_pin_initialized && !entry.pin_locked;
}

// Logs in to the token unless its state or the source forbids it (refusal); says why not.
void log_in_for_listing(TokenSession& token, TokenListing& entry, const std::string& refusal) {
  const std::string name = "\"" + entry.label + "\"";
  if (!refusal.empty()) {
    entry.not_logged_in = refusal;
    return;
  }
  if (token.final_try()) {
    entry.pin_final_try = true;
    entry.not_logged_in = "its PIN is on its final try";
    token.messages().warning(
        "Warning: the token " + name +
        " takes one more try: a wrong PIN now locks it, so it is listed without a login. Make sure of its "
        "PIN, then log in to it once on its own (for example with pkcs11-tool --login --test, or by "
        "signing with it), which resets the count when the PIN is right.");
    return;
  }
  try {
    token.login();
    entry.logged_in = true;
  } catch (const Pkcs11Error& e) {
    if (!token.pin_locked()) throw;
    entry.pin_locked = true;
    entry.not_logged_in = "its PIN is locked";
    token.messages().warning("Warning: " + std::string(e.what()));
  }
}

}  // namespace

ListHsmKeysResult list_hsm_keys(const HsmListingSource& source, bool login, MessageSink& messages) {
  std::optional<Pkcs11Uri> uri;
  ListHsmKeysResult listing;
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
      if (library_file_status(*listing.module)) {
        throw token_failure({"LIB file does not exist at \"" + *listing.module + "\"."});
      }
    }
    const std::shared_ptr<Pkcs11Api> provider = load_provider(listing.module);
    const PinReader pin = listing_pin(source, selection);
    std::vector<std::pair<CK_SLOT_ID, CK_TOKEN_INFO>> tokens;
    const bool library_matches = selection == nullptr || selection->matches_library(*provider);
    for (const CK_SLOT_ID slot : library_matches ? slots_with_token(*provider) : std::vector<CK_SLOT_ID>{}) {
      if (selection != nullptr && selection->slot_id && *selection->slot_id != slot) continue;
      CK_TOKEN_INFO info{};
      const CK_RV rv = provider->get_token_info(slot, &info);
      if (rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED) continue;
      pkcs11_check(rv, "C_GetTokenInfo");
      if (selection != nullptr && !selection->matches_token(info)) continue;
      if (selection != nullptr && !selection->matches_slot(*provider, slot)) continue;
      tokens.emplace_back(slot, info);
    }
    std::size_t logins = 0;
    for (const auto& [slot, info] : tokens) logins += wants_login(token_entry(slot, info)) ? 1 : 0;
    const bool several = logins > 1;
    if (login && several && selection != nullptr && !selection->names_token()) {
      messages.warning(
          "Warning: the URI names no token, and a PIN belongs to one: no token was logged in to. Add token=, "
          "serial= or slot-id= to name the token whose PIN it is.");
    }
    for (const auto& [slot, info] : tokens) {
      TokenListing& entry = listing.tokens.emplace_back(token_entry(slot, info));
      if (!entry.initialized) continue;
      TokenSession token(provider, slot, false, pin, messages);
      if (login && wants_login(entry)) {
        log_in_for_listing(token, entry, pin_refusal(source, selection, slot, info, several));
      }
      list_keys(token, selection, listing.module, entry);
    }
  } catch (const Pkcs11Error& e) {
    throw token_failure({handle_exceptions(e), "Failed to list the keys of the HSM."});
  }
  return listing;
}

}  // namespace tarnsecure
