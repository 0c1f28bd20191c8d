// SPDX-License-Identifier: Apache-2.0
#include "tarn_hsm_sign/pkcs11_uri.hpp"

#include <p11-kit/uri.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/tool.hpp"
#include "tarn_hsm_sign/pkcs11_pin.hpp"

namespace tarnsecure {

// Turns a pkcs11: URI into a selection of provider, slot, token and key, and writes such a URI for
// a key that was found. p11-kit does the parsing and matching, while the raw path text is read a
// second time for the slot and library attributes, which are checked and quoted as written. The
// parsed p11-kit object and these attributes live in one shared Pkcs11UriParts, which is const
// once parsing ends; a Pkcs11Uri without it matches any token, slot and library. The file named by
// a pin-source is read separately, on request.
struct Pkcs11UriParts {
  // Shared with format_key_uri, so both URI objects go back to p11-kit on each way out, exceptions
  // included.
  struct Free {
    void operator()(P11KitUri* parsed) const noexcept { p11_kit_uri_free(parsed); }
  };
  std::unique_ptr<P11KitUri, Free> uri;
  CK_TOKEN_INFO token{};  // p11-kit's copy; a field whose first byte is 0 was not given
  // The slot and library attributes as written, percent-encoded, for messages; empty: not given.
  std::vector<std::pair<std::string, std::string>> slot_attributes;
  std::vector<std::pair<std::string, std::string>> library_attributes;
};

namespace {

constexpr std::string_view SCHEME = "pkcs11:";

// The attribute's value, or nothing when the URI does not give it.
std::optional<Bytes> uri_attribute(P11KitUri* uri, CK_ATTRIBUTE_TYPE type) {
  // The attribute belongs to the URI object, so its bytes are copied out. A given but empty value
  // yields empty Bytes, which differs from nothing.
  const CK_ATTRIBUTE* attribute = p11_kit_uri_get_attribute(uri, type);
  if (attribute == nullptr) return std::nullopt;
  const auto* value = static_cast<const std::uint8_t*>(attribute->pValue);
  return Bytes(value, value + attribute->ulValueLen);
}

// A field of CK_TOKEN_INFO without the blanks that pad it; empty when the URI does not give it.
std::string token_field(const CK_UTF8CHAR* field, std::size_t size) {
  if (field[0] == 0) return {};
  std::string_view text(reinterpret_cast<const char*>(field), size);
  // A 32-byte label of "release" and 25 blanks becomes "release"; a field of blanks alone finds no
  // end and becomes empty.
  const auto end = text.find_last_not_of(' ');
  return std::string(text.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

// RFC 7512 percent-encoding of every byte that is not unreserved, for messages.
std::string percent_encoded(ByteView value) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : value) {
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (plain) {
      text.push_back(static_cast<char>(byte));
    } else {
      // The high half of the byte comes first: '/' is 0x2f and becomes "%2f".
      text += {'%', HEX[byte >> 4], HEX[byte & 0xF]};
    }
  }
  return text;
}

std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

// Adds the final full stop itself, so the reason is a clause without one. Being noreturn, it lets
// callers go on as if the refused case were gone.
[[noreturn]] void refuse(const std::string& reason) {
  throw FatalError("The PKCS#11 URI cannot be used: " + reason + ".");
}

std::string_view type_name(CK_OBJECT_CLASS type) {
  switch (type) {
    case CKO_PRIVATE_KEY:
      return "private";
    case CKO_PUBLIC_KEY:
      return "public";
    case CKO_CERTIFICATE:
      return "cert";
    case CKO_SECRET_KEY:
      return "secret-key";
    default:
      return "data";
  }
}

// The path attributes as written: "name=value" parts between "pkcs11:" and the query.
std::vector<std::pair<std::string, std::string>> path_attributes(std::string_view text) {
  // The caller must have checked the prefix: substr throws std::out_of_range on a text shorter
  // than it.
  std::string_view path = text.substr(SCHEME.size());
  path = path.substr(0, path.find('?'));
  std::vector<std::pair<std::string, std::string>> attributes;
  while (!path.empty()) {
    const std::string_view part = path.substr(0, path.find(';'));
    // Takes the separator along with the part, except at the end, where there is none. In
    // "token=a;id=%01" the first pass removes 7 + 1 characters, the second min(6, 7) = 6.
    path.remove_prefix(std::min(path.size(), part.size() + 1));
    const auto equals = part.find('=');
    if (equals == std::string_view::npos) continue;
    // Splits at the first '=', so a value may hold further ones.
    attributes.emplace_back(std::string(part.substr(0, equals)), std::string(part.substr(equals + 1)));
  }
  return attributes;
}

// slot-id as a whole decimal number that a slot id holds. p11-kit reads a larger number as
// another one, and the largest as "not given": either would choose a slot that the URI does not.
CK_SLOT_ID parse_slot_id(const std::string& value) {
  CK_SLOT_ID slot = 0;
  const bool digits =
      !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  // from_chars stops at the first character that is no digit, so "12a" parses as 12 and only the
  // comparison of end with the end of the text refuses it. A number too large for the type comes
  // back as an error.
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), slot);
  if (!digits || error != std::errc() || end != value.data() + value.size() || slot == static_cast<CK_SLOT_ID>(-1)) {
    refuse("slot-id=" + value + " is not a slot number (a whole number below " +
           std::to_string(static_cast<CK_SLOT_ID>(-1)) + ")");
  }
  return slot;
}

