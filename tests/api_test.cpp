// SPDX-License-Identifier: Apache-2.0
// The typed library interface against the command line: the same key and image give the same
// signed image (signatures aside) and the same reports, the same flash contents and key digests
// byte for byte; every error code from a real bad input; concurrent calls equal sequential ones.

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "flash_encryption/flash_encryption.hpp"
#include "flash_fixtures.hpp"
#include "sbv2_fixtures.hpp"
#include "secure_boot_v2/signature_block.hpp"
#include "support/test_support.hpp"
#include "tarnsecure/api.hpp"

#if defined(TARNSECURE_HSM)
#include "support/hsm_token.hpp"
#endif

namespace tarnsecure::test {
namespace {

using Json = nlohmann::json;

Bytes key_pem(const std::string& name) { return read_file(test_key(name)); }

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The image with the signature field and the CRC of every valid block blanked: what two
// signings with the same keys share.
Bytes without_signatures(Bytes image) {
  if (image.size() < SECTOR_SIZE) return image;
  const std::size_t sector = image.size() - SECTOR_SIZE;
  for (std::size_t k = 0; k < SIG_BLOCK_MAX_COUNT; ++k) {
    const std::size_t at = sector + k * SIG_BLOCK_SIZE;
    const auto sig_block = SignatureBlock::unpack(ByteView(image).subspan(at, SIG_BLOCK_SIZE));
    if (!sig_block) continue;
    const BlockLayout& layout = sig_block->layout();
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(at + layout.signature_offset), layout.signature_size, 0);
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(at + block::CRC), 4, 0);
  }
  return image;
}

// Signs app.bin with the key files on the command line and returns the signed image.
Bytes cli_sign(const TempDir& dir, const std::string& data, const std::vector<std::string>& keys,
               const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"sign-data", "--version", "2", "--keyfile"};
  args.insert(args.end(), keys.begin(), keys.end());
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"--output", dir / "cli-signed.bin", data});
  const RunResult run = run_cli(args);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  return read_file(dir / "cli-signed.bin");
}

