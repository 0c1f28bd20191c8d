// SPDX-License-Identifier: Apache-2.0
// The HSM session flow against a stand-in PKCS#11 provider: every failure report, the
// mechanisms and their parameters, and the decoding of what the provider hands back.
#if defined(TARNSECURE_HSM)

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include <cstring>
#include <map>
#include <memory>

#include <algorithm>
#include "cli/stream_messages.hpp"
#include "common/digest.hpp"
#include "common/ossl.hpp"
#include "keys/ecdsa_signature.hpp"
#include "support/hsm_token.hpp"
#include "support/test_support.hpp"
#include "tarn_hsm_sign/hsm.hpp"
#include "tarn_hsm_sign/pkcs11_api.hpp"
#include "tarn_hsm_sign/pkcs11_session.hpp"
#include "tarntool/errors.hpp"

namespace tarnsecure::test {
namespace {

// Runs the session, signing and public-key code in-process against a token held in memory, so each
// outcome can be compared to the letter. A test takes fake_token(), changes its fields, attaches
// it with fake_config() or fake_config_by_token_label(), and lets capture() run the call and
// return status, output and error text. The test and the configuration share one FakePkcs11, which
// is why the PIN, slot, mechanism, data and call names it recorded can be read afterwards. Changes
// must be made before the run. Tests address keys by position: 0 and 1 are the RSA private and
// public objects, 2 and 3 the EC ones.
constexpr CK_SLOT_ID SLOT = 5;
// The one handle that open_session gives out. Only close_session compares against it; the other
// calls that take a session ignore the value they get.
constexpr CK_SESSION_HANDLE SESSION = 77;

// Takes the characters without a terminator, so "release" becomes 7 bytes. Token labels and
// payloads are compared by these exact bytes.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// CKA_EC_PARAMS of the named curves: the DER object identifier.
const Bytes EC_PARAMS_P192 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};
const Bytes EC_PARAMS_P256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes EC_PARAMS_P384 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};

// One object on the token. The key type has a field of its own because get_attribute_value answers
// CKA_KEY_TYPE for each object, while other attributes exist only if they are in the map.
// Attribute bytes are stored exactly as they are handed out, so CKA_EC_POINT includes its octet
// string header.
struct FakeObject {
  CK_OBJECT_CLASS object_class;
  std::string label;
  CK_KEY_TYPE key_type;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
};

// A token in memory. Each call can be made to fail with a given return value.
class FakePkcs11 : public Pkcs11Api {
 public:
  // SLOT stands second, so code that simply took the first slot listed would open its session on 3
  // and be noticed by the tests that check for 5.
  std::vector<CK_SLOT_ID> slots = {3, SLOT};
  // Labels are kept without padding; get_token_info fills them up to the field's width. A slot
  // that is listed in slots but has no entry here answers CKR_TOKEN_NOT_PRESENT.
  std::map<CK_SLOT_ID, Bytes> token_labels = {{3, bytes_of("other")}, {SLOT, bytes_of("release")}};
  // An object's handle is its index plus one, so the vector must not be reordered between a search
  // and the use of its handles.
  std::vector<FakeObject> objects;
  // An entry makes its function fail on each call, before the call changes anything the token
  // holds besides the list of calls. Names are the C_ names that the overrides pass to failure().
  std::map<std::string, CK_RV> failures;  // by PKCS#11 function name
  // Limits find_objects to one handle per call even when the caller has room for more, which
  // PKCS#11 permits. A caller that stops after the first batch then overlooks the remaining
  // matches.
  bool one_object_per_call = false;
  // The state in which a PIN login is both needed and possible. TokenStatesAreReadBeforeTheLogin
  // replaces these flags to leave that state.
  CK_FLAGS token_flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
  // 384 bytes is the length of an RSA-3072 signature (3072 / 8). The length is also even, so tests
  // that sign with "ec" and set no signature of their own still get two equal halves, of 192 bytes
  // each.
  Bytes signature = Bytes(384, 0x5A);

  // What the program asked for.
  std::string pin;
  // Stays 0 until open_session succeeds, so a refused slot leaves no trace here.
  CK_SLOT_ID session_slot = 0;
  CK_FLAGS session_flags = 0;
  CK_MECHANISM_TYPE mechanism = 0;
  // Set only when sign_init receives a parameter block of the PSS size. A later sign_init without
  // parameters does not clear it, so a check that no PSS parameters were given needs a fresh fake.
  std::optional<CK_RSA_PKCS_PSS_PARAMS> pss;
  Bytes signed_data;
  // Names of the functions in the order they were called, failed calls included. Tests use it to
  // show that a step was not attempted and that one step came before another.
  std::vector<std::string> calls;
  // Counts logins that were accepted. A login refused through failures appears in calls but not
  // here.
  int logins = 0;