std::string described(const std::vector<std::pair<std::string, std::string>>& attributes) {
  std::vector<std::string> parts;
  for (const auto& [name, value] : attributes) parts.push_back(name + "=" + value);
  return join(parts);
}

}  // namespace

bool Pkcs11Uri::matches_slot(Pkcs11Api& api, CK_SLOT_ID slot) const {
  // The provider is asked only when the URI gives a slot attribute, so a failing slot query does
  // not exclude a slot otherwise. slot_id is not compared here; the caller has to do that.
  if (parts == nullptr || parts->slot_attributes.empty()) return true;
  CK_SLOT_INFO info{};
  if (api.get_slot_info(slot, &info) != CKR_OK) return false;
  return p11_kit_uri_match_slot_info(parts->uri.get(), &info) == 1;
}

bool Pkcs11Uri::matches_library(Pkcs11Api& api) const {
  if (parts == nullptr || parts->library_attributes.empty()) return true;
  CK_INFO info{};
  if (api.get_info(&info) != CKR_OK) return false;
  return p11_kit_uri_match_module_info(parts->uri.get(), &info) == 1;
}

bool Pkcs11Uri::matches_token(const CK_TOKEN_INFO& info) const {
  return parts == nullptr || p11_kit_uri_match_token_info(parts->uri.get(), &info) == 1;
}

// A slot id is enough by itself. Library attributes do not count, since they choose a provider and
// not a token in it.
bool Pkcs11Uri::names_token() const {
  if (slot_id) return true;
  if (parts == nullptr) return false;
  const CK_TOKEN_INFO& t = parts->token;
  return t.label[0] != 0 || t.manufacturerID[0] != 0 || t.model[0] != 0 || t.serialNumber[0] != 0 ||
         !parts->slot_attributes.empty();
}

std::string Pkcs11Uri::token_description() const {
  std::vector<std::string> described;
  if (parts != nullptr) {
    const CK_TOKEN_INFO& t = parts->token;
    const auto add = [&](const char* name, const CK_UTF8CHAR* field, std::size_t size) {
      if (field[0] != 0) described.push_back(name + percent_encoded(as_bytes(token_field(field, size))));
    };
    add("token=", t.label, sizeof t.label);
    add("manufacturer=", t.manufacturerID, sizeof t.manufacturerID);
    add("model=", t.model, sizeof t.model);
    add("serial=", t.serialNumber, sizeof t.serialNumber);
  }
  if (slot_id) described.push_back("slot-id=" + std::to_string(*slot_id));
  if (parts != nullptr) {
    // These values are still encoded as the URI wrote them. Encoding them again would turn "%20"
    // into "%2520", whereas the token fields above were decoded by p11-kit and need it.
    for (const auto* attributes : {&parts->slot_attributes, &parts->library_attributes}) {
      // The local vector hides the function of the same name, hence the namespace qualifier.
      if (!attributes->empty()) described.push_back(tarnsecure::described(*attributes));
    }
  }
  return join(described);
}