void expect_verifies_on_command_line(const TempDir& dir, const Bytes& image, const std::string& key) {
  write_file(dir / "check.bin", image);
  const RunResult run = run_cli({"verify-signature", "--version", "2", "--keyfile", key, dir / "check.bin"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

ErrorCode code_of(const std::function<void()>& call, std::string* message = nullptr) {
  try {
    call();
  } catch (const Error& e) {
    if (message != nullptr) *message = e.what();
    return e.code();
  }
  ADD_FAILURE() << "no Error raised";
  return ErrorCode::internal;
}

TEST(Api, SignedImagesEqualThoseOfSignDataApartFromTheSignatures) {
  TempDir dir;
  for (const std::size_t size : {std::size_t{5000}, std::size_t{8192}, std::size_t{1}}) {
    const Bytes data = sbv2::sample_data(size, static_cast<unsigned>(size));
    write_file(dir / "app.bin", data);
    for (const std::string name : {"rsa3072", "p192", "p256", "p384"}) {
      SCOPED_TRACE(name + " " + std::to_string(size));
      const Bytes cli = cli_sign(dir, dir / "app.bin", {test_key(name)});
      const Bytes api = sign_image_v2(data, {pem_key(key_pem(name))});
      EXPECT_EQ(without_signatures(api), without_signatures(cli));
      EXPECT_TRUE(verify_image_v2(api, key_pem(name + "-pub")).verified);
      EXPECT_TRUE(verify_image_v2(cli, key_pem(name + "-pub")).verified);
      expect_verifies_on_command_line(dir, api, test_key(name + "-pub"));
      sbv2::expect_openssl_verifies(sbv2::block_of(api, 0), sbv2::signed_part(api), name);
    }
  }
}

TEST(Api, AppendingAndSkippingPaddingFollowSignData) {
  TempDir dir;
  const Bytes data = sbv2::sample_data(5000);
  write_file(dir / "app.bin", data);
  const Bytes unpadded_cli = cli_sign(dir, dir / "app.bin", {test_key("p256")}, {"--skip-padding"});
  const Bytes unpadded_api = sign_image_v2(data, {pem_key(key_pem("p256"))}, {.skip_padding = true});
  EXPECT_EQ(unpadded_api.size(), 5000 + SECTOR_SIZE);
  EXPECT_EQ(without_signatures(unpadded_api), without_signatures(unpadded_cli));

  // Two keys, then a third block appended to the image that the command line signed.
  const Bytes two = cli_sign(dir, dir / "app.bin", {test_key("rsa3072"), test_key("p384")});
  write_file(dir / "two.bin", two);
  const Bytes three_cli = cli_sign(dir, dir / "two.bin", {test_key("p256")}, {"--append-signatures"});
  const Bytes three_api = sign_image_v2(two, {pem_key(key_pem("p256"))}, {.append_signatures = true});
  EXPECT_EQ(without_signatures(three_api), without_signatures(three_cli));
  const ImageReport report = inspect_image_v2(three_api);
  ASSERT_EQ(report.blocks.size(), 3U);
  for (const auto& block : report.blocks) EXPECT_TRUE(block.valid && block.digest_matches.value_or(false));
  for (const std::string name : {"rsa3072", "p384", "p256"}) {
    EXPECT_TRUE(verify_image_v2(three_api, key_pem(name)).verified) << name;
  }
}

TEST(Api, ReportsEqualTheJsonReportsOfTheCommandLine) {
  TempDir dir;
  const Bytes data = sbv2::sample_data(4096 * 2);
  const Bytes signed_image =
      sign_image_v2(data, {pem_key(key_pem("p256")), pem_key(key_pem("rsa3072")), pem_key(key_pem("p384"))});
  Bytes tampered = signed_image;
  tampered[100] ^= 0x01;  // the data no longer matches the digests
  const Bytes p384_digest = public_key_digest_v2(key_pem("p384-pub"));
  for (const Bytes* image : std::vector<const Bytes*>{&signed_image, &tampered}) {
    write_file(dir / "image.bin", *image);
    const RunResult info = run_cli({"signature-info-v2", "--json", dir / "image.bin"});
    const Json document = Json::parse(info.out);
    const ImageReport report = inspect_image_v2(*image);
    // What the command fails with is in the report, which it writes its document from.
    EXPECT_EQ(report.message, document.value("error", ""));
    EXPECT_EQ(report.message.empty(), info.status == 0);
    const ImageReport from_file = inspect(
        {.image = Input::open(dir / "image.bin"), .key_digests = {p384_digest}, .refuse_digest_mismatch = false});
    EXPECT_EQ(from_file.message, report.message);
    EXPECT_EQ(report.size, document["size"].get<std::uint64_t>());
    ASSERT_EQ(report.blocks.size(), document["blocks"].size());
    for (std::size_t k = 0; k < report.blocks.size(); ++k) {
      const Json& expected = document["blocks"][k];
      const BlockReport& block = report.blocks[k];
      EXPECT_EQ(block.index, expected["index"].get<std::size_t>());
      EXPECT_EQ(block.valid, expected["valid"].get<bool>());
      if (!block.valid) continue;
      EXPECT_EQ(block.kind == BlockKind::rsa ? "RSA" : "ECDSA", expected["kind"].get<std::string>());
      EXPECT_EQ(block.hash == DigestAlgorithm::sha384 ? "sha384" : "sha256", expected["hash"].get<std::string>());
      const std::map<Scheme, Json> curves = {{Scheme::rsa3072, nullptr},
                                             {Scheme::ecdsa192, "P-192"},
                                             {Scheme::ecdsa256, "P-256"},
                                             {Scheme::ecdsa384, "P-384"}};
      ASSERT_TRUE(block.scheme.has_value());
      EXPECT_EQ(curves.at(*block.scheme), expected["curve"]);
      EXPECT_EQ(block.digest_matches, expected["digest_matches"].get<bool>());
      EXPECT_EQ(to_hex(block.public_key_digest.value()), expected["public_key_digest"].get<std::string>());
      EXPECT_EQ(from_file.blocks[k].key_digest_listed, block.public_key_digest == p384_digest);
    }

    for (const std::string name : {"p256", "rsa3072", "p384"}) {
      const RunResult verify =
          run_cli({"verify-signature", "--json", "--version", "2", "--keyfile", test_key(name), dir / "image.bin"});
      const Json checked = Json::parse(verify.out);
      const VerifyReport result = verify_image_v2(*image, key_pem(name));
      EXPECT_EQ(result.verified, checked["verified"].get<bool>()) << name;
      EXPECT_EQ(result.verified, verify.status == 0);
      if (!result.verified) {
        EXPECT_EQ(result.message, checked["error"].get<std::string>());
      }
      ASSERT_EQ(result.blocks.size(), checked["blocks"].size());
      for (std::size_t k = 0; k < result.blocks.size(); ++k) {
        const Json& expected = checked["blocks"][k];
        const BlockVerification& block = result.blocks[k];
        const char* names[] = {"invalid", "not-signed", "verified"};
        EXPECT_EQ(names[static_cast<int>(block.result)], expected["result"].get<std::string>());
        EXPECT_EQ(block.valid, expected["valid"].get<bool>());
        if (!block.valid) continue;
        EXPECT_EQ(block.digest_matches, expected["digest_matches"].get<bool>());
        EXPECT_EQ(block.holds_supplied_key, expected["holds_supplied_key"].get<bool>());
        EXPECT_EQ(block.hash, report.blocks[k].hash);
        EXPECT_EQ(block.scheme, report.blocks[k].scheme);
      }
    }

    // With the key digests that a chip holds, as --key-digest gives them: hexadecimal or a file.
    write_file(dir / "p384.digest", p384_digest);
    for (const std::string& given : {to_hex(p384_digest), dir / "p384.digest"}) {
      const RunResult by_digest =
          run_cli({"verify-signature", "--json", "--version", "2", "--key-digest", given, dir / "image.bin"});
      const Json checked = Json::parse(by_digest.out);
      const VerifyReport result =
          verify({.image = Input::open(dir / "image.bin"), .key = KeyDigests{.digests = {key_digest(given)}}});
      EXPECT_EQ(result.verified, checked["verified"].get<bool>());
      EXPECT_EQ(result.message, checked.value("error", ""));
      ASSERT_EQ(result.blocks.size(), checked["blocks"].size());
      for (std::size_t k = 0; k < result.blocks.size(); ++k) {
        const Json& expected = checked["blocks"][k];
        const BlockVerification& block = result.blocks[k];
        if (!block.valid) continue;
        EXPECT_EQ(block.key_digest_listed, expected["key_digest_listed"].get<bool>());
        EXPECT_FALSE(expected.contains("holds_supplied_key"));
        EXPECT_FALSE(block.holds_supplied_key.has_value());
      }
    }
  }
}

TEST(Api, KeyDigestsEqualThoseOfDigestSbv2PublicKey) {
  TempDir dir;
  for (const std::string name : {"rsa3072", "p192", "p256", "p384"}) {
    const RunResult run =
        run_cli({"digest-sbv2-public-key", "--keyfile", test_key(name), "--output", dir / (name + ".digest")});
    ASSERT_EQ(run.status, 0) << run.err;
    const Bytes expected = read_file(dir / (name + ".digest"));
    EXPECT_EQ(public_key_digest_v2(key_pem(name)), expected) << name;
    EXPECT_EQ(public_key_digest_v2(key_pem(name + "-pub")), expected) << name;
  }
}

TEST(Api, GeneratedKeysAreWhatGenerateSigningKeyWrites) {
  TempDir dir;
  const std::pair<Scheme, const char*> schemes[] = {{Scheme::rsa3072, "RSA PRIVATE KEY"},
                                                    {Scheme::ecdsa192, "EC PRIVATE KEY"},
                                                    {Scheme::ecdsa256, "EC PRIVATE KEY"},
                                                    {Scheme::ecdsa384, "EC PRIVATE KEY"}};
  const Bytes data = sbv2::sample_data(3000);
  for (const auto& [scheme, label] : schemes) {
    const Bytes pem = generate_signing_key_v2(scheme);
    EXPECT_TRUE(contains(pem, std::string("-----BEGIN ") + label + "-----")) << label;
    write_file(dir / "new.pem", pem);
    shell("openssl pkey -in " + sbv2::quoted(dir / "new.pem") + " -noout");
    const Bytes signed_image = sign_image_v2(data, {pem_key(pem)});
    EXPECT_TRUE(verify_image_v2(signed_image, pem).verified);
    expect_verifies_on_command_line(dir, signed_image, dir / "new.pem");
  }
}

TEST(Api, FlashContentsEqualThoseOfTheFlashCommands) {
  TempDir dir;
  struct Case {
    std::size_t key_size;
    FlashScheme scheme;
    std::uint64_t address;
    std::uint64_t flash_crypt_conf;
  };
  const Case cases[] = {
      {32, FlashScheme::tweaked_aes, 0x1000, 0xF}, {24, FlashScheme::tweaked_aes, 0x10010, 0x3},
      {32, FlashScheme::tweaked_aes, 0x20, 0x0},   {16, FlashScheme::aes_xts, 0x1070, 0xF},
      {32, FlashScheme::aes_xts, 0x0, 0xF},        {64, FlashScheme::aes_xts, 0x12340, 0xF},
  };
  const Bytes data = sample_bytes(70000, 7);  // more than one piece of the streaming
  write_file(dir / "plain.bin", data);
  for (const Case& c : cases) {
    const bool xts = c.scheme == FlashScheme::aes_xts;
    SCOPED_TRACE(std::to_string(c.key_size) + (xts ? " xts " : " tweaked ") + hex_address(c.address));
    const Bytes key = sample_bytes(c.key_size, static_cast<std::uint32_t>(c.key_size + c.address));
    write_file(dir / "key.bin", key);
    std::vector<std::string> options = {"--keyfile",          dir / "key.bin",
                                        "--address",          hex_address(c.address),
                                        "--flash-crypt-conf", std::to_string(c.flash_crypt_conf)};
    if (xts) options.push_back("--aes-xts");
    std::vector<std::string> encrypt = {"encrypt-flash-data"};
    encrypt.insert(encrypt.end(), options.begin(), options.end());
    encrypt.insert(encrypt.end(), {"--output", dir / "cipher.bin", dir / "plain.bin"});
    ASSERT_EQ(run_cli(encrypt).status, 0);
    const Bytes cli_cipher = read_file(dir / "cipher.bin");
    const Bytes api_cipher = encrypt_flash(data, key, c.address, c.scheme, c.flash_crypt_conf);
    EXPECT_EQ(api_cipher, cli_cipher);

    std::vector<std::string> decrypt = {"decrypt-flash-data"};
    decrypt.insert(decrypt.end(), options.begin(), options.end());
    decrypt.insert(decrypt.end(), {"--output", dir / "back.bin", dir / "cipher.bin"});
    ASSERT_EQ(run_cli(decrypt).status, 0);
    EXPECT_EQ(read_file(dir / "back.bin"), data);
    EXPECT_EQ(decrypt_flash(api_cipher, key, c.address, c.scheme, c.flash_crypt_conf), data);

    // The file forms write the same bytes.
    encrypt_flash_file(dir / "plain.bin", dir / "api-cipher.bin", key, c.address, c.scheme, c.flash_crypt_conf);
    EXPECT_EQ(read_file(dir / "api-cipher.bin"), cli_cipher);
    decrypt_flash_file(dir / "api-cipher.bin", dir / "api-back.bin", key, c.address, c.scheme, c.flash_crypt_conf);
    EXPECT_EQ(read_file(dir / "api-back.bin"), data);
  }
}

TEST(Api, AnExternalSignerSignsAsAPreCalculatedSignatureDoes) {
  for (const std::string name : {"rsa3072", "p256", "p384"}) {
    SCOPED_TRACE(name);
    std::vector<std::pair<std::size_t, DigestAlgorithm>> seen;
    // The callback signs with the openssl command, over the digest it is given.
    const auto sign = [&](ByteView digest, DigestAlgorithm algorithm) {
      seen.emplace_back(digest.size(), algorithm);
      TempDir dir;
      write_file(dir / "digest", digest);
      const std::string options =
          name.starts_with("rsa") ? " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256"
                                  : "";
      shell("openssl pkeyutl -sign -inkey " + sbv2::quoted(test_key(name)) + " -in " + sbv2::quoted(dir / "digest") +
            " -out " + sbv2::quoted(dir / "sig") + options);
      return read_file(dir / "sig");
    };
    const Bytes data = sbv2::sample_data(6000);
    const Bytes signed_image = sign_image_v2(data, {external_signer(key_pem(name + "-pub"), sign)});
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].first, name == "p384" ? 48U : 32U);
    EXPECT_EQ(seen[0].second, name == "p384" ? DigestAlgorithm::sha384 : DigestAlgorithm::sha256);
    EXPECT_EQ(without_signatures(signed_image), without_signatures(sign_image_v2(data, {pem_key(key_pem(name))})));
    EXPECT_TRUE(verify_image_v2(signed_image, key_pem(name)).verified);
  }
}

// A record made by the library is the record that verify-record accepts, and a record key
// that cannot sign gives no image.
TEST(Api, RecordsOfSigningVerifyHereAndWithVerifyRecord) {
  TempDir dir;
  const Bytes data = sbv2::sample_data(5000);
  const SignedImage made =
      sign_image_v2(data, {pem_key(key_pem("p256"))}, RecordRequest{.key = pem_key(key_pem("rsa3072"))});
  const RecordVerification checked = verify_record(made.record, key_pem("rsa3072-pub"), made.image);
  EXPECT_TRUE(checked.verified) << checked.message;
  EXPECT_EQ(checked.image_is_subject, true);
  ASSERT_EQ(checked.subjects.size(), 1U);
  EXPECT_EQ(checked.subjects[0].name, "signed.bin");

  write_file(dir / "signed.bin", made.image);
  write_file(dir / "record.json", made.record);
  EXPECT_EQ(
      run_cli({"verify-record", "--pub-key", test_key("rsa3072"), dir / "record.json", dir / "signed.bin"}).status, 0);

  EXPECT_EQ(verify_record(made.record, key_pem("rsa3072-pub"), data).image_is_subject, false);
  Bytes changed = made.record;
  changed[20] ^= 1;
  EXPECT_FALSE(verify_record(changed, key_pem("rsa3072-pub")).verified);
  EXPECT_FALSE(verify_record(made.record, key_pem("p256-pub")).verified);

  const KeySource failing = external_signer(key_pem("p384-pub"), [](ByteView, DigestAlgorithm) -> Bytes {
    throw std::runtime_error("the record service is down");
  });
  std::string message;
  EXPECT_EQ(code_of([&] { sign_image_v2(data, {pem_key(key_pem("p256"))}, RecordRequest{.key = failing}); }, &message),
            ErrorCode::hsm_failure);
  EXPECT_NE(message.find("the record service is down"), std::string::npos) << message;
  EXPECT_EQ(
      code_of([&] { sign_image_v2(data, {pem_key(key_pem("p256"))}, RecordRequest{.key = pem_key(key_pem("p192"))}); }),
      ErrorCode::bad_key);
}

TEST(Api, EveryErrorCodeComesFromARealBadInput) {
  TempDir dir;
  const Bytes data = sbv2::sample_data(5000);
  const Bytes flash_key = sample_bytes(32, 1);
  write_file(dir / "data.bin", Bytes(32, 0));
  const std::string FLASH_CRYPT_CONF_0xF0 =
      "FLASH_CRYPT_CONF 240 (0xf0) is above 0xF: the eFuse holds four bits, one for each group of key bits that the "
      "address tweaks.";
  struct Case {
    const char* what;
    std::function<void()> call;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"image too small", [] { inspect_image_v2(Bytes(100, 0)); }, ErrorCode::bad_input,
       "Invalid datafile. Data size should be non-zero & a multiple of 4096."},
      {"unaligned flash address", [&] { encrypt_flash(Bytes(32, 0), flash_key, 0x1008); }, ErrorCode::bad_input,
       "Starting flash address 0x1008 must be a multiple of 16."},
      {"four keys", [&] { sign_image_v2(data, std::vector<KeySource>(4, pem_key(key_pem("p256")))); },
       ErrorCode::bad_input, "Number of keys (4) more than the empty signature blocks (3)."},
      {"no key", [&] { sign_image_v2(data, {}); }, ErrorCode::bad_input, "Signature Block generation failed."},
      {"RSA-2048 key", [&] { sign_image_v2(data, {pem_key(key_pem("rsa2048"))}); }, ErrorCode::bad_key,
       "Key file has length 2048 bits. Secure boot v2 only supports RSA-3072."},
      {"text that is no key", [&] { sign_image_v2(data, {pem_key(text_bytes("-----BEGIN PRIVATE KEY-----\nx\n"))}); },
       ErrorCode::bad_key, ""},
      {"no PEM key to verify with", [&] { verify_image_v2(Bytes(4096, 0xFF), text_bytes("not a key")); },
       ErrorCode::bad_key,
       "Verification key does not appear to be an RSA Private or Public key in PEM format. Unsupported."},
      {"20-byte flash key", [&] { encrypt_flash(Bytes(32, 0), Bytes(20, 1), 0); }, ErrorCode::bad_key,
       "Key file contains wrong length (20 bytes), 16, 24, 32 or 64 expected."},
      {"24-byte key for AES-XTS", [&] { decrypt_flash(Bytes(32, 0), Bytes(24, 1), 0, FlashScheme::aes_xts); },
       ErrorCode::bad_key, "AES_XTS supports only 128, 256, and 512-bit keys. Provided key is 192 bits."},
      {"signature of another key",
       [&] {
         const Bytes other = sign_image_v2(data, {pem_key(key_pem("p256"))});
         const auto wrong = [](ByteView, DigestAlgorithm) { return Bytes(72, 0x30); };
         sign_image_v2(other, {external_signer(key_pem("p256-pub"), wrong)});
       },
       ErrorCode::verification_failed,
       "Signature verification failed: Invalid Signature\nThe pre-calculated signature has not been signed using the "
       "given public key."},
      {"signer that fails",
       [&] {
         const auto failing = [](ByteView, DigestAlgorithm) -> Bytes { throw std::runtime_error("no signer today"); };
         sign_image_v2(data, {external_signer(key_pem("p256-pub"), failing)});
       },
       ErrorCode::hsm_failure, "The external signer failed: no signer today"},
      {"missing input file", [&] { encrypt_flash_file(dir / "missing.bin", dir / "out.bin", flash_key, 0); },
       ErrorCode::io, ""},
      {"empty data, tweaked-key AES", [&] { encrypt_flash({}, flash_key, 0); }, ErrorCode::bad_input,
       "Input data must be longer than 0."},
      {"empty file, tweaked-key AES",
       [&] {
         write_file(dir / "empty.bin", Bytes{});
         decrypt_flash_file(dir / "empty.bin", dir / "out.bin", flash_key, 0x1000);
       },
       ErrorCode::bad_input, "Input data must be longer than 0."},
      {"FLASH_CRYPT_CONF above 0xF", [&] { decrypt_flash(Bytes(32, 0), flash_key, 0, FlashScheme::tweaked_aes, 0xF0); },
       ErrorCode::bad_input, FLASH_CRYPT_CONF_0xF0},
      {"FLASH_CRYPT_CONF above 0xF, AES-XTS",
       [&] { encrypt_flash_file(dir / "data.bin", dir / "out.bin", flash_key, 0, FlashScheme::aes_xts, 0xF0); },
       ErrorCode::bad_input, FLASH_CRYPT_CONF_0xF0},
  };
  for (const Case& c : cases) {
    std::string message;
    EXPECT_EQ(code_of(c.call, &message), c.code) << c.what << ": " << message;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.what;
    }
  }
  EXPECT_FALSE(exists(dir / "out.bin"));

  // A digest that does not match is a report, not a failure, for inspection and verification.
  Bytes tampered = sign_image_v2(data, {pem_key(key_pem("p256"))});
  tampered[0] ^= 0x01;
  EXPECT_EQ(inspect_image_v2(tampered).blocks[0].digest_matches, false);
  const VerifyReport report = verify_image_v2(tampered, key_pem("p256"));
  EXPECT_FALSE(report.verified);
  EXPECT_TRUE(report.message.starts_with("Signature block image digest does not match")) << report.message;
}

