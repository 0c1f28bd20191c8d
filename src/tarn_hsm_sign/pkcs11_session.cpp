// SPDX-License-Identifier: Apache-2.0
#include "tarn_hsm_sign/pkcs11_session.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <vector>

#include "common/tool.hpp"
#include "tarn_hsm_sign/pkcs11_library.hpp"

namespace tarnsecure {
namespace {

// The lines of the failures that have one of their own; every other return value is written
// as "{name}: {step}" and the mechanism of a failed signing, "CKR_PIN_INCORRECT: C_Login on the
// token "release"" (a login names its token, since one PIN belongs to one token). A
// line of its own names the step and the return value after its text.
std::string failure_line(const Pkcs11Error& e, std::string_view info) {
  // A kind that carries its own text returns from this switch. Only ReturnValue breaks out to the
  // wording below, which is built from the CK_RV. There is no default label, so a new kind without
  // a case would also fall through and be reported by its return value.
  switch (e.failure()) {
    case Pkcs11Failure::NoSuchToken:
      return "No such token found.";
    case Pkcs11Failure::NoSuchKey:
      return "No such key found.";
    case Pkcs11Failure::SeveralKeys:
    case Pkcs11Failure::SeveralTokens:
    case Pkcs11Failure::NotALibrary:
    case Pkcs11Failure::TokenState:
    case Pkcs11Failure::Selection:
    case Pkcs11Failure::Misbehaviour:
      return e.what();
    case Pkcs11Failure::ReturnValue:
      break;
  }
  const std::string rv = pkcs11_rv_name(e.rv());
  const std::string step = e.token().empty() ? e.step() : e.step() + " on the token \"" + e.token() + "\"";
  // The leading space lets the suffix follow a finished sentence directly: step C_Sign with
  // CKR_DEVICE_REMOVED gives " (C_Sign returned CKR_DEVICE_REMOVED)". Without a step only the name
  // stands in the brackets.
  const std::string returned = step.empty() ? " (" + rv + ")" : " (" + step + " returned " + rv + ")";
  switch (e.rv()) {
    case CKR_MECHANISM_INVALID:
      if (info.empty()) return "The External HSM does not support the given mechanism" + returned;
      return "The External HSM does not support the given mechanism: " + std::string(info) + returned;
    case CKR_FUNCTION_FAILED:
      return "Please ensure proper configuration, privileges and environment variables." + returned;
    case CKR_CRYPTOKI_ALREADY_INITIALIZED:
      return "pkcs11 is already initialized with another library." + returned;
    case CKR_USER_ANOTHER_ALREADY_LOGGED_IN:
      return "Another User has been already logged in." + returned;
    case CKR_ARGUMENTS_BAD:
      return "Please check the arguments supplied to the function." + returned;
    case CKR_DOMAIN_PARAMS_INVALID:
      return "Invalid or unsupported domain parameters were supplied to the function." + returned;
    case CKR_DEVICE_REMOVED:
      return "The token has been removed from its slot during the execution of the function." + returned;
    case CKR_OPERATION_NOT_INITIALIZED:
      return "Operation not initialized." + returned;
    case CKR_SESSION_CLOSED:
      return "Session already closed." + returned;
    default: {
      // Step and info are joined only where present: CKR_DEVICE_ERROR with step C_Sign and info
      // CKM_ECDSA reads "CKR_DEVICE_ERROR: C_Sign, CKM_ECDSA", and with both empty the bare name
      // is left.
      std::string detail = step;
      if (!info.empty()) detail += (detail.empty() ? "" : ", ") + std::string(info);
      return detail.empty() ? rv : rv + ": " + detail;
    }
  }
}

}  // namespace

std::vector<CK_SLOT_ID> slots_with_token(Pkcs11Api& api) {
  std::vector<CK_SLOT_ID> slots;
  CK_RV rv = CKR_OK;
  // A token that arrives between the two calls makes the list longer: ask again, a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    CK_ULONG count = 0;
    // A null buffer asks for the number of slots only; the second call fills a buffer of that
    // size.
    pkcs11_check(api.get_slot_list(CK_TRUE, nullptr, &count), "C_GetSlotList");
    slots.resize(count);
    rv = api.get_slot_list(CK_TRUE, slots.data(), &count);
    if (rv == CKR_OK) {
      // The second call may report fewer slots than the first, when a token has left in between.
      // Taking the smaller number drops the unused entries and never grows the list past what was
      // written.
      slots.resize(std::min<std::size_t>(count, slots.size()));
      return slots;
    }
    if (rv != CKR_BUFFER_TOO_SMALL) break;
  }
  // Reached on any other error, and after five lists in a row that had outgrown their buffer; rv
  // is that of the last attempt.
  throw Pkcs11Error(rv, "C_GetSlotList");
}