  // Follows the two-step form of PKCS#11: with a null list only the number of slots is written,
  // and with a list *count is its capacity on entry and the number filled on return. If the
  // capacity is too small, *count keeps the caller's value.
  CK_RV get_slot_list(CK_BBOOL token_present, CK_SLOT_ID* list, CK_ULONG* count) override {
    if (auto rv = failure("C_GetSlotList")) return *rv;
    // A caller that also asks for slots without a token is refused, so each run that gets past
    // this call has asked for occupied slots only.
    if (!token_present) return CKR_ARGUMENTS_BAD;
    if (list != nullptr) {
      if (*count < slots.size()) return CKR_BUFFER_TOO_SMALL;
      std::copy(slots.begin(), slots.end(), list);
    }
    *count = static_cast<CK_ULONG>(slots.size());
    return CKR_OK;
  }
  CK_RV get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO* info) override {
    if (auto rv = failure("C_GetTokenInfo")) return *rv;
    const auto found = token_labels.find(slot);
    // Lets a test play a token that was pulled out between the listing and this query.
    if (found == token_labels.end()) return CKR_TOKEN_NOT_PRESENT;
    *info = CK_TOKEN_INFO{};
    info->flags = token_flags;
    // A token label is a fixed field of 32 bytes, padded with blanks and without a terminator.
    // "release" is therefore followed by 25 blanks, and a label of 32 bytes by none, so the caller
    // must trim the padding and must not look for an end mark.
    std::fill(std::begin(info->label), std::end(info->label), ' ');
    // The smaller of the two sizes keeps an overlong label inside the field; anything past 32
    // bytes is cut off.
    std::copy_n(found->second.begin(), std::min(found->second.size(), sizeof info->label), info->label);
    return CKR_OK;
  }
  CK_RV open_session(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE* session) override {
    if (auto rv = failure("C_OpenSession")) return *rv;
    // Checked against the listing and not against token_labels, so a slot whose token has gone can
    // still be opened here. Finding out about such a token is left to get_token_info.
    if (std::find(slots.begin(), slots.end(), slot) == slots.end()) return CKR_SLOT_ID_INVALID;
    session_slot = slot;
    session_flags = flags;
    *session = SESSION;
    return CKR_OK;
  }
  // Keeps no record of whether the session is open, so closing twice succeeds twice. A double
  // close shows only as a second C_CloseSession in calls, which is why
  // OneSessionAndOneLoginPerSigningRun counts them.
  CK_RV close_session(CK_SESSION_HANDLE session) override {
    if (auto rv = failure("C_CloseSession")) return *rv;
    return session == SESSION ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
  }
  // Accepts whatever PIN it is given and only records it. A wrong PIN is played by an entry for
  // C_Login in failures.
  CK_RV login(CK_SESSION_HANDLE, CK_USER_TYPE user, const CK_UTF8CHAR* text, CK_ULONG size) override {
    if (auto rv = failure("C_Login")) return *rv;
    if (user != CKU_USER) return CKR_USER_TYPE_INVALID;
    ++logins;
    // The PIN comes with a length and no terminator, so size alone decides where it ends. A size
    // of 0 leaves pin empty, which is what the PIN pad case expects.
    pin.assign(reinterpret_cast<const char*>(text), size);
    return CKR_OK;
  }
  // Does the whole search at once and queues the handles in found_, from which find_objects hands
  // them out. All attributes of the template must match, so an empty template selects every
  // object. Class and label are the only attributes it can search by.
  CK_RV find_objects_init(CK_SESSION_HANDLE, CK_ATTRIBUTE* search, CK_ULONG count) override {
    if (auto rv = failure("C_FindObjectsInit")) return *rv;
    // Drops handles left from an earlier search that was not read to its end; find_objects_final
    // does not clear them.
    found_.clear();
    for (std::size_t i = 0; i < objects.size(); ++i) {
      bool match = true;
      for (CK_ULONG a = 0; a < count; ++a) {
        if (search[a].type == CKA_CLASS) {
          match = match && *static_cast<CK_OBJECT_CLASS*>(search[a].pValue) == objects[i].object_class;
        } else if (search[a].type == CKA_LABEL) {
          // Compares by length and content, because the label in a template has no terminator. A
          // label that is only the beginning of another does not match it.
          match = match &&
                  std::string(static_cast<const char*>(search[a].pValue), search[a].ulValueLen) == objects[i].label;
        } else {
          // The loop goes on after a mismatch, so an unsupported attribute is refused even when an
          // earlier attribute has already ruled the object out.
          return CKR_ATTRIBUTE_TYPE_INVALID;
        }
      }
      // Adding one keeps 0 out of use, since PKCS#11 reserves it as the invalid handle.
      // get_attribute_value subtracts the one again.
      if (match) found_.push_back(static_cast<CK_OBJECT_HANDLE>(i + 1));
    }
    return CKR_OK;
  }
  // Hands out queued handles in object order, up to max, and reports the end of the search as
  // CKR_OK with a count of 0. The caller has to repeat the call until it sees that 0.
  CK_RV find_objects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* list, CK_ULONG max, CK_ULONG* count) override {
    if (auto rv = failure("C_FindObjects")) return *rv;
    *count = 0;
    // With two handles waiting and room for ten, one call returns both. With one_object_per_call
    // set, the first two calls return one each and the third returns 0.
    while (!found_.empty() && *count < max && !(one_object_per_call && *count == 1)) {
      list[(*count)++] = found_.front();
      found_.erase(found_.begin());
    }
    return CKR_OK;
  }
  CK_RV find_objects_final(CK_SESSION_HANDLE) override {
    if (auto rv = failure("C_FindObjectsFinal")) return *rv;
    return CKR_OK;
  }
  // Answers both steps of an attribute read: a null pValue asks for the size, a buffer asks for
  // the bytes. Attributes are handled in order, and the first one that fails ends the call with
  // the later entries untouched.
  CK_RV get_attribute_value(CK_SESSION_HANDLE, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* templ, CK_ULONG count) override {
    if (auto rv = failure("C_GetAttributeValue")) return *rv;
    // at() throws std::out_of_range for a handle past the end. It also does so for handle 0,
    // because the subtraction wraps to the largest value.
    const FakeObject& object = objects.at(handle - 1);
    for (CK_ULONG a = 0; a < count; ++a) {
      Bytes value;
      if (templ[a].type == CKA_KEY_TYPE) {
        // A key type is handed over as the raw bytes of a CK_KEY_TYPE in memory order, unlike the
        // big-endian numbers of CKA_MODULUS.
        value.resize(sizeof(CK_KEY_TYPE));
        std::memcpy(value.data(), &object.key_type, value.size());
      } else if (auto found = object.attributes.find(templ[a].type); found != object.attributes.end()) {
        value = found->second;
      } else {
        // PKCS#11 marks the entry itself this way, so the caller can tell which attribute could
        // not be read. The value is the largest CK_ULONG and must not be taken for a size to
        // allocate.
        templ[a].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
      }
      if (templ[a].pValue != nullptr) {
        // ulValueLen is the buffer's capacity at this point and becomes the value's real size only
        // below, so the comparison has to come before that assignment.
        if (templ[a].ulValueLen < value.size()) return CKR_BUFFER_TOO_SMALL;
        std::memcpy(templ[a].pValue, value.data(), value.size());
      }
      templ[a].ulValueLen = static_cast<CK_ULONG>(value.size());
    }
    return CKR_OK;
  }
  // Tells the parameters apart by their size alone: the size of the PSS block means PSS, 0 means
  // none, as with CKM_ECDSA, and any other size is refused.
  CK_RV sign_init(CK_SESSION_HANDLE, CK_MECHANISM* m, CK_OBJECT_HANDLE) override {
    if (auto rv = failure("C_SignInit")) return *rv;
    mechanism = m->mechanism;
    if (m->ulParameterLen == sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
      // Copies the block, because it belongs to the caller and may be gone by the time the test
      // looks at it.
      pss = *static_cast<const CK_RSA_PKCS_PSS_PARAMS*>(m->pParameter);
    } else if (m->ulParameterLen != 0) {
      return CKR_MECHANISM_PARAM_INVALID;
    }
    return CKR_OK;
  }
  // Returns the prepared signature whatever the key or the data. A null out is a size query and
  // succeeds without copying; a buffer that is too small is refused with *out_size unchanged.
  CK_RV sign(CK_SESSION_HANDLE, const CK_BYTE* data, CK_ULONG size, CK_BYTE* out, CK_ULONG* out_size) override {
    if (auto rv = failure("C_Sign")) return *rv;
    // Assigns and does not append, so a size query followed by the real call records the data
    // once.
    signed_data.assign(data, data + size);
    if (out != nullptr) {
      if (*out_size < signature.size()) return CKR_BUFFER_TOO_SMALL;
      std::copy(signature.begin(), signature.end(), out);
    }
    *out_size = static_cast<CK_ULONG>(signature.size());
    return CKR_OK;
  }

 private:
  // Each override calls this first, so the call is recorded even when it is going to fail. An
  // empty result means carry on. The callers test whether there is a value and not which one, so
  // an entry of CKR_OK would also end the call early, reporting success with nothing done.
  std::optional<CK_RV> failure(const std::string& name) {
    calls.push_back(name);
    const auto found = failures.find(name);
    return found == failures.end() ? std::nullopt : std::optional<CK_RV>(found->second);
  }
  // Handles still to be handed out for the current search, filled by find_objects_init and taken
  // from the front by find_objects.
  std::vector<CK_OBJECT_HANDLE> found_;
};