// What a sink is told, line by line.
class RecordingSink final : public MessageSink {
 public:
  void progress(std::string_view line) override { progress_lines.emplace_back(line); }
  void warning(std::string_view line) override { warnings.emplace_back(line); }
  std::vector<std::string> progress_lines;
  std::vector<std::string> warnings;
};

#if !defined(_WIN32)
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// What the call writes to file descriptors 1 and 2, by any way: the C++ and C streams or write().
std::string written_to_fds(const std::function<void()>& call) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("no temporary file");
  const int captured = fileno(file);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const int saved_out = dup(1);
  const int saved_err = dup(2);
  dup2(captured, 1);
  dup2(captured, 2);
  struct Restore {
    int out;
    int err;
    ~Restore() {
      std::cout.flush();
      std::cerr.flush();
      std::fflush(nullptr);
      dup2(out, 1);
      dup2(err, 2);
      close(out);
      close(err);
    }
  };
  {
    const Restore restore{saved_out, saved_err};
    call();
  }
  std::string text;
  std::rewind(file);
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text += static_cast<char>(c);
  std::fclose(file);
  return text;
}

// The sink of a flash call gets the lines that the command prints, progress on standard output
// and warnings on standard error, while the call itself writes to neither stream.
TEST(ApiMessages, FlashCallsTellTheSinkWhatTheCommandPrints) {
  TempDir dir;
  struct Case {
    const char* what;
    std::size_t key_size;
    std::size_t data_size;
    FlashScheme scheme;
    std::uint64_t flash_crypt_conf;
    FlashDirection direction;
    std::vector<std::string> progress;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"256-bit key", 32, 64, FlashScheme::tweaked_aes, 0xF, FlashDirection::encrypt, {"Using 256-bit key."}, {}},
      {"192-bit key, padding, FLASH_CRYPT_CONF 0",
       24,
       20,
       FlashScheme::tweaked_aes,
       0,
       FlashDirection::encrypt,
       {"Using 192-bit key (extended).",
        "Note: Padding with 12 bytes of random data (encrypted data must be multiple of 16 bytes long)."},
       {"Setting FLASH_CRYPT_CONF to zero is not recommended."}},
      {"AES-XTS, 128-bit key",
       16,
       128,
       FlashScheme::aes_xts,
       0xF,
       FlashDirection::decrypt,
       {"Using 128-bit key (extended)."},
       {}},
      {"AES-XTS, 512-bit key", 64, 256, FlashScheme::aes_xts, 0xF, FlashDirection::encrypt, {"Using 512-bit key."}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "key.bin", sample_bytes(c.key_size, 40));
    write_file(dir / "data.bin", sample_bytes(c.data_size, 41));
    RecordingSink sink;
    const std::string written = written_to_fds([&] {
      cipher_flash_data({.direction = c.direction,
                         .key = Input::open(dir / "key.bin"),
                         .data = Input::open(dir / "data.bin"),
                         .output = Output::path(dir / "lib.bin"),
                         .address = 0x1000,
                         .scheme = c.scheme,
                         .flash_crypt_conf = c.flash_crypt_conf},
                        sink);
    });
    EXPECT_EQ(written, "");
    EXPECT_EQ(sink.progress_lines, c.progress);
    EXPECT_EQ(sink.warnings, c.warnings);

    std::vector<std::string> args = {
        c.direction == FlashDirection::encrypt ? "encrypt-flash-data" : "decrypt-flash-data",
        "--keyfile",
        dir / "key.bin",
        "--address",
        "0x1000",
        "--flash-crypt-conf",
        std::to_string(c.flash_crypt_conf),
        "--output",
        dir / "cli.bin",
        dir / "data.bin"};
    if (c.scheme == FlashScheme::aes_xts) args.insert(args.begin() + 1, "--aes-xts");
    const RunResult run = run_cli(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> printed = lines_of(run.out);
    ASSERT_FALSE(printed.empty());
    printed.erase(printed.begin());  // the program's banner, which no operation prints
    EXPECT_EQ(printed, c.progress);
    for (const std::string& warning : c.warnings) EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
    // Random padding aside, the library wrote what the command wrote.
    if (c.data_size % 16 == 0) {
      EXPECT_EQ(read_file(dir / "lib.bin"), read_file(dir / "cli.bin"));
    }
  }
}

