// SPDX-License-Identifier: Apache-2.0
// pkcs11: URIs and their PIN sources. The first byte chooses what the rest is: a URI, or the
// content of a PIN-source file read through a file: URI. A URI that p11-kit reads gives back
// the attributes it names, and a URI made of them names the same token and key again.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/tool.hpp"
#include "fuzz_support.hpp"
#include "tarn_hsm_sign/pkcs11_uri.hpp"

using namespace tarnsecure;

namespace {

void check_uri(std::string_view text) {
  Pkcs11Uri uri;
  try {
    uri = parse_pkcs11_uri(text);
  } catch (const FatalError& e) {
    FUZZ_CHECK(std::string(e.what()).starts_with("The PKCS#11 URI cannot be used: "));
    return;
  }
  FUZZ_CHECK(!(uri.pin_source && uri.pin_value));
  FUZZ_CHECK(!uri.type || *uri.type == CKO_PRIVATE_KEY || *uri.type == CKO_PUBLIC_KEY);
  (void)uri.token_description();
  (void)uri.key_description();
  // The URI of a token that it matches, for the key it names, is read back to the same key.
  CK_TOKEN_INFO token{};
  std::fill(std::begin(token.label), std::end(token.label), ' ');
  std::fill(std::begin(token.manufacturerID), std::end(token.manufacturerID), ' ');
  std::fill(std::begin(token.model), std::end(token.model), ' ');
  std::fill(std::begin(token.serialNumber), std::end(token.serialNumber), ' ');
  const std::string label = uri.object.value_or("");
  const Bytes id = uri.id.value_or(Bytes{});
  const Pkcs11Uri again = parse_pkcs11_uri(format_key_uri(token, label, id, uri.module_path));
  FUZZ_CHECK(again.object.value_or("") == label);
  FUZZ_CHECK(again.id.value_or(Bytes{}) == id);
  FUZZ_CHECK(again.module_path == uri.module_path);
  FUZZ_CHECK(again.matches_token(token));
}

void check_pin_source(ByteView content) {
  static const std::string path = [] {
    char name[] = "/tmp/tarnsecure-fuzz-pin.XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    std::atexit([] { ::unlink(path.c_str()); });
    return std::string(name);
  }();
  write_file(path, content);
  const SecretString pin = read_pin_source("file://" + path);
  std::string_view expected = as_text(content);
  if (expected.ends_with('\n')) expected.remove_suffix(1);
  if (expected.ends_with('\r')) expected.remove_suffix(1);
  FUZZ_CHECK(pin.view() == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    check_uri(std::string("pkcs11:") + std::string(as_text(rest)));
  } else {
    check_pin_source(rest);
  }
  return 0;
}