// The memory BIO reads straight from pem and makes no copy, so pem must outlive it; declared
// first, it is destroyed last. Text that OpenSSL cannot parse gives a null key.
PkeyPtr read_public_pem(const std::string& path) {
  const Bytes pem = read_file(path);
  const Ossl<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// Gives a number of the key as big-endian bytes without leading zeros, the form in which PKCS#11
// holds a modulus or an exponent. An exponent of 65537, for example, comes out as 01 00 01.
Bytes bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  EVP_PKEY_get_bn_param(key, name, &value);
  // OpenSSL allocates the number because value was null, and the caller has to free it. The owner
  // is set up before the vector is allocated, so an exception there cannot leak it.
  const BignumPtr owned(value);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(value)));
  BN_bn2bin(value, out.data());
  return out;
}

// Works for any EC key despite its name and is also used for the P-384 key. The buffer of 200
// bytes has room for both: an uncompressed point is one byte plus two coordinates, 65 bytes on
// P-256 and 97 on P-384. The resize cuts it to the size reported.
Bytes p256_point(const std::string& key_name) {
  const PkeyPtr key = read_public_pem(test_key(key_name));
  Bytes point(200);
  std::size_t size = 0;
  EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &size);
  point.resize(size);
  return point;
}

Bytes octet_string(const Bytes& content) {
  // Sized once and filled: GCC 12 at -O3 takes an insert after a two-byte list for an overflow.
  Bytes der(content.size() + 2);
  der[0] = 0x04;
  // One byte holds the length only in the short form, which ends at 127. Both points fit: 65 is
  // written as 0x41 and 97 as 0x61. Longer content would need the long form.
  der[1] = static_cast<std::uint8_t>(content.size());
  std::copy(content.begin(), content.end(), der.begin() + 2);
  return der;
}

// A fake token with an RSA-3072 pair labelled "rsa" and a P-256 pair labelled "ec", both
// with the numbers of the test keys.
std::shared_ptr<FakePkcs11> fake_token() {
  auto fake = std::make_shared<FakePkcs11>();
  const PkeyPtr rsa = read_public_pem(test_key("rsa3072-pub"));
  // Keep this order, since tests change objects[2] and objects[3] by index. The EC private key
  // carries its curve because signing picks the digest from it, and the EC public key carries the
  // curve and the point because extraction needs both.
  fake->objects = {
      {CKO_PRIVATE_KEY, "rsa", CKK_RSA, {}},
      {CKO_PUBLIC_KEY,
       "rsa",
       CKK_RSA,
       {{CKA_MODULUS, bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_N)},
        {CKA_PUBLIC_EXPONENT, bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_E)}}},
      {CKO_PRIVATE_KEY, "ec", CKK_EC, {{CKA_EC_PARAMS, EC_PARAMS_P256}}},
      {CKO_PUBLIC_KEY,
       "ec",
       CKK_EC,
       {{CKA_EC_PARAMS, EC_PARAMS_P256}, {CKA_EC_POINT, octet_string(p256_point("p256-pub"))}}},
  };
  return fake;
}

// Builds the configuration from ready values and not from file text, so the reader's rules play no
// part here. Keys are in lower case, the form the reader produces.
HsmConfig fake_config(const std::shared_ptr<FakePkcs11>& fake, const std::string& label) {
  HsmConfig::Values values;
  values.emplace("pkcs11_lib", TARNSECURE_EXE);  // any file that exists
  values.emplace("slot", std::to_string(SLOT));
  values.emplace("label", label);
  values.emplace("credentials", "fake-pin");
  HsmConfig config(std::move(values));
  // Hands the fake over through a shared pointer, so the calls go to it and the test can still
  // read its records after the configuration is gone.
  config.set_provider(fake);
  return config;
}

// The same configuration naming the token by its label instead of its slot.
HsmConfig fake_config_by_token_label(const std::shared_ptr<FakePkcs11>& fake, const std::string& token_label,
                                     const std::string& label) {
  HsmConfig::Values values;
  values.emplace("pkcs11_lib", TARNSECURE_EXE);
  // Takes the place of "slot"; a configuration file may give only one of the two. The slot then
  // has to be found by asking each listed token for its label.
  values.emplace("token_label", token_label);
  values.emplace("label", label);
  values.emplace("credentials", "fake-pin");
  HsmConfig config(std::move(values));
  config.set_provider(fake);
  return config;
}