// image_digest is image-digest: the same digest, padded file and lines (the sink's, the
// command's on its streams), for each way of asking; and a digest output that names the image is
// refused as the command refuses it.
TEST(ApiMessages, ImageDigestIsWhatImageDigestWritesAndPrints) {
  TempDir dir;
  write_file(dir / "app.bin", sample_bytes(5000, 45));
  struct Case {
    const char* what;
    DigestAlgorithm algorithm;
    bool padded_output;
    bool digest_output;
  };
  const Case cases[] = {
      {"digest in hexadecimal", DigestAlgorithm::sha256, false, false},
      {"digest and padded data to files", DigestAlgorithm::sha256, true, true},
      {"SHA-384 digest to a file", DigestAlgorithm::sha384, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"image-digest", "--version", "2", "--hash",
                                     c.algorithm == DigestAlgorithm::sha384 ? "sha384" : "sha256"};
    ImageDigestRequest request{.image = Input::open(dir / "app.bin"), .algorithm = c.algorithm};
    if (c.padded_output) {
      request.padded_image = Output::path(dir / "lib-padded.bin");
      args.insert(args.end(), {"--padded-output", dir / "cli-padded.bin"});
    }
    if (c.digest_output) {
      request.digest = Output::path(dir / "lib-digest.bin");
      args.insert(args.end(), {"--output", dir / "cli-digest.bin"});
    }
    args.push_back(dir / "app.bin");
    RecordingSink sink;
    std::optional<ImageDigest> made;
    EXPECT_EQ(written_to_fds([&] { made = image_digest(request, sink); }), "");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->digest.size(), c.algorithm == DigestAlgorithm::sha384 ? 48U : 32U);
    EXPECT_EQ(made->digested_bytes, 8192U);

    const RunResult run = run_cli(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> printed = lines_of(run.out);
    ASSERT_FALSE(printed.empty());
    printed.erase(printed.begin());  // the program's banner
    std::vector<std::string> expected = sink.progress_lines;
    for (std::string& line : expected) {
      for (const char* name : {"padded.bin", "digest.bin"}) {
        const std::size_t at = line.find(std::string("lib-") + name);
        if (at != std::string::npos) line.replace(at, 4, "cli-");
      }
    }
    EXPECT_EQ(printed, expected);
    for (const std::string& warning : sink.warnings) EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
    if (c.digest_output) {
      EXPECT_EQ(read_file(dir / "lib-digest.bin"), made->digest);
      EXPECT_EQ(read_file(dir / "cli-digest.bin"), made->digest);
    } else {
      EXPECT_EQ(sink.progress_lines.back(), to_hex(made->digest));
    }
    if (c.padded_output) {
      EXPECT_EQ(read_file(dir / "lib-padded.bin"), read_file(dir / "cli-padded.bin"));
    }
  }

  std::string message;
  EXPECT_EQ(
      code_of([&] { image_digest({.image = Input::open(dir / "app.bin"), .digest = Output::path(dir / "app.bin")}); },
              &message),
      ErrorCode::bad_input);
  EXPECT_NE(message.find("app.bin"), std::string::npos) << message;
  EXPECT_EQ(read_file(dir / "app.bin"), sample_bytes(5000, 45));
}

