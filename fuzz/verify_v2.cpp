// Secure Boot V2 verification of an image held in memory against one of four fixed public
// keys (RSA-3072, P-192, P-256, P-384), read once from the fuzz/keys folder.
//
// Input: one control byte, then the image. Bits 0-1 choose the key, bit 2 verifies as with
// --skip-padding, bits 4-6 are the ShapeFlags of the image.

#include <array>
#include <fstream>
#include <iterator>
#include <string>

#include "common/tool.hpp"
#include "fuzz_support.hpp"
#include "secure_boot_v2/secure_boot_v2.hpp"

using namespace tarnsecure;

namespace {

constexpr std::array<const char*, 4> KEY_FILES = {"rsa3072.pem", "p192.pem", "p256.pem", "p384.pem"};

Bytes read_key(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  Bytes text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (!stream.is_open() || text.empty()) {
    std::fprintf(stderr, "cannot read the fixed key %s\n", path.c_str());
    std::abort();
  }
  return text;
}

const Bytes& key(std::size_t index) {
  static const std::array<Bytes, 4> keys = [] {
    std::array<Bytes, 4> texts;
    for (std::size_t i = 0; i < KEY_FILES.size(); ++i) {
      texts[i] = read_key(std::string(TARNSECURE_FUZZ_KEY_DIR) + "/" + KEY_FILES[i]);
    }
    return texts;
  }();
  return keys.at(index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned control = data[0];
  InputFile keyfile = fuzz::memory_file(key(control & 3));
  InputFile datafile = fuzz::memory_file(fuzz::shape_image(ByteView(data + 1, size - 1), control >> 4));
  try {
    verify_signature_v2(false, nullptr, &keyfile, datafile, (control & 4) != 0);
  } catch (const FatalError&) {
  }
  return 0;
}
