// SPDX-License-Identifier: Apache-2.0
#pragma once

// The configured token, attributes of objects, and the one-line reports of PKCS#11 failures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "tarn_hsm_sign/hsm.hpp"
#include "tarn_hsm_sign/pkcs11_api.hpp"

namespace tarnsecure {

// An open session, logged in as the normal user.
struct Pkcs11Session {
  Pkcs11Api* api = nullptr;
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
};

// The size of the label field of a token (CK_TOKEN_INFO), in which the label is padded with
// blanks.
inline constexpr std::size_t TOKEN_LABEL_SIZE = 32;

// The configured slot id: a whole decimal number, leading zeros allowed. Nothing when the
// text is no such number or does not fit a slot id.
std::optional<CK_SLOT_ID> parse_slot(std::string_view text);

// A value of the configuration that read_hsm_config guarantees to be there.
std::string config_value(const HsmConfig& config, std::string_view key);
// The same, for the PIN: no copy is made.
const SecretString& config_secret(const HsmConfig& config, std::string_view key);

// The one line that reports a PKCS#11 failure; info names the mechanism of a failed signing and
// is empty otherwise. A failed step adds a line of its own after it (token_failure).
std::string handle_exceptions(const Pkcs11Error& e, std::string_view info = {});

// ---- Building blocks that raise Pkcs11Error ----

// The slot of the token the configuration names: the slot id `slot` when a token is present
// there, or the one slot whose token carries the label `token_label`. NoSuchToken when
// there is none, SeveralTokens when several tokens carry the label.
CK_SLOT_ID find_token_slot(Pkcs11Api& api, const HsmConfig& config);
// The slots that hold a token, in the provider's order.
std::vector<CK_SLOT_ID> slots_with_token(Pkcs11Api& api);
// The label of a token without the blanks that pad its field.
std::string token_label(const CK_TOKEN_INFO& info);

// The key type (CKA_KEY_TYPE) of an object.
CK_KEY_TYPE get_key_type(const Pkcs11Session& session, CK_OBJECT_HANDLE object);

}  // namespace tarnsecure