// An attribute that was not given is left out, while an id given as empty still shows as "id=".
// The PIN attributes are never part of the text.
std::string Pkcs11Uri::key_description() const {
  std::vector<std::string> described;
  if (object) described.push_back("object=" + percent_encoded(as_bytes(*object)));
  if (id) described.push_back("id=" + percent_encoded(*id));
  if (type) described.push_back("type=" + std::string(type_name(*type)));
  return join(described);
}

Pkcs11Uri parse_pkcs11_uri(std::string_view text) {
  if (!text.starts_with(SCHEME)) refuse("it does not start with \"pkcs11:\"");
  // p11-kit reads up to the first NUL but path_attributes reads the whole view, so the two would
  // see different URIs.
  if (text.find('\0') != std::string_view::npos) refuse("it holds a NUL byte");
  auto parts = std::make_shared<Pkcs11UriParts>();
  parts->uri.reset(p11_kit_uri_new());
  if (!parts->uri) throw std::bad_alloc();
  // A string_view need not end in a NUL, which the C parser relies on.
  const std::string copy(text);
  const int result = p11_kit_uri_parse(copy.c_str(), P11_KIT_URI_FOR_ANY, parts->uri.get());
  if (result != P11_KIT_URI_OK) refuse(p11_kit_uri_message(result));
  P11KitUri* uri = parts->uri.get();
  // p11-kit parses a URI with unknown path attributes successfully and only flags them, so without
  // this check a misspelt attribute would go unnoticed.
  if (p11_kit_uri_any_unrecognized(uri) != 0) refuse("it has path attributes that name no token or key");

  Pkcs11Uri parsed;
  if (const char* path = p11_kit_uri_get_module_path(uri)) parsed.module_path = path;
  for (auto& [name, value] : path_attributes(text)) {
    if (name == "slot-id") {
      parsed.slot_id = parse_slot_id(value);
    } else if (name == "slot-description" || name == "slot-manufacturer") {
      parts->slot_attributes.emplace_back(std::move(name), std::move(value));
    } else if (name.starts_with("library-")) {
      parts->library_attributes.emplace_back(std::move(name), std::move(value));
    }
  }
  if (!parts->library_attributes.empty() && !parsed.module_path) {
    refuse(described(parts->library_attributes) +
           " names a provider library, which only module-path chooses: p11-kit's proxy module would answer in its "
           "place");
  }
  if (auto label = uri_attribute(uri, CKA_LABEL)) parsed.object = std::string(as_text(*label));
  parsed.id = uri_attribute(uri, CKA_ID);
  if (auto type = uri_attribute(uri, CKA_CLASS)) {
    CK_OBJECT_CLASS value = 0;
    // The size is checked before the copy, so memcpy reads exactly one CK_OBJECT_CLASS. When the
    // URI has no type, parsed.type stays unset and the key may be private or public.
    if (type->size() != sizeof value) refuse("its type is not one that p11-kit knows");
    std::memcpy(&value, type->data(), sizeof value);
    if (value != CKO_PRIVATE_KEY && value != CKO_PUBLIC_KEY) {
      refuse("type=" + std::string(type_name(value)) + " names no private or public key");
    }
    parsed.type = value;
  }
  if (const char* source = p11_kit_uri_get_pin_source(uri)) parsed.pin_source = source;
  if (const char* value = p11_kit_uri_get_pin_value(uri)) parsed.pin_value = SecretString(value);
  if (parsed.pin_source && parsed.pin_value) refuse("it gives both pin-source and pin-value");
  // Without token information the copy stays zeroed, which the other methods read as no field
  // given.
  if (const CK_TOKEN_INFO* token = p11_kit_uri_get_token_info(uri)) parts->token = *token;
  // Handed over last: the steps above still fill parts, which is null after the move. The raw uri
  // pointer stays valid because only the owner changes.
  parsed.parts = std::move(parts);
  return parsed;
}