// Calls handle_exceptions directly, without a session. Kinds with a sentence of their own give
// that sentence and then, in brackets, the step and the standard name. The others give the
// standard name first, then the step and the mechanism. Faults found by the program itself carry
// no return value, so none is printed.
TEST(HsmFake, HandleExceptionsWritesOneLinePerKind) {
  struct Row {
    Pkcs11Error error;
    std::string info;
    std::string line;
  };
  // The last two rows show codes without a standard name: a vendor code is written as its distance
  // from CKR_VENDOR_DEFINED, so adding 0x2A gives "+0x2a", and 0x777 is padded to eight
  // hexadecimal digits.
  const std::vector<Row> rows = {
      {Pkcs11Error(CKR_MECHANISM_INVALID, "C_SignInit"), "CKM_ECDSA",
       "The External HSM does not support the given mechanism: CKM_ECDSA (C_SignInit returned CKR_MECHANISM_INVALID)"},
      {Pkcs11Error(CKR_MECHANISM_INVALID), "",
       "The External HSM does not support the given mechanism (CKR_MECHANISM_INVALID)"},
      {Pkcs11Error(CKR_FUNCTION_FAILED), "",
       "Please ensure proper configuration, privileges and environment variables. (CKR_FUNCTION_FAILED)"},
      {Pkcs11Error(CKR_CRYPTOKI_ALREADY_INITIALIZED), "",
       "pkcs11 is already initialized with another library. (CKR_CRYPTOKI_ALREADY_INITIALIZED)"},
      {Pkcs11Error(CKR_USER_ANOTHER_ALREADY_LOGGED_IN), "",
       "Another User has been already logged in. (CKR_USER_ANOTHER_ALREADY_LOGGED_IN)"},
      {Pkcs11Error(CKR_ARGUMENTS_BAD), "", "Please check the arguments supplied to the function. (CKR_ARGUMENTS_BAD)"},
      {Pkcs11Error(CKR_DOMAIN_PARAMS_INVALID), "",
       "Invalid or unsupported domain parameters were supplied to the function. (CKR_DOMAIN_PARAMS_INVALID)"},
      {Pkcs11Error(CKR_DEVICE_REMOVED), "",
       "The token has been removed from its slot during the execution of the function. (CKR_DEVICE_REMOVED)"},
      {Pkcs11Error(Pkcs11Failure::NoSuchToken, "x"), "", "No such token found."},
      {Pkcs11Error(Pkcs11Failure::NoSuchKey, "x"), "", "No such key found."},
      {Pkcs11Error(Pkcs11Failure::SeveralTokens, "More than one token."), "", "More than one token."},
      {Pkcs11Error(CKR_OPERATION_NOT_INITIALIZED), "", "Operation not initialized. (CKR_OPERATION_NOT_INITIALIZED)"},
      {Pkcs11Error(CKR_SESSION_CLOSED, "C_Sign"), "", "Session already closed. (C_Sign returned CKR_SESSION_CLOSED)"},
      // Every other kind by its standard name, then the step and the mechanism; related kinds do
      // not borrow a row, and no line ends in a separator.
      {Pkcs11Error(CKR_PIN_INCORRECT), "", "CKR_PIN_INCORRECT"},
      {Pkcs11Error(CKR_PIN_INCORRECT, "C_Login"), "", "CKR_PIN_INCORRECT: C_Login"},
      // A login names its token, in both forms of the line.
      {Pkcs11Error(CKR_PIN_INCORRECT, "C_Login", "release"), "", "CKR_PIN_INCORRECT: C_Login on the token \"release\""},
      {Pkcs11Error(CKR_ARGUMENTS_BAD, "C_Login", "release"), "",
       "Please check the arguments supplied to the function. (C_Login on the token \"release\" returned "
       "CKR_ARGUMENTS_BAD)"},
      {Pkcs11Error(CKR_MECHANISM_PARAM_INVALID, "C_SignInit"), "CKM_RSA_PKCS_PSS",
       "CKR_MECHANISM_PARAM_INVALID: C_SignInit, CKM_RSA_PKCS_PSS"},
      {Pkcs11Error(CKR_SESSION_HANDLE_INVALID), "", "CKR_SESSION_HANDLE_INVALID"},
      {Pkcs11Error(CKR_CRYPTOKI_NOT_INITIALIZED), "", "CKR_CRYPTOKI_NOT_INITIALIZED"},
      {Pkcs11Error(CKR_GENERAL_ERROR), "", "CKR_GENERAL_ERROR"},
      {Pkcs11Error(CKR_FUNCTION_REJECTED), "", "CKR_FUNCTION_REJECTED"},
      {Pkcs11Error(CKR_VENDOR_DEFINED + 0x2A), "", "CKR_VENDOR_DEFINED+0x2a"},
      {Pkcs11Error(0x777), "", "CKR_0x00000777"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(handle_exceptions(row.error, row.info), row.line);
  }
}

// Makes one provider call fail per case and compares the whole error output. The first line tells
// what the provider reported, the second at which stage the run ended.
TEST(HsmFake, EveryFailingCallEndsTheRunWithItsTwoLines) {
  struct Case {
    std::string call;
    CK_RV rv;
    // The same call can end in a different second line: a failing object search reads "Failed to
    // extract the public key." in an extraction and "Failed to get the private key." when signing.
    bool extract;  // extract the public key instead of signing
    std::string label;
    std::vector<std::string> err;
  };
  // C_GetAttributeValue stands here for both runs, since extraction reads the public key's numbers
  // with it and signing reads the private key's type. The C_Login rows expect the name "release"
  // although the configuration gives only slot 5, so the label has to come from the token
  // information.
  const std::vector<Case> cases = {
      {"C_GetSlotList",
       CKR_FUNCTION_FAILED,
       false,
       "rsa",
       {"Please ensure proper configuration, privileges and environment variables. (C_GetSlotList returned "
        "CKR_FUNCTION_FAILED)",
        "Session establishment failed."}},
      {"C_OpenSession",
       CKR_DEVICE_REMOVED,
       true,
       "rsa",
       {"The token has been removed from its slot during the execution of the function. (C_OpenSession returned "
        "CKR_DEVICE_REMOVED)",
        "Session establishment failed."}},
      {"C_Login",
       CKR_PIN_INCORRECT,
       false,
       "rsa",
       {"CKR_PIN_INCORRECT: C_Login on the token \"release\"", "Session establishment failed."}},
      {"C_Login",
       CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
       false,
       "rsa",
       {"Another User has been already logged in. (C_Login on the token \"release\" returned "
        "CKR_USER_ANOTHER_ALREADY_LOGGED_IN)",
        "Session establishment failed."}},
      {"C_FindObjectsInit",
       CKR_ARGUMENTS_BAD,
       false,
       "rsa",
       {"Please check the arguments supplied to the function. (C_FindObjectsInit returned CKR_ARGUMENTS_BAD)",
        "Failed to get the private key."}},
      {"C_FindObjects",
       CKR_SESSION_CLOSED,
       true,
       "ec",
       {"Session already closed. (C_FindObjects returned CKR_SESSION_CLOSED)", "Failed to extract the public key."}},
      {"C_FindObjectsFinal",
       CKR_OPERATION_NOT_INITIALIZED,
       false,
       "ec",
       {"Operation not initialized. (C_FindObjectsFinal returned CKR_OPERATION_NOT_INITIALIZED)",
        "Failed to get the private key."}},
      {"C_GetAttributeValue",
       CKR_DOMAIN_PARAMS_INVALID,
       true,
       "ec",
       {"Invalid or unsupported domain parameters were supplied to the function. (C_GetAttributeValue returned "
        "CKR_DOMAIN_PARAMS_INVALID)",
        "Failed to extract the public key."}},
      // The key type is read while the private key is found, before any mechanism is chosen.
      {"C_GetAttributeValue",
       CKR_ATTRIBUTE_SENSITIVE,
       false,
       "rsa",
       {"CKR_ATTRIBUTE_SENSITIVE: C_GetAttributeValue", "Failed to get the private key."}},
      {"C_SignInit",
       CKR_MECHANISM_INVALID,
       false,
       "rsa",
       {"The External HSM does not support the given mechanism: CKM_RSA_PKCS_PSS (C_SignInit returned "
        "CKR_MECHANISM_INVALID)",
        "Payload signing failed."}},
      {"C_SignInit",
       CKR_MECHANISM_INVALID,
       false,
       "ec",
       {"The External HSM does not support the given mechanism: CKM_ECDSA (C_SignInit returned "
        "CKR_MECHANISM_INVALID)",
        "Payload signing failed."}},
      {"C_Sign",
       CKR_KEY_FUNCTION_NOT_PERMITTED,
       false,
       "ec",
       {"CKR_KEY_FUNCTION_NOT_PERMITTED: C_Sign, CKM_ECDSA", "Payload signing failed."}},
      {"C_CloseSession",
       CKR_SESSION_HANDLE_INVALID,
       false,
       "rsa",
       {"CKR_SESSION_HANDLE_INVALID: C_CloseSession", "Failed to close the HSM session."}},
      {"C_CloseSession",
       CKR_DEVICE_REMOVED,
       true,
       "rsa",
       {"The token has been removed from its slot during the execution of the function. (C_CloseSession returned "
        "CKR_DEVICE_REMOVED)",
        "Failed to close the HSM session."}},
      // Conditions found by the program.
      {"", CKR_OK, false, "no-such-label", {"No such key found.", "Failed to get the private key."}},
      {"", CKR_OK, true, "no-such-label", {"No such key found.", "Failed to extract the public key."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call + " " + pkcs11_rv_name(c.rv) + (c.extract ? " extract" : " sign"));
    auto fake = fake_token();
    // The rows without a call leave failures empty; there the label, which no object carries, is
    // what ends the run.
    if (!c.call.empty()) fake->failures[c.call] = c.rv;
    const HsmConfig config = fake_config(fake, c.label);
    const RunResult result = capture([&] {
      if (c.extract) {
        extract_pubkey_from_hsm(config, stream_messages());
      } else {
        generate_signature_using_hsm(config, Bytes{1}, stream_messages());
      }
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(lines(result.err), c.err);
    // A failed run must not claim a clean ending, not even when the close itself was the only call
    // that failed.
    EXPECT_EQ(result.out.find("Connection closed successfully."), std::string::npos);
  }
}

TEST(HsmFake, SessionOnlyOnTheConfiguredSlotWithTheConfiguredPin) {
  auto fake = fake_token();
  // Slot 5 is configured but not listed. The run has to stop at the listing and must not fall back
  // to one of the slots that are there.
  fake->slots = {1, 2, 3};
  RunResult result =
      capture([&] { generate_signature_using_hsm(fake_config(fake, "rsa"), Bytes{1}, stream_messages()); });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines(result.err), (std::vector<std::string>{"No such token found.", "Session establishment failed."}));
  EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "C_OpenSession"), 0);

  fake = fake_token();
  result = capture([&] { generate_signature_using_hsm(fake_config(fake, "rsa"), Bytes{1}, stream_messages()); });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(fake->pin, "fake-pin");
  // PKCS#11 demands the serial flag on every session. The comparison is exact, so any further flag
  // would fail it too.
  EXPECT_EQ(fake->session_flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
}

TEST(HsmFake, RsaKeysSignTheDigestWithPssAndTheSignatureIsHandedOverAsReturned) {
  auto fake = fake_token();
  // The bytes run from 0 to 255 and then from 0 to 127, so a cut, shifted or reversed signature
  // would show. The first byte is 0, which also shows that a leading zero is kept.
  for (std::size_t i = 0; i < fake->signature.size(); ++i) fake->signature[i] = static_cast<std::uint8_t>(i);
  const Bytes payload = bytes_of("the payload");
  std::vector<InputFile> files;
  const RunResult result =
      capture([&] { files = generate_signature_using_hsm(fake_config(fake, "rsa"), payload, stream_messages()); });
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(fake->mechanism, CKM_RSA_PKCS_PSS);
  ASSERT_TRUE(fake->pss.has_value());
  EXPECT_EQ(fake->pss->hashAlg, CKM_SHA256);
  EXPECT_EQ(fake->pss->mgf, CKG_MGF1_SHA256);
  // The salt is as long as the SHA-256 digest, 32 bytes. Hash, mask function and salt length must
  // all agree with the verifier, or the signature does not verify.
  EXPECT_EQ(fake->pss->sLen, 32u);
  // The token receives the digest and not the payload, since CKM_RSA_PKCS_PSS signs a hash that
  // has already been computed.
  EXPECT_EQ(fake->signed_data, sha256_digest(payload));
  EXPECT_EQ(files.at(0).read_all(), fake->signature);
}

TEST(HsmFake, EcdsaSignaturesAreHandedOverInDerForm) {
  struct Case {
    Bytes r;
    Bytes s;
    std::size_t der_size;
  };
  Bytes high(32, 0x80);   // needs a zero byte in front to stay positive
  Bytes small(32, 0x00);  // leading zeros are dropped
  small[31] = 0x07;
  // In DER each number costs two header bytes and so does the sequence. Plain 32-byte numbers give
  // 2 + 34 + 34 = 70, two that need a zero in front give 2 + 35 + 35 = 72, and one such number
  // with the single byte 07 gives 2 + 35 + 3 = 40.
  const std::vector<Case> cases = {
      {Bytes(32, 0x11), Bytes(32, 0x22), 70},
      {high, high, 72},
      {high, small, 40},
  };
  for (const auto& c : cases) {
    auto fake = fake_token();
    fake->signature = c.r;
    // The token returns r and s one after the other at full width, so the fake joins them with no
    // header or separator.
    fake->signature.insert(fake->signature.end(), c.s.begin(), c.s.end());
    const Bytes payload = bytes_of("ec payload");
    std::vector<InputFile> files;
    const RunResult result =
        capture([&] { files = generate_signature_using_hsm(fake_config(fake, "ec"), payload, stream_messages()); });
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(fake->mechanism, CKM_ECDSA);
    EXPECT_FALSE(fake->pss.has_value());
    EXPECT_EQ(fake->signed_data, sha256_digest(payload));
    const Bytes der = files.at(0).read_all();
    EXPECT_EQ(der.size(), c.der_size);
    const unsigned char* in = der.data();
    const Ossl<ECDSA_SIG> decoded(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der.size())));
    ASSERT_NE(decoded, nullptr);
    // d2i_ECDSA_SIG moves the pointer past what it has read. Reaching the end exactly shows that
    // no bytes follow the structure.
    EXPECT_EQ(in, der.data() + der.size());
    Bytes r(32);
    Bytes s(32);
    // Pads back to 32 bytes. DER dropped the leading zeros of the small number, and without
    // padding it could not be compared with the raw half.
    BN_bn2binpad(ECDSA_SIG_get0_r(decoded.get()), r.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(decoded.get()), s.data(), 32);
    EXPECT_EQ(r, c.r);
    EXPECT_EQ(s, c.s);
  }
}

