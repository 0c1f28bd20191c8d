#include <stdexcept>
#include <string>

#include "cli/guard.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "secure_boot_v1/secure_boot_v1.hpp"
#include "secure_boot_v2/block_crypto.hpp"
#include "secure_boot_v2/image_reader.hpp"
#include "secure_boot_v2/secure_boot_v2.hpp"
#include "secure_boot_v2/signature_block.hpp"
#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure {
namespace {

void append_finished_block(Bytes& blocks, Bytes body) {
  const Bytes finished = complete_signature_block(std::move(body));
  if (finished.size() != SIG_BLOCK_SIZE) throw FatalError("Incorrect signature block size.");
  append(blocks, finished);
}

bool is_rsa(const EVP_PKEY* key) { return EVP_PKEY_is_a(key, "RSA") == 1; }

}  // namespace

Bytes generate_signature_block_using_private_key(std::vector<InputFile>& keyfiles, ByteView contents) {
  sbv2::ContentDigests digests(contents);
  Bytes blocks;
  for (auto& keyfile : keyfiles) {
    const PkeyPtr key = _load_sbv2_signing_key(keyfile.read_all_secret());
    if (is_rsa(key.get())) {
      const Bytes& digest = digests.sha256();
      const Bytes signature = sbv2::rsa_pss_sign(key.get(), digest);
      append_finished_block(blocks,
                            generate_rsa_signature_block(digest, _get_sbv2_rsa_primitives(key.get()), signature));
    } else {
      const sbv2::EcdsaScheme scheme = sbv2::ecdsa_scheme(ec_curve(key.get()));
      const Bytes& digest = scheme.sha384 ? digests.sha384() : digests.sha256();
      const Bytes signature = sbv2::ecdsa_sign(key.get(), digest, scheme.sha384);
      append_finished_block(blocks,
                            generate_ecdsa_signature_block(digest, scheme.curve_id, sbv2_ecdsa_public_point(key.get()),
                                                           sbv2::ecdsa_signature_rs(signature, scheme.curve_len)));
    }
  }
  return blocks;
}

Bytes generate_signature_block_using_pre_calculated_signature(std::vector<InputFile>& signature,
                                                              std::vector<InputFile>& pub_key, ByteView contents) {
  if (signature.size() != pub_key.size()) throw std::invalid_argument("signatures and public keys must pair up");
  sbv2::ContentDigests digests(contents);
  Bytes blocks;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    const PkeyPtr key = _get_sbv2_pub_key(pub_key[i]);
    const Bytes sig = signature[i].read_all();
    bool verified = false;
    Bytes body;
    if (is_rsa(key.get())) {
      const Bytes& digest = digests.sha256();
      verified = sbv2::rsa_pss_verify(key.get(), digest, sig);
      if (verified) body = generate_rsa_signature_block(digest, _get_sbv2_rsa_primitives(key.get()), sig);
    } else {
      const sbv2::EcdsaScheme scheme = sbv2::ecdsa_scheme(ec_curve(key.get()));
      const Bytes& digest = scheme.sha384 ? digests.sha384() : digests.sha256();
      verified = sbv2::ecdsa_verify(key.get(), digest, sig, scheme.sha384);
      if (verified) {
        body = generate_ecdsa_signature_block(digest, scheme.curve_id, sbv2_ecdsa_public_point(key.get()),
                                              sbv2::ecdsa_signature_rs(sig, scheme.curve_len));
      }
    }
    if (!verified) {
      throw FatalError(
          "Signature verification failed: Invalid Signature\n"
          "The pre-calculated signature has not been signed using the given public key.");
    }
    append_finished_block(blocks, std::move(body));
  }
  return blocks;
}

