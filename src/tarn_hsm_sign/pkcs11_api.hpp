// SPDX-License-Identifier: Apache-2.0
#pragma once

// The PKCS#11 calls the HSM module makes, behind an interface of its own: the provider
// library loaded at run time implements it, and so can a stand-in.

#include <p11-kit/pkcs11.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnsecure {

class Pkcs11Api {
 public:
  virtual ~Pkcs11Api() = default;

  virtual CK_RV get_slot_list(CK_BBOOL token_present, CK_SLOT_ID* slots, CK_ULONG* count) = 0;
  virtual CK_RV get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO* info) = 0;
  // Needed only for URIs that name the library or the slot; a provider without them matches none.
  virtual CK_RV get_info(CK_INFO* /*info*/) { return CKR_FUNCTION_NOT_SUPPORTED; }
  virtual CK_RV get_slot_info(CK_SLOT_ID /*slot*/, CK_SLOT_INFO* /*info*/) { return CKR_FUNCTION_NOT_SUPPORTED; }
  virtual CK_RV open_session(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE* session) = 0;
  virtual CK_RV close_session(CK_SESSION_HANDLE session) = 0;
  virtual CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, const CK_UTF8CHAR* pin, CK_ULONG pin_len) = 0;
  virtual CK_RV find_objects_init(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count) = 0;
  virtual CK_RV find_objects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG max_count,
                             CK_ULONG* count) = 0;
  virtual CK_RV find_objects_final(CK_SESSION_HANDLE session) = 0;
  virtual CK_RV get_attribute_value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                                    CK_ULONG count) = 0;
  virtual CK_RV sign_init(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) = 0;
  virtual CK_RV sign(CK_SESSION_HANDLE session, const CK_BYTE* data, CK_ULONG data_len, CK_BYTE* signature,
                     CK_ULONG* signature_len) = 0;
};

// What went wrong in a PKCS#11 exchange. Most failures are a return value of the provider;
// the others are found by this program.
enum class Pkcs11Failure {
  ReturnValue,    // the provider returned rv
  NoSuchToken,    // no slot with a token has the configured id, or no token the configured label
  SeveralTokens,  // more than one token has the configured label; the text says which
  NoSuchKey,      // a key search found no object
  SeveralKeys,    // a key search found more than one object; the text says which
  NotALibrary,    // the file cannot be loaded as a provider library; the text says why
  TokenState,     // the token cannot be used as it is (not initialised, PIN not set or locked); the text
                  // says what to do
  Selection,      // a pkcs11: URI matches no token or key, or more than one; the text says which
  Misbehaviour,   // the provider answered what no token can hold (an attribute of gigabytes); the text says what
};

class Pkcs11Error : public std::runtime_error {
 public:
  // A return value of the provider, the PKCS#11 function that returned it ("C_Login") and the
  // label of the token it was called on, where the report names it.
  explicit Pkcs11Error(CK_RV rv, std::string step = {}, std::string token = {});
  Pkcs11Error(Pkcs11Failure failure, const std::string& text);

  Pkcs11Failure failure() const { return failure_; }
  CK_RV rv() const { return rv_; }
  const std::string& step() const { return step_; }
  const std::string& token() const { return token_; }

 private:
  Pkcs11Failure failure_;
  CK_RV rv_;
  std::string step_;
  std::string token_;
};

// Raises Pkcs11Error unless rv is CKR_OK; step names the PKCS#11 function.
inline void pkcs11_check(CK_RV rv, std::string_view step = {}) {
  if (rv != CKR_OK) throw Pkcs11Error(rv, std::string(step));
}

// The standard name of a return value ("CKR_PIN_INCORRECT"); values the standard does not
// name are written in hexadecimal.
std::string pkcs11_rv_name(CK_RV rv);

// The standard name of a mechanism this module uses ("CKM_RSA_PKCS_PSS", "CKM_ECDSA").
std::string_view pkcs11_mechanism_name(CK_MECHANISM_TYPE mechanism);

}  // namespace tarnsecure