// The two key types differ here. An RSA signature is passed on as returned, so the run ends with
// status 0 but without the success line. An EC signature has to be converted to DER, and empty
// data stops the run at that step.
TEST(HsmFake, EmptySignatureIsNeverReportedAsSuccessful) {
  auto fake = fake_token();
  fake->signature.clear();
  std::vector<InputFile> files;
  RunResult result =
      capture([&] { files = generate_signature_using_hsm(fake_config(fake, "rsa"), Bytes{1}, stream_messages()); });
  EXPECT_EQ(result.status, 0);  // the caller's verification refuses it
  EXPECT_EQ(result.out.find("Signature generation successful."), std::string::npos);
  EXPECT_TRUE(files.at(0).read_all().empty());

  result = capture([&] { generate_signature_using_hsm(fake_config(fake, "ec"), Bytes{1}, stream_messages()); });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out.find("Signature generation successful."), std::string::npos);
  EXPECT_EQ(lines(result.err),
            (std::vector<std::string>{"The HSM returned an empty signature.", "Payload signing failed."}));
}

TEST(HsmFake, KeysOfAnotherTypeAreRefused) {
  auto fake = fake_token();
  // Signing looks up the private object and extraction the public one, so both are needed to get
  // as far as the check of the key type.
  fake->objects.push_back({CKO_PRIVATE_KEY, "dsa", CKK_DSA, {}});
  fake->objects.push_back({CKO_PUBLIC_KEY, "dsa", CKK_DSA, {}});
  RunResult result =
      capture([&] { generate_signature_using_hsm(fake_config(fake, "dsa"), Bytes{1}, stream_messages()); });
  EXPECT_EQ(result.status, 1);
  // The comparison covers the whole error text: this refusal is a single line, without the second
  // line naming the stage that follows a provider failure.
  EXPECT_EQ(result.err, "Invalid signing key mechanism.\n");
  EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "C_SignInit"), 0);

  result = capture([&] { extract_pubkey_from_hsm(fake_config(fake, "dsa"), stream_messages()); });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Incorrect public key algorithm.\n");
}

