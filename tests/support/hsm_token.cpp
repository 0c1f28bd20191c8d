// SPDX-License-Identifier: Apache-2.0
// The software token's objects and configuration files, the same on every system; where the
// provider and its configuration come from is in hsm_token_posix.cpp and hsm_token_windows.cpp.
#include <regex>
#include <stdexcept>
#include <utility>

#include "support/hsm_token.hpp"

namespace tarnsecure::test {

namespace detail {

// The tools are the build machine's own on every system: the token files that they write are
// those that every build of SoftHSM2 reads, as it writes its numbers in a fixed width and byte
// order.
void make_token_objects(HsmToken& token, const std::string& folder) {
  const fs::path dir(folder);
  const std::string& env = token.tool_environment;
  const std::string init = shell(env + "softhsm2-util --init-token --free --label " + std::string(HSM_TOKEN_LABEL) +
                                 " --pin '" + token.pin + "' --so-pin so-pin-Zr4 2>&1");
  std::smatch match;
  if (!std::regex_search(init, match, std::regex("reassigned to slot ([0-9]+)"))) {
    throw std::runtime_error("unexpected softhsm2-util output: " + init);
  }
  token.slot = std::stoul(match[1]);

  const std::string tool = env + "pkcs11-tool --module '" + token.tool_module + "' --slot " +
                           std::to_string(token.slot) + " --login --pin '" + token.pin + "' ";
  const auto keypair = [&](const std::string& type, const std::string& label, const std::string& id) {
    shell(tool + "--keypairgen --key-type " + type + " --label " + label + " --id " + id + " >/dev/null 2>&1");
  };
  keypair("rsa:3072", "rsa3072", "01");
  keypair("rsa:2048", "rsa2048", "02");
  keypair("EC:prime256v1", "p256", "03");
  keypair("EC:prime192v1", "p192", "08");
  keypair("EC:secp384r1", "p384", "09");
  keypair("EC:secp521r1", "p521", "0a");
  keypair("EC:prime256v1", "twin", "04");
  keypair("EC:prime256v1", "twin", "05");
  keypair("EC:prime256v1", "public-only", "06");
  shell(tool + "--delete-object --type privkey --id 06 >/dev/null 2>&1");
  shell(tool + "--keypairgen --key-type EC:prime256v1 --label always --id 0c --always-auth >/dev/null 2>&1");
  // Private keys imported without their public objects.
  for (const auto& [name, id] : {std::pair{"rsa3072", "0d"}, std::pair{"p256", "0e"}}) {
    const std::string key_der = (dir / (std::string(name) + "-private.der")).string();
    shell("openssl pkcs8 -topk8 -nocrypt -outform DER -in '" + test_key(name) + "' -out '" + key_der + "'");
    shell(tool + "--write-object '" + key_der + "' --type privkey --label private-only-" + name + " --id " + id +
          " >/dev/null 2>&1");
  }
  const std::string der = (dir / "rsa3072-public.der").string();
  shell(tool + "--read-object --type pubkey --label rsa3072 -o '" + der + "' >/dev/null 2>&1");
  shell(tool + "--write-object '" + der + "' --type pubkey --label rsa3072-public --id 07 >/dev/null 2>&1");
  // A token whose user PIN was never set.
  const std::string slots = shell(env + "pkcs11-tool --module '" + token.tool_module + "' -L 2>/dev/null");
  std::smatch free_slot;
  if (!std::regex_search(slots, free_slot, std::regex(R"(\(0x([0-9a-f]+)\):[^\n]*\n *token state: *uninitialized)"))) {
    throw std::runtime_error("the software token has no free slot: " + slots);
  }
  shell(env + "pkcs11-tool --module '" + token.tool_module + "' --init-token --slot 0x" + free_slot[1].str() +
        " --label " + NO_PIN_TOKEN_LABEL + " --so-pin so-pin-Zr4 >/dev/null 2>&1");
  // Two more tokens under one label, which therefore names no token.
  for (int i = 0; i < 2; ++i) {
    shell(env + "softhsm2-util --init-token --free --label " + std::string(TWIN_TOKEN_LABEL) + " --pin '" + token.pin +
          "' --so-pin so-pin-Zr4 >/dev/null 2>&1");
  }
}

}  // namespace detail

std::string hsm_config_text(const std::string& label, bool with_pin, const std::vector<std::string>& extra_lines) {
  return hsm_config_text_for("slot = " + std::to_string(hsm_token().slot), label, with_pin, extra_lines);
}

std::string hsm_config_text_for(const std::string& token_line, const std::string& label, bool with_pin,
                                const std::vector<std::string>& extra_lines) {
  const HsmToken& token = hsm_token();
  std::string text = "[hsm_config]\npkcs11_lib = " + token.module + "\n" + token_line + "\nlabel = " + label + "\n";
  if (with_pin) text += "credentials = " + token.pin + "\n";
  for (const auto& line : extra_lines) text += line + "\n";
  return text;
}

}  // namespace tarnsecure::test
