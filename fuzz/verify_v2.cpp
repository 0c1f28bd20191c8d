// SPDX-License-Identifier: Apache-2.0
// Secure Boot V2 verification of an image held in memory against one of four fixed public
// keys (RSA-3072, P-192, P-256, P-384), read and loaded once from the fuzz/keys folder: the
// key loaders have a target of their own, and loading a key costs more than the verification.
//
// Input: one control byte, then the image. Bits 0-1 choose the key, bit 2 verifies as with
// --skip-padding, bit 3 verifies by the key's digest (as with --key-digest) instead of the key,
// bits 4-6 are the ShapeFlags of the image.

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "common/tool.hpp"
#include "fuzz_support.hpp"
#include "keys/keys.hpp"
#include "secure_boot_v2/secure_boot_v2.hpp"

using namespace tarnsecure;

namespace {

constexpr std::array<const char*, 4> KEY_FILES = {"rsa3072.pem", "p192.pem", "p256.pem", "p384.pem"};

PkeyPtr load_key(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  const Bytes text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (!stream.is_open() || text.empty()) {
    std::fprintf(stderr, "cannot read the fixed key %s\n", path.c_str());
    std::abort();
  }
  InputFile file = fuzz::memory_file(text);
  return read_sbv2_public_key(file);
}

EVP_PKEY* key(std::size_t index) {
  static const std::array<PkeyPtr, 4> keys = [] {
    std::array<PkeyPtr, 4> loaded;
    for (std::size_t i = 0; i < KEY_FILES.size(); ++i) {
      loaded[i] = load_key(std::string(TARNSECURE_FUZZ_KEY_DIR) + "/" + KEY_FILES[i]);
    }
    return loaded;
  }();
  return keys.at(index).get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned control = data[0];
  InputFile datafile = fuzz::memory_file(fuzz::shape_image(ByteView(data + 1, size - 1), control >> 4));
  try {
    if ((control & 8) != 0) {
      const std::vector<Bytes> digests{sha256_digest(sbv2_public_key_encoding(key(control & 3)))};
      verify_signature_v2_with_key_digests(digests, datafile, (control & 4) != 0);
    } else {
      verify_signature_v2_with_key(key(control & 3), datafile, (control & 4) != 0);
    }
  } catch (const FatalError&) {
  }
  return 0;
}
