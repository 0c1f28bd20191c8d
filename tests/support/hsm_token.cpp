#include "support/hsm_token.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>

#include "tarntool/errors.hpp"

namespace tarnsecure::test {
namespace {

std::string find_module() {
  for (const char* path : {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so",
                           "/usr/lib64/pkcs11/libsofthsm2.so", "/usr/local/lib/softhsm/libsofthsm2.so"}) {
    if (exists(path)) return path;
  }
  throw std::runtime_error("the SoftHSM2 provider library is not installed (Debian package softhsm2)");
}

HsmToken provision() {
  static const TempDir dir;  // lives until the process ends
  HsmToken token;
  token.module = find_module();
  token.pin = "pin-Tq7x";
  token.folder = dir.path().string();
  const std::string tokens = dir / "tokens";
  fs::create_directories(tokens);
  write_file(dir / "softhsm2.conf",
             "directories.tokendir = " + tokens + "\nobjectstore.backend = file\nlog.level = ERROR\n");
  setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);

  const std::string init = shell("softhsm2-util --init-token --free --label tarnsecure-test --pin '" + token.pin +
                                 "' --so-pin so-pin-Zr4 2>&1");
  std::smatch match;
  if (!std::regex_search(init, match, std::regex("reassigned to slot ([0-9]+)"))) {
    throw std::runtime_error("unexpected softhsm2-util output: " + init);
  }
  token.slot = std::stoul(match[1]);

  const std::string tool = "pkcs11-tool --module '" + token.module + "' --login --pin '" + token.pin + "' ";
  const auto keypair = [&](const std::string& type, const std::string& label, const std::string& id) {
    shell(tool + "--keypairgen --key-type " + type + " --label " + label + " --id " + id + " >/dev/null 2>&1");
  };
  keypair("rsa:3072", "rsa3072", "01");
  keypair("rsa:2048", "rsa2048", "02");
  keypair("EC:prime256v1", "p256", "03");
  keypair("EC:prime256v1", "twin", "04");
  keypair("EC:prime256v1", "twin", "05");
  keypair("EC:prime256v1", "public-only", "06");
  shell(tool + "--delete-object --type privkey --id 06 >/dev/null 2>&1");
  const std::string der = dir / "rsa3072-public.der";
  shell(tool + "--read-object --type pubkey --label rsa3072 -o '" + der + "' >/dev/null 2>&1");
  shell(tool + "--write-object '" + der + "' --type pubkey --label rsa3072-public --id 07 >/dev/null 2>&1");
  return token;
}

}  // namespace

const HsmToken& hsm_token() {
  static const HsmToken token = provision();
  return token;
}

std::string hsm_config_text(const std::string& label, bool with_pin, const std::vector<std::string>& extra_lines) {
  const HsmToken& token = hsm_token();
  std::string text = "[hsm_config]\npkcs11_lib = " + token.module + "\nslot = " + std::to_string(token.slot) +
                     "\nlabel = " + label + "\n";
  if (with_pin) text += "credentials = " + token.pin + "\n";
  for (const auto& line : extra_lines) text += line + "\n";
  return text;
}

RunResult capture(const std::function<void()>& body) {
  std::ostringstream out;
  std::ostringstream err;
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  auto* old_err = std::cerr.rdbuf(err.rdbuf());
  struct Restore {
    std::streambuf* out;
    std::streambuf* err;
    ~Restore() {
      std::cout.rdbuf(out);
      std::cerr.rdbuf(err);
    }
  };
  RunResult result;
  {
    const Restore restore{old_out, old_err};
    try {
      body();
      result.status = 0;
    } catch (const tarntool::ExitRequest& e) {
      result.status = e.status();
    }
  }
  result.out = out.str();
  result.err = err.str();
  return result;
}

}  // namespace tarnsecure::test