// A call that fails writes nothing to either stream and leaves no output; its Error holds the
// lines that the command prints for the same failure, and the command's status.
TEST(ApiMessages, AFailingCallCarriesTheLinesAndStatusOfTheCommand) {
  TempDir dir;
  write_file(dir / "key.bin", sample_bytes(32, 42));
  write_file(dir / "short-key.bin", sample_bytes(20, 43));
  write_file(dir / "data.bin", sample_bytes(64, 44));
  write_file(dir / "taken.pem", text_bytes("not to be replaced"));
  struct Case {
    const char* what;
    std::function<void(MessageSink&)> call;
    std::vector<std::string> command;
  };
  const Case cases[] = {
      {"misaligned address",
       [&](MessageSink& sink) {
         cipher_flash_data({.key = Input::open(dir / "key.bin"),
                            .data = Input::open(dir / "data.bin"),
                            .output = Output::path(dir / "out.bin"),
                            .address = 0x1008},
                           sink);
       },
       {"encrypt-flash-data", "-k", dir / "key.bin", "-a", "0x1008", "-o", dir / "out.bin", dir / "data.bin"}},
      {"key file of 20 bytes",
       [&](MessageSink& sink) {
         cipher_flash_data({.direction = FlashDirection::decrypt,
                            .key = Input::open(dir / "short-key.bin"),
                            .data = Input::open(dir / "data.bin"),
                            .output = Output::path(dir / "out.bin")},
                           sink);
       },
       {"decrypt-flash-data", "-k", dir / "short-key.bin", "-a", "0", "-o", dir / "out.bin", dir / "data.bin"}},
      {"key file that exists",
       [&](MessageSink& sink) {
         generate_signing_key({.version = SchemeVersion::v2, .keyfile = dir / "taken.pem"}, sink);
       },
       {"generate-signing-key", "--version", "2", dir / "taken.pem"}},
      {"V1 key of another scheme",
       [&](MessageSink& sink) { generate_signing_key({.scheme = Scheme::ecdsa384, .keyfile = dir / "out.bin"}, sink); },
       {"generate-signing-key", "--scheme", "ecdsa384", dir / "out.bin"}},
      {"no key to digest",
       [&](MessageSink& sink) {
         digest_private_key({.key = Input::open(dir / "data.bin"), .digest = Output::path(dir / "out.bin")}, sink);
       },
       {"digest-private-key", "-k", dir / "data.bin", dir / "out.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingSink sink;
    std::optional<Error> failure;
    EXPECT_EQ(written_to_fds([&] {
                try {
                  c.call(sink);
                } catch (const Error& e) {
                  failure = e;
                }
              }),
              "");
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(exists(dir / "out.bin"));

    const RunResult run = run_cli(c.command);
    EXPECT_EQ(run.status, failure->exit_status());
    std::string printed;
    for (const std::string& line : failure->lines()) printed += line + "\n";
    EXPECT_EQ(run.err, printed);
    EXPECT_FALSE(exists(dir / "out.bin"));
  }
  EXPECT_EQ(read_file(dir / "taken.pem"), text_bytes("not to be replaced"));
}
#endif

#if !defined(_WIN32)

// Signing an image that already ends with a signature sector warns; the library hands the warning
// to the caller's sink, with the progress lines that sign-data prints, and writes nothing itself.
TEST(ApiMessages, ReSigningWarnsTheSinkAndWritesNothingToTheStreams) {
  TempDir dir;
  const Bytes signed_once = sign_image_v2(sbv2::sample_data(5000), {pem_key(key_pem("p256"))});
  write_file(dir / "signed.bin", signed_once);
  const RunResult cli = run_cli(
      {"sign-data", "--version", "2", "--keyfile", test_key("p256"), "--output", dir / "cli.bin", dir / "signed.bin"});
  ASSERT_EQ(cli.status, 0) << cli.err;
  const std::vector<std::string> expected_warning = {
      "Warning: the data file already ends with a signature sector (1 valid blocks); it is signed as data. Use "
      "--append-signatures to add a block."};
  ASSERT_EQ(lines(cli.err), expected_warning);

  struct Call {
    const char* form;
    std::function<void(MessageSink&)> sign;
  };
  const Call calls[] = {
      {"in memory", [&](MessageSink& sink) { sign_image_v2(signed_once, {pem_key(key_pem("p256"))}, {}, sink); }},
      {"files",
       [&](MessageSink& sink) {
         sign({.image = Input::open(dir / "signed.bin"),
               .output = Output::path(dir / "library.bin"),
               .keys = std::vector<KeySource>{pem_key(key_pem("p256"))}},
              sink);
       }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.form);
    RecordingSink sink;
    EXPECT_EQ(written_to_fds([&] { call.sign(sink); }), "");
    EXPECT_EQ(sink.warnings, expected_warning);
    // The command line's banner is its own; the memory form tells all but the last line, which
    // names the data file.
    std::vector<std::string> expected_progress = lines(cli.out);
    ASSERT_FALSE(expected_progress.empty());
    expected_progress.erase(expected_progress.begin());
    if (std::string(call.form) == "in memory") expected_progress.pop_back();
    EXPECT_EQ(sink.progress_lines, expected_progress);
  }
  EXPECT_EQ(without_signatures(read_file(dir / "library.bin")), without_signatures(read_file(dir / "cli.bin")));
}

// A call that fails writes nothing, and its Error carries the lines and the status with which the
// command line fails on the same input.
TEST(ApiMessages, AFailingCallWritesNothingAndThrowsWhatTheCommandLinePrints) {
  TempDir dir;
  const Bytes signed_image = sign_image_v2(sbv2::sample_data(5000), {pem_key(key_pem("p256"))});
  Bytes truncated = signed_image;
  truncated.resize(truncated.size() - 100);
  write_file(dir / "truncated.bin", truncated);
  Bytes tampered = signed_image;
  tampered[10] ^= 0x01;
  write_file(dir / "tampered.bin", tampered);
  write_file(dir / "plain.bin", sbv2::sample_data(300));
  write_file(dir / "aligned.bin", sbv2::sample_data(4096));
  // A key given as the image to sign in place: replaced, it would be lost.
  write_file(dir / "key.pem", key_pem("p256"));
  sign({.version = SchemeVersion::v1,
        .image = Input::open(dir / "plain.bin"),
        .output = Output::path(dir / "v1-signed.bin"),
        .keys = std::vector<KeySource>{pem_key(key_pem("p256"))}});
  shell("openssl ecparam -name prime256v1 -genkey -noout -out " + sbv2::quoted(dir / "other-p256.pem"));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void()> call;
    ErrorCode code;
  };
  const Case cases[] = {
      {"verify a truncated image",
       {"verify-signature", "--version", "2", "--keyfile", test_key("p256-pub"), dir / "truncated.bin"},
       [&] { verify({.image = Input::open(dir / "truncated.bin"), .key = key_pem("p256-pub")}); },
       ErrorCode::bad_input},
      {"inspect a tampered image",
       {"signature-info-v2", dir / "tampered.bin"},
       [&] { inspect({.image = Input::open(dir / "tampered.bin")}); },
       ErrorCode::verification_failed},
      {"sign with a key the scheme does not take",
       {"sign-data", "--version", "2", "--keyfile", test_key("rsa2048"), "--output", dir / "out.bin",
        dir / "plain.bin"},
       [&] {
         sign({.image = Input::open(dir / "plain.bin"),
               .output = Output::path(dir / "out.bin"),
               .keys = std::vector<KeySource>{pem_key(key_pem("rsa2048"))}});
       },
       ErrorCode::bad_key},
      {"sign a key file in place",
       {"sign-data", "--version", "2", "--keyfile", test_key("p256"), dir / "key.pem"},
       [&] { sign({.image = Input::open(dir / "key.pem"), .keys = std::vector<KeySource>{pem_key(key_pem("p256"))}}); },
       ErrorCode::bad_input},
      {"sign with pre-calculated signatures that do not pair with the public keys",
       {"sign-data", "--version", "2", "--pub-key", test_key("p256-pub"), "--signature", dir / "plain.bin",
        dir / "tampered.bin", "--output", dir / "out.bin", dir / "aligned.bin"},
       [&] {
         sign({.image = Input::open(dir / "aligned.bin"),
               .output = Output::path(dir / "out.bin"),
               .keys = PreCalculatedSignatures{
                   .public_keys = {Input::open(test_key("p256-pub"))},
                   .signatures = {Input::open(dir / "plain.bin"), Input::open(dir / "tampered.bin")}}});
       },
       ErrorCode::bad_input},
      {"sign into the key file",
       {"sign-data", "--version", "2", "--keyfile", dir / "key.pem", "--output", dir / "key.pem", dir / "plain.bin"},
       [&] {
         sign({.image = Input::open(dir / "plain.bin"),
               .output = Output::path(dir / "key.pem"),
               .keys = std::vector<KeySource>{key_input(Input::open(dir / "key.pem"))}});
       },
       ErrorCode::bad_input},
      {"verify an unsigned V1 image",
       {"verify-signature", "--version", "1", "--keyfile", test_key("p256-pub"), dir / "plain.bin"},
       [&] {
         verify({.version = SchemeVersion::v1, .image = Input::open(dir / "plain.bin"), .key = key_pem("p256-pub")});
       },
       ErrorCode::bad_input},
      {"verify a V1 image with a key that did not sign it",
       {"verify-signature", "--version", "1", "--keyfile", dir / "other-p256.pem", dir / "v1-signed.bin"},
       [&] {
         verify({.version = SchemeVersion::v1,
                 .image = Input::open(dir / "v1-signed.bin"),
                 .key = Input::open(dir / "other-p256.pem")});
       },
       ErrorCode::verification_failed},
      {"verify V1 with a pkcs11: URI",
       {"verify-signature", "--version", "1", "--keyfile", "pkcs11:token=release;object=app", dir / "v1-signed.bin"},
       [&] {
         verify({.version = SchemeVersion::v1,
                 .image = Input::open(dir / "v1-signed.bin"),
                 .key = TokenUri{"pkcs11:token=release;object=app"}});
       },
       ErrorCode::bad_input},
      {"verify V1 without a key",
       {"verify-signature", "--version", "1", dir / "v1-signed.bin"},
       [&] { verify({.version = SchemeVersion::v1, .image = Input::open(dir / "v1-signed.bin")}); },
       ErrorCode::bad_input},
      {"verify V2 without a key",
       {"verify-signature", "--version", "2", dir / "truncated.bin"},
       [&] { verify({.image = Input::open(dir / "truncated.bin")}); },
       ErrorCode::bad_input},
      {"verify with the HSM without its configuration",
       {"verify-signature", "--version", "2", "--hsm", dir / "truncated.bin"},
       [&] { verify({.image = Input::open(dir / "truncated.bin"), .key = HsmConfigKey{}}); },
       ErrorCode::bad_input},
      {"verify with a key digest that is neither hexadecimal nor a file",
       {"verify-signature", "--version", "2", "--key-digest", dir / "no-such.digest", dir / "truncated.bin"},
       [&] {
         verify({.image = Input::open(dir / "truncated.bin"),
                 .key = KeyDigests{.digests = {key_digest(dir / "no-such.digest")}}});
       },
       ErrorCode::bad_input},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult cli = run_cli(c.args);
    ASSERT_NE(cli.status, 0);
    std::optional<Error> failure;
    const std::string written = written_to_fds([&] {
      try {
        c.call();
      } catch (const Error& e) {
        failure = e;
      }
    });
    EXPECT_EQ(written, "");
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), c.code) << failure->what();
    EXPECT_EQ(failure->lines(), lines(cli.err));
    EXPECT_EQ(failure->exit_status(), cli.status);
  }
  EXPECT_FALSE(exists(dir / "out.bin"));
  EXPECT_EQ(read_file(dir / "key.pem"), key_pem("p256"));
}
#endif

