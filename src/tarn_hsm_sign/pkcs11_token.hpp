// SPDX-License-Identifier: Apache-2.0
#pragma once

// One open session on one token for a whole run, logged in at most once, and what a key in it
// is made of.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "keys/keys.hpp"
#include "tarn_hsm_sign/hsm.hpp"
#include "tarn_hsm_sign/pkcs11_session.hpp"

namespace tarnsecure {

// Gives the PIN when a session first logs in; called at most once per session.
using PinReader = std::function<SecretString()>;

class TokenSession {
 public:
  // Opens a session on the token of the slot (read-write when rw). A token that is not
  // initialised is refused (Pkcs11Failure::TokenState) before any session is opened. The PIN
  // pad's line and the final try's warning go to messages, which must outlive the session.
  TokenSession(std::shared_ptr<Pkcs11Api> api, CK_SLOT_ID slot, bool rw, PinReader pin, MessageSink& messages);
  ~TokenSession();
  TokenSession(const TokenSession&) = delete;
  TokenSession& operator=(const TokenSession&) = delete;

  Pkcs11Session session() const { return {api_.get(), handle_}; }
  CK_SLOT_ID slot() const { return slot_; }
  const CK_TOKEN_INFO& info() const { return info_; }
  std::string label() const { return token_label(info_); }
  bool logged_in() const { return logged_in_; }
  MessageSink& messages() const { return messages_; }

  // Logs in as the normal user unless the session has. The token's flags are read first: a
  // user PIN that was never set or is locked is refused (TokenState) without a login; the
  // final try gets a warning; a PIN pad gets its line and no PIN. A refused login names the token;
  // CKR_PIN_LOCKED, which a TPM in lockout answers without any PIN flag, is TokenState with what
  // such a token needs, and pin_locked() tells it afterwards.
  void login();
  // Whether the token's flags, read now, say that a wrong PIN would lock it (a PIN pad's token
  // counts its tries itself).
  bool final_try();
  // Whether a login found the PIN locked although the flags did not say so.
  bool pin_locked() const { return pin_locked_; }
  // Logs in for the one operation just started on a key that asks for its PIN each time.
  CK_RV login_context_specific();
  // Closes the session; raises Pkcs11Error when the provider refuses.
  void close();

 private:
  const SecretString& pin();

  std::shared_ptr<Pkcs11Api> api_;
  CK_SLOT_ID slot_;
  CK_TOKEN_INFO info_{};
  CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
  PinReader pin_reader_;
  MessageSink& messages_;
  std::optional<SecretString> pin_;
  bool logged_in_ = false;
  bool pin_locked_ = false;
};

// What some providers answer to a context-specific login although they sign without one.
bool login_refusal_to_ignore(CK_RV rv);

// The kind of a key object, from its attributes.
struct TokenKeyKind {
  CK_KEY_TYPE type = 0;
  std::optional<int> bits;       // RSA
  std::optional<EcCurve> curve;  // EC, on a curve of Secure Boot V2
  std::string name;              // "RSA-3072", "EC P-256", "EC secp521r1"
  bool usable = false;           // Secure Boot V2 signs with it
  std::string reason;            // why not
};
TokenKeyKind token_key_kind(const Pkcs11Session& session, CK_OBJECT_HANDLE object);

// The objects that match the template, at most `limit` of them.
std::vector<CK_OBJECT_HANDLE> find_objects(const Pkcs11Session& session, std::vector<CK_ATTRIBUTE> search,
                                           std::size_t limit);
// The same, and whether the search found more than the limit.
struct FoundObjects {
  std::vector<CK_OBJECT_HANDLE> objects;
  bool more = false;
};
FoundObjects find_objects_upto(const Pkcs11Session& session, std::vector<CK_ATTRIBUTE> search, std::size_t limit);

// More than any attribute this program reads (an RSA modulus, an EC point, a label) can hold; a
// provider that says otherwise would have the program allocate what it says.
inline constexpr std::size_t MAX_ATTRIBUTE_SIZE = 65536;
// An attribute, or nothing when the object does not have it or keeps it secret. A size above
// MAX_ATTRIBUTE_SIZE raises Pkcs11Error (Misbehaviour).
std::optional<Bytes> find_attribute(const Pkcs11Session& session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

// The public key of a public-key object, or of a private-key object that carries its public
// numbers (RSA: CKA_MODULUS and CKA_PUBLIC_EXPONENT; EC: CKA_EC_POINT); nothing when it does
// not. Raises ValueError on an EC point that does not decode.
PkeyPtr public_key_of(const Pkcs11Session& session, CK_OBJECT_HANDLE object);

// The provider library of a module path, or p11-kit's proxy module for none.
std::shared_ptr<Pkcs11Api> load_provider(const std::optional<std::string>& module_path);

struct TokenSessions::State {
  std::map<std::string, std::shared_ptr<Pkcs11Api>> providers;  // by module path; "" for the proxy
  std::map<std::pair<std::string, CK_SLOT_ID>, std::shared_ptr<TokenSession>> sessions;
};

}  // namespace tarnsecure
