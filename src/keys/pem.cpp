// SPDX-License-Identifier: Apache-2.0
#include "keys/pem.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <climits>

#include "common/tool.hpp"

namespace tarnsecure {
namespace {

// Far longer than any label in use ("ENCRYPTED PRIVATE KEY", "X509 CRL").
constexpr std::size_t MAX_PEM_LABEL = 64;

struct PassphraseAsked {
  bool asked = false;
};

// Refuses every request for a pass phrase, and notes that one was made.
extern "C" int refuse_passphrase(char*, int, int, void* user) {
  static_cast<PassphraseAsked*>(user)->asked = true;
  return -1;
}

Ossl<BIO> memory_bio(ByteView text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return Ossl<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

PemKey read_private_key_pem(ByteView text) {
  PemKey result;
  auto bio = memory_bio(text);
  if (!bio) return result;
  PassphraseAsked asked;
  result.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_passphrase, &asked));
  ERR_clear_error();
  if (result.key) {
    result.status = PemStatus::Ok;
  } else if (asked.asked || contains(text, "-----BEGIN ENCRYPTED PRIVATE KEY-----") ||
             contains(text, "Proc-Type: 4,ENCRYPTED")) {
    result.status = PemStatus::PassphraseProtected;
  }
  return result;
}

PemKey read_public_key_pem(ByteView text) {
  PemKey result;
  auto bio = memory_bio(text);
  if (!bio) return result;
  PassphraseAsked asked;
  result.key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, refuse_passphrase, &asked));
  ERR_clear_error();
  if (result.key) result.status = PemStatus::Ok;
  return result;
}

bool holds_pem_private_key(ByteView text) {
  std::string_view rest = as_text(text);
  rest = rest.substr(0, rest.find('\0'));
  constexpr std::string_view BEGIN = "-----BEGIN ";
  constexpr std::string_view LABEL_END = "PRIVATE KEY-----";
  for (auto begin = rest.find(BEGIN); begin != std::string_view::npos; begin = rest.find(BEGIN)) {
    rest.remove_prefix(begin + BEGIN.size());
    const std::string_view line = rest.substr(0, rest.find('\n'));
    const auto end = line.find("-----");
    if (end != std::string_view::npos && line.substr(0, end + 5).ends_with(LABEL_END)) return true;
  }
  return false;
}

std::optional<std::string> leading_pem_label(ByteView text) {
  std::string_view rest = as_text(text);
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t\r\n")));
  constexpr std::string_view BEGIN = "-----BEGIN ";
  if (!rest.starts_with(BEGIN)) return std::nullopt;
  rest.remove_prefix(BEGIN.size());
  const std::string_view line = rest.substr(0, rest.find_first_of("\r\n"));
  const auto end = line.find("-----");
  if (end == std::string_view::npos || end == 0 || end > MAX_PEM_LABEL) return std::nullopt;
  const std::string_view label = line.substr(0, end);
  // A label is printable text: the message that names it must not carry anything else.
  if (!std::all_of(label.begin(), label.end(), [](char c) { return c >= ' ' && c <= '~'; })) return std::nullopt;
  return std::string(label);
}

void throw_passphrase_protected() {
  throw KeyError(
      "The key is protected by a pass phrase. Only unencrypted keys are read: remove the pass phrase "
      "(for example with \"openssl pkey -in key.pem -out plain.pem\") and keep the result safe.");
}

void throw_not_deserialized() {
  throw ValueError(
      "Could not deserialize key data. The data may be in an incorrect format, it may be encrypted with an "
      "unsupported algorithm, or it may be an unsupported key type.");
}

}  // namespace tarnsecure
