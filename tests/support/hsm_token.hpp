// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tarnsecure::test {

// A software token made for the tests, once per test process, in a temporary folder
// (SOFTHSM2_CONF points there for the rest of the process). Its objects, by label:
//   "rsa3072", "rsa2048", "p256"  key pairs, private and public object under the same label;
//   "rsa3072-public"              a second public object of the "rsa3072" key;
//   "twin"                        two P-256 key pairs;
//   "public-only"                 a P-256 public key without its private key;
//   "p192", "p384", "p521"        key pairs on P-192, P-384 and P-521;
//   "always"                      a P-256 pair whose private key asks for the PIN for each signature;
//   "private-only-rsa3072", "private-only-p256"
//                                 the private keys of test_key("rsa3072") and ("p256") alone.
// A token labelled NO_PIN_TOKEN_LABEL has no user PIN.
// Two more tokens, empty, both carry the label TWIN_TOKEN_LABEL.
struct HsmToken {
  std::string module;  // the provider library
  // The same provider for the machine's own tools (pkcs11-tool): under an emulator, the machine's
  // own build of it, as those tools cannot load a library built for the emulated processor.
  std::string tool_module;
  // What goes before a command of those tools so that they find the token: on Windows, the
  // configuration file that names the token folder in the build machine's own spelling.
  std::string tool_environment;
  unsigned long slot = 0;
  std::string pin;
  std::string folder;
};

const HsmToken& hsm_token();

inline constexpr const char* HSM_TOKEN_LABEL = "tarnsecure-test";
inline constexpr const char* TWIN_TOKEN_LABEL = "tarnsecure-twin";
inline constexpr const char* NO_PIN_TOKEN_LABEL = "tarnsecure-nopin";

// A TPM 2.0 token (tpm2-pkcs11 on a software TPM, swtpm), made once per test process: the TPM
// runs for the rest of the process. Its token TPM_TOKEN_LABEL holds "p256", "p384" and "always"
// (P-256 with CKA_ALWAYS_AUTHENTICATE) key pairs, with the PIN of hsm_token().
struct TpmToken {
  std::string module;
  std::string tool_module;  // as HsmToken's
  std::string pin;
};
const TpmToken& tpm_token();
inline constexpr const char* TPM_TOKEN_LABEL = "tarnsecure-tpm";

// The text of an HSM configuration file for the token: pkcs11_lib, slot and label, the PIN
// unless with_pin is false, then any extra lines.
std::string hsm_config_text(const std::string& label, bool with_pin = true,
                            const std::vector<std::string>& extra_lines = {});
// The same with another line naming the token ("token_label = ..."; empty: none).
std::string hsm_config_text_for(const std::string& token_line, const std::string& label, bool with_pin = true,
                                const std::vector<std::string>& extra_lines = {});

#if !defined(_WIN32)
// POSIX only: a pseudo-terminal and fork().
// The outcome of a child process: its exit status and what it showed.
struct ChildRun {
  int status = -1;
  std::string output;  // what the terminal showed, or standard output and error
};

// Runs body in a child process whose controlling terminal is a new pseudo-terminal; once
// the terminal shows the cue, `typed` is typed on it. body's result is the exit status.
ChildRun run_on_terminal(const std::function<int()>& body, const std::string& cue, const std::string& typed);

// Runs body in a child process without a controlling terminal, with `input` on its
// standard input.
ChildRun run_without_terminal(const std::function<int()>& body, const std::string& input);

// A body for the two above that runs the built executable with the arguments.
std::function<int()> tarnsecure_exe(const std::vector<std::string>& args);
#endif

// What each system's support does first; then the token's objects are made the same way on
// every system, by the build machine's own softhsm2-util and pkcs11-tool.
namespace detail {
void make_token_objects(HsmToken& token, const std::string& folder);
}

}  // namespace tarnsecure::test
