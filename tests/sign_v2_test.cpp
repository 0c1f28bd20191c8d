// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <map>

#include "common/digest.hpp"
#include "common/tool.hpp"
#include "sbv2_fixtures.hpp"
#include "secure_boot_v2/block_signer.hpp"

namespace tarnsecure::test {
namespace {

using namespace sbv2;

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Signs `data` with the keys into out.bin of the folder and returns the run.
RunResult sign(const TempDir& dir, const Bytes& data, const std::vector<std::string>& keys,
               const std::vector<std::string>& extra = {}) {
  write_file(dir / "data.bin", data);
  std::vector<std::string> args{"sign-data", "--version", "2", "-o", dir / "out.bin"};
  args = with(args, extra);
  if (!keys.empty()) {
    args.push_back("--keyfile");
    for (const auto& key : keys) args.push_back(test_key(key));
  }
  args.push_back(dir / "data.bin");
  return run_cli(args);
}

std::string signed_line(std::size_t length, const std::string& name, std::size_t blocks) {
  return "Signed " + std::to_string(length) + " bytes of data from \"" + name + "\". Signature sector now has " +
         std::to_string(blocks) + " signature blocks.";
}

std::string digest_file_hex(const std::string& key, const TempDir& dir) {
  EXPECT_EQ(run_cli({"digest-sbv2-public-key", "-k", test_key(key), "-o", dir / "digest"}).status, 0);
  return to_hex(read_file(dir / "digest"), " ");
}

// One key of each kind on 1000 bytes: the padding, the sector layout, the block fields, the
// signature as openssl checks it, and the public-key digest that signature-info-v2 prints.
TEST(SignV2, OneKeyOfEachKind) {
  for (const std::string key : {"rsa3072", "p192", "p256", "p384"}) {
    SCOPED_TRACE(key);
    TempDir dir;
    const KeyKind kind = key_kind(key);
    const Bytes data = sample_data(1000);
    const RunResult result = sign(dir, data, {key});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines(result.out),
              (std::vector<std::string>{
                  banner(), "Padding data contents by 3096 bytes so signature sector aligns at sector boundary.",
                  "1 signing key(s) found.", signed_line(4096, dir / "data.bin", 1)}));

    const Bytes image = read_file(dir / "out.bin");
    ASSERT_EQ(image.size(), 8192U);
    EXPECT_EQ(slice(image, 0, 1000), data);
    EXPECT_EQ(slice(image, 1000, 3096), Bytes(3096, 0xFF));
    EXPECT_EQ(slice(image, 4096 + BLOCK, SECTOR - BLOCK), Bytes(SECTOR - BLOCK, 0xFF));
    const Bytes blk = block_of(image, 0);
    EXPECT_EQ(blk[0], 0xE7);
    EXPECT_EQ(blk[1], kind.rsa ? 2 : 3);
    EXPECT_EQ(blk[2], kind.curve_id == 3 ? 1 : 0);
    EXPECT_EQ(blk[3], 0);
    EXPECT_EQ(get_le32(&blk[1196]), calc_crc(slice(blk, 0, 1196)));
    EXPECT_EQ(slice(blk, 1200, 16), Bytes(16, 0));
    if (kind.rsa) {
      EXPECT_EQ(slice(blk, 420, 4), (Bytes{0x01, 0x00, 0x01, 0x00}));
    } else {
      const std::size_t curve = kind.curve_id == 3 ? 52 : 36;
      const std::size_t field = kind.curve_id == 3 ? 96 : 64;
      EXPECT_EQ(blk[curve], kind.curve_id);
      const std::size_t used_end = curve + 1 + 2 * field;
      EXPECT_EQ(slice(blk, used_end, 1196 - used_end), Bytes(1196 - used_end, 0));
      if (kind.curve_id == 1) {
        EXPECT_EQ(slice(blk, 85, 16), Bytes(16, 0));
        EXPECT_EQ(slice(blk, 149, 16), Bytes(16, 0));
      }
    }
    expect_openssl_verifies(blk, signed_part(image), key);

    const RunResult info = run_cli({"signature-info-v2", dir / "out.bin"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Public key digest for block 0: " + digest_file_hex(key, dir) + "\n"), std::string::npos)
        << info.out;
  }
}

// Where the sector goes: padding, skipped padding, aligned and empty data.
TEST(SignV2, PaddingAndSectorPosition) {
  struct Case {
    std::size_t size;
    bool skip_padding;
    std::size_t signed_length;
    std::string padding_line;  // empty: no line about padding
  };
  const std::vector<Case> cases = {
      {1000, false, 4096, "Padding data contents by 3096 bytes so signature sector aligns at sector boundary."},
      {1000, true, 1000, "Skipping sector padding. Data contents are not sector aligned."},
      {4095, false, 4096, "Padding data contents by 1 bytes so signature sector aligns at sector boundary."},
      {4097, false, 8192, "Padding data contents by 4095 bytes so signature sector aligns at sector boundary."},
      {4096, true, 4096, ""},
      {8192, false, 8192, ""},
      {0, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.skip_padding ? " skip" : ""));
    TempDir dir;
    const Bytes data = sample_data(c.size);
    const RunResult result = sign(
        dir, data, {"p256"}, c.skip_padding ? std::vector<std::string>{"--skip-padding"} : std::vector<std::string>{});
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> expected{banner()};
    if (!c.padding_line.empty()) expected.push_back(c.padding_line);
    expected.push_back("1 signing key(s) found.");
    expected.push_back(signed_line(c.signed_length, dir / "data.bin", 1));
    EXPECT_EQ(lines(result.out), expected);

    const Bytes image = read_file(dir / "out.bin");
    ASSERT_EQ(image.size(), c.signed_length + SECTOR);
    EXPECT_EQ(slice(image, 0, c.size), data);
    EXPECT_EQ(slice(image, c.size, c.signed_length - c.size), Bytes(c.signed_length - c.size, 0xFF));
    expect_openssl_verifies(block_of(image, 0), signed_part(image), "p256");
  }
}

// Appending keeps the valid blocks byte for byte and adds the new ones after them, up to three.
TEST(SignV2, AppendOntoOneTwoAndThreeBlocks) {
  TempDir dir;
  const Bytes data = sample_data(5000);
  ASSERT_EQ(sign(dir, data, {"rsa3072"}).status, 0);
  const std::string image = dir / "image.bin";
  std::filesystem::rename(dir / "out.bin", image);
  const Bytes one = read_file(image);

  RunResult second = run_cli({"sign-data", "-v", "2", "--append_signatures", "-k", test_key("p256"), image});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(lines(second.out),
            (std::vector<std::string>{banner(), "Signature block 0 is valid (RSA).",
                                      "1 valid signature block(s) already present in the signature sector.",
                                      "1 signing key(s) found.", signed_line(8192, image, 2)}));
  const Bytes two = read_file(image);
  ASSERT_EQ(two.size(), one.size());
  EXPECT_EQ(slice(two, 0, 8192 + BLOCK), slice(one, 0, 8192 + BLOCK));
  expect_openssl_verifies(block_of(two, 1), signed_part(two), "p256");
  EXPECT_EQ(slice(two, 8192 + 2 * BLOCK, SECTOR - 2 * BLOCK), Bytes(SECTOR - 2 * BLOCK, 0xFF));

  // Two kept blocks leave room for one key only.
  RunResult too_many = run_cli({"sign-data", "-v", "2", "-a", "-k", test_key("p384"), test_key("p192"), image});
  EXPECT_EQ(too_many.status, 2);
  EXPECT_NE(too_many.err.find("A fatal error occurred: Number of keys (2) more than the empty signature blocks (1)."),
            std::string::npos)
      << too_many.err;
  EXPECT_EQ(read_file(image), two);

  RunResult third = run_cli({"sign-data", "-v", "2", "-a", "-k", test_key("p384"), image});
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_NE(third.out.find("2 valid signature block(s) already present in the signature sector."), std::string::npos);
  EXPECT_NE(third.out.find(signed_line(8192, image, 3)), std::string::npos);
  const Bytes three = read_file(image);
  EXPECT_EQ(slice(three, 0, 8192 + 2 * BLOCK), slice(two, 0, 8192 + 2 * BLOCK));
  expect_openssl_verifies(block_of(three, 2), signed_part(three), "p384");
  EXPECT_EQ(slice(three, 8192 + 3 * BLOCK, SECTOR - 3 * BLOCK), Bytes(SECTOR - 3 * BLOCK, 0xFF));

  RunResult full = run_cli({"sign-data", "-v", "2", "-a", "-k", test_key("p192"), image});
  EXPECT_EQ(full.status, 2);
  EXPECT_NE(full.err.find("A fatal error occurred: Up to 3 signature blocks are supported (For VELD-M only 1 signature "
                          "block is supported)."),
            std::string::npos)
      << full.err;
  EXPECT_NE(full.out.find("3 valid signature block(s) already present in the signature sector."), std::string::npos);
  EXPECT_EQ(read_file(image), three);
}

// Files in which --append-signatures finds nothing to keep are signed afresh, whole.
TEST(SignV2, AppendWithoutValidBlocksSignsAfresh) {
  TempDir signed_dir;
  ASSERT_EQ(sign(signed_dir, sample_data(4096), {"p256", "rsa3072"}).status, 0);
  Bytes block0_broken = read_file(signed_dir / "out.bin");
  block0_broken[4096 + 600] ^= 1;  // block 1 stays valid, but reading stops at block 0

  const std::string afresh =
      "No valid signature blocks found. Discarding --append-signature and proceeding to sign "
      "the image afresh.";
  struct Case {
    std::string what;
    Bytes data;
    std::size_t signed_length;
    std::vector<std::string> lines_before_keys;
  };
  const std::vector<Case> cases = {
      {"block 0 invalid", block0_broken, 8192, {afresh}},
      {"aligned unsigned", Bytes(4096, 0xFF), 4096, {afresh}},
      {"empty", {}, 0, {afresh}},
      {"unaligned",
       sample_data(1000),
       4096,
       {"Padding data contents by 3096 bytes so signature sector aligns at sector boundary."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const RunResult result = sign(dir, c.data, {"p384"}, {"--append-signatures"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> expected{banner()};
    expected.insert(expected.end(), c.lines_before_keys.begin(), c.lines_before_keys.end());
    expected.push_back("1 signing key(s) found.");
    expected.push_back(signed_line(c.signed_length, dir / "data.bin", 1));
    EXPECT_EQ(lines(result.out), expected);
    const Bytes image = read_file(dir / "out.bin");
    ASSERT_EQ(image.size(), c.signed_length + SECTOR);
    EXPECT_EQ(slice(image, 0, c.data.size()), c.data);
    expect_openssl_verifies(block_of(image, 0), signed_part(image), "p384");
  }
}

// Without --append-signatures an old sector is data like any other.
TEST(SignV2, SigningASignedImageAgainSignsItsSector) {
  TempDir dir;
  ASSERT_EQ(sign(dir, sample_data(4096), {"rsa3072"}).status, 0);
  const Bytes once = read_file(dir / "out.bin");
  const RunResult again = sign(dir, once, {"p256"});
  ASSERT_EQ(again.status, 0) << again.err;
  const Bytes twice = read_file(dir / "out.bin");
  ASSERT_EQ(twice.size(), 12288U);
  EXPECT_EQ(slice(twice, 0, 8192), once);
  expect_openssl_verifies(block_of(twice, 0), once, "p256");
}

// Keys of every kind in one run give one block each, in the order of the keys; the image
// digests are computed once per hash kind, so every block must hold the right one.
TEST(SignV2, MixedKeysInOrder) {
  TempDir dir;
  const RunResult result = sign(dir, sample_data(4096 * 3), {"p384", "rsa3072", "p192"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("3 signing key(s) found."), std::string::npos);
  const Bytes image = read_file(dir / "out.bin");
  ASSERT_EQ(image.size(), 4096U * 4);
  const std::vector<std::string> keys{"p384", "rsa3072", "p192"};
  const RunResult info = run_cli({"signature-info-v2", dir / "out.bin"});
  ASSERT_EQ(info.status, 0) << info.err;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    SCOPED_TRACE(keys[k]);
    expect_openssl_verifies(block_of(image, k), signed_part(image), keys[k]);
    EXPECT_NE(info.out.find("Public key digest for block " + std::to_string(k) + ": " + digest_file_hex(keys[k], dir)),
              std::string::npos);
  }
}

// Without --output the data file itself becomes the signed image, through a new file put in
// its place: nothing else is left in the folder.
TEST(SignV2, WithoutOutputTheDataFileIsReplaced) {
  TempDir dir;
  const std::string data_path = dir / "app.bin";
  const Bytes data = sample_data(3000);
  write_file(data_path, data);
  const RunResult result = run_exe({"sign-data", "-v", "2", "-k", test_key("rsa3072"), data_path});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find(signed_line(4096, data_path, 1)), std::string::npos);
  const Bytes image = read_file(data_path);
  ASSERT_EQ(image.size(), 8192U);
  EXPECT_EQ(slice(image, 0, 3000), data);
  expect_openssl_verifies(block_of(image, 0), signed_part(image), "rsa3072");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// Signatures made outside by the openssl command are verified, then stored in the block.
TEST(SignV2, PreCalculatedSignaturesFromOpenssl) {
  for (const std::string key : {"rsa3072", "p192", "p256", "p384"}) {
    for (const bool private_pem : {false, true}) {
      SCOPED_TRACE(key + (private_pem ? " with its private PEM" : ""));
      TempDir dir;
      const KeyKind kind = key_kind(key);
      const Bytes data = sample_data(8192, 7);
      write_file(dir / "data.bin", data);
      const std::string pem = quoted(test_key(key));
      if (kind.rsa) {
        shell("openssl dgst -sha256 -binary " + quoted(dir / "data.bin") + " > " + quoted(dir / "digest"));
        shell("openssl pkeyutl -sign -inkey " + pem + " -in " + quoted(dir / "digest") + " -out " +
              quoted(dir / "sig") +
              " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256");
      } else {
        shell("openssl dgst -" + kind.hash + " -sign " + pem + " -out " + quoted(dir / "sig") + " " +
              quoted(dir / "data.bin"));
      }
      const std::string pub = test_key(private_pem ? key : key + "-pub");
      const RunResult result = run_cli({"sign-data", "-v", "2", "--pub-key", pub, "--signature", dir / "sig", "-o",
                                        dir / "out.bin", dir / "data.bin"});
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(lines(result.out),
                (std::vector<std::string>{banner(), "Pre-calculated signatures found...", "1 signing key(s) found.",
                                          signed_line(8192, dir / "data.bin", 1)}));
      const Bytes image = read_file(dir / "out.bin");
      ASSERT_EQ(image.size(), 8192U + SECTOR);
      const Bytes blk = block_of(image, 0);
      const Bytes sig = read_file(dir / "sig");
      if (kind.rsa) {
        EXPECT_EQ(slice(blk, 812, 384), reversed(sig));
      } else {
        const std::size_t rs = kind.curve_id == 3 ? 149 : 101;
        EXPECT_EQ(der_signature(slice(blk, rs, kind.number_size), slice(blk, rs + kind.number_size, kind.number_size)),
                  sig);
      }
      expect_openssl_verifies(blk, data, key);
    }
  }
}

// Two pairs in one run: each signature with its own public key, in order.
TEST(SignV2, TwoPreCalculatedPairs) {
  TempDir dir;
  write_file(dir / "data.bin", sample_data(4096));
  shell("openssl dgst -sha384 -sign " + quoted(test_key("p384")) + " -out " + quoted(dir / "a.sig") + " " +
        quoted(dir / "data.bin"));
  shell("openssl dgst -sha256 -sign " + quoted(test_key("p256")) + " -out " + quoted(dir / "b.sig") + " " +
        quoted(dir / "data.bin"));
  const RunResult result =
      run_cli({"sign-data", "-v", "2", "--pub-key", test_key("p384-pub"), test_key("p256-pub"), "--signature",
               dir / "a.sig", dir / "b.sig", "-o", dir / "out.bin", dir / "data.bin"});
  ASSERT_EQ(result.status, 0) << result.err;
  const Bytes image = read_file(dir / "out.bin");
  expect_openssl_verifies(block_of(image, 0), signed_part(image), "p384");
  expect_openssl_verifies(block_of(image, 1), signed_part(image), "p256");
}

// Every refusal: the exit status, the message, no output file, and the inputs as they were,
// also when the data file itself would have been replaced.
TEST(SignV2, RefusalsLeaveNoOutputAndInputsUnchanged) {
  TempDir dir;
  const std::string data = dir / "data.bin";
  const std::string odd = dir / "odd.bin";
  const std::string out = dir / "out.bin";
  const std::string key = dir / "key.pem";
  const std::string garbled = dir / "garbled.pem";
  write_file(data, sample_data(4096));
  write_file(odd, sample_data(1000));
  write_file(key, read_file(test_key("p256")));
  write_file(garbled, "-----BEGIN EC PRIVATE KEY-----\nnot a key\n-----END EC PRIVATE KEY-----\n");
  write_file(dir / "hsm.ini", "[hsm_config]\n");
  shell("openssl dgst -sha256 -sign " + quoted(test_key("p256")) + " -out " + quoted(dir / "p256.sig") + " " +
        quoted(odd));  // over other data than data.bin
  shell("openssl dgst -sha256 -sign " + quoted(test_key("p256")) + " -out " + quoted(dir / "data.sig") + " " +
        quoted(data));
  std::vector<std::string> inputs{data, odd, key, garbled, dir / "p256.sig", dir / "data.sig"};
  std::map<std::string, Bytes> before;
  for (const auto& path : inputs) before[path] = read_file(path);

  struct Case {
    std::string what;
    std::vector<std::string> args;  // after "sign-data -v 2"
    int status;
    std::string message;  // in the error stream
  };
  const std::string k1 = test_key("rsa3072");
  const std::string k2 = test_key("p384");
  const std::string k3 = test_key("p192");
  const std::vector<Case> cases = {
      {"four keys",
       {"-k", k1, k2, k3, key, "-o", out, data},
       2,
       "Number of keys (4) more than the empty signature blocks (3)."},
      {"no key", {"-o", out, data}, 2, "Signature Block generation failed."},
      {"counts differ",
       {"--pub-key", k1, "--signature", dir / "data.sig", dir / "data.sig", "-o", out, data},
       2,
       "Number of public keys (1) not equal to the number of signatures (2)."},
      {"signature over other data",
       {"--pub-key", test_key("p256-pub"), "--signature", dir / "p256.sig", "-o", out, data},
       2,
       "A fatal error occurred: Signature verification failed: Invalid Signature\nThe pre-calculated signature has not "
       "been signed using the given public key.\n"},
      {"signature of another key",
       {"--pub-key", test_key("p384-pub"), "--signature", dir / "data.sig", "-o", out, data},
       2,
       "Signature verification failed: Invalid Signature\n"},
      {"signature in place",
       {"--pub-key", test_key("p384-pub"), "--signature", dir / "data.sig", data},
       2,
       "Signature verification failed: Invalid Signature\n"},
      {"unaligned with signature",
       {"--pub-key", key, "--signature", dir / "p256.sig", "-o", out, odd},
       2,
       "Secure Boot V2 requires the signature block to start from a 4KB aligned sector but the datafile supplied is "
       "not sector aligned."},
      {"unaligned with signature, skip padding",
       {"--skip-padding", "--pub-key", key, "--signature", dir / "p256.sig", "-o", out, odd},
       2,
       "Secure Boot V2 requires the signature block to start from a 4KB aligned sector"},
      {"third key refused", {"-k", k1, k2, test_key("p521"), "-o", out, data}, 2, "Key file uses incorrect curve."},
      {"short RSA key in place",
       {"-k", k1, test_key("rsa2048"), data},
       2,
       "Key file has length 2048 bits. Secure boot v2 only supports RSA-3072."},
      {"key text that does not parse",
       {"-k", garbled, "-o", out, data},
       1,
       "Note: This error originates from the cryptography module."},
      {"output is the data file",
       {"-k", key, "-o", dir / "./data.bin", data},
       2,
       "The input \"" + data + "\" and output \"" + (dir / "./data.bin") + "\" should not be the same!"},
      {"output is a key file",
       {"-k", k1, key, "-o", key, data},
       2,
       "The input \"" + key + "\" and output \"" + key + "\" should not be the same!"},
      {"hsm without config",
       {"--hsm", "-k", key, "-o", out, data},
       2,
       "Config file is required to generate signature using an external HSM."},
#ifdef TARNSECURE_HSM
      {"hsm configuration without its section",
       {"--hsm", "--hsm-config", dir / "hsm.ini", "-o", out, data},
       2,
       "A fatal error occurred: Incorrect HSM config file format ("},
#else
      {"hsm without its support", {"--hsm", "--hsm-config", dir / "hsm.ini", "-o", out, data}, 1, "PKCS#11"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult result = run_cli(with({"sign-data", "-v", "2"}, c.args));
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("Signed "), std::string::npos);
    EXPECT_FALSE(exists(out));
    for (const auto& path : inputs) EXPECT_EQ(read_file(path), before[path]) << path;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
              static_cast<std::ptrdiff_t>(inputs.size() + 1));
  }
}

// An image of several read pieces, the last one short, signed with keys of both hash kinds in
// one run and padded, then given one more block: each block holds the digest of exactly the
// bytes before the sector.
TEST(SignV2, ImageOfSeveralReadPieces) {
  TempDir dir;
  const std::size_t size = (std::size_t{5} << 19) + 100;
  const std::size_t padded = (size / SECTOR + 1) * SECTOR;
  const Bytes data = sample_data(size, 3);
  const RunResult first = sign(dir, data, {"p384", "rsa3072"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find(signed_line(padded, dir / "data.bin", 2)), std::string::npos) << first.out;
  const Bytes image = read_file(dir / "out.bin");
  ASSERT_EQ(image.size(), padded + SECTOR);
  EXPECT_EQ(slice(image, 0, size), data);
  EXPECT_EQ(slice(image, size, padded - size), Bytes(padded - size, 0xFF));
  expect_openssl_verifies(block_of(image, 0), signed_part(image), "p384");
  expect_openssl_verifies(block_of(image, 1), signed_part(image), "rsa3072");

  const RunResult second =
      run_cli({"sign-data", "-v", "2", "-a", "-k", test_key("p256"), "-o", dir / "again.bin", dir / "out.bin"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find(signed_line(padded, dir / "out.bin", 3)), std::string::npos) << second.out;
  const Bytes again = read_file(dir / "again.bin");
  ASSERT_EQ(again.size(), image.size());
  EXPECT_EQ(slice(again, 0, padded + 2 * BLOCK), slice(image, 0, padded + 2 * BLOCK));
  expect_openssl_verifies(block_of(again, 2), signed_part(again), "p256");
}

// POSIX only: /dev/stdin, /proc and FIFOs.
#if !defined(_WIN32)
// Data that can be read only once (a pipe) is signed like a file, appended signatures included,
// and so is a file whose size says nothing of its content.
TEST(SignV2, DataFromAPipe) {
  TempDir dir;
  const Bytes data = sample_data(6000);
  write_file(dir / "data.bin", data);
  const std::string exe = quoted(TARNSECURE_EXE);
  const std::string once = shell("cat " + quoted(dir / "data.bin") + " | " + exe + " sign-data -v 2 -k " +
                                 quoted(test_key("rsa3072")) + " -o " + quoted(dir / "signed.bin") + " /dev/stdin");
  EXPECT_NE(once.find(signed_line(8192, "/dev/stdin", 1)), std::string::npos) << once;
  const Bytes image = read_file(dir / "signed.bin");
  ASSERT_EQ(image.size(), 8192U + SECTOR);
  EXPECT_EQ(slice(image, 0, data.size()), data);
  expect_openssl_verifies(block_of(image, 0), signed_part(image), "rsa3072");

  const std::string twice = shell("cat " + quoted(dir / "signed.bin") + " | " + exe + " sign-data -v 2 -a -k " +
                                  quoted(test_key("p256")) + " -o " + quoted(dir / "twice.bin") + " /dev/stdin");
  EXPECT_NE(twice.find("1 valid signature block(s) already present in the signature sector."), std::string::npos);
  const Bytes appended = read_file(dir / "twice.bin");
  ASSERT_EQ(appended.size(), image.size());
  EXPECT_EQ(slice(appended, 0, 8192 + BLOCK), slice(image, 0, 8192 + BLOCK));
  expect_openssl_verifies(block_of(appended, 1), signed_part(appended), "p256");

  // A file that says it is empty but is not: all of it is signed.
  const std::string proc = "/proc/self/mountinfo";
  ASSERT_EQ(std::filesystem::file_size(proc), 0U);
  const RunResult from_proc = run_cli({"sign-data", "-v", "2", "-k", test_key("p256"), "-o", dir / "proc.bin", proc});
  ASSERT_EQ(from_proc.status, 0) << from_proc.err;
  const Bytes proc_image = read_file(dir / "proc.bin");
  ASSERT_GE(proc_image.size(), 2 * SECTOR);
  EXPECT_NE(proc_image[0], 0xFF);
  expect_openssl_verifies(block_of(proc_image, 0), signed_part(proc_image), "p256");
}

// An output written through (a pipe here) receives the signed image only once every signature
// is made: nothing at all when the run fails.
TEST(SignV2, WrittenThroughOutputGetsNothingFromAFailedRun) {
  TempDir dir;
  const std::string data = dir / "data.bin";
  write_file(data, sample_data(8192));
  shell("openssl dgst -sha256 -sign " + quoted(test_key("p256")) + " -out " + quoted(dir / "other.sig") + " " +
        quoted(test_key("p256-pub")));  // over other data
  const std::string fifo = dir / "out.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A reader that waits for no writer: it meets the end at once when none ever came.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  const RunResult refused = run_cli(
      {"sign-data", "-v", "2", "--pub-key", test_key("p256-pub"), "--signature", dir / "other.sig", "-o", fifo, data});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("Signature verification failed: Invalid Signature"), std::string::npos) << refused.err;
  std::uint8_t byte = 0;
  EXPECT_EQ(read(reader, &byte, 1), 0);

  // The whole image fits into the pipe's buffer.
  const RunResult result = run_cli({"sign-data", "-v", "2", "-k", test_key("p256"), "-o", fifo, data});
  ASSERT_EQ(result.status, 0) << result.err;
  Bytes image(3 * 8192);
  const ssize_t n = read(reader, image.data(), image.size());
  close(reader);
  ASSERT_EQ(n, 8192 + static_cast<ssize_t>(SECTOR));
  image.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(slice(image, 0, 8192), read_file(data));
  expect_openssl_verifies(block_of(image, 0), signed_part(image), "p256");
}
#endif

// An output that cannot be created is reported after every refusal of the signing itself.
TEST(SignV2, OutputFailureComesAfterTheSigningRefusals) {
  TempDir dir;
  const std::string data = dir / "data.bin";
  write_file(data, sample_data(8192));
  shell("openssl dgst -sha256 -sign " + quoted(test_key("p256")) + " -out " + quoted(dir / "data.sig") + " " +
        quoted(data));
  const std::string out = dir / "missing/out.bin";

  const RunResult unwritable = run_cli({"sign-data", "-v", "2", "-k", test_key("p384"), "-o", out, data});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.err.find("OSError: Cannot create \"" + out + "\""), std::string::npos) << unwritable.err;

  // A signature of another key, checked over the SHA-384 digest: the data is hashed and the
  // output tried before the refusal.
  const RunResult refused = run_cli(
      {"sign-data", "-v", "2", "--pub-key", test_key("p384-pub"), "--signature", dir / "data.sig", "-o", out, data});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("Signature verification failed: Invalid Signature"), std::string::npos) << refused.err;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
}

TEST(SignV2, NoKeyLogsTheCountBeforeFailing) {
  TempDir dir;
  const RunResult result = sign(dir, sample_data(4096), {});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(lines(result.out), (std::vector<std::string>{banner(), "0 signing key(s) found."}));
  EXPECT_EQ(lines(result.err),
            (std::vector<std::string>{"", "A fatal error occurred: Signature Block generation failed."}));
}

// An existing output file stays as it was when the run fails.
TEST(SignV2, RefusalKeepsAnExistingOutput) {
  TempDir dir;
  write_file(dir / "out.bin", "previous image");
  const RunResult result = sign(dir, sample_data(4096), {"rsa3072", "p256", "p384", "p192"});
  EXPECT_EQ(result.status, 2);
  const Bytes kept = read_file(dir / "out.bin");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "previous image");
}

// A private key whose private part does not belong to the public key in its file (one flipped
// bit) would sign blocks that the chip refuses. Every command that loads it as a private key
// refuses it, and nothing is written.
TEST(SignV2, DamagedKeysAreRefusedAndNothingIsWritten) {
  TempDir dir;
  const std::string data = dir / "data.bin";
  const Bytes content = sample_data(5000);
  write_file(data, content);
  const std::string out = dir / "out.bin";
  const std::string refused =
      "A fatal error occurred: The private key does not belong to the public key that the key file holds; the key "
      "file may be damaged.";
  struct Case {
    std::string key;
    std::vector<std::string> args;  // the damaged key file follows "-k"
  };
  std::vector<Case> cases;
  for (const std::string key : {"p192", "p256", "p384", "rsa3072"}) {
    cases.push_back({key, {"sign-data", "-v", "2", "-k", "", "-o", out, data}});
    cases.push_back({key, {"sign-data", "-v", "2", "-k", test_key("p256"), "", "-o", out, data}});
    cases.push_back({key, {"sign-data", "-v", "2", "-k", ""}});  // in place: the data file follows
    cases.push_back({key, {"extract-public-key", "-v", "2", "-k", "", out}});
  }
  cases.push_back({"p256", {"sign-data", "-v", "1", "-k", "", "-o", out, data}});
  cases.push_back({"p256", {"digest-private-key", "-k", "", out}});
  for (auto& c : cases) {
    const std::string damaged = damaged_key(dir, c.key);
    shell("openssl pkey -noout -in " + quoted(damaged));  // the file itself reads as a key
    std::replace(c.args.begin(), c.args.end(), std::string(), damaged);
    if (c.args.back() == damaged) c.args.push_back(data);
    SCOPED_TRACE(c.key + ": " + c.args[0] + " " + c.args[2] + " " + c.args.back());
    const RunResult result = run_exe(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(refused), std::string::npos) << result.err;
    EXPECT_FALSE(exists(out));
    EXPECT_EQ(read_file(data), content);
  }
  // Verifying needs the public part alone, which the damage leaves whole.
  for (const std::string key : {"p256", "rsa3072"}) {
    SCOPED_TRACE("verify-signature with a damaged " + key + " key");
    ASSERT_EQ(run_exe({"sign-data", "-v", "2", "-k", test_key(key), "-o", out, data}).status, 0);
    const RunResult verified = run_exe({"verify-signature", "-v", "2", "-k", damaged_key(dir, key), out});
    EXPECT_EQ(verified.status, 0) << verified.err;
  }
}

// Every key source goes through one path: a signature that does not verify with its source's
// public key is never built into a block, whatever made it, and the message names the fault by
// where the signature came from. A good one gives the block that openssl verifies.
TEST(SignV2, OnePathChecksTheSignatureOfEverySource) {
  namespace core = tarnsecure::sbv2;
  const Bytes contents = sample_data(4096, 5);
  const std::string made_here =
      "The signature just made does not verify with the key's public key; the key file may be damaged.";
  const std::string handed_in =
      "Signature verification failed: Invalid Signature\nThe pre-calculated signature has not been signed using the "
      "given public key.";
  for (const std::string name : {"rsa3072", "p192", "p256", "p384"}) {
    SCOPED_TRACE(name);
    const auto signer_of = [&name] { return core::private_key_signer(load_key(test_key(name))); };
    // Signs another digest than the one it is given: a valid signature that is not the contents'.
    const core::DigestSigner astray = [&signer_of](ByteView digest) {
      Bytes other(digest.begin(), digest.end());
      other[0] ^= 1;
      return signer_of().sign(other);
    };
    for (const auto origin : {core::SignatureOrigin::MadeHere, core::SignatureOrigin::HandedIn}) {
      std::vector<core::BlockSigner> signers;
      signers.push_back({load_key(test_key(name + "-pub")), astray, origin});
      core::ContentDigests digests(contents);
      try {
        core::make_signature_blocks(signers, digests);
        ADD_FAILURE() << "a block was made";
      } catch (const FatalError& e) {
        EXPECT_EQ(e.what(), origin == core::SignatureOrigin::MadeHere ? made_here : handed_in);
      }
    }
    std::vector<core::BlockSigner> good;
    good.push_back(signer_of());
    good.push_back(core::external_signer(load_key(test_key(name + "-pub")), signer_of().sign));
    core::ContentDigests digests(contents);
    const Bytes blocks = core::make_signature_blocks(good, digests);
    ASSERT_EQ(blocks.size(), 2 * BLOCK);
    expect_openssl_verifies(slice(blocks, 0, BLOCK), contents, name);
    expect_openssl_verifies(slice(blocks, BLOCK, BLOCK), contents, name);
  }
}

}  // namespace
}  // namespace tarnsecure::test