SecretString read_pin_source(std::string_view source) {
  std::string path(source);
  if (path.starts_with("file:")) {
    path.erase(0, 5);
    // file:///path and file://localhost/path name the local file /path.
    if (path.starts_with("//")) {
      // The search starts behind the two slashes. "///etc/pin" finds the slash at 2 and has an
      // empty host; "//localhost/etc/pin" finds it at 11 and has the host "localhost". Both leave
      // "/etc/pin".
      const auto slash = path.find('/', 2);
      const std::string host = path.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
      if (!host.empty() && host != "localhost") {
        throw FatalError("The PIN source \"" + std::string(source) + "\" names a file on another host.");
      }
      path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    // Only a file: URI goes through this conversion; a plain path is opened as it was given.
    path = local_path_of_file_uri(std::move(path));
  }
  if (path.empty()) throw FatalError("The PIN source \"" + std::string(source) + "\" names no file.");
  SecretBytes content;
  try {
    InputFile file = InputFile::open(path);
    content = file.read_small_secret();
  } catch (const std::system_error& e) {
    throw FatalError("The PIN source \"" + std::string(source) + "\" cannot be read: " + e.code().message() + ".");
  }
  // A view into content, so the SecretString must be built before content goes out of scope.
  std::string_view pin = as_text(content);
  // The line feed goes before the carriage return, so "1234\r\n" becomes "1234". Only one line end
  // is removed: "1234\n\n" keeps a line feed, and other blanks stay part of the PIN.
  if (pin.ends_with('\n')) pin.remove_suffix(1);
  if (pin.ends_with('\r')) pin.remove_suffix(1);
  return SecretString(pin);
}

std::string format_key_uri(const CK_TOKEN_INFO& token, std::string_view label, ByteView id,
                           const std::optional<std::string>& module_path) {
  const std::unique_ptr<P11KitUri, Pkcs11UriParts::Free> uri(p11_kit_uri_new());
  if (!uri) throw std::bad_alloc();
  CK_TOKEN_INFO* info = p11_kit_uri_get_token_info(uri.get());
  // The fields are copied at full width with their padding, as p11-kit holds them in the same
  // structure.
  std::memcpy(info->label, token.label, sizeof info->label);
  std::memcpy(info->manufacturerID, token.manufacturerID, sizeof info->manufacturerID);
  std::memcpy(info->model, token.model, sizeof info->model);
  std::memcpy(info->serialNumber, token.serialNumber, sizeof info->serialNumber);
  // CK_ATTRIBUTE has only a non-const value pointer, hence the casts; the values are only read.
  CK_ATTRIBUTE attributes[] = {
      {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())},
      {CKA_ID, const_cast<std::uint8_t*>(id.data()), static_cast<CK_ULONG>(id.size())},
  };
  // The id stands last in the array, so a count of 1 leaves it out and a key without an id gets a
  // URI without one.
  const CK_ULONG count = id.empty() ? 1 : 2;
  if (p11_kit_uri_set_attributes(uri.get(), attributes, count) != P11_KIT_URI_OK) throw std::bad_alloc();
  if (module_path) p11_kit_uri_set_module_path(uri.get(), module_path->c_str());
  char* formatted = nullptr;
  // p11-kit writes only the parts that this kind covers, so the module path set above needs the
  // kind that includes the module.
  const P11KitUriType what = module_path ? P11_KIT_URI_FOR_OBJECT_ON_TOKEN_AND_MODULE : P11_KIT_URI_FOR_OBJECT_ON_TOKEN;
  if (p11_kit_uri_format(uri.get(), what, &formatted) != P11_KIT_URI_OK || formatted == nullptr) {
    throw std::runtime_error("p11-kit cannot write the URI of a key");
  }
  std::string text(formatted);
  std::free(formatted);
  return text;
}

}  // namespace tarnsecure
