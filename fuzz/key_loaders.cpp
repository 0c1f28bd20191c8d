// SPDX-License-Identifier: Apache-2.0
// The key loaders: the Secure Boot V2 loaders of private and public keys and the one that
// tells them apart, the Secure Boot V1 signing and verifying key loaders, and the V1
// verification key, which may also be the 64-byte raw public key.
//
// Input: one control byte, then the key. Its low four bits choose the form: 0 takes the bytes
// as they are (PEM text, or the raw key); 1 to 4 take them as DER and put them in PEM armour
// with one of the labels below, so that the fuzzer works on the key's structure rather than
// on its base64 text. Its high four bits choose the loader, in the order of LOADERS. One
// loader an input keeps the runs fast: OpenSSL's PEM reader is slow to set up.

#include <openssl/evp.h>

#include <array>
#include <string>
#include <string_view>

#include "common/tool.hpp"
#include "fuzz_support.hpp"
#include "keys/keys.hpp"

using namespace tarnsecure;

namespace {

constexpr std::array<std::string_view, 4> LABELS = {"PUBLIC KEY", "PRIVATE KEY", "EC PRIVATE KEY", "RSA PRIVATE KEY"};

Bytes pem_armour(std::string_view label, ByteView der) {
  std::string text = "-----BEGIN " + std::string(label) + "-----\n";
  // 48 bytes of DER make one 64-character line of base64.
  for (std::size_t offset = 0; offset < der.size(); offset += 48) {
    const ByteView piece = der.subspan(offset, std::min<std::size_t>(48, der.size() - offset));
    unsigned char line[65];
    const int length = EVP_EncodeBlock(line, piece.data(), static_cast<int>(piece.size()));
    text.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(length));
    text += '\n';
  }
  text += "-----END " + std::string(label) + "-----\n";
  return Bytes(text.begin(), text.end());
}

// Runs one loader; a refusal in the documented form is an answer, anything else escapes.
template <class Load>
PkeyPtr attempt(Load load) {
  try {
    return load();
  } catch (const FatalError&) {
  } catch (const ValueError&) {
  }
  return nullptr;
}

bool is_v2_key(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA") == 1) return EVP_PKEY_get_bits(key) == 3072;
  return ec_curve(key) != EcCurve::Other;
}

// What a block or a public-key digest holds of a V2 key; a key that cannot be written there
// (an exponent wider than 32 bits) is refused with a FatalError.
void check_v2_encoding(const EVP_PKEY* key) {
  try {
    const Bytes encoding = sbv2_public_key_encoding(key);
    FUZZ_CHECK(encoding.size() == key_encoding::RSA_SIZE ||
               encoding.size() == 1 + key_encoding::ECDSA_FIELD_SIZE_SHA256 ||
               encoding.size() == 1 + key_encoding::ECDSA_FIELD_SIZE_SHA384);
  } catch (const FatalError&) {
  }
}

// A V1 key survives the round trip through its raw form.
void check_v1_raw_round_trip(const EVP_PKEY* key) {
  const Bytes raw = v1_raw_public_key(key);
  FUZZ_CHECK(raw.size() == V1_RAW_PUBLIC_KEY_SIZE);
  const PkeyPtr again = load_v1_raw_public_key(raw);
  FUZZ_CHECK(EVP_PKEY_eq(key, again.get()) == 1);
}

using Loader = PkeyPtr (*)(const Bytes& text);

InputFile file_of(const Bytes& text) { return fuzz::memory_file(text); }

constexpr std::array<Loader, 6> LOADERS = {
    [](const Bytes& text) { return load_sbv2_signing_key(text); },
    [](const Bytes& text) { return load_sbv2_public_key(text); },
    [](const Bytes& text) {
      InputFile file = file_of(text);
      return read_sbv2_public_key(file);
    },
    [](const Bytes& text) {
      InputFile file = file_of(text);
      return load_v1_signing_key(file);
    },
    [](const Bytes& text) {
      InputFile file = file_of(text);
      return load_v1_public_key(file);
    },
    [](const Bytes& text) {
      InputFile file = file_of(text);
      return load_v1_verification_key(file);
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView body(data + 1, size - 1);
  const std::size_t form = (data[0] & 0x0F) % (LABELS.size() + 1);
  const std::size_t loader = (data[0] >> 4) % LOADERS.size();
  const Bytes text = form == 0 ? Bytes(body.begin(), body.end()) : pem_armour(LABELS[form - 1], body);

  const PkeyPtr key = attempt([&] { return LOADERS[loader](text); });
  if (!key) return 0;
  if (loader <= 2) {
    FUZZ_CHECK(is_v2_key(key.get()));
    check_v2_encoding(key.get());
  } else if (loader <= 4) {
    FUZZ_CHECK(ec_curve(key.get()) == EcCurve::P256);
    check_v1_raw_round_trip(key.get());
  } else if (ec_curve(key.get()) == EcCurve::P256) {
    // The V1 verification key of any other kind is refused by its caller.
    check_v1_raw_round_trip(key.get());
  }
  return 0;
}
