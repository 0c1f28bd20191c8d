// SPDX-License-Identifier: Apache-2.0
// The software token on Windows: the Windows build of SoftHSM2 (softhsm2.dll), run under Wine,
// reads a token folder that the build machine's own softhsm2-util and pkcs11-tool fill. Each
// side has a configuration file of its own that names the same folder in its own spelling.
#include <stdexcept>

#include "support/hsm_token.hpp"

namespace tarnsecure::test {
namespace {

HsmToken provision() {
#if defined(TEST_SOFTHSM2_DLL)
  static const TempDir dir;  // lives until the process ends
  HsmToken token;
  // With '/' separators, so that the path goes into a pkcs11: URI as the other paths do.
  token.module = fs::path(TEST_SOFTHSM2_DLL).generic_string();
  token.pin = "pin-Tq7x";
  token.folder = dir.path().string();
  const std::string tokens = dir / "tokens";
  fs::create_directories(tokens);
  const std::string settings = "objectstore.backend = file\nlog.level = ERROR\n";
  write_file(dir / "softhsm2.conf", "directories.tokendir = " + tokens + "\n" + settings);
  set_environment("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str());
  // The tools' file is written by the build machine's shell, which is given the folder's Windows
  // path and spells it its own way.
  const std::string tools_conf = dir / "softhsm2-tools.conf";
  shell("printf 'directories.tokendir = %s\\n' '" + tokens + "' >'" + tools_conf + "'");
  shell("printf '%s' '" + settings + "' >>'" + tools_conf + "'");
  token.tool_environment = "SOFTHSM2_CONF='" + tools_conf + "' ";
  const std::string found = shell(
      "for m in /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so /usr/lib/softhsm/libsofthsm2.so; do "
      "[ -f \"$m\" ] && { echo \"$m\"; break; }; done; true");
  if (found.empty()) {
    throw std::runtime_error("the token's tools need the build machine's SoftHSM2 (Debian package softhsm2)");
  }
  token.tool_module = lines(found).at(0);
  detail::make_token_objects(token, token.folder);
  return token;
#else
  throw std::runtime_error("this test build has no Windows SoftHSM2 (TARNSECURE_TEST_SOFTHSM2 names its folder)");
#endif
}

}  // namespace

const HsmToken& hsm_token() {
  static const HsmToken token = provision();
  return token;
}

const TpmToken& tpm_token() {
  throw std::runtime_error("the software TPM (swtpm) and tpm2-pkcs11 have no Windows builds here");
}

}  // namespace tarnsecure::test