TEST(HsmFake, SeveralKeysAreFoundEvenWhenTheProviderHandsThemOutOneByOne) {
  auto fake = fake_token();
  fake->one_object_per_call = true;
  // The copy goes to the end, as handle 5, so the indexes used elsewhere stay valid. The first
  // fetch returns handle 1 alone, and only a further fetch brings the duplicate to light.
  fake->objects.push_back(fake->objects[0]);  // a second private key labelled "rsa"
  const RunResult result =
      capture([&] { generate_signature_using_hsm(fake_config(fake, "rsa"), Bytes{1}, stream_messages()); });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines(result.err), (std::vector<std::string>{
                                   "More than one private key found with label rsa; the label must name exactly one.",
                                   "Failed to get the private key."}));
}

TEST(HsmFake, PublicKeysComeBackAsPem) {
  for (const auto& [label, key] : {std::pair{"rsa", "rsa3072-pub"}, std::pair{"ec", "p256-pub"}}) {
    auto fake = fake_token();
    std::vector<InputFile> files;
    const RunResult result =
        capture([&] { files = extract_pubkey_from_hsm(fake_config(fake, label), stream_messages()); });
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(files[0].has_name());
    const Bytes pem = files[0].read_all();
    // Compares the whole text with the key file, so line breaks and the final newline have to
    // agree as well as the key.
    EXPECT_EQ(std::string(pem.begin(), pem.end()), std::string(as_text(read_file(test_key(key)))));
  }
}

