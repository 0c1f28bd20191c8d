// SPDX-License-Identifier: Apache-2.0
// A PKCS#11 provider library of the tests' own, for the states that a software token cannot be
// brought into: a token on its final PIN try, a token that answers CKR_PIN_LOCKED without any
// PIN flag (as a TPM in lockout does), a signing call that never returns, thousands of keys,
// attributes of absurd size, and key pairs that share a label and an id.
//
// Two tokens: "alpha" in slot 1 with the PIN "1111" and "beta" in slot 2 with the PIN "2222". Each
// holds the P-256 key pair "signer" (id 01) whose public point is the curve's generator; its
// private object is seen after a login only. The environment variable TARNSECURE_TEST_PROVIDER,
// read by C_Initialize, changes that with comma-separated words:
//   final-try=LABEL    the token LABEL shows CKF_USER_PIN_FINAL_TRY
//   pin-locked=LABEL   C_Login on the token LABEL answers CKR_PIN_LOCKED; its flags say nothing
//   block-sign         C_Sign never returns
//   crash-sign         C_Sign brings the process down with SIGSEGV, as a faulty provider does
//   keys=N             alpha holds N more public keys, "key-0" ... (ids 1000 + i)
//   label-size=N       alpha's "signer" public object reports a CKA_LABEL of N bytes
//   duplicates         alpha holds a second "signer" pair with id 01, and a pair "signer" without id
// C_Login appends "LABEL PIN" and a line end, C_Sign "C_Sign" and a line end, to the file that
// TARNSECURE_TEST_PROVIDER_LOG names.

#if defined(_WIN32)
#define CRYPTOKI_EXPORTS  // the header's declarations export C_GetFunctionList from this DLL
#endif
#include <p11-kit/pkcs11.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes P256_PARAMS = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// CKA_EC_POINT: an OCTET STRING holding the uncompressed generator of P-256.
const Bytes GENERATOR_POINT = {0x04, 0x41, 0x04, 0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6,
                               0xE5, 0x63, 0xA4, 0x40, 0xF2, 0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0, 0xF4,
                               0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96, 0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F,
                               0x9B, 0x8E, 0xE7, 0xEB, 0x4A, 0x7C, 0x0F, 0x9E, 0x16, 0x2B, 0xCE, 0x33, 0x57, 0x6B,
                               0x31, 0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};

struct Object {
  CK_OBJECT_CLASS object_class;
  std::string label;
  Bytes id;
  bool has_id = true;
  CK_ULONG label_size = 0;  // a size to report instead of the label's, when not 0
};

struct Token {
  CK_SLOT_ID slot;
  std::string label;
  std::string pin;
  bool final_try = false;
  bool pin_locked = false;
  bool logged_in = false;
  std::vector<Object> objects;
};

struct Session {
  CK_SLOT_ID slot;
  std::vector<CK_OBJECT_HANDLE> found;
};

std::mutex lock;
bool initialized = false;
bool block_sign = false;
bool crash_sign = false;
std::vector<Token> tokens;
std::map<CK_SESSION_HANDLE, Session> sessions;
CK_SESSION_HANDLE next_session = 1;

Token* token_of(CK_SLOT_ID slot) {
  for (Token& token : tokens) {
    if (token.slot == slot) return &token;
  }
  return nullptr;
}

void add_pair(Token& token, const std::string& label, Bytes id, bool has_id = true) {
  token.objects.push_back({CKO_PRIVATE_KEY, label, id, has_id});
  token.objects.push_back({CKO_PUBLIC_KEY, label, id, has_id});
}

void configure() {
  tokens = {{1, "alpha", "1111"}, {2, "beta", "2222"}};
  for (Token& token : tokens) add_pair(token, "signer", {0x01});
  block_sign = false;
  crash_sign = false;
  const char* setting = std::getenv("TARNSECURE_TEST_PROVIDER");
  std::stringstream words(setting == nullptr ? "" : setting);
  for (std::string word; std::getline(words, word, ',');) {
    const auto equals = word.find('=');
    const std::string name = word.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
    for (Token& token : tokens) {
      if (name == "final-try" && token.label == value) token.final_try = true;
      if (name == "pin-locked" && token.label == value) token.pin_locked = true;
    }
    Token& alpha = tokens.front();
    if (name == "block-sign") block_sign = true;
    if (name == "crash-sign") crash_sign = true;
    if (name == "keys") {
      for (unsigned long i = 0, n = std::stoul(value); i < n; ++i) {
        const unsigned long id = 1000 + i;
        alpha.objects.push_back({CKO_PUBLIC_KEY,
                                 "key-" + std::to_string(i),
                                 {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)}});
      }
    }
    if (name == "label-size") alpha.objects[1].label_size = std::stoul(value);
    if (name == "duplicates") {
      add_pair(alpha, "signer", {0x01});
      add_pair(alpha, "signer", {}, false);
    }
  }
}