// Messages go to the sink of the call that has them: two threads that sign at once, one an image
// that gets padded and one that is signed already, each get their own lines and no other.
TEST(ApiMessages, ThreadsThatSignAtOnceGetOnlyTheirOwnMessages) {
  const Bytes unaligned = sbv2::sample_data(5000);
  const Bytes signed_once = sign_image_v2(sbv2::sample_data(8192), {pem_key(key_pem("p256"))});
  const std::vector<Bytes> images = {unaligned, signed_once};
  std::vector<RecordingSink> once(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) sign_image_v2(images[i], {pem_key(key_pem("p256"))}, {}, once[i]);
  ASSERT_TRUE(once[0].warnings.empty());
  ASSERT_EQ(once[1].warnings.size(), 1U);

  constexpr int ROUNDS = 20;
  std::vector<RecordingSink> sinks(images.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < images.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < ROUNDS; ++round) {
        sign_image_v2(images[i], {pem_key(key_pem("p256"))}, {}, sinks[i]);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::vector<std::string> progress;
    std::vector<std::string> warnings;
    for (int round = 0; round < ROUNDS; ++round) {
      progress.insert(progress.end(), once[i].progress_lines.begin(), once[i].progress_lines.end());
      warnings.insert(warnings.end(), once[i].warnings.begin(), once[i].warnings.end());
    }
    EXPECT_EQ(sinks[i].progress_lines, progress) << "thread " << i;
    EXPECT_EQ(sinks[i].warnings, warnings) << "thread " << i;
  }
}

// The file forms give the reports of the memory forms, and sign as sign-data signs: in place
// without an output, V1 as well as V2.
TEST(Api, FileFormsSignVerifyAndInspectAsTheMemoryForms) {
  TempDir dir;
  const Bytes data = sbv2::sample_data(5000);
  write_file(dir / "app.bin", data);
  const SignResult made = sign({.image = Input::open(dir / "app.bin"),
                                .keys = std::vector<KeySource>{pem_key(key_pem("p256")), pem_key(key_pem("rsa3072"))}});
  EXPECT_EQ(made.signed_bytes, 8192U);
  EXPECT_EQ(made.signature_blocks, 2U);
  const Bytes image = read_file(dir / "app.bin");
  ASSERT_EQ(image.size(), 8192U + SECTOR_SIZE);

  const VerifyReport by_file = verify({.image = Input::open(dir / "app.bin"), .key = key_pem("rsa3072-pub")});
  const VerifyReport in_memory = verify_image_v2(image, key_pem("rsa3072-pub"));
  EXPECT_TRUE(by_file.verified);
  ASSERT_EQ(by_file.blocks.size(), in_memory.blocks.size());
  for (std::size_t k = 0; k < by_file.blocks.size(); ++k) {
    EXPECT_EQ(by_file.blocks[k].result, in_memory.blocks[k].result) << k;
    EXPECT_EQ(by_file.blocks[k].holds_supplied_key, in_memory.blocks[k].holds_supplied_key) << k;
  }
  const Bytes p256_digest = public_key_digest_v2(key_pem("p256-pub"));
  const VerifyReport by_digest = verify({.image = Input::bytes(image), .key = KeyDigests{.digests = {p256_digest}}});
  EXPECT_TRUE(by_digest.verified);
  EXPECT_EQ(by_digest.blocks[0].key_digest_listed, true);
  EXPECT_EQ(by_digest.blocks[1].key_digest_listed, false);

  const ImageReport inspected = inspect({.image = Input::bytes(image), .key_digests = {p256_digest}});
  EXPECT_EQ(inspected.blocks[0].public_key_digest, p256_digest);
  EXPECT_EQ(inspected.blocks[0].key_digest_listed, true);
  EXPECT_EQ(inspected.blocks[1].key_digest_listed, false);

  write_file(dir / "v1.bin", data);
  RecordingSink v1_messages;
  const SignResult v1 = sign({.version = SchemeVersion::v1,
                              .image = Input::open(dir / "v1.bin"),
                              .output = Output::path(dir / "v1-signed.bin"),
                              .keys = std::vector<KeySource>{pem_key(key_pem("p256"))}},
                             v1_messages);
  EXPECT_EQ(v1.signed_bytes, data.size());
  EXPECT_EQ(read_file(dir / "v1-signed.bin").size(), data.size() + 68);
  EXPECT_EQ(v1_messages.progress_lines,
            std::vector<std::string>{"Signed 5000 bytes of data from \"" + (dir / "v1.bin") + "\"."});
  EXPECT_TRUE(
      verify({.version = SchemeVersion::v1, .image = Input::open(dir / "v1-signed.bin"), .key = key_pem("p256-pub")})
          .verified);
}

// A record asked for in a signing request is made beside the image, tells the sink where it went,
// states the caller's options without a token's PIN, and verifies through the request form of
// verify_record; an output that names the record key is refused before anything is written.
TEST(Api, ARecordOfASigningRequestVerifiesWithVerifyRecord) {
  TempDir dir;
  write_file(dir / "app.bin", sbv2::sample_data(5000));
  const auto request = [&](const std::string& record_path) {
    return SignRequest{
        .image = Input::open(dir / "app.bin"),
        .output = Output::path(dir / "signed.bin"),
        .keys = std::vector<KeySource>{pem_key(key_pem("p256"))},
        .record = RecordOfCall{.output = Output::path(record_path),
                               .key = Input::open(test_key("rsa3072")),
                               .call = "release",
                               .parameters = {{"token", "pkcs11:token=t;pin-value=4711"}, {"final", true}}}};
  };
  EXPECT_EQ(code_of([&] { sign(request(test_key("rsa3072"))); }), ErrorCode::bad_input);
  EXPECT_FALSE(std::filesystem::exists(dir / "signed.bin"));

  RecordingSink sink;
  sign(request(dir / "signed.bin.intoto"), sink);
  ASSERT_FALSE(sink.progress_lines.empty());
  EXPECT_EQ(sink.progress_lines.back(),
            "Wrote the signed record of this run to \"" + (dir / "signed.bin.intoto") + "\".");
  const RecordVerification checked = verify_record({.record = Input::open(dir / "signed.bin.intoto"),
                                                    .public_key = Input::bytes(key_pem("rsa3072-pub")),
                                                    .image = Input::open(dir / "signed.bin")});
  EXPECT_TRUE(checked.verified) << checked.message;
  ASSERT_TRUE(checked.image_subject.has_value());
  EXPECT_EQ(checked.image_subject->name, "signed.bin");
  EXPECT_EQ(checked.predicate_type, "https://slsa.dev/provenance/v1");
  const auto parameters =
      nlohmann::json::parse(checked.statement)["predicate"]["buildDefinition"]["externalParameters"];
  EXPECT_EQ(parameters["command"], "release");
  EXPECT_EQ(parameters["token"], "pkcs11:token=t");
  EXPECT_EQ(parameters["final"], true);

  const RecordVerification other_image = verify_record({.record = Input::open(dir / "signed.bin.intoto"),
                                                        .public_key = Input::bytes(key_pem("rsa3072-pub")),
                                                        .image = Input::open(dir / "app.bin")});
  EXPECT_FALSE(other_image.verified);
  EXPECT_EQ(other_image.image_is_subject, false);
  EXPECT_NE(other_image.message.find("is not a subject of the record"), std::string::npos) << other_image.message;
  EXPECT_EQ(other_image.keyid, checked.keyid);  // the signature verified before the image was looked at
}