TEST(HsmFake, EcPointEncodingFaultsAreValueErrors) {
  const Bytes point = p256_point("p256-pub");
  Bytes off_curve = point;
  // Flips the lowest bit of the y coordinate. Tag and length stay correct, so only the check
  // against the curve equation can refuse this point.
  off_curve.back() ^= 0x01;
  // States the length 65 in the long form, 0x81 0x41, although it would fit in one byte. The
  // content behind it is a good point, so the refusal comes from the header alone.
  Bytes long_form = {0x04, 0x81, 0x41};
  long_form.insert(long_form.end(), point.begin(), point.end());
  // The faults follow the decoding inwards: the tag, the length form, the length against the bytes
  // present, then the point. The fifth value announces 65 bytes and holds 2. The wrong tag is
  // printed without padding, so 0x03 appears as 0x3.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes{0x30, 0x41}, "Invalid EC_POINT encoding. Wanted type 'octetstring' (0x04), got 0x30."},
      {Bytes{0x03, 0x41}, "Invalid EC_POINT encoding. Wanted type 'octetstring' (0x04), got 0x3."},
      {Bytes{}, "Invalid EC_POINT encoding. The attribute is empty."},
      {long_form, "Invalid EC_POINT encoding. The octet string has no short-form length."},
      {Bytes{0x04, 0x41, 0x04, 0x01}, "Invalid EC_POINT encoding. The octet string is shorter than its length."},
      {octet_string(off_curve), "Invalid EC_POINT encoding. The content is no point on the curve P-256."},
      {octet_string(p256_point("p384-pub")), "Invalid EC_POINT encoding. The content is no point on the curve P-256."},
  };
  for (const auto& [attribute, message] : cases) {
    SCOPED_TRACE(message);
    auto fake = fake_token();
    fake->objects[3].attributes[CKA_EC_POINT] = attribute;
    try {
      // A ValueError passes through capture and does not become a status, so the test has to catch
      // it itself.
      capture([&] { extract_pubkey_from_hsm(fake_config(fake, "ec"), stream_messages()); });
      ADD_FAILURE() << "no error";
    } catch (const tarntool::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(HsmFake, TheTokenLabelChoosesTheSlot) {
  Bytes nul_padded = bytes_of("release");
  // Seven letters and 25 zero bytes fill the field completely, so none of the blanks written by
  // get_token_info remain.
  nul_padded.resize(32, 0x00);
  struct Case {
    std::string name;
    std::map<CK_SLOT_ID, Bytes> token_labels;  // a slot without an entry lost its token after the listing
    std::map<std::string, CK_RV> failures;
    std::string token_label;
    std::vector<std::string> err;  // empty: the session opens on SLOT
  };
  // A label has to match as a whole: "rel" does not find "release", and "release-2" does not count
  // as a second match. A slot whose token has gone is passed over, while any other failure of the
  // query, such as CKR_DEVICE_ERROR, ends the search. Two matches are refused with both slots
  // named.
  const std::vector<Case> cases = {
      {"one of two", {{3, bytes_of("other")}, {SLOT, bytes_of("release")}}, {}, "release", {}},
      {"label padded with NUL bytes", {{3, bytes_of("other")}, {SLOT, nul_padded}}, {}, "release", {}},
      {"label of full width", {{3, bytes_of("x")}, {SLOT, Bytes(32, 'L')}}, {}, std::string(32, 'L'), {}},
      {"a token gone since the listing", {{SLOT, bytes_of("release")}}, {}, "release", {}},
      {"a longer label is another label", {{3, bytes_of("release-2")}, {SLOT, bytes_of("release")}}, {}, "release", {}},
      {"none",
       {{3, bytes_of("other")}, {SLOT, bytes_of("release")}},
       {},
       "rel",
       {"No such token found.", "Session establishment failed."}},
      {"two",
       {{3, bytes_of("release")}, {SLOT, bytes_of("release")}},
       {},
       "release",
       {"More than one token found with label release (slots 3, 5); the label must name exactly one.",
        "Session establishment failed."}},
      {"token information fails",
       {{3, bytes_of("other")}, {SLOT, bytes_of("release")}},
       {{"C_GetTokenInfo", CKR_DEVICE_ERROR}},
       "release",
       {"CKR_DEVICE_ERROR: C_GetTokenInfo", "Session establishment failed."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = fake_token();
    fake->token_labels = c.token_labels;
    fake->failures = c.failures;
    const RunResult result = capture([&] {
      generate_signature_using_hsm(fake_config_by_token_label(fake, c.token_label, "rsa"), Bytes{1}, stream_messages());
    });
    EXPECT_EQ(lines(result.err), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(fake->session_slot, SLOT);
      EXPECT_EQ(lines(result.out).at(1), "Session creation successful with HSM slot 5.");
    } else {
      EXPECT_EQ(result.status, 1);
      // When the label does not settle on one token, no session may be opened at all, not even on
      // a candidate.
      EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "C_OpenSession"), 0);
    }
  }
}

// Nothing in the raw signature tells the width of r and s, so half of its length is taken. The
// digest follows the curve: SHA-384 for P-384, SHA-256 for the other two.
TEST(HsmFake, EcKeysSignTheDigestOfTheirCurveAndTheRawSignatureIsSplitAtHalf) {
  struct Case {
    Bytes ec_params;
    std::size_t width;  // of r and of s
    bool sha384;
  };
  const std::vector<Case> cases = {
      {EC_PARAMS_P192, 24, false},
      {EC_PARAMS_P256, 32, false},
      {EC_PARAMS_P384, 48, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    auto fake = fake_token();
    // Changes the private object, which is the one that signing reads the curve from; the public
    // object still says P-256.
    fake->objects[2].attributes[CKA_EC_PARAMS] = c.ec_params;
    Bytes r(c.width, 0x00);
    Bytes s(c.width, 0x00);
    r[0] = 0x81;  // a sign byte in front in DER
    r[c.width - 1] = 0x01;
    // Both numbers change their length in DER. On P-256, r takes 33 content bytes and s takes 31,
    // so a result split or padded at the wrong place would not decode to the same halves.
    s[1] = 0x7F;  // a leading zero dropped in DER
    fake->signature = r;
    append(fake->signature, s);
    const Bytes payload = bytes_of("payload of any curve");
    std::vector<InputFile> files;
    const RunResult result =
        capture([&] { files = generate_signature_using_hsm(fake_config(fake, "ec"), payload, stream_messages()); });
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(fake->mechanism, CKM_ECDSA);
    EXPECT_EQ(fake->signed_data, c.sha384 ? sha384_digest(payload) : sha256_digest(payload));
    const Bytes der = files.at(0).read_all();
    const EcdsaSignatureNumbers numbers = ecdsa_signature_numbers(der);
    Bytes decoded_r(c.width);
    Bytes decoded_s(c.width);
    BN_bn2binpad(numbers.r.get(), decoded_r.data(), static_cast<int>(c.width));
    BN_bn2binpad(numbers.s.get(), decoded_s.data(), static_cast<int>(c.width));
    EXPECT_EQ(decoded_r, r);
    EXPECT_EQ(decoded_s, s);
  }

  // An odd length is no pair of numbers of one width.
  auto fake = fake_token();
  // 65 bytes would split into 32 and a half, so the run must refuse them and not round.
  fake->signature = Bytes(65, 0x11);
  const RunResult odd =
      capture([&] { generate_signature_using_hsm(fake_config(fake, "ec"), Bytes{1}, stream_messages()); });
  EXPECT_EQ(odd.status, 1);
  EXPECT_EQ(lines(odd.err), (std::vector<std::string>{
                                "The HSM returned an ECDSA signature of odd length (65 bytes), which is not r and s.",
                                "Payload signing failed."}));
}

TEST(HsmFake, EcPublicKeysAreDecodedOnTheirCurve) {
  for (const auto& [ec_params, key] : {std::pair{EC_PARAMS_P256, "p256-pub"}, std::pair{EC_PARAMS_P384, "p384-pub"}}) {
    SCOPED_TRACE(key);
    auto fake = fake_token();
    // Curve and point are replaced together, because the point is decoded on the curve that the
    // same object names.
    fake->objects[3].attributes[CKA_EC_PARAMS] = ec_params;
    fake->objects[3].attributes[CKA_EC_POINT] = octet_string(p256_point(key));
    std::vector<InputFile> files;
    const RunResult result =
        capture([&] { files = extract_pubkey_from_hsm(fake_config(fake, "ec"), stream_messages()); });
    ASSERT_EQ(result.status, 0) << result.err;
    const Bytes pem = files.at(0).read_all();
    EXPECT_EQ(std::string(pem.begin(), pem.end()), std::string(as_text(read_file(test_key(key)))));
  }
  // A point of another curve is no point on the named one.
  auto fake = fake_token();
  // Only the curve is changed. The object keeps its P-256 point of 65 bytes, which cannot be a
  // P-384 point of 97.
  fake->objects[3].attributes[CKA_EC_PARAMS] = EC_PARAMS_P384;
  try {
    capture([&] { extract_pubkey_from_hsm(fake_config(fake, "ec"), stream_messages()); });
    ADD_FAILURE() << "no error";
  } catch (const tarntool::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid EC_POINT encoding. The content is no point on the curve P-384.");
  }
}

TEST(HsmFake, KeysOnOtherCurvesAreRefusedBeforeAnythingIsSigned) {
  const auto refused = [](const std::string& curve) {
    return "The key \"ec\" in the token \"release\" is EC " + curve +
           ". Secure Boot V2 signs with RSA-3072 keys and EC keys on P-192, P-256 and P-384 only.";
  };
  const std::string unnamed = refused("a curve not named by an object identifier");
  // A curve that OpenSSL knows is shown by its short name and an unknown identifier in dotted
  // form. Whatever is not exactly one object identifier counts as unnamed, including the P-256
  // identifier with one byte after it, so a matching beginning is not enough.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, refused("secp521r1")},
      {{0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, refused("brainpoolP256r1")},
      {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A}, refused("secp256k1")},
      {{0x06, 0x03, 0x2A, 0x03, 0x04}, refused("1.2.3.4")},
      {{0x30, 0x03, 0x02, 0x01, 0x01}, unnamed},                                  // explicit parameters
      {{0x13, 0x0A, 'p', 'r', 'i', 'm', 'e', '2', '5', '6', 'v', '1'}, unnamed},  // a name as text
      {{0x05, 0x00}, unnamed},
      {{}, unnamed},
      {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x00}, unnamed},  // trailing byte
  };
  for (const auto& [ec_params, message] : cases) {
    SCOPED_TRACE(message);
    for (const bool extract : {false, true}) {
      auto fake = fake_token();
      // Signing reads the curve from the private object and extraction from the public one, so the
      // value has to go where the run at hand looks for it.
      fake->objects[extract ? 3 : 2].attributes[CKA_EC_PARAMS] = ec_params;
      try {
        capture([&] {
          if (extract) {
            extract_pubkey_from_hsm(fake_config(fake, "ec"), stream_messages());
          } else {
            generate_signature_using_hsm(fake_config(fake, "ec"), Bytes{1}, stream_messages());
          }
        });
        ADD_FAILURE() << "no error";
      } catch (const tarntool::FatalError& e) {
        EXPECT_EQ(std::string(e.what()), message);
      }
      // The refusal has to come before C_SignInit, so the key is never put to use on an
      // unsupported curve.
      EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "C_SignInit"), 0);
    }
  }
}