void sign_secure_boot_v2(std::vector<InputFile>& keyfile, const std::optional<std::string>& output,
                         bool append_signatures, bool hsm, InputFile* hsm_config, std::vector<InputFile>& pub_key,
                         std::vector<InputFile>& signature, InputFile& datafile, bool skip_padding) {
  // Room for the fill and the sector: the signed image is put together in place.
  Bytes contents = sbv2::read_image(datafile, 2 * SECTOR_SIZE);
  std::size_t sig_block_num = 0;
  Bytes signature_sector;

  if (contents.size() % SECTOR_SIZE != 0) {
    if (!signature.empty()) {
      throw FatalError(
          "Secure Boot V2 requires the signature block to start from a 4KB aligned sector but the datafile "
          "supplied is not sector aligned.");
    }
    if (skip_padding) {
      log::print("Skipping sector padding. Data contents are not sector aligned.");
    } else {
      const std::size_t pad_by = SECTOR_SIZE - contents.size() % SECTOR_SIZE;
      log::print("Padding data contents by " + std::to_string(pad_by) +
                 " bytes so signature sector aligns at sector boundary.");
      contents.insert(contents.end(), pad_by, 0xFF);
    }
  } else if (append_signatures) {
    // An empty file has no last sector, so it holds no valid block and is signed afresh.
    for (std::size_t n = 0; n < SIG_BLOCK_MAX_COUNT; ++n) {
      const auto sig_block = validate_signature_block(contents, n);
      if (!sig_block) break;
      append(signature_sector, *sig_block);
      ++sig_block_num;
    }
    if (sig_block_num == 0) {
      log::print(
          "No valid signature blocks found. Discarding --append-signature and proceeding to sign the image "
          "afresh.");
    } else {
      log::print(std::to_string(sig_block_num) + " valid signature block(s) already present in the signature sector.");
      if (sig_block_num == SIG_BLOCK_MAX_COUNT) {
        throw FatalError("Up to 3 signature blocks are supported (For VELD-M only 1 signature block is supported).");
      }
      contents.resize(contents.size() - SECTOR_SIZE);
    }
  }
  if (signature_sector.size() % SIG_BLOCK_SIZE != 0) throw FatalError("Incorrect signature sector size.");

  // The HSM hands its signature and public key back as in-memory files, which then stand in
  // for the files of the command line.
  std::vector<InputFile>* pub_keys = &pub_key;
  std::vector<InputFile>* signatures = &signature;
  std::vector<InputFile> hsm_pub_key;
  std::vector<InputFile> hsm_signature;
  if (hsm) {
    if (hsm_config == nullptr) throw FatalError("Config file is required to generate signature using an external HSM.");
    require_hsm_support();
    const HsmConfig config = sbv2::read_hsm_config_or_fail(*hsm_config);
    if (pub_key.empty()) {
      hsm_pub_key = extract_pubkey_from_hsm(config);
      pub_keys = &hsm_pub_key;
    }
    hsm_signature = generate_signature_using_hsm(config, contents);
    signatures = &hsm_signature;
  }

  const bool pre_calculated = !signatures->empty();
  std::size_t key_count = keyfile.size();
  if (pre_calculated) {
    log::print("Pre-calculated signatures found...");
    key_count = pub_keys->size();
    if (signatures->size() != key_count) {
      throw FatalError("Number of public keys (" + std::to_string(key_count) +
                       ") not equal to the number of signatures (" + std::to_string(signatures->size()) + ").");
    }
  }
  const std::size_t empty_signature_blocks = SIG_BLOCK_MAX_COUNT - sig_block_num;
  if (key_count > empty_signature_blocks) {
    throw FatalError("Number of keys (" + std::to_string(key_count) + ") more than the empty signature blocks (" +
                     std::to_string(empty_signature_blocks) + ").");
  }
  log::print(std::to_string(key_count) + " signing key(s) found.");

  const Bytes new_blocks =
      pre_calculated ? generate_signature_block_using_pre_calculated_signature(*signatures, *pub_keys, contents)
                     : generate_signature_block_using_private_key(keyfile, contents);
  if (new_blocks.empty()) throw FatalError("Signature Block generation failed.");

  append(signature_sector, new_blocks);
  if (signature_sector.size() > SIG_BLOCK_MAX_COUNT * SIG_BLOCK_SIZE || signature_sector.size() % SIG_BLOCK_SIZE != 0) {
    throw FatalError("Incorrect signature sector generation.");
  }
  const std::size_t total_sig_blocks = signature_sector.size() / SIG_BLOCK_SIZE;
  signature_sector.resize(SECTOR_SIZE, 0xFF);
  if (signature_sector.size() != SECTOR_SIZE) throw FatalError("Incorrect signature sector size.");

  if (!output && !datafile.has_name()) throw std::logic_error("an unnamed data file needs an output path");
  const std::string target = output ? *output : datafile.name();
  if (!output) datafile.close();
  const std::size_t length = contents.size();
  append(contents, signature_sector);
  OutputFile out(target);
  out.write(contents);
  out.commit();
  log::print("Signed " + std::to_string(length) + " bytes of data from \"" + datafile.name() +
             "\". Signature sector now has " + std::to_string(total_sig_blocks) + " signature blocks.");
}

void sign_data(const std::string& version, std::vector<InputFile>& keyfile, const std::optional<std::string>& output,
               bool append_signatures, bool hsm, InputFile* hsm_config, std::vector<InputFile>& pub_key,
               std::vector<InputFile>& signature, InputFile& datafile, bool skip_padding) {
  for (const auto& key : keyfile) _check_output_is_not_input(key, output);
  _check_output_is_not_input(datafile, output);
  if (version == "1") {
    sign_secure_boot_v1(keyfile, output, hsm, pub_key, signature, datafile);
  } else if (version == "2") {
    sign_secure_boot_v2(keyfile, output, append_signatures, hsm, hsm_config, pub_key, signature, datafile,
                        skip_padding);
  } else {
    throw std::invalid_argument("unknown secure boot version \"" + version + "\"");
  }
}

}  // namespace tarnsecure