std::optional<CK_SLOT_ID> parse_slot(std::string_view text) {
  // Demanding digits throughout refuses signs, blanks and hexadecimal before the conversion, so
  // "+1", " 1" and "0x1" are no slots, while "007" is slot 7.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  CK_SLOT_ID slot = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), slot);
  // Digits alone can still be too large for CK_SLOT_ID; from_chars then reports an out-of-range
  // error instead of wrapping to some other slot.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return slot;
}

const SecretString& config_secret(const HsmConfig& config, std::string_view key) {
  const SecretString* value = config.find(key);
  // A missing key is a mistake in the calling code, not in the user's input, hence logic_error and
  // not one of the failures reported to the user.
  if (value == nullptr) throw std::logic_error("HSM configuration without " + std::string(key));
  return *value;
}

std::string config_value(const HsmConfig& config, std::string_view key) {
  const SecretString& value = config_secret(config, key);
  // The length is passed along, so the copy does not depend on a terminating NUL.
  return std::string(value.data(), value.size());
}

std::string handle_exceptions(const Pkcs11Error& e, std::string_view info) { return failure_line(e, info); }

std::string token_label(const CK_TOKEN_INFO& info) {
  // The field has a fixed width and no terminator of its own, so the view is bounded by its size.
  std::string_view label(reinterpret_cast<const char*>(info.label), sizeof info.label);
  // The standard pads with blanks; some providers end the label with NUL bytes instead.
  const auto end = label.find_last_not_of(std::string_view(" \0", 2));
  // For "release" followed by 25 blanks, end is 6 and seven characters are kept. A field of
  // padding only gives an empty label.
  return std::string(label.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

CK_SLOT_ID find_token_slot(Pkcs11Api& api, const HsmConfig& config) {
  const std::vector<CK_SLOT_ID> slots = slots_with_token(api);
  // A token_label takes precedence: slot is read only when there is no label, so a configuration
  // with both is resolved by label.
  if (config.find("token_label") == nullptr) {
    const std::optional<CK_SLOT_ID> slot = parse_slot(config_value(config, "slot"));
    if (!slot) throw std::logic_error("HSM configuration with an unchecked slot");
    // The number must be among the slots that hold a token now; an existing but empty slot counts
    // as no token.
    if (std::find(slots.begin(), slots.end(), *slot) == slots.end()) {
      throw Pkcs11Error(Pkcs11Failure::NoSuchToken, "no token in the configured slot");
    }
    return *slot;
  }
  const std::string wanted = config_value(config, "token_label");
  std::vector<CK_SLOT_ID> matches;
  for (const CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    const CK_RV rv = api.get_token_info(slot, &info);
    // A token taken out since the slots were listed is not the one looked for.
    if (rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED) continue;
    pkcs11_check(rv, "C_GetTokenInfo");
    // The comparison is exact and case-sensitive, on the label without its padding. A configured
    // label that ends in a blank therefore matches no token.
    if (token_label(info) == wanted) matches.push_back(slot);
  }
  if (matches.empty()) throw Pkcs11Error(Pkcs11Failure::NoSuchToken, "no token with the configured label");
  if (matches.size() > 1) {
    std::string list;
    for (const CK_SLOT_ID slot : matches) list += (list.empty() ? "" : ", ") + std::to_string(slot);
    throw Pkcs11Error(Pkcs11Failure::SeveralTokens, "More than one token found with label " + wanted + " (slots " +
                                                        list + "); the label must name exactly one.");
  }
  return matches.front();
}

CK_KEY_TYPE get_key_type(const Pkcs11Session& session, CK_OBJECT_HANDLE object) {
  CK_KEY_TYPE key_type = 0;
  CK_ATTRIBUTE attribute = {CKA_KEY_TYPE, &key_type, sizeof key_type};
  pkcs11_check(session.api->get_attribute_value(session.handle, object, &attribute, 1), "C_GetAttributeValue");
  // A provider that returns another width has not filled key_type as a whole CK_KEY_TYPE, so the
  // value is refused rather than interpreted.
  if (attribute.ulValueLen != sizeof key_type) throw Pkcs11Error(CKR_ATTRIBUTE_VALUE_INVALID, "C_GetAttributeValue");
  return key_type;
}

}  // namespace tarnsecure
