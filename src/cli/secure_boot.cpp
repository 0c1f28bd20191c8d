// SPDX-License-Identifier: Apache-2.0
#include "cli/secure_boot.hpp"

#include <stdexcept>

#include "common/digest.hpp"
#include "common/guard.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "keys/pem.hpp"
#include "secure_boot_v1/secure_boot_v1.hpp"
#include "secure_boot_v2/secure_boot_v2.hpp"
#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure {
namespace {

// As much of the data file as is looked at for a private key: a PEM key file is far shorter.
constexpr std::size_t PRIVATE_KEY_SEARCH_SIZE = 64 * 1024;

// Signed in place, the data file is replaced. A key file given as the data file, most often
// because the data file was forgotten after --keyfile, must not be.
void refuse_signing_in_place(const std::vector<KeyRef>& keyfile, InputFile& datafile) {
  for (const auto& key : keyfile) {
    if (!key.is_uri()) _check_output_is_not_input(key.file(), datafile);
  }
  if (!datafile.remaining()) return;  // a stream is no file to replace
  SecretBytes head(PRIVATE_KEY_SEARCH_SIZE);
  head.resize(datafile.peek(0, head));
  if (holds_pem_private_key(head)) {
    throw FatalError("The data file \"" + datafile.name() + "\" holds a private key; it is not signed in place.");
  }
}

// Secure Boot V1 signs with key files only.
std::vector<InputFile> key_files_only(std::vector<KeyRef>& keyfile) {
  std::vector<InputFile> files;
  for (auto& key : keyfile) {
    if (key.is_uri()) throw FatalError("Secure Boot V1 signs with key files only; a pkcs11: URI names a V2 key.");
    files.push_back(std::move(key.file()));
  }
  return files;
}

// A token's public key, for the commands that read no more of a key.
PkeyPtr token_public_key(const std::string& uri) {
  const std::unique_ptr<TokenKey> key = pkcs11_key(uri);
  return PkeyPtr(EVP_PKEY_dup(key->public_key()));
}

}  // namespace

void sign_data(const std::string& version, std::vector<KeyRef>& keyfile, const std::optional<std::string>& output,
               bool append_signatures, bool hsm, InputFile* hsm_config, std::vector<InputFile>& pub_key,
               std::vector<InputFile>& signature, InputFile& datafile, bool skip_padding) {
  // A pkcs11: URI is no file: there is nothing of it to compare with the output.
  for (const auto& key : keyfile) {
    if (!key.is_uri()) _check_output_is_not_input(key.file(), output);
  }
  _check_output_is_not_input(datafile, output);
  if (!output) refuse_signing_in_place(keyfile, datafile);
  if (version == "1") {
    std::vector<InputFile> files = key_files_only(keyfile);
    sign_secure_boot_v1(files, output, hsm, pub_key, signature, datafile);
  } else if (version == "2") {
    sign_secure_boot_v2(keyfile, output, append_signatures, hsm, hsm_config, pub_key, signature, datafile,
                        skip_padding);
  } else {
    throw std::invalid_argument("unknown secure boot version \"" + version + "\"");
  }
}

void verify_signature(const std::string& version, bool hsm, InputFile* hsm_config, KeyRef* keyfile, InputFile& datafile,
                      bool skip_padding, VerifyReport* report) {
  if (version == "1") {
    if (keyfile != nullptr && keyfile->is_uri()) {
      throw FatalError("Secure Boot V1 verifies with key files only; a pkcs11: URI names a V2 key.");
    }
    verify_signature_v1(keyfile != nullptr ? &keyfile->file() : nullptr, datafile);
  } else if (version == "2") {
    verify_signature_v2(hsm, hsm_config, keyfile, datafile, skip_padding, report);
  } else {
    throw std::invalid_argument("unknown secure boot version \"" + version + "\"");
  }
}

void image_digest(const std::string& version, const std::string& hash, bool append_signatures, bool skip_padding,
                  const std::optional<std::string>& padded_output, const std::optional<std::string>& output,
                  InputFile& datafile) {
  _check_output_is_not_input(datafile, output);
  _check_output_is_not_input(datafile, padded_output);
  if (output && padded_output && (_samefile(*output, *padded_output) || same_stored_file(*padded_output, *output))) {
    throw FatalError("The outputs \"" + *padded_output + "\" and \"" + *output + "\" should not be the same!");
  }
  if (version != "2") throw std::invalid_argument("unknown secure boot version \"" + version + "\"");
  image_digest_v2(hash, append_signatures, skip_padding, padded_output, output, datafile);
}

void extract_public_key_of(const std::string& version, KeyRef& keyfile, OutputFile& public_keyfile) {
  if (!keyfile.is_uri()) {
    extract_public_key(version, keyfile.file(), public_keyfile);
    return;
  }
  if (version != "2") throw FatalError("A pkcs11: URI names a Secure Boot V2 key: use --version 2.");
  const PkeyPtr key = token_public_key(keyfile.uri());
  public_keyfile.write(public_key_pem(key.get()));
  public_keyfile.commit();
  log::print("The token key's public key extracted to \"" + public_keyfile.name() + "\".");
}

void digest_sbv2_public_key_of(KeyRef& keyfile, const std::string& output) {
  if (!keyfile.is_uri()) {
    digest_sbv2_public_key(keyfile.file(), output);
    return;
  }
  const PkeyPtr key = token_public_key(keyfile.uri());
  const Bytes digest = _sha256_digest(sbv2_public_key_encoding(key.get()));
  OutputFile out(output);
  log::print("Writing the public key digest of the token key to \"" + output + "\".");
  out.write(digest);
  out.commit();
}

}  // namespace tarnsecure
