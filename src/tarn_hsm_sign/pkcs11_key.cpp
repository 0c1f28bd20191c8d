// SPDX-License-Identifier: Apache-2.0
// Keys in tokens: found by an HSM configuration or a pkcs11: URI, read and used in one session.

#include <algorithm>
#include <system_error>

#include "common/digest.hpp"
#include "common/tool.hpp"
#include "tarn_hsm_sign/pkcs11_library.hpp"
#include "tarn_hsm_sign/pkcs11_pin.hpp"
#include "tarn_hsm_sign/pkcs11_sign.hpp"
#include "tarn_hsm_sign/pkcs11_token.hpp"
#include "tarn_hsm_sign/pkcs11_uri.hpp"

namespace tarnsecure {
namespace {

// Whether nothing is at the path (a folder on the way missing too).
bool file_is_missing(const std::string& path) {
  // Any other error, such as a folder that may not be read, counts as not missing. The load then
  // goes ahead and reports its own reason instead of "does not exist".
  const std::error_code error = library_file_status(path);
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// Turns a provider error into the failure shown to the user: the explained cause first, then the
// step that was under way. It does not return, which is why callers may use variables after the
// catch block that only the try block sets. The signing path passes the mechanism name as info.
[[noreturn]] void fail(const Pkcs11Error& e, const std::string& step_line, std::string_view info = {}) {
  throw token_failure({handle_exceptions(e, info), step_line});
}

std::string key_name(const std::string& label, const std::string& token) {
  return "The key \"" + label + "\" in the token \"" + token + "\"";
}

[[noreturn]] void refuse_kind(const std::string& label, const std::string& token, const std::string& kind) {
  throw KeyError(key_name(label, token) + " is " + kind +
                 ". Secure Boot V2 signs with RSA-3072 keys and EC keys on P-192, P-256 and P-384 only.");
}

// The kind of a public key as Secure Boot V2 names it, and whether it can sign.
std::pair<std::string, bool> public_key_kind(EVP_PKEY* key) {
  // A 3072-bit key gives {"RSA-3072", true} and a 2048-bit one {"RSA-2048", false}. The name is
  // made in both cases because the refusal message quotes it.
  if (EVP_PKEY_is_a(key, "RSA") == 1) {
    const int bits = EVP_PKEY_get_bits(key);
    return {"RSA-" + std::to_string(bits), bits == 3072};
  }
  const EcCurve curve = ec_curve(key);
  // Every curve that ec_curve recognises is accepted; the size only completes the name, so 384
  // bits become "EC P-384".
  if (curve != EcCurve::Other) return {"EC P-" + std::to_string(curve_bits(curve)), true};
  return {EVP_PKEY_is_a(key, "EC") == 1 ? "EC on another curve" : "another kind of key", false};
}

// The attributes point into the arguments and copy nothing, so the class, label and id must
// outlive the search that uses the template. That is why object_class is taken by reference. A
// label or id that is not given sets no condition: with neither, every object of the class
// matches.
std::vector<CK_ATTRIBUTE> key_template(CK_OBJECT_CLASS& object_class, const std::optional<std::string>& label,
                                       const std::optional<Bytes>& id) {
  std::vector<CK_ATTRIBUTE> search = {{CKA_CLASS, &object_class, sizeof object_class}};
  // CK_ATTRIBUTE holds a plain void pointer for reading and writing alike; a search template is
  // only read, so casting const away changes nothing. The length is passed separately and no
  // terminating zero is counted.
  if (label) search.push_back({CKA_LABEL, const_cast<char*>(label->data()), static_cast<CK_ULONG>(label->size())});
  if (id) search.push_back({CKA_ID, const_cast<std::uint8_t*>(id->data()), static_cast<CK_ULONG>(id->size())});
  return search;
}

// One key pair seen through an open session. The public half is read on first use and cached; the
// private handle is looked up at the latest when signing. The session is shared, so it stays open
// while another key still holds it. config_log_ selects the wording of errors and decides whether
// finish() closes the session.
class SessionKey final : public TokenKey {
 public:
  // config_log: the lines of the configuration file's two sessions.
  SessionKey(std::shared_ptr<TokenSession> session, bool config_log, std::optional<std::string> label,
             std::optional<Bytes> id, std::optional<CK_OBJECT_CLASS> type)
      : session_(std::move(session)),
        config_log_(config_log),
        label_(std::move(label)),
        id_(std::move(id)),
        type_(type) {}

  EVP_PKEY* public_key() override {
    // The pointer returned stays owned by this object: a caller that needs the key for longer must
    // duplicate it, as read_config_public_key does.
    if (!public_key_) read_public_key();
    return public_key_.get();
  }

  Bytes sign(ByteView digest) override;
  void finish() override;
  bool signs_sha384() override {
    // CKK_RSA is 0, so a zero here means an RSA key as well as a private key not looked up yet.
    // Both cases are decided by the public key, which may have to be read from the token first.
    if (key_type_ != 0) return sha384_;
    return ec_curve(public_key()) == EcCurve::P384;
  }

  // The public object, read without a login when the token shows it; otherwise the numbers of
  // the private object, after a login.
  void read_public_key();
  // Logs in and finds the private object; refuses a key of a kind Secure Boot V2 does not take.
  void find_private_key();
  // Takes a public key that was already read, so that public_key() does not search again. The HSM
  // configuration may give the public object a label other than label_, and a search by label_
  // would then miss it.
  void adopt_public_key(PkeyPtr key) { public_key_ = std::move(key); }

 private:
  std::string display_label() const { return label_ ? *label_ : "id " + to_hex(id_.value_or(Bytes{})); }
  // Repeats the search terms for error messages: label "boot" with the id byte 01 gives
  // "object=boot, id=01", and an absent term is left out.
  std::string described() const {
    std::string text = label_ ? "object=" + *label_ : "";
    if (id_) text += (text.empty() ? "" : ", ") + std::string("id=") + to_hex(*id_);
    return text;
  }
  std::optional<CK_OBJECT_HANDLE> find_one(CK_OBJECT_CLASS object_class, const std::optional<Bytes>& id);

  std::shared_ptr<TokenSession> session_;
  bool config_log_;
  std::optional<std::string> label_;
  std::optional<Bytes> id_;
  std::optional<CK_OBJECT_CLASS> type_;
  PkeyPtr public_key_;
  std::optional<Bytes> public_id_;  // CKA_ID of the public object, which pairs it with its private one
  // CK_INVALID_HANDLE marks a private key not found yet. read_public_key may fill this in early,
  // when it has to fall back on the private object.
  CK_OBJECT_HANDLE private_key_ = CK_INVALID_HANDLE;
  CK_KEY_TYPE key_type_ = 0;
  bool sha384_ = false;
  // Set for keys that want the PIN again for each signature; sign() then logs in a second time,
  // between C_SignInit and C_Sign.
  bool always_authenticate_ = false;
};

// Returns nothing when no object matches, so that the caller can try another class or word its own
// error. Several matches are an error here, because picking one could sign with the wrong key. The
// id is a parameter, not id_, so that find_private_key can search with the id of the public
// object.
std::optional<CK_OBJECT_HANDLE> SessionKey::find_one(CK_OBJECT_CLASS object_class, const std::optional<Bytes>& id) {
  const std::vector<CK_OBJECT_HANDLE> found =
      find_objects(session_->session(), key_template(object_class, label_, id), 8);
  if (found.empty()) return std::nullopt;
  if (found.size() > 1) {
    const std::string kind = object_class == CKO_PRIVATE_KEY ? "private key" : "public key";
    if (config_log_ && label_) {
      throw Pkcs11Error(Pkcs11Failure::SeveralKeys, "More than one " + kind + " found with label " + *label_ +
                                                        "; the label must name exactly one.");
    }
    std::vector<std::string> found_ids;
    for (const CK_OBJECT_HANDLE object : found) {
      const std::optional<Bytes> object_id = find_attribute(session_->session(), object, CKA_ID);
      found_ids.push_back(object_id ? to_hex(*object_id) : std::string("none"));
    }
    // Sorting puts equal ids next to each other, which the adjacent_find below relies on to spot
    // duplicates. It also makes the message independent of the order in which the token lists its
    // objects.
    std::sort(found_ids.begin(), found_ids.end());
    std::string ids;
    for (const auto& found_id : found_ids) ids += (ids.empty() ? "" : ", ") + found_id;
    // An id helps only where the URI has none yet and every key found has one of its own.
    const bool ids_tell_apart = !id && std::adjacent_find(found_ids.begin(), found_ids.end()) == found_ids.end() &&
                                std::find(found_ids.begin(), found_ids.end(), "none") == found_ids.end();
    const std::string advice = ids_tell_apart ? "add the key's id to name exactly one."
                                              : "no URI can tell these keys apart: give each of them an id or a "
                                                "label of its own in the token.";
    throw Pkcs11Error(Pkcs11Failure::Selection, "More than one " + kind + " in the token \"" + session_->label() +
                                                    "\" matches " + described() + " (ids " + ids + "); " + advice);
  }
  return found.front();
}

void SessionKey::read_public_key() {
  // The public object of the pair, also when the URI names the private one (type=private).
  std::optional<CK_OBJECT_HANDLE> object = find_one(CKO_PUBLIC_KEY, id_);
  // An object that was found may still yield no key: public_key_of leaves public_key_ null for it,
  // and the check further down explains the refusal.
  if (object) {
    public_key_ = public_key_of(session_->session(), *object);
    // Remembered for find_private_key: if a URI gives only object=boot and this object has id 07,
    // the private key is searched with label "boot" and id 07.
    public_id_ = find_attribute(session_->session(), *object, CKA_ID);
  } else if (type_ != CKO_PUBLIC_KEY) {
    // A private key imported without its public object: its public numbers, where the token
    // shows them.
    session_->login();
    object = find_one(CKO_PRIVATE_KEY, id_);
    if (object) {
      // Kept so that find_private_key need not search again for the same object.
      private_key_ = *object;
      public_key_ = public_key_of(session_->session(), *object);
      if (!public_key_) {
        throw FatalError(key_name(display_label(), session_->label()) +
                         " has no public-key object, and the token does not show the public numbers of its private "
                         "key. Pass its public key with --pub-key.");
      }
    }
  }
  // Reached when neither search matched, or when the URI says type=public and there is no public
  // object; in that case the private key is not tried.
  if (!object) {
    if (config_log_) throw Pkcs11Error(Pkcs11Failure::NoSuchKey, "no key with the label");
    throw Pkcs11Error(Pkcs11Failure::Selection,
                      "No key in the token \"" + session_->label() + "\" matches " + described() + ".");
  }
  // Only a public object gets here without a key, since the private branch has thrown by now. The
  // token's own attributes then tell what kind of key it is, so that the refusal can name it.
  if (!public_key_) {
    const TokenKeyKind kind = token_key_kind(session_->session(), *object);
    if (kind.type != CKK_RSA && kind.type != CKK_EC) throw token_failure({"Incorrect public key algorithm."});
    refuse_kind(display_label(), session_->label(), kind.name);
  }
  // The key could be read, but that does not make it usable: an RSA-2048 key, for instance, is
  // refused here, before any signing starts.
  const auto [kind, usable] = public_key_kind(public_key_.get());
  if (!usable) refuse_kind(display_label(), session_->label(), kind);
}

void SessionKey::find_private_key() {
  // Refused before the login, so that a URI that cannot sign does not ask for a PIN first.
  if (type_ == CKO_PUBLIC_KEY) {
    throw Pkcs11Error(Pkcs11Failure::Selection, "The URI names a public key (type=public), which cannot sign.");
  }
  // The login comes before the search because a token hides its private objects from a session
  // that is not logged in; without it the key would look missing.
  session_->login();
  if (private_key_ == CK_INVALID_HANDLE) {
    // Paired with the public object by its id, as the standard pairs them.
    // The configuration names the private key by its own label.
    const std::optional<CK_OBJECT_HANDLE> object = find_one(CKO_PRIVATE_KEY, id_ || config_log_ ? id_ : public_id_);
    if (!object) {
      if (config_log_) throw Pkcs11Error(Pkcs11Failure::NoSuchKey, "no key with the label");
      throw Pkcs11Error(Pkcs11Failure::Selection,
                        "No private key in the token \"" + session_->label() + "\" matches " + described() + ".");
    }
    private_key_ = *object;
  }
  const TokenKeyKind kind = token_key_kind(session_->session(), private_key_);
  // A token that keeps the size of an RSA key to itself is judged by the public key.
  // Any other type of key is refused by its mechanism when it is to sign.
  const bool size_unknown = kind.type == CKK_RSA && !kind.bits;
  // Such a key passes this method with its type stored in key_type_, and sign() reports it when
  // get_mechanism has nothing for that type.
  const bool other_type = kind.type != CKK_RSA && kind.type != CKK_EC;
  if (!kind.usable && !size_unknown && !other_type) refuse_kind(display_label(), session_->label(), kind.name);
  // These two steer sign(): the type selects the mechanism and the signature format, the curve the
  // digest length. They are set after the refusal above, so a refused key leaves them unchanged.
  key_type_ = kind.type;
  sha384_ = kind.curve == EcCurve::P384;
  // A token may lack this attribute; absent or empty counts as no. The value is a one-byte
  // boolean, so its first byte decides.
  const std::optional<Bytes> always = find_attribute(session_->session(), private_key_, CKA_ALWAYS_AUTHENTICATE);
  always_authenticate_ = always && !always->empty() && always->front() != 0;
}

Bytes SessionKey::sign(ByteView digest) {
  MessageSink& messages = session_->messages();
  messages.progress("Signing payload using the HSM...");
  // Declared outside the try block so that the catch block can still name the mechanism. It stays
  // empty if the failure comes before one was chosen.
  std::string info;
  Bytes signature;
  try {
    // A key found by URI usually arrives here with only its public half read. The lookup must come
    // first, since the mechanism, the digest length and the second login all depend on what it
    // stores.
    if (private_key_ == CK_INVALID_HANDLE || key_type_ == 0) find_private_key();
    std::optional<SigningMechanism> mechanism = get_mechanism(key_type_);
    if (!mechanism) throw token_failure({"Invalid signing key mechanism."});
    info = pkcs11_mechanism_name(mechanism->type);
    // The caller hashes according to signs_sha384(): 48 bytes for P-384, 32 for the other keys. A
    // mismatch is a mistake in the calling code, hence a different exception from the token
    // errors.
    if (digest.size() != (sha384_ ? 48u : 32u)) throw std::invalid_argument("a digest of the wrong size");
    const Pkcs11Session session = session_->session();
    CK_MECHANISM ck_mechanism = mechanism->mechanism();
    pkcs11_check(session.api->sign_init(session.handle, &ck_mechanism, private_key_), "C_SignInit");
    std::optional<Pkcs11Error> login_failure;
    // The standard wants this login after C_SignInit and before C_Sign; at any other point it does
    // not count for the operation. A refusal of the kind that may be ignored is kept aside and
    // signing is tried anyway.
    if (always_authenticate_) {
      const CK_RV rv = session_->login_context_specific();
      if (rv != CKR_OK) {
        if (!login_refusal_to_ignore(rv)) throw Pkcs11Error(rv, "C_Login", session_->label());
        login_failure.emplace(rv, "C_Login", session_->label());
      }
    }
    // Room for any signature of these keys: one call, since a key that asks for its PIN each
    // time may take only one.
    signature.resize(512);
    // Works both ways: the room in the buffer going in, the number of bytes written coming out.
    CK_ULONG size = static_cast<CK_ULONG>(signature.size());
    const CK_RV rv =
        session.api->sign(session.handle, digest.data(), static_cast<CK_ULONG>(digest.size()), signature.data(), &size);
    // If signing fails too, the login refused earlier is the likelier cause and is reported in
    // place of the C_Sign error. If signing succeeds, the refusal is forgotten.
    if (rv != CKR_OK && login_failure) throw *login_failure;
    pkcs11_check(rv, "C_Sign");
    // Cuts the buffer to what was written: a P-256 signature shrinks it from 512 to 64 bytes. The
    // minimum keeps a provider that reports too large a size from making the buffer grow.
    signature.resize(std::min<std::size_t>(size, signature.size()));
  } catch (const Pkcs11Error& e) {
    fail(e, "Payload signing failed.", info);
  }
  if (!signature.empty()) messages.progress("Signature generation successful.");
  if (key_type_ == CKK_EC) {
    // PKCS#11 returns an ECDSA signature as r followed by s, each of the same length, so 64 bytes
    // split into 32 and 32. An empty or odd length cannot be split that way and is refused before
    // the conversion.
    if (signature.empty() || signature.size() % 2 != 0) {
      throw token_failure({signature.empty() ? "The HSM returned an empty signature."
                                             : "The HSM returned an ECDSA signature of odd length (" +
                                                   std::to_string(signature.size()) + " bytes), which is not r and s.",
                           "Payload signing failed."});
    }
    // The rest of the program receives ECDSA signatures in DER form; RSA signatures are returned
    // as the token gave them.
    signature = der_ecdsa_signature(signature);
  }
  return signature;
}

void SessionKey::finish() {
  // The session of a URI key may be shared with other keys through TokenSessions, so closing it
  // here would end their work too.
  if (!config_log_) return;
  try {
    session_->close();
  } catch (const Pkcs11Error& e) {
    fail(e, "Failed to close the HSM session.");
  }
  session_->messages().progress("Connection closed successfully.");
}

// ---- HSM configuration ----

void require_library_file(const HsmConfig& config) {
  const std::string path = config_value(config, "pkcs11_lib");
  if (file_is_missing(path)) {
    throw token_failure({"LIB file does not exist at \"" + path + "\"."});
  }
}

PinReader config_pin(const HsmConfig& config) {
  // The reader keeps a reference to the configuration, not a copy, so the configuration must live
  // as long as the reader may be called. Credentials in the file win; otherwise the PIN is read
  // when it is asked for.
  return [&config]() -> SecretString {
    if (const SecretString* pin = config.find("credentials")) return *pin;
    try {
      return read_pin();
    } catch (const HsmConfigError& e) {
      throw FatalError("Incorrect HSM config file format (" + std::string(e.what()) + ").");
    }
  };
}

// Lines 1 and 2 of a session: the provider loaded once per run, the token found, a session open.
std::shared_ptr<TokenSession> open_config_session(const HsmConfig& config, bool announce, MessageSink& messages) {
  messages.progress("Trying to establish a session with the HSM...");
  require_library_file(config);
  std::shared_ptr<TokenSession> session;
  try {
    // The provider is stored in the configuration, so a later session from the same configuration
    // reuses it and does not load it again.
    if (!config.provider()) config.set_provider(load_provider(config_value(config, "pkcs11_lib")));
    const CK_SLOT_ID slot = find_token_slot(*config.provider(), config);
    session = std::make_shared<TokenSession>(config.provider(), slot, true, config_pin(config), messages);
  } catch (const Pkcs11Error& e) {
    fail(e, "Session establishment failed.");
  }
  // hsm_config_key passes false when it reads no public key, because it prints the same line
  // itself after its login.
  if (announce) messages.progress("Session creation successful with HSM slot " + std::to_string(session->slot()) + ".");
  return session;
}

std::string public_label(const HsmConfig& config, MessageSink& messages) {
  if (config.find("label_pubkey") != nullptr) return config_value(config, "label_pubkey");
  messages.progress("Config option 'label_pubkey' not found, using config option 'label' for public key.");
  return config_value(config, "label");
}

PkeyPtr read_config_public_key(const std::shared_ptr<TokenSession>& session, const HsmConfig& config) {
  MessageSink& messages = session->messages();
  messages.progress("Trying to extract public key from the HSM...");
  const std::string label = public_label(config, messages);
  // This temporary key searches by the label of the public object. With no such public object,
  // read_public_key logs in and tries a private key of that label.
  SessionKey reader(session, true, label, std::nullopt, std::nullopt);
  try {
    reader.read_public_key();
  } catch (const Pkcs11Error& e) {
    // Reading the public key may include a login, so a refused PIN or a token in the wrong state
    // surfaces here. It is reported as a session failure, not as a missing key.
    fail(e, e.failure() == Pkcs11Failure::TokenState || e.step() == "C_Login" ? "Session establishment failed."
                                                                              : "Failed to extract the public key.");
  }
  messages.progress("Got public key with label " + label + ".");
  // The reader frees its key when this function returns, so the caller gets a duplicate of its
  // own.
  return PkeyPtr(EVP_PKEY_dup(reader.public_key()));
}

PinReader uri_pin(const Pkcs11Uri& uri) {
  // The PIN fields are copied, since the URI is a local of find_token_key while the session that
  // holds this reader can outlast that call. A pin-value comes before a pin-source, and read_pin
  // is used when the URI has neither.
  return [pin_value = uri.pin_value, pin_source = uri.pin_source]() -> SecretString {
    if (pin_value) return *pin_value;
    if (pin_source) return read_pin_source(*pin_source);
    try {
      return read_pin();
    } catch (const HsmConfigError& e) {
      throw FatalError("The PIN of the token cannot be read: " + std::string(e.what()) + ".");
    }
  };
}

std::string token_list(Pkcs11Api& api, const std::vector<CK_SLOT_ID>& slots) {
  std::string text;
  for (const CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    // The list only fills out an error message, so a token that cannot be queried is left out
    // instead of replacing that message with another failure.
    if (api.get_token_info(slot, &info) != CKR_OK) continue;
    text += (text.empty() ? "" : ", ") + ("\"" + token_label(info) + "\" (slot " + std::to_string(slot) + ")");
  }
  return text;
}

// The one slot whose token the URI matches. Tokens that are not initialised hold no key: they
// count only when nothing else matches.
CK_SLOT_ID find_uri_slot(Pkcs11Api& api, const Pkcs11Uri& uri) {
  std::vector<CK_SLOT_ID> matches;
  std::vector<CK_SLOT_ID> uninitialised;
  // If the URI describes another library, the loop below runs over an empty list and no slot is
  // queried.
  const bool library_matches = uri.matches_library(api);
  for (const CK_SLOT_ID slot : library_matches ? slots_with_token(api) : std::vector<CK_SLOT_ID>{}) {
    if (uri.slot_id && *uri.slot_id != slot) continue;
    CK_TOKEN_INFO info{};
    const CK_RV rv = api.get_token_info(slot, &info);
    // A token can be pulled out between the listing of slots and this query; that slot is skipped,
    // while other errors end the search.
    if (rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED) continue;
    pkcs11_check(rv, "C_GetTokenInfo");
    if (!uri.matches_token(info) || !uri.matches_slot(api, slot)) continue;
    ((info.flags & CKF_TOKEN_INITIALIZED) != 0 ? matches : uninitialised).push_back(slot);
  }
  if (matches.empty() && !uninitialised.empty()) return uninitialised.front();
  const std::string wanted = uri.token_description();
  if (matches.empty()) {
    throw Pkcs11Error(Pkcs11Failure::Selection,
                      wanted.empty() ? "The provider offers no token." : "No token matches " + wanted + ".");
  }
  if (matches.size() > 1) {
    throw Pkcs11Error(Pkcs11Failure::Selection,
                      "More than one token matches " + (wanted.empty() ? std::string("the URI") : wanted) + ": " +
                          token_list(api, matches) + "; add token=, serial= or slot-id= to name exactly one.");
  }
  return matches.front();
}

void require_module_file(const std::optional<std::string>& module_path) {
  // Without a module path there is no file to check, and the choice of library is left to
  // load_provider.
  if (!module_path) return;
  if (file_is_missing(*module_path)) {
    throw token_failure({"LIB file does not exist at \"" + *module_path + "\"."});
  }
}

}  // namespace

std::unique_ptr<TokenKey> find_token_key(std::string_view text, TokenSessions& sessions) {
  const Pkcs11Uri uri = parse_pkcs11_uri(text);
  TokenSessions::State& state = sessions.state();
  // URIs without a module path share the empty key, and so one provider and its sessions.
  const std::string module_key = uri.module_path.value_or("");
  std::shared_ptr<TokenSession> session;
  bool opened = false;
  try {
    // A reference into the map: the assignment below stores the provider for later URIs. If
    // loading throws, the entry stays null and the next call tries again.
    std::shared_ptr<Pkcs11Api>& provider = state.providers[module_key];
    if (!provider) {
      require_module_file(uri.module_path);
      provider = load_provider(uri.module_path);
    }
    const CK_SLOT_ID slot = find_uri_slot(*provider, uri);
    // Sessions are shared per library and slot, so several keys in one token need one session. The
    // PIN reader comes from the URI that opened it; a later URI for the same slot does not replace
    // it.
    std::shared_ptr<TokenSession>& shared = state.sessions[{module_key, slot}];
    if (!shared) {
      shared = std::make_shared<TokenSession>(provider, slot, false, uri_pin(uri), sessions.messages());
      opened = true;
    }
    session = shared;
  } catch (const Pkcs11Error& e) {
    fail(e, "Session establishment failed.");
  }
  if (opened) {
    sessions.messages().progress("Session opened with the token \"" + session->label() + "\" in slot " +
                                 std::to_string(session->slot()) + ".");
  }
  auto key = std::make_unique<SessionKey>(session, false, uri.object, uri.id, uri.type);
  try {
    // Read at once, so that a wrong label, an ambiguous match or an unusable kind of key fails
    // here and not later when signing.
    key->read_public_key();
  } catch (const Pkcs11Error& e) {
    fail(e, "Failed to extract the public key.");
  }
  return key;
}

std::unique_ptr<TokenKey> find_token_key(std::string_view uri, MessageSink& messages) {
  // The key keeps its session, and the session its provider, for as long as the key lives.
  TokenSessions sessions(messages);
  return find_token_key(uri, sessions);
}

std::vector<InputFile> extract_pubkey_from_hsm(const HsmConfig& config, MessageSink& messages) {
  const PkeyPtr key = hsm_config_public_key(config, messages);
  std::vector<InputFile> files;
  files.push_back(InputFile::in_memory(pem_public_key(key.get())));
  return files;
}

std::vector<InputFile> generate_signature_using_hsm(const HsmConfig& config, ByteView contents, MessageSink& messages) {
  const std::unique_ptr<TokenKey> key = hsm_config_key(config, false, messages);
  // The digest must fit the key, as sign() checks its length: SHA-384 for a P-384 key, SHA-256 for
  // P-192, P-256 and RSA-3072.
  const Bytes digest = key->signs_sha384() ? sha384_digest(contents) : sha256_digest(contents);
  Bytes signature = key->sign(digest);
  key->finish();
  std::vector<InputFile> files;
  files.push_back(InputFile::in_memory(std::move(signature)));
  return files;
}

std::unique_ptr<TokenKey> hsm_config_key(const HsmConfig& config, bool read_public_key, MessageSink& messages) {
  std::shared_ptr<TokenSession> session = open_config_session(config, read_public_key, messages);
  PkeyPtr public_key;
  if (read_public_key) {
    public_key = read_config_public_key(session, config);
    // The same session goes on to sign; the lines of the second session stay as they were.
    messages.progress("Connection closed successfully.");
    messages.progress("Trying to establish a session with the HSM...");
  }
  auto key = std::make_unique<SessionKey>(session, true, config_value(config, "label"), std::nullopt, std::nullopt);
  // The adopted key may come from label_pubkey, while the new key object searches by label, which
  // names the private key.
  if (public_key) key->adopt_public_key(std::move(public_key));
  try {
    // Logging in separately from the key lookup lets a refused PIN be reported as a session
    // failure, not as a missing private key.
    session->login();
  } catch (const Pkcs11Error& e) {
    fail(e, "Session establishment failed.");
  }
  messages.progress("Session creation successful with HSM slot " + std::to_string(session->slot()) + ".");
  try {
    key->find_private_key();
  } catch (const Pkcs11Error& e) {
    fail(e, "Failed to get the private key.");
  }
  messages.progress("Got private key metadata with label " + config_value(config, "label") + ".");
  return key;
}

PkeyPtr hsm_config_public_key(const HsmConfig& config, MessageSink& messages) {
  const std::shared_ptr<TokenSession> session = open_config_session(config, true, messages);
  PkeyPtr key = read_config_public_key(session, config);
  try {
    // Closed explicitly, not left to the destructor, so that a failure to close can be reported.
    // The key returned is a duplicate and does not need the session.
    session->close();
  } catch (const Pkcs11Error& e) {
    fail(e, "Failed to close the HSM session.");
  }
  messages.progress("Connection closed successfully.");
  return key;
}

}  // namespace tarnsecure
