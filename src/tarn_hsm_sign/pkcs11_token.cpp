// SPDX-License-Identifier: Apache-2.0
#include "tarn_hsm_sign/pkcs11_token.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "common/tool.hpp"
#include "tarn_hsm_sign/pkcs11_library.hpp"
#include "tarn_hsm_sign/pkcs11_pin.hpp"
#include "tarn_hsm_sign/pkcs11_sign.hpp"
#include "tarn_hsm_sign/pkcs11_uri.hpp"

namespace tarnsecure {
namespace {

// Opens and logs in to token sessions, and reads keys and their attributes through a PKCS#11
// provider. A TokenSession checks the token before it opens a session, and asks for the PIN only
// when a login needs it, then keeps it for later logins. The functions on objects work on any open
// session: a bounded search yields handles, and an attribute reader that treats a missing value as
// no error supplies the description of a key and its public half. Failures of the provider surface
// as Pkcs11Error.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// ---- Sessions ----

TokenSession::TokenSession(std::shared_ptr<Pkcs11Api> api, CK_SLOT_ID slot, bool rw, PinReader pin,
                           MessageSink& messages)
    : api_(std::move(api)), slot_(slot), pin_reader_(std::move(pin)), messages_(messages) {
  // Asking for the token's state first means that a blank token is refused with advice before any
  // session exists that would have to be closed.
  pkcs11_check(api_->get_token_info(slot_, &info_), "C_GetTokenInfo");
  if ((info_.flags & CKF_TOKEN_INITIALIZED) == 0) {
    throw Pkcs11Error(Pkcs11Failure::TokenState,
                      "The token in slot " + std::to_string(slot_) +
                          " is not initialised: it holds no key. Initialise it and make its keys (for example with "
                          "pkcs11-tool --init-token) before using it.");
  }
  // PKCS#11 requires the serial flag on every session; write access is added only on request.
  const CK_FLAGS flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
  pkcs11_check(api_->open_session(slot_, flags, &handle_), "C_OpenSession");
}

// The return value is dropped because a destructor must not throw. Code that wants to hear of a
// failed close calls close() first, after which there is nothing left to do here.
TokenSession::~TokenSession() {
  // A session that a failure left open ends with the provider's finalisation at the latest.
  if (handle_ != CK_INVALID_HANDLE) api_->close_session(handle_);
}

void TokenSession::close() {
  // The handle is cleared before the call, so a close that fails is not tried again by the
  // destructor, and a second close() does nothing.
  const CK_SESSION_HANDLE handle = std::exchange(handle_, CK_INVALID_HANDLE);
  if (handle != CK_INVALID_HANDLE) pkcs11_check(api_->close_session(handle), "C_CloseSession");
}

const SecretString& TokenSession::pin() {
  // The reader may have to ask a person, so its answer is kept and used again for context-specific
  // logins. If the reader throws, nothing is stored and the next call asks anew.
  if (!pin_) pin_ = pin_reader_();
  return *pin_;
}

void TokenSession::login() {
  if (logged_in_) return;
  // The flags as they are now: an earlier wrong PIN of this run may have changed them.
  pkcs11_check(api_->get_token_info(slot_, &info_), "C_GetTokenInfo");
  const std::string name = quoted(label());
  // Both this state and a locked PIN are settled before the PIN is asked for, so nobody types one
  // that cannot work and no attempt is spent.
  if ((info_.flags & CKF_USER_PIN_INITIALIZED) == 0) {
    throw Pkcs11Error(Pkcs11Failure::TokenState,
                      "The user PIN of the token " + name +
                          " has never been set. Set it with the security officer's PIN (for example pkcs11-tool "
                          "--init-pin --login --login-type so) before signing with the token.");
  }
  if ((info_.flags & CKF_USER_PIN_LOCKED) != 0) {
    throw Pkcs11Error(Pkcs11Failure::TokenState,
                      "The user PIN of the token " + name +
                          " is locked after too many wrong PINs. Unlock it with the security officer's PIN (for "
                          "example pkcs11-tool --init-pin --login --login-type so); no login was tried.");
  }
  CK_RV rv = CKR_OK;
  // With a protected authentication path the PIN is entered at the device. A null PIN of length
  // zero tells the provider so, and the PIN reader is not called at all.
  if ((info_.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
    messages_.progress("Enter the PIN on the token's PIN pad.");
    rv = api_->login(handle_, CKU_USER, nullptr, 0);
  } else {
    const SecretString& user_pin = pin();
    if ((info_.flags & CKF_USER_PIN_FINAL_TRY) != 0) {
      messages_.warning("Warning: the token " + name + " takes one more try: a wrong PIN now locks it.");
    }
    rv = api_->login(handle_, CKU_USER, reinterpret_cast<const CK_UTF8CHAR*>(user_pin.data()),
                     static_cast<CK_ULONG>(user_pin.size()));
  }
  if (rv == CKR_PIN_LOCKED) {
    // A TPM in dictionary-attack lockout refuses every PIN, the right one too, and its token
    // sets none of the PIN flags that would have warned.
    pin_locked_ = true;
    // Raised as a TokenState failure and not with the return value, because handle_exceptions
    // reports the text of that kind in full.
    throw Pkcs11Error(Pkcs11Failure::TokenState,
                      "The user PIN of the token " + name +
                          " is locked (C_Login returned CKR_PIN_LOCKED), although the token's flags did not say so. "
                          "A TPM token locks after wrong PINs to resist guessing: wait until its lockout time has "
                          "passed, or clear the lockout with the TPM's lockout authorisation (for example "
                          "tpm2_dictionarylockout --clear-lockout), then log in with the right PIN; other tokens are "
                          "unlocked with the security officer's PIN.");
  }
  // Another session of this process may have logged the token in already.
  if (rv != CKR_USER_ALREADY_LOGGED_IN && rv != CKR_OK) throw Pkcs11Error(rv, "C_Login", label());
  // Set for a fresh login as well as for one found in place, since PKCS#11 shares the login state
  // among all sessions an application has with a token.
  logged_in_ = true;
}

// Reads the flags afresh, so the answer reflects attempts made since the last call. A token with a
// PIN pad gives false: its PIN does not come from this program.
bool TokenSession::final_try() {
  pkcs11_check(api_->get_token_info(slot_, &info_), "C_GetTokenInfo");
  return (info_.flags & CKF_USER_PIN_FINAL_TRY) != 0 && (info_.flags & CKF_PROTECTED_AUTHENTICATION_PATH) == 0;
}

// This second login is what PKCS#11 demands for keys that need the PIN for each use; it belongs
// between C_SignInit and C_Sign. The return value goes back unchecked so that the caller can weigh
// it, for instance with login_refusal_to_ignore.
CK_RV TokenSession::login_context_specific() {
  if ((info_.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
    messages_.progress("Enter the PIN on the token's PIN pad.");
    return api_->login(handle_, CKU_CONTEXT_SPECIFIC, nullptr, 0);
  }
  const SecretString& user_pin = pin();
  return api_->login(handle_, CKU_CONTEXT_SPECIFIC, reinterpret_cast<const CK_UTF8CHAR*>(user_pin.data()),
                     static_cast<CK_ULONG>(user_pin.size()));
}

// A wrong or locked PIN is not among these values, so CKR_PIN_INCORRECT and CKR_PIN_LOCKED still
// count as real failures.
bool login_refusal_to_ignore(CK_RV rv) {
  return rv == CKR_USER_TYPE_INVALID || rv == CKR_OPERATION_NOT_INITIALIZED || rv == CKR_GENERAL_ERROR;
}

TokenSessions::TokenSessions(MessageSink& messages) : messages_(messages), state_(std::make_unique<State>()) {}
// Defined here and not in the class because destroying the unique_ptr needs the complete State
// type.
TokenSessions::~TokenSessions() = default;

std::shared_ptr<Pkcs11Api> load_provider(const std::optional<std::string>& module_path) {
  // A path that is given, even an empty one, is used as it stands; only an absent path leads to
  // the system's provider, which on Windows always throws.
  if (module_path) return shared_provider(*module_path);
  return system_provider();
}

// ---- Objects ----

FoundObjects find_objects_upto(const Pkcs11Session& session, std::vector<CK_ATTRIBUTE> search, std::size_t limit) {
  // A session can run one search at a time, so this must be paired with the C_FindObjectsFinal
  // below before another search starts. An empty template matches every object the session can
  // see.
  pkcs11_check(session.api->find_objects_init(session.handle, search.data(), static_cast<CK_ULONG>(search.size())),
               "C_FindObjectsInit");
  // One more than the limit: whether the search would have gone on.
  std::vector<CK_OBJECT_HANDLE> found(limit + 1);
  CK_ULONG total = 0;
  while (total < found.size()) {
    CK_ULONG count = 0;
    // Handles are fetched in batches of at most 256. With a limit of 1000 there is room for 1001,
    // filled in requests of up to 256, 256, 256 and 233 when the provider returns full batches.
    const std::size_t room = std::min<std::size_t>(found.size() - total, 256);
    pkcs11_check(session.api->find_objects(session.handle, found.data() + total, static_cast<CK_ULONG>(room), &count),
                 "C_FindObjects");
    // A provider may return fewer handles than asked for while more remain; only a count of zero
    // marks the end.
    if (count == 0) break;
    // The count is capped at the room offered, so total never runs past the buffer even if the
    // provider reports more.
    total += std::min<CK_ULONG>(count, static_cast<CK_ULONG>(room));
  }
  pkcs11_check(session.api->find_objects_final(session.handle), "C_FindObjectsFinal");
  FoundObjects result;
  // With a limit of 1 and two matching objects, total is 2: more becomes true and one handle is
  // returned. That lets a caller tell a unique match from the first of several.
  result.more = total > limit;
  found.resize(std::min<std::size_t>(total, limit));
  result.objects = std::move(found);
  return result;
}

std::vector<CK_OBJECT_HANDLE> find_objects(const Pkcs11Session& session, std::vector<CK_ATTRIBUTE> search,
                                           std::size_t limit) {
  // For callers that do not need to know whether the limit cut the search short.
  return find_objects_upto(session, std::move(search), limit).objects;
}

namespace {

std::string attribute_name(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_LABEL:
      return "CKA_LABEL";
    case CKA_ID:
      return "CKA_ID";
    case CKA_MODULUS:
      return "CKA_MODULUS";
    case CKA_PUBLIC_EXPONENT:
      return "CKA_PUBLIC_EXPONENT";
    case CKA_EC_PARAMS:
      return "CKA_EC_PARAMS";
    case CKA_EC_POINT:
      return "CKA_EC_POINT";
    default: {
      // Attributes without a case are shown by number, CKA_KEY_TYPE for example as "attribute
      // 0x100".
      std::array<char, 32> text{};
      std::snprintf(text.data(), text.size(), "attribute 0x%lx", type);
      return text.data();
    }
  }
}

}  // namespace

std::optional<Bytes> find_attribute(const Pkcs11Session& session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  // A null value pointer asks for the length alone; the second call below fetches the bytes.
  CK_ATTRIBUTE attribute = {type, nullptr, 0};
  const CK_RV rv = session.api->get_attribute_value(session.handle, object, &attribute, 1);
  // An attribute the object does not have, or will not reveal, is an ordinary answer here and
  // gives nothing; other errors are raised.
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE) return std::nullopt;
  pkcs11_check(rv, "C_GetAttributeValue");
  // This marker is the largest value of the type, so it has to be recognised before the size
  // limit, which would otherwise report it as misbehaviour.
  if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) return std::nullopt;
  // The length comes from the provider and decides an allocation, so it is bounded before any
  // memory is reserved.
  if (attribute.ulValueLen > MAX_ATTRIBUTE_SIZE) {
    throw Pkcs11Error(Pkcs11Failure::Misbehaviour, "The provider gives the " + attribute_name(type) +
                                                       " of an object as " + std::to_string(attribute.ulValueLen) +
                                                       " bytes; no attribute this program reads is longer "
                                                       "than " +
                                                       std::to_string(MAX_ATTRIBUTE_SIZE) +
                                                       " bytes, and none is read.");
  }
  Bytes value(attribute.ulValueLen);
  attribute.pValue = value.data();
  pkcs11_check(session.api->get_attribute_value(session.handle, object, &attribute, 1), "C_GetAttributeValue");
  // An attribute that is present but empty comes back as empty bytes, which differs from nothing;
  // public_key_of tests the RSA values for both.
  value.resize(std::min<std::size_t>(attribute.ulValueLen, value.size()));
  return value;
}

// An unsuitable key is described and not refused: usable stays apart from the name, and reason
// says why the key cannot be used.
TokenKeyKind token_key_kind(const Pkcs11Session& session, CK_OBJECT_HANDLE object) {
  TokenKeyKind kind;
  kind.type = get_key_type(session, object);
  if (kind.type == CKK_RSA) {
    const std::optional<Bytes> modulus = find_attribute(session, object, CKA_MODULUS);
    if (modulus) {
      // Leading zero bytes do not count towards the key size. A modulus of 385 bytes that starts
      // with 0x00 and then 0x80 or more has 384 * 8 = 3072 bits.
      const auto first = std::find_if(modulus->begin(), modulus->end(), [](std::uint8_t b) { return b != 0; });
      int bits = static_cast<int>(modulus->end() - first) * 8;
      if (first != modulus->end()) {
        // Takes off one bit for each zero above the highest set bit: a first byte of 0x40 turns
        // 3072 into 3071. The loop ends because that byte is known not to be zero; an all-zero
        // modulus skips it and has 0 bits.
        for (std::uint8_t top = *first; (top & 0x80) == 0; top = static_cast<std::uint8_t>(top << 1)) --bits;
      }
      kind.bits = bits;
      kind.name = "RSA-" + std::to_string(bits);
      kind.usable = bits == 3072;
      if (!kind.usable) kind.reason = "Secure Boot V2 takes RSA keys of 3072 bits only";
    } else {
      kind.name = "RSA";
      kind.reason = "the token does not tell the size of the key";
    }
  } else if (kind.type == CKK_EC) {
    const std::optional<Bytes> params = find_attribute(session, object, CKA_EC_PARAMS);
    // A key without CKA_EC_PARAMS gets a placeholder name and no curve, and so ends up as not
    // usable instead of raising an error.
    const EcParamsCurve curve = params ? ec_params_curve(*params) : EcParamsCurve{std::nullopt, "an unnamed curve"};
    kind.curve = curve.curve;
    kind.name = "EC " + curve.name;
    kind.usable = curve.curve.has_value();
    if (!kind.usable) kind.reason = "Secure Boot V2 takes EC keys on P-192, P-256 and P-384 only";
  } else {
    kind.name =
        "key type 0x" + to_hex(Bytes{static_cast<std::uint8_t>(kind.type >> 8), static_cast<std::uint8_t>(kind.type)});
    kind.reason = "Secure Boot V2 takes RSA-3072 and EC keys only";
  }
  return kind;
}

// Null means that the object does not yield a public key: an attribute is missing, the curve is
// not supported, or the type is neither RSA nor EC. An EC point that is present but malformed
// raises ValueError instead.
PkeyPtr public_key_of(const Pkcs11Session& session, CK_OBJECT_HANDLE object) {
  const CK_KEY_TYPE type = get_key_type(session, object);
  if (type == CKK_RSA) {
    const std::optional<Bytes> modulus = find_attribute(session, object, CKA_MODULUS);
    const std::optional<Bytes> exponent = find_attribute(session, object, CKA_PUBLIC_EXPONENT);
    if (!modulus || !exponent || modulus->empty() || exponent->empty()) return nullptr;
    return rsa_public_key(*modulus, *exponent);
  }
  if (type == CKK_EC) {
    const std::optional<Bytes> params = find_attribute(session, object, CKA_EC_PARAMS);
    const std::optional<Bytes> point = find_attribute(session, object, CKA_EC_POINT);
    if (!params || !point) return nullptr;
    const EcParamsCurve curve = ec_params_curve(*params);
    // Checked before the point is decoded, since ec_key_from_ec_point needs one of the supported
    // curves.
    if (!curve.curve) return nullptr;
    return ec_key_from_ec_point(*point, *curve.curve);
  }
  return nullptr;
}

}  // namespace tarnsecure