// The token's flags are read before a login: a state that no PIN can mend ends the run with a
// line that says what to do, and no login is tried.
TEST(HsmFake, TokenStatesAreReadBeforeTheLogin) {
  struct Case {
    CK_FLAGS flags;
    std::string line;  // the start of the first error line; empty: the run succeeds
    std::string out;   // a line the run shows
  };
  const CK_FLAGS usable = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
  // The third row lacks the initialised flag as well as the PIN flag and expects the message about
  // the token, so that check comes first; the message names the slot, not the label. A last
  // remaining try does not stop the run, it only adds a warning.
  const std::vector<Case> cases = {
      {CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED, "The user PIN of the token \"release\" has never been set.", ""},
      {usable | CKF_USER_PIN_LOCKED, "The user PIN of the token \"release\" is locked after too many wrong PINs.", ""},
      {CKF_LOGIN_REQUIRED, "The token in slot 5 is not initialised", ""},
      {usable | CKF_USER_PIN_FINAL_TRY, "", ""},
      {usable | CKF_PROTECTED_AUTHENTICATION_PATH, "", "Enter the PIN on the token's PIN pad."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    auto fake = fake_token();
    fake->token_flags = c.flags;
    const RunResult result =
        capture([&] { generate_signature_using_hsm(fake_config(fake, "ec"), Bytes{1}, stream_messages()); });
    if (c.line.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(fake->logins, 1);
      if ((c.flags & CKF_USER_PIN_FINAL_TRY) != 0) {
        EXPECT_NE(result.err.find("a wrong PIN now locks it"), std::string::npos) << result.err;
      }
      if ((c.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
        // With a PIN pad the login sends no PIN, although the configuration holds "fake-pin"; the
        // user types it on the device.
        EXPECT_EQ(fake->pin, "");
      }
      if (!c.out.empty()) {
        EXPECT_NE(result.out.find(c.out), std::string::npos);
      }
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(lines(result.err).at(0).starts_with(c.line)) << result.err;
      // logins alone would also be 0 after a refused C_Login, but no failure is set here, so 0
      // means that the call was not made.
      EXPECT_EQ(fake->logins, 0);
      EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "C_Sign"), 0);
    }
  }
}

// A signing run with the configuration file reads the public key and signs in one session with
// one login, and keeps the lines of its two sessions.
TEST(HsmFake, OneSessionAndOneLoginPerSigningRun) {
  auto fake = fake_token();
  const HsmConfig config = fake_config(fake, "ec");
  // Declared outside the lambda so that the key outlives the captured part and is not destroyed
  // while output is still being collected.
  std::unique_ptr<TokenKey> key;
  const RunResult result = capture([&] {
    key = hsm_config_key(config, true, stream_messages());
    key->sign(Bytes(32, 0x01));
    // Ends the session explicitly. The count of C_CloseSession below shows that the close happens
    // once.
    key->finish();
  });
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "C_OpenSession"), 1);
  EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "C_CloseSession"), 1);
  EXPECT_EQ(fake->logins, 1);
  // The public key is read before the login.
  const auto login = std::find(fake->calls.begin(), fake->calls.end(), "C_Login");
  // The search stops at the login, so finding nothing returns login itself. The check on logins
  // above has already shown that C_Login is in the list.
  EXPECT_NE(std::find(fake->calls.begin(), login, "C_GetAttributeValue"), login);
  const std::vector<std::string> out = lines(result.out);
  // The line appears twice although C_OpenSession was called once, so the number of these lines
  // says nothing about the number of sessions opened.
  EXPECT_EQ(std::count(out.begin(), out.end(), std::string("Trying to establish a session with the HSM...")), 2);
}

}  // namespace
}  // namespace tarnsecure::test

#endif