// remove_signature writes what remove-signature writes, tells the sink what the command prints
// after its banner, and says which blocks went.
TEST(Api, RemovingASignatureIsWhatRemoveSignatureWrites) {
  TempDir dir;
  write_file(dir / "signed.bin",
             sign_image_v2(sbv2::sample_data(5000), {pem_key(key_pem("p256")), pem_key(key_pem("rsa3072"))}));
  const RunResult cli = run_cli({"remove-signature", "--version", "2", "--pub-key", test_key("p256-pub"), "--output",
                                 dir / "cli.bin", dir / "signed.bin"});
  ASSERT_EQ(cli.status, 0) << cli.err;

  RecordingSink sink;
  const RemoveSignatureResult removed = remove_signature({.image = Input::open(dir / "signed.bin"),
                                                          .output = Output::path(dir / "library.bin"),
                                                          .public_key = Input::open(test_key("p256-pub"))},
                                                         sink);
  EXPECT_EQ(read_file(dir / "library.bin"), read_file(dir / "cli.bin"));
  std::vector<std::string> expected = lines(cli.out);
  ASSERT_FALSE(expected.empty());
  expected.erase(expected.begin());
  EXPECT_EQ(sink.progress_lines, expected);
  ASSERT_EQ(removed.removed.size(), 1U);
  EXPECT_EQ(removed.removed[0].index, 0U);
  EXPECT_EQ(removed.removed[0].public_key_digest, public_key_digest_v2(key_pem("p256-pub")));
  EXPECT_EQ(removed.remaining_blocks, 1U);
  EXPECT_FALSE(removed.sector_removed);

  EXPECT_EQ(code_of([&] {
              remove_signature({.image = Input::open(dir / "signed.bin"), .output = Output::path(dir / "none.bin")});
            }),
            ErrorCode::bad_input);
  EXPECT_FALSE(std::filesystem::exists(dir / "none.bin"));

  // A digest file is an input like a key: the record never replaces it.
  const Bytes digest = public_key_digest_v2(key_pem("p256-pub"));
  write_file(dir / "digest.bin", digest);
  EXPECT_EQ(code_of([&] {
              remove_signature({.image = Input::open(dir / "signed.bin"),
                                .output = Output::path(dir / "none.bin"),
                                .key_digest = dir / "digest.bin",
                                .record = RecordOfCall{.output = Output::path(dir / "digest.bin"),
                                                       .key = Input::open(test_key("rsa3072")),
                                                       .call = "remove-signature"}});
            }),
            ErrorCode::bad_input);
  EXPECT_EQ(read_file(dir / "digest.bin"), digest);
  EXPECT_FALSE(std::filesystem::exists(dir / "none.bin"));
}

// POSIX only: SIGINT, in a process of its own.
#if !defined(_WIN32)
// A real interrupt, in a child process: the handler stays installed for the rest of a process.
TEST(ApiInterrupt, TheInterruptKeyEndsACallWithInterrupted) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    handle_interrupts();
    std::raise(SIGINT);
    try {
      encrypt_flash(Bytes(std::size_t{1} << 20, 0), sample_bytes(32, 1), 0);
    } catch (const Error& e) {
      std::_Exit(e.code() == ErrorCode::interrupted && std::string(e.what()) == "Run cancelled by user." ? 0 : 3);
    }
    std::_Exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

#if defined(TARNSECURE_HSM)  // SoftHSM2's token comes from the test support
std::string encoded(const std::string& path) {
  std::string text;
  for (const char c : path) {
    text += c == '/' ? std::string("%2F") : c == '\\' ? std::string("%5C") : std::string(1, c);
  }
  return text;
}

std::string token_uri(const std::string& label, const std::string& pin) {
  return "pkcs11:token=" + std::string(HSM_TOKEN_LABEL) + ";object=" + label + "?pin-value=" + pin +
         "&module-path=" + encoded(hsm_token().module);
}

TEST(ApiHsm, TokenKeysSignAndAWrongPinIsAnHsmFailure) {
  const Bytes data = sbv2::sample_data(5000);
  const Bytes signed_image =
      sign_image_v2(data, {pkcs11_key(token_uri("p256", hsm_token().pin)), pem_key(key_pem("rsa3072"))});
  EXPECT_EQ(inspect_image_v2(signed_image).blocks[1].valid, true);
  EXPECT_TRUE(verify_image_v2(signed_image, key_pem("rsa3072")).verified);
  // The token's key checks the image as verify-signature --keyfile pkcs11:... does.
  const VerifyReport by_token =
      verify({.image = Input::bytes(signed_image), .key = TokenUri{token_uri("p256", hsm_token().pin)}});
  EXPECT_TRUE(by_token.verified);
  EXPECT_EQ(by_token.blocks[0].result, BlockResult::verified);
  EXPECT_EQ(by_token.blocks[1].result, BlockResult::not_signed);
  EXPECT_EQ(by_token.blocks[1].holds_supplied_key, false);

  std::string message;
  EXPECT_EQ(code_of([&] { sign_image_v2(data, {pkcs11_key(token_uri("p256", "wrong-pin"))}); }, &message),
            ErrorCode::hsm_failure);
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.find("wrong-pin"), std::string::npos) << message;

  // A key of a kind that Secure Boot V2 does not take is a key fault, from a token as from a file.
  EXPECT_EQ(code_of([&] { sign_image_v2(data, {pkcs11_key(token_uri("p521", hsm_token().pin))}); }, &message),
            ErrorCode::bad_key);
  EXPECT_NE(message.find("secp521r1"), std::string::npos) << message;
}

