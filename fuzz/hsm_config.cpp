// SPDX-License-Identifier: Apache-2.0
// The HSM configuration reader. A text without a PIN is only parsed, since reading the file
// would ask for one; a text with a PIN is also read whole through an in-memory file, which
// must give the same values.

#include "fuzz_support.hpp"
#include "tarn_hsm_sign/hsm.hpp"

using namespace tarnsecure;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  HsmConfig::Values values;
  try {
    values = parse_hsm_config(as_text(ByteView(data, size)));
  } catch (const HsmConfigError&) {
    return 0;
  }
  for (const char* key : {"pkcs11_lib", "label"}) FUZZ_CHECK(values.contains(key));
  // The token is named by exactly one of its slot id and its label.
  FUZZ_CHECK(values.contains("slot") != values.contains("token_label"));
  for (const auto& [name, value] : values) {
    FUZZ_CHECK(!name.empty() && name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
  }
  if (!values.contains("credentials")) return 0;
  InputFile file = fuzz::memory_file(ByteView(data, size));
  const HsmConfig config = read_hsm_config(file);
  FUZZ_CHECK(config.values() == values);
  return 0;
}
