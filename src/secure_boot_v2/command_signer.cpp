// SPDX-License-Identifier: Apache-2.0
#include "secure_boot_v2/command_signer.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "common/files.hpp"
#include "common/subprocess.hpp"
#include "common/tool.hpp"
#include "keys/ecdsa_signature.hpp"
#include "keys/keys.hpp"

namespace tarnsecure::sbv2 {
namespace {

// The signature of an RSA-3072 key, the one RSA key of Secure Boot V2.
constexpr std::size_t RSA_SIGNATURE_SIZE = 384;

// What the command is told, and how its answer is judged; settled from the public key once.
struct SignerSetting {
  std::string command;
  std::string pub_key_name;
  std::string key_kind;
  // Chooses the rule in check_form: an exact length for RSA, the DER encoding of r and s for every
  // other key.
  bool rsa = false;
  bool sha384 = false;
};

// Printable ASCII, newline, carriage return and tab count as text. Empty output would count too,
// but run_signer refuses it before it calls check_form.
bool looks_like_text(ByteView output) {
  return std::all_of(output.begin(), output.end(),
                     [](std::uint8_t c) { return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r' || c == '\t'; });
}

// A signature in neither of the forms that the key's blocks take. Whether a well-formed one is
// that of the key is for the verification to say.
void check_form(const SignerSetting& setting, ByteView output) {
  std::string fault;
  // Length is all that can be judged of an RSA signature here. Its 384 bytes printed as base64
  // make at least 512 characters, so such output fails this test and gets the hint below.
  if (setting.rsa && output.size() != RSA_SIGNATURE_SIZE) {
    fault = "The signer command's output is no RSA-3072 signature: it holds " + std::to_string(output.size()) +
            " bytes, where the signature has 384, most significant byte first.";
  } else if (!setting.rsa && !is_der_ecdsa_signature(output)) {
    fault = "The signer command's output is no ECDSA signature: it is not the DER encoding of r and s.";
  }
  // The hint about text is reached only after a fault, so a well-formed signature whose bytes all
  // happen to be printable is still accepted.
  if (fault.empty()) return;
  if (looks_like_text(output)) {
    fault += " It is text; a signer that prints base64 needs its output decoded (\"... | base64 -d\").";
  }
  throw FatalError(fault);
}

Bytes run_signer(const SignerSetting& setting, ByteView digest) {
  // A named local, because the command is handed only the path: the file has to exist until
  // run_shell_command has returned.
  const ScratchFile digest_file("tarnsecure-digest-", digest);
  const ShellCommand command{
      .command = setting.command,
      .environment = {{DIGEST_ALGORITHM_VARIABLE, setting.sha384 ? "sha384" : "sha256"},
                      {DIGEST_HEX_VARIABLE, to_hex(digest)},
                      {DIGEST_FILE_VARIABLE, digest_file.path()},
                      {KEY_KIND_VARIABLE, setting.key_kind},
                      {PUB_KEY_VARIABLE, setting.pub_key_name}},
      .input = Bytes(digest.begin(), digest.end()),
      .output_limit = SMALL_FILE_LIMIT,
  };
  ShellCommandResult result;
  try {
    result = run_shell_command(command);
  } catch (const ShellStartError& e) {
    throw FatalError("The signer command could not be started (" + std::string(e.what()) + ").");
  }
  // How the command ended is settled before its output is judged, so what a failing command wrote
  // is never taken for a signature.
  if (result.output_exceeded) {
    throw FatalError("The signer command wrote more than " + std::to_string(SMALL_FILE_LIMIT) +
                     " bytes (1 MiB) on its standard output; a signature is far shorter.");
  }
  // status holds the signal number in this case, so the test has to stand before the one that
  // reads status as an exit status: signal 9 would otherwise be told as status 9.
  if (result.signalled) {
    throw FatalError("The signer command was ended by signal " + std::to_string(result.status) + ".");
  }
  if (!result.exception.empty()) {
    throw FatalError("The signer command ended with status " + result.exception + ".");
  }
  if (result.status != 0) {
    throw FatalError("The signer command ended with status " + std::to_string(result.status) + ".");
  }
  if (result.output.empty()) throw FatalError("The signer command wrote no signature on its standard output.");
  check_form(setting, result.output);
  // The output is a member of result, not a local of its own, so without the move it would be
  // copied.
  return std::move(result.output);
}

}  // namespace

std::string key_kind_name(const EVP_PKEY* public_key) {
  if (EVP_PKEY_is_a(public_key, "RSA") == 1) return "rsa" + std::to_string(EVP_PKEY_get_bits(public_key));
  return "ecdsa" + std::to_string(curve_bits(ec_curve(public_key)));
}

BlockSigner command_signer(PkeyPtr public_key, std::string command, std::string pub_key_name) {
  // All that is needed from public_key is read here, before the key is moved into the signer
  // below. The lambda then owns the setting, so the signer can outlive this call.
  SignerSetting setting{.command = std::move(command),
                        .pub_key_name = std::move(pub_key_name),
                        .key_kind = key_kind_name(public_key.get()),
                        .rsa = EVP_PKEY_is_a(public_key.get(), "RSA") == 1,
                        .sha384 = signs_sha384(public_key.get())};
  return external_signer(std::move(public_key),
                         [setting = std::move(setting)](ByteView digest) { return run_signer(setting, digest); });
}

}  // namespace tarnsecure::sbv2