// What the call writes to the process's standard output and error, read at the descriptors
// themselves, so that a write past the C++ streams is caught too.
std::string written_to_descriptors(const std::function<void()>& call) {
  TempDir dir;
  const std::string path = dir / "written";
#if defined(_WIN32)
  // The C runtime's descriptors: its dup2 onto 1 and 2 sets the process's standard handles too.
  const int file = ::_open(path.c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
  const auto copy_fd = ::_dup;
  const auto move_fd = ::_dup2;
  const auto close_fd = ::_close;
  constexpr int OUTPUT_FD = 1;
  constexpr int ERROR_FD = 2;
#else
  const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  const auto copy_fd = ::dup;
  const auto move_fd = ::dup2;
  const auto close_fd = ::close;
  constexpr int OUTPUT_FD = STDOUT_FILENO;
  constexpr int ERROR_FD = STDERR_FILENO;
#endif
  EXPECT_GE(file, 0);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const int saved_out = copy_fd(OUTPUT_FD);
  const int saved_err = copy_fd(ERROR_FD);
  move_fd(file, OUTPUT_FD);
  move_fd(file, ERROR_FD);
  const auto restore = [&] {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    move_fd(saved_out, OUTPUT_FD);
    move_fd(saved_err, ERROR_FD);
    close_fd(saved_out);
    close_fd(saved_err);
    close_fd(file);
  };
  try {
    call();
  } catch (...) {
    restore();
    throw;
  }
  restore();
  const Bytes written = read_file(path);
  return std::string(written.begin(), written.end());
}

// A sink that keeps what it is given; safe to share, so that a stray line is seen, not a race.
class KeptMessages final : public MessageSink {
 public:
  void progress(std::string_view line) override { keep("progress: ", line); }
  void warning(std::string_view line) override { keep("warning: ", line); }
  std::vector<std::string> lines() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void keep(std::string_view kind, std::string_view line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::string(kind) + std::string(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A token's failure reaches the caller as the Error that the command line prints for it, and
// nothing of it reaches the process's streams.
TEST(ApiHsm, ATokenFailureIsTheCommandLinesErrorAndWritesNothing) {
  TempDir dir;
  const Bytes data = sbv2::sample_data(5000);
  write_file(dir / "app.bin", data);
  struct Case {
    std::string name;
    std::string uri;
  };
  const std::vector<Case> cases = {
      // A private key without a public object: its public numbers need the login.
      {"a wrong PIN", token_uri("private-only-p256", "wrong-pin")},
      {"no such key", token_uri("no-such-key", hsm_token().pin)},
      {"no provider library", "pkcs11:token=x;object=y?pin-value=1&module-path=%2Fnonexistent%2Flib.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult cli =
        run_cli({"sign-data", "--version", "2", "--keyfile", c.uri, "--output", dir / "signed.bin", dir / "app.bin"});
    std::optional<Error> error;
    KeptMessages messages;
    const std::string written = written_to_descriptors([&] {
      try {
        sign_image_v2(data, {pkcs11_key(c.uri)}, {}, messages);
      } catch (const Error& e) {
        error = e;
      }
    });
    EXPECT_EQ(written, "");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), ErrorCode::hsm_failure);
    EXPECT_EQ(error->exit_status(), 1);
    EXPECT_EQ(cli.status, 1);
    EXPECT_EQ(error->lines(), lines(cli.err));
    EXPECT_EQ(std::string(error->what()).find("wrong-pin"), std::string::npos) << error->what();
  }
}

#if defined(TEST_PROVIDER)
// The tests' own provider: its token "alpha" (PIN 1111) holds the P-256 pair "signer".
std::string alpha_signer_uri() {
  return "pkcs11:token=alpha;object=signer?pin-value=1111&module-path=" + encoded(TEST_PROVIDER);
}

// The caution that a token is on its last PIN try reaches the caller's sink, not the streams.
TEST(ApiHsm, TheCallersSinkGetsTheFinalTryWarning) {
  const Bytes data = sbv2::sample_data(5000);
  const std::string warning = "warning: Warning: the token \"alpha\" takes one more try: a wrong PIN now locks it.";
  for (const bool final_try : {false, true}) {
    SCOPED_TRACE(final_try);
    const ScopedEnv setting("TARNSECURE_TEST_PROVIDER", final_try ? "final-try=alpha" : "");
    KeptMessages messages;
    try {
      // The provider's signatures are no real ones: the call fails after the login, whose warning
      // has been given by then.
      sign_image_v2(data, {pkcs11_key(alpha_signer_uri())}, {}, messages);
    } catch (const Error&) {
    }
    const std::vector<std::string> got = messages.lines();
    EXPECT_EQ(std::count(got.begin(), got.end(), warning), final_try ? 1 : 0) << testing::PrintToString(got);
  }
}
#endif

// Threads that sign through one token, each with a sink of its own, each get their own lines and
// no other thread's.
TEST(ApiHsm, ThreadsSigningThroughOneTokenGetOnlyTheirOwnMessages) {
  const Bytes data = sbv2::sample_data(5000);
  KeptMessages alone;
  sign_image_v2(data, {pkcs11_key(token_uri("p256", hsm_token().pin))}, {}, alone);
  const std::vector<std::string> one_call = alone.lines();
  ASSERT_FALSE(one_call.empty());
  EXPECT_NE(std::find(one_call.begin(), one_call.end(), "progress: Signing payload using the HSM..."), one_call.end())
      << testing::PrintToString(one_call);

  constexpr int THREADS = 4;
  constexpr int ROUNDS = 3;
  std::vector<KeptMessages> sinks(THREADS);
  std::vector<std::string> failures(THREADS);
  std::vector<std::thread> running;
  for (int t = 0; t < THREADS; ++t) {
    running.emplace_back([&, t] {
      const auto i = static_cast<std::size_t>(t);
      try {
        for (int round = 0; round < ROUNDS; ++round) {
          sign_image_v2(data, {pkcs11_key(token_uri("p256", hsm_token().pin))}, {}, sinks[i]);
        }
      } catch (const Error& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& thread : running) thread.join();
  std::vector<std::string> expected;
  for (int round = 0; round < ROUNDS; ++round) expected.insert(expected.end(), one_call.begin(), one_call.end());
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    EXPECT_EQ(failures[i], "") << "thread " << i;
    EXPECT_EQ(sinks[i].lines(), expected) << "thread " << i;
  }
}

// Threads that sign through one provider share its one initialisation; each image verifies.
TEST(ApiHsm, ThreadsSignThroughOneProviderAtOnce) {
  const Bytes data = sbv2::sample_data(5000);
  for (const int threads : {2, 4}) {
    SCOPED_TRACE(threads);
    std::vector<Bytes> signed_images(static_cast<std::size_t>(threads));
    std::vector<std::string> failures(static_cast<std::size_t>(threads));
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        const auto i = static_cast<std::size_t>(t);
        try {
          for (int round = 0; round < 3; ++round) {
            signed_images[i] =
                sign_image_v2(data, {pkcs11_key(token_uri(t % 2 == 0 ? "p256" : "rsa3072", hsm_token().pin))});
          }
        } catch (const Error& e) {
          failures[i] = std::string(to_string(e.code())) + ": " + e.what();
        }
      });
    }
    for (auto& thread : running) thread.join();
    for (std::size_t i = 0; i < signed_images.size(); ++i) {
      EXPECT_EQ(failures[i], "");
      if (!failures[i].empty()) continue;
      const ImageReport inspection = inspect_image_v2(signed_images[i]);
      ASSERT_FALSE(inspection.blocks.empty());
      EXPECT_TRUE(inspection.blocks[0].valid);
    }
  }
}
#endif

// Several threads at once, on shared and on separate data, give what one thread gives.
TEST(ApiThreads, ConcurrentSigningAndEncryptionEqualSequentialResults) {
  constexpr int THREADS = 6;
  constexpr int ROUNDS = 3;
  const Bytes data = sbv2::sample_data(20000);
  const std::vector<std::string> keys = {"rsa3072", "p256", "p384"};
  std::vector<Bytes> pems;
  for (const auto& name : keys) pems.push_back(key_pem(name));
  const Bytes flash_key = sample_bytes(32, 9);
  const Bytes xts_key = sample_bytes(64, 10);

  // Sequential results.
  std::vector<Bytes> expected_signed;
  std::vector<Bytes> expected_flash;
  for (int t = 0; t < THREADS; ++t) {
    const Bytes& pem = pems[static_cast<std::size_t>(t) % pems.size()];
    expected_signed.push_back(without_signatures(sign_image_v2(data, {pem_key(pem)})));
    const Bytes plain = sample_bytes(4096 + 16 * static_cast<std::size_t>(t), static_cast<std::uint32_t>(t));
    expected_flash.push_back(encrypt_flash(plain, flash_key, 0x1000 * static_cast<std::uint64_t>(t)));
    expected_flash.push_back(encrypt_flash(plain, xts_key, 0x80 * static_cast<std::uint64_t>(t), FlashScheme::aes_xts));
  }

  TempDir dir;  // the file forms write staged outputs, one per thread
  std::vector<std::string> failures(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      try {
        const std::size_t i = static_cast<std::size_t>(t);
        const Bytes& pem = pems[i % pems.size()];
        const Bytes plain = sample_bytes(4096 + 16 * i, static_cast<std::uint32_t>(t));
        for (int round = 0; round < ROUNDS; ++round) {
          const Bytes signed_image = sign_image_v2(data, {pem_key(pem)});
          if (without_signatures(signed_image) != expected_signed[i]) failures[i] += "signed image differs; ";
          if (!verify_image_v2(signed_image, pem).verified) failures[i] += "signed image does not verify; ";
          const ImageReport report = inspect_image_v2(signed_image);
          if (!report.blocks.at(0).valid || report.blocks.at(0).public_key_digest != public_key_digest_v2(pem)) {
            failures[i] += "report differs; ";
          }
          // A callback that signs by calling the library, on this thread: the block of the same
          // contents signed with the same key holds a signature over the same digest.
          const auto by_library = [&](ByteView, DigestAlgorithm) -> Bytes {
            const Bytes other = sign_image_v2(data, {pem_key(pem)});
            const auto block =
                SignatureBlock::unpack(ByteView(other).subspan(other.size() - SECTOR_SIZE, SIG_BLOCK_SIZE));
            const Bytes signature(block->signature().begin(), block->signature().end());
            // The block holds RSA signatures reversed and ECDSA ones as r and s, little-endian.
            if (block->is_rsa()) return reversed(signature);
            const std::size_t half = block->sha384() ? 48 : 32;  // P-384, or P-256: the keys here
            return sbv2::der_signature(slice(signature, 0, half), slice(signature, half, half));
          };
          const Bytes external = sign_image_v2(data, {external_signer(pem, by_library)});
          if (without_signatures(external) != expected_signed[i]) failures[i] += "external signer differs; ";
          if (encrypt_flash(plain, flash_key, 0x1000 * i) != expected_flash[2 * i]) failures[i] += "tweaked differs; ";
          const Bytes xts = encrypt_flash(plain, xts_key, 0x80 * i, FlashScheme::aes_xts);
          if (xts != expected_flash[2 * i + 1]) failures[i] += "xts differs; ";
          if (decrypt_flash(xts, xts_key, 0x80 * i, FlashScheme::aes_xts) != plain) failures[i] += "xts back differs; ";
          if (code_of([&] { encrypt_flash(plain, Bytes(20, 0), 0); }) != ErrorCode::bad_key) failures[i] += "error; ";
          const std::string in = dir / ("plain" + std::to_string(i));
          const std::string out = dir / ("flash" + std::to_string(i));
          if (round == 0) write_file(in, plain);
          encrypt_flash_file(in, out, flash_key, 0x1000 * i);
          if (read_file(out) != expected_flash[2 * i]) failures[i] += "file form differs; ";
        }
      } catch (const std::exception& e) {
        failures[static_cast<std::size_t>(t)] += e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << "thread " << t;
}

}  // namespace
}  // namespace tarnsecure::test