void copy_padded(CK_UTF8CHAR* field, std::size_t size, const std::string& text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

CK_RV initialize(void*) {
  const std::lock_guard guard(lock);
  if (initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  configure();
  initialized = true;
  return CKR_OK;
}

CK_RV finalize(void*) {
  const std::lock_guard guard(lock);
  if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  initialized = false;
  sessions.clear();
  return CKR_OK;
}

CK_RV get_info(CK_INFO* info) {
  *info = CK_INFO{};
  info->cryptokiVersion = {2, 40};
  copy_padded(info->manufacturerID, sizeof info->manufacturerID, "tarnsecure tests");
  copy_padded(info->libraryDescription, sizeof info->libraryDescription, "test provider");
  info->libraryVersion = {1, 0};
  return CKR_OK;
}

CK_RV get_slot_list(CK_BBOOL, CK_SLOT_ID* list, CK_ULONG* count) {
  const std::lock_guard guard(lock);
  if (list != nullptr) {
    if (*count < tokens.size()) return CKR_BUFFER_TOO_SMALL;
    for (std::size_t i = 0; i < tokens.size(); ++i) list[i] = tokens[i].slot;
  }
  *count = static_cast<CK_ULONG>(tokens.size());
  return CKR_OK;
}

CK_RV get_slot_info(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  const std::lock_guard guard(lock);
  const Token* token = token_of(slot);
  if (token == nullptr) return CKR_SLOT_ID_INVALID;
  *info = CK_SLOT_INFO{};
  copy_padded(info->slotDescription, sizeof info->slotDescription, "test slot " + std::to_string(slot));
  copy_padded(info->manufacturerID, sizeof info->manufacturerID, "tarnsecure tests");
  info->flags = CKF_TOKEN_PRESENT;
  return CKR_OK;
}

CK_RV get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  const std::lock_guard guard(lock);
  const Token* token = token_of(slot);
  if (token == nullptr) return CKR_SLOT_ID_INVALID;
  *info = CK_TOKEN_INFO{};
  copy_padded(info->label, sizeof info->label, token->label);
  copy_padded(info->manufacturerID, sizeof info->manufacturerID, "tarnsecure tests");
  copy_padded(info->model, sizeof info->model, "test token");
  copy_padded(info->serialNumber, sizeof info->serialNumber, std::to_string(slot));
  info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
  if (token->final_try) info->flags |= CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW;
  return CKR_OK;
}

CK_RV open_session(CK_SLOT_ID slot, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
  const std::lock_guard guard(lock);
  if (token_of(slot) == nullptr) return CKR_SLOT_ID_INVALID;
  *session = next_session++;
  sessions[*session] = {slot, {}};
  return CKR_OK;
}

CK_RV close_session(CK_SESSION_HANDLE session) {
  const std::lock_guard guard(lock);
  return sessions.erase(session) == 1 ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

Token* session_token(CK_SESSION_HANDLE session) {
  const auto found = sessions.find(session);
  return found == sessions.end() ? nullptr : token_of(found->second.slot);
}

CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE, CK_UTF8CHAR* pin, CK_ULONG pin_size) {
  const std::lock_guard guard(lock);
  Token* token = session_token(session);
  if (token == nullptr) return CKR_SESSION_HANDLE_INVALID;
  const std::string given(reinterpret_cast<const char*>(pin), pin_size);
  if (const char* log = std::getenv("TARNSECURE_TEST_PROVIDER_LOG")) {
    std::ofstream(log, std::ios::app | std::ios::binary) << token->label << ' ' << given << '\n';
  }
  if (token->pin_locked) return CKR_PIN_LOCKED;
  if (given != token->pin) return CKR_PIN_INCORRECT;
  if (token->logged_in) return CKR_USER_ALREADY_LOGGED_IN;
  token->logged_in = true;
  return CKR_OK;
}

bool matches(const Object& object, const CK_ATTRIBUTE& wanted) {
  const auto* value = static_cast<const std::uint8_t*>(wanted.pValue);
  switch (wanted.type) {
    case CKA_CLASS:
      return wanted.ulValueLen == sizeof(CK_OBJECT_CLASS) &&
             *static_cast<const CK_OBJECT_CLASS*>(wanted.pValue) == object.object_class;
    case CKA_LABEL:
      return std::string(reinterpret_cast<const char*>(value), wanted.ulValueLen) == object.label;
    case CKA_ID:
      return object.has_id && Bytes(value, value + wanted.ulValueLen) == object.id;
    default:
      return false;
  }
}

CK_RV find_objects_init(CK_SESSION_HANDLE session, CK_ATTRIBUTE* search, CK_ULONG count) {
  const std::lock_guard guard(lock);
  Token* token = session_token(session);
  if (token == nullptr) return CKR_SESSION_HANDLE_INVALID;
  std::vector<CK_OBJECT_HANDLE>& found = sessions[session].found;
  found.clear();
  for (std::size_t i = 0; i < token->objects.size(); ++i) {
    const Object& object = token->objects[i];
    if (object.object_class == CKO_PRIVATE_KEY && !token->logged_in) continue;
    bool match = true;
    for (CK_ULONG a = 0; a < count; ++a) match = match && matches(object, search[a]);
    if (match) found.push_back(static_cast<CK_OBJECT_HANDLE>(i + 1));
  }
  return CKR_OK;
}

CK_RV find_objects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* list, CK_ULONG max, CK_ULONG* count) {
  const std::lock_guard guard(lock);
  const auto found = sessions.find(session);
  if (found == sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  std::vector<CK_OBJECT_HANDLE>& rest = found->second.found;
  *count = 0;
  while (!rest.empty() && *count < max) {
    list[(*count)++] = rest.front();
    rest.erase(rest.begin());
  }
  return CKR_OK;
}

CK_RV find_objects_final(CK_SESSION_HANDLE) { return CKR_OK; }

CK_RV put(CK_ATTRIBUTE& attribute, const void* value, CK_ULONG size) {
  if (attribute.pValue == nullptr) {
    attribute.ulValueLen = size;
    return CKR_OK;
  }
  if (attribute.ulValueLen < size) {
    attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(attribute.pValue, value, size);
  attribute.ulValueLen = size;
  return CKR_OK;
}

CK_RV get_attribute_value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* templ, CK_ULONG count) {
  const std::lock_guard guard(lock);
  Token* token = session_token(session);
  if (token == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (handle == 0 || handle > token->objects.size()) return CKR_OBJECT_HANDLE_INVALID;
  const Object& object = token->objects[handle - 1];
  static const CK_KEY_TYPE ec = CKK_EC;
  static const CK_BBOOL no = CK_FALSE;
  CK_RV result = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& attribute = templ[i];
    CK_RV rv = CKR_OK;
    switch (attribute.type) {
      case CKA_CLASS:
        rv = put(attribute, &object.object_class, sizeof object.object_class);
        break;
      case CKA_KEY_TYPE:
        rv = put(attribute, &ec, sizeof ec);
        break;
      case CKA_LABEL:
        if (object.label_size != 0) {
          if (attribute.pValue != nullptr) return CKR_GENERAL_ERROR;  // a program that believed it
          attribute.ulValueLen = object.label_size;
        } else {
          rv = put(attribute, object.label.data(), static_cast<CK_ULONG>(object.label.size()));
        }
        break;
      case CKA_ID:
        if (!object.has_id) {
          attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
          rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else {
          rv = put(attribute, object.id.data(), static_cast<CK_ULONG>(object.id.size()));
        }
        break;
      case CKA_EC_PARAMS:
        rv = put(attribute, P256_PARAMS.data(), static_cast<CK_ULONG>(P256_PARAMS.size()));
        break;
      case CKA_EC_POINT:
        rv = put(attribute, GENERATOR_POINT.data(), static_cast<CK_ULONG>(GENERATOR_POINT.size()));
        break;
      case CKA_ALWAYS_AUTHENTICATE:
        rv = put(attribute, &no, sizeof no);
        break;
      default:
        attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (rv != CKR_OK) result = rv;
  }
  return result;
}

CK_RV sign_init(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE) { return CKR_OK; }

CK_RV sign(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE* signature, CK_ULONG* size) {
  if (const char* log = std::getenv("TARNSECURE_TEST_PROVIDER_LOG"))
    std::ofstream(log, std::ios::app | std::ios::binary) << "C_Sign\n";
  if (block_sign) {
    // A stalled HSM: only what ends the process gets past this.
    for (;;) {
#if defined(_WIN32)
      std::this_thread::sleep_for(std::chrono::hours(1));
#else
      ::pause();
#endif
    }
  }
  if (crash_sign) std::raise(SIGSEGV);
  if (signature == nullptr) {
    *size = 64;
    return CKR_OK;
  }
  if (*size < 64) return CKR_BUFFER_TOO_SMALL;
  std::memset(signature, 0x11, 64);
  *size = 64;
  return CKR_OK;
}

CK_FUNCTION_LIST function_list() {
  CK_FUNCTION_LIST list{};
  list.version = {2, 40};
  list.C_Initialize = initialize;
  list.C_Finalize = finalize;
  list.C_GetInfo = get_info;
  list.C_GetSlotList = get_slot_list;
  list.C_GetSlotInfo = get_slot_info;
  list.C_GetTokenInfo = get_token_info;
  list.C_OpenSession = open_session;
  list.C_CloseSession = close_session;
  list.C_Login = login;
  list.C_FindObjectsInit = find_objects_init;
  list.C_FindObjects = find_objects;
  list.C_FindObjectsFinal = find_objects_final;
  list.C_GetAttributeValue = get_attribute_value;
  list.C_SignInit = sign_init;
  list.C_Sign = sign;
  return list;
}

CK_FUNCTION_LIST functions = function_list();

}  // namespace

#if defined(_WIN32)
#define PROVIDER_EXPORT
#else
#define PROVIDER_EXPORT __attribute__((visibility("default")))
#endif

extern "C" PROVIDER_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  *list = &functions;
  return CKR_OK;
}
