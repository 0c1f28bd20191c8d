// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <map>

#include "common/digest.hpp"
#include "sbv2_fixtures.hpp"
#include "tarnsecure/api.hpp"

namespace tarnsecure::test {
namespace {

using namespace sbv2;

// Compared with the whole of stderr, so the leading and trailing newlines count. Tests that also
// expect warnings put them in front of it, since the command writes them before this closing
// error.
const std::string NOT_VERIFIED =
    "\nA fatal error occurred: Checked all blocks. Signature could not be verified with the provided key.\n";

// This and the other block lines carry no newline, because they are compared with stdout already
// split by lines(). The flag picks the scheme name: n = 1 with rsa false gives "Signature block 1
// is valid (ECDSA)."
std::string valid_line(std::size_t n, bool rsa) {
  return "Signature block " + std::to_string(n) + " is valid (" + (rsa ? "RSA" : "ECDSA") + ").";
}
std::string success_line(std::size_t n, bool rsa) {
  return "Signature block " + std::to_string(n) + " verification successful using the supplied key (" +
         (rsa ? "RSA" : "ECDSA") + ").";
}
std::string not_signed_line(std::size_t n) {
  return "Signature block " + std::to_string(n) + " is not signed by the supplied key. Checking the next block...";
}
std::string invalid_line(std::size_t n) { return "Signature block " + std::to_string(n) + " invalid. Skipping."; }
// Unlike the block lines, this one ends in a newline: it is compared with raw stderr, where
// warnings for several blocks and NOT_VERIFIED are simply concatenated.
std::string other_key_warning(std::size_t n) {
  return "Warning: Signature block " + std::to_string(n) +
         " holds another public key than the supplied one, which the chip would check and verify with instead.\n";
}

// Signs `data` with the keys, in order, and returns the signed image's path.
std::string make_image(const TempDir& dir, const Bytes& data, const std::vector<std::string>& keys,
                       const std::string& name = "image.bin", bool skip_padding = false) {
  // The input is rewritten under the same name on each call, so several images can be made in one
  // directory only if they differ in `name`. The file stays behind afterwards, and
  // ImagesReadInPieces signs it again.
  write_file(dir / "data.bin", data);
  std::vector<std::string> args{"sign-data", "-v", "2", "-o", dir / name};
  if (skip_padding) args.push_back("--skip-padding");
  args.push_back("-k");
  // One -k takes the whole list, and the order of the list becomes the order of the blocks:
  // keys[0] signs block 0, keys[1] block 1.
  for (const auto& key : keys) args.push_back(test_key(key));
  args.push_back(dir / "data.bin");
  const RunResult result = run_cli(args);
  // An ASSERT macro can't be used in a function that returns a value, so a failed signing is
  // recorded here and the path is returned all the same. The caller then goes on with an image
  // that may not exist.
  EXPECT_EQ(result.status, 0) << result.err;
  return dir / name;
}

// `key` is a path, not a fixture name, so callers wrap names in test_key(). Extra options go in
// ahead of the image, which stays the last argument.
RunResult verify(const std::string& image, const std::string& key, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"verify-signature", "--version", "2", "--keyfile", key};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(image);
  return run_cli(args);
}

// Rewrites one byte of block k and puts its CRC right, so that the block stays valid.
void rewrite_block_byte(const std::string& image_path, std::size_t k, std::size_t offset, std::uint8_t value) {
  Bytes image = read_file(image_path);
  // The blocks sit in the last sector of the file, so their place is counted from the end and
  // doesn't depend on the length of the data. The file must hold at least one sector, or the
  // unsigned subtraction wraps.
  const std::size_t start = image.size() - SECTOR + BLOCK * k;
  image[start + offset] = value;
  // The CRC covers bytes 0 to 1195 of the block and is stored little-endian right behind them. It
  // must be computed after the byte is changed, and `offset` must stay below 1196, or the CRC
  // written here overwrites the change.
  put_le32(&image[start + 1196], calc_crc(ByteView(image).subspan(start, 1196)));
  write_file(image_path, image);
}

TEST(VerifyV2, OneRsaBlockLogsInOrder) {
  TempDir dir;
  const std::string image = make_image(dir, sample_data(4096), {"rsa3072"});
  const RunResult result = verify(image, test_key("rsa3072-pub"));
  EXPECT_EQ(result.status, 0) << result.err;
  // A success doesn't end the run: the two unused positions after block 0 are still looked at and
  // reported as invalid.
  EXPECT_EQ(lines(result.out), (std::vector<std::string>{banner(), valid_line(0, true), success_line(0, true),
                                                         invalid_line(1), invalid_line(2)}));
  EXPECT_EQ(result.err, "");
}

// Three blocks, each checked with the key of one block only, as a private and as a public PEM.
TEST(VerifyV2, ThreeBlocksCheckedWithOneKey) {
  TempDir dir;
  const std::vector<std::string> keys{"rsa3072", "p256", "p384"};
  const std::string image = make_image(dir, sample_data(10000), keys);
  for (std::size_t signer = 0; signer < keys.size(); ++signer) {
    // Three keys with two suffixes give six runs over the same image, such as "p256" and then
    // "p256-pub". The public half alone must give the same output as the private key.
    for (const std::string suffix : {"", "-pub"}) {
      SCOPED_TRACE(keys[signer] + suffix);
      const RunResult result = verify(image, test_key(keys[signer] + suffix));
      EXPECT_EQ(result.status, 0) << result.err;
      const bool rsa = signer == 0;
      std::vector<std::string> expected{banner()};
      // Each block gives two lines, whichever of them matches. With signer = 1 the expected order
      // is valid 0 and not signed 0, valid 1 and success 1, valid 2 and not signed 2, so blocks
      // after the match are still checked. Only block 0 is RSA.
      for (std::size_t n = 0; n < keys.size(); ++n) {
        expected.push_back(valid_line(n, n == 0));
        expected.push_back(n == signer ? success_line(n, rsa) : not_signed_line(n));
      }
      EXPECT_EQ(lines(result.out), expected);
      EXPECT_EQ(result.err, "") << "blocks of other keys hold their own keys: no warning";
    }
  }
}

// A key that made none of the blocks: of the other scheme, or of the same scheme on another curve.
TEST(VerifyV2, KeyThatSignedNoBlock) {
  TempDir dir;
  const std::string rsa_image = make_image(dir, sample_data(4096), {"rsa3072"}, "rsa.bin");
  const std::string ecdsa_image = make_image(dir, sample_data(4096), {"p256", "p192"}, "ecdsa.bin");
  struct Case {
    std::string image;
    std::string key;
    std::vector<std::string> lines;
  };
  // The lines leave out the banner, which the loop adds in front. A block by another key is still
  // reported as valid, since that line speaks of the block's own integrity and not of who signed
  // it. Only an empty position is called invalid.
  const std::vector<Case> cases = {
      {rsa_image, "p256-pub", {valid_line(0, true), not_signed_line(0), invalid_line(1), invalid_line(2)}},
      {ecdsa_image,
       "rsa3072",
       {valid_line(0, false), not_signed_line(0), valid_line(1, false), not_signed_line(1), invalid_line(2)}},
      {ecdsa_image,
       "p384-pub",
       {valid_line(0, false), not_signed_line(0), valid_line(1, false), not_signed_line(1), invalid_line(2)}},
      {make_image(dir, sample_data(4096), {"p384"}, "p384.bin"),
       "p256",
       {valid_line(0, false), not_signed_line(0), invalid_line(1), invalid_line(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image + " " + c.key);
    const RunResult result = verify(c.image, test_key(c.key));
    EXPECT_EQ(result.status, 2);
    std::vector<std::string> expected{banner()};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines(result.out), expected);
    EXPECT_EQ(result.err, NOT_VERIFIED);
  }
}

// Any changed byte of the data stops the run at the first valid block, with both digests.
TEST(VerifyV2, ChangedDataIsADigestMismatch) {
  for (const std::string key : {"rsa3072", "p384"}) {
    // The 8000 bytes are padded to 8192 on signing, so position 8191 lies in the padding and shows
    // that the digest covers it too. Positions 0 and 2047 lie in the data itself.
    for (const std::size_t position : {std::size_t{0}, std::size_t{2047}, std::size_t{8191}}) {
      SCOPED_TRACE(key + " byte " + std::to_string(position));
      TempDir dir;
      const std::string image_path = make_image(dir, sample_data(8000), {key, "p256"});
      Bytes image = read_file(image_path);
      // Flipping a bit changes the byte whatever it held, where storing a fixed value might leave
      // it as it was.
      image[position] ^= 0x20;
      write_file(image_path, image);

      const bool sha384 = key == "p384";
      const Bytes data = signed_part(image);
      // `image` already holds the changed byte, so this is the digest the command should compute.
      // The digest kind follows block 0: SHA-384 for p384, SHA-256 for rsa3072.
      const Bytes actual = sha384 ? sha384_digest(data) : sha256_digest(data);
      // The digest in the block begins at byte 4 and is 48 or 32 bytes long, which the size of
      // `actual` supplies. The change was made in front of the signature sector, so this is still
      // the digest from signing.
      const Bytes stored = slice(block_of(image, 0), 4, actual.size());
      // The p256 key made block 1, yet that block is never reached: the mismatch at block 0 ends
      // the run, and stdout stops after the first valid line.
      const RunResult result = verify(image_path, test_key("p256"));
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(lines(result.out), (std::vector<std::string>{banner(), valid_line(0, key == "rsa3072")}));
      EXPECT_EQ(result.err,
                "\nA fatal error occurred: Signature block image digest does not match the actual image "
                "digest " +
                    byte_string_literal(actual) + ". Expected " + byte_string_literal(stored) + ".\n");
    }
  }
}

TEST(VerifyV2, FileSizes) {
  TempDir dir;
  // With no data at all the image is just the signature sector, the smallest file that verifies.
  const std::string sector_only = make_image(dir, {}, {"p256"}, "sector.bin");
  const std::string unaligned = make_image(dir, sample_data(4196), {"p256"}, "unaligned.bin", true);
  // Pins the premise of the unaligned cases: 4196 bytes of data and a 4096-byte sector make 8292,
  // which is 100 more than a multiple of 4096.
  ASSERT_EQ(read_file(unaligned).size(), 8292U);
  write_file(dir / "empty.bin", "");
  write_file(dir / "short.bin", Bytes(4095, 0xFF));
  const std::string size_message = "Invalid datafile. Data size should be non-zero & a multiple of 4096.";
  const std::string small_message = "Invalid datafile. File too small (must be at least 4096 bytes).";
  struct Case {
    std::string file;
    bool skip_padding;
    std::string message;  // empty: verified
  };
  // The two options lead to different size checks. By default the size must be a non-zero multiple
  // of 4096, which 0, 4095 and 8292 all fail. With --skip-padding only the minimum of 4096
  // remains, so 8292 passes while 0 and 4095 get the other message.
  const std::vector<Case> cases = {
      {sector_only, false, ""},
      {sector_only, true, ""},
      {unaligned, false, size_message},
      {unaligned, true, ""},
      {dir / "empty.bin", false, size_message},
      {dir / "empty.bin", true, small_message},
      {dir / "short.bin", false, size_message},
      {dir / "short.bin", true, small_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.skip_padding ? " --skip-padding" : ""));
    const RunResult result =
        verify(c.file, test_key("p256-pub"),
               c.skip_padding ? std::vector<std::string>{"--skip-padding"} : std::vector<std::string>{});
    if (c.message.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_NE(result.out.find(success_line(0, false)), std::string::npos);
    } else {
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.err, "\nA fatal error occurred: " + c.message + "\n");
      // Only the banner is printed, so the size is rejected before any block is reported.
      EXPECT_EQ(lines(result.out), std::vector<std::string>{banner()});
    }
  }
}

// Invalid positions are skipped, and the positions after them are still checked.
TEST(VerifyV2, InvalidBlocksAreSkipped) {
  TempDir dir;
  // Two sectors of plain data have an acceptable size, so the run gets as far as the blocks and
  // finds none in the last sector. That is a failure with status 2, not an image without anything
  // to check.
  write_file(dir / "unsigned.bin", sample_data(8192));
  const RunResult none = verify(dir / "unsigned.bin", test_key("p256"));
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(lines(none.out), (std::vector<std::string>{banner(), invalid_line(0), invalid_line(1), invalid_line(2)}));
  EXPECT_EQ(none.err, NOT_VERIFIED);

  const std::string image_path = make_image(dir, sample_data(4096), {"p384", "rsa3072"});
  Bytes image = read_file(image_path);
  // The data fills exactly one sector, so block 0 starts at 4096. Its byte 1100 is inside the 1196
  // bytes under the CRC, and the CRC is left as it was, unlike in rewrite_block_byte.
  image[4096 + 1100] ^= 1;  // block 0 fails its CRC
  write_file(image_path, image);
  const RunResult second = verify(image_path, test_key("rsa3072"));
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(lines(second.out), (std::vector<std::string>{banner(), invalid_line(0), valid_line(1, true),
                                                         success_line(1, true), invalid_line(2)}));
}

// ECDSA blocks whose hash kind and curve id are not a pair that signing writes are blocks the
// key did not sign, even though the signature in them is the key's. The curve id is part of the
// public key that the block holds, so a changed one is also warned about.
TEST(VerifyV2, EcdsaBlockWithUnknownOrMismatchedKinds) {
  struct Case {
    std::string key;
    std::size_t offset;
    std::uint8_t value;
    bool other_key;  // the change makes the block hold another public key
  };
  // The hash kind is byte 2. The curve id follows the digest that starts at byte 4, so it is at 4
  // + 32 = 36 in a SHA-256 block and at 4 + 48 = 52 in a SHA-384 block. Changing the hash kind
  // leaves the stored public key alone, hence no warning for that case.
  const std::vector<Case> cases = {
      {"p256", 36, 3, true},  // SHA-256 block naming P-384
      {"p256", 36, 1, true},  // P-192 curve id for a P-256 signature
      {"p256", 36, 9, true},  // unknown curve id
      {"p256", 2, 2, false},  // unknown hash kind
      {"p192", 36, 3, true},  // SHA-256 block naming P-384
      {"p384", 52, 2, true},  // SHA-384 block naming P-256
      {"p384", 52, 0, true},  // unknown curve id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " byte " + std::to_string(c.offset) + " = " + std::to_string(c.value));
    TempDir dir;
    const std::string image = make_image(dir, sample_data(4096), {c.key});
    // The untouched image must verify first. Otherwise the failure expected below could come from
    // the signing and not from the changed byte.
    ASSERT_EQ(verify(image, test_key(c.key)).status, 0);
    rewrite_block_byte(image, 0, c.offset, c.value);
    const RunResult result = verify(image, test_key(c.key));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(lines(result.out), (std::vector<std::string>{banner(), valid_line(0, false), not_signed_line(0),
                                                           invalid_line(1), invalid_line(2)}));
    // The warning comes before the fatal error, and stderr must hold nothing else.
    EXPECT_EQ(result.err, (c.other_key ? other_key_warning(0) : "") + NOT_VERIFIED);
  }
}

// A block whose signature the supplied key made but which holds another public key, with its
// CRC put right: the chip checks the stored key against its eFuse digest and verifies with it,
// so the block is not one the supplied key signed. A block that holds the key still verifies.
TEST(VerifyV2, BlockHoldingAnotherPublicKey) {
  TempDir dir;
  // These keys are new on each run, of the same kinds as the fixture keys, so that their blocks
  // have the same layout and a field can be copied across at the same offset.
  shell("openssl genrsa -traditional -out " + quoted(dir / "other-rsa3072.pem") + " 3072 2>/dev/null");
  shell("openssl ecparam -name prime256v1 -genkey -noout -out " + quoted(dir / "other-p256.pem"));
  shell("openssl ecparam -name secp384r1 -genkey -noout -out " + quoted(dir / "other-p384.pem"));
  struct Case {
    std::string key;
    std::string field;
    std::size_t offset;
    std::size_t size;
    bool foreign;  // taken from the block of another key of the same kind; otherwise zeroed
  };
  // The RSA fields lie back to back: n at 36 to 419, e at 420 to 423, rinv at 424 to 807 and m at
  // 808 to 811, together the 776 bytes of the whole key. An ECDSA point is x then y, so y of p384
  // starts at 53 + 48 = 101. The curve id is only zeroed: keys on one curve share it, so a foreign
  // copy would change nothing.
  const std::vector<Case> cases = {
      {"rsa3072", "n", 36, 384, false}, {"rsa3072", "e", 420, 4, false},         {"rsa3072", "rinv", 424, 384, false},
      {"rsa3072", "m", 808, 4, false},  {"rsa3072", "n", 36, 384, true},         {"rsa3072", "rinv", 424, 384, true},
      {"rsa3072", "m", 808, 4, true},   {"rsa3072", "whole key", 36, 776, true}, {"p256", "point", 37, 64, false},
      {"p256", "point", 37, 64, true},  {"p256", "curve id", 36, 1, false},      {"p256", "x", 37, 32, true},
      {"p384", "point", 53, 96, false}, {"p384", "point", 53, 96, true},         {"p384", "curve id", 52, 1, false},
      {"p384", "y", 101, 48, true},
  };
  const Bytes data = sample_data(4096);
  write_file(dir / "data.bin", data);
  // Block 0 of an image signed by the other key, looked up by key kind. The cases take single
  // fields out of it.
  std::map<std::string, Bytes> foreign_blocks;
  for (const std::string key : {"rsa3072", "p256", "p384"}) {
    const RunResult signed_by_other = run_cli(
        {"sign-data", "-v", "2", "-k", dir / ("other-" + key + ".pem"), "-o", dir / "other.bin", dir / "data.bin"});
    ASSERT_EQ(signed_by_other.status, 0) << signed_by_other.err;
    foreign_blocks[key] = block_of(read_file(dir / "other.bin"), 0);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + (c.foreign ? " foreign " : " zeroed ") + c.field);
    // The same key signs twice, so when block 0 is altered block 1 can still verify, and altering
    // block 1 as well leaves no good block.
    const std::string image_path = make_image(dir, data, {c.key, c.key});
    Bytes image = read_file(image_path);
    const bool rsa = c.key == "rsa3072";
    // `image` is captured by reference and keeps earlier changes, so the second call writes a file
    // in which both blocks are altered.
    const auto hold_other_key = [&](std::size_t k) {
      const std::size_t start = image.size() - SECTOR + BLOCK * k;
      const Bytes replacement = c.foreign ? slice(foreign_blocks[c.key], c.offset, c.size) : Bytes(c.size, 0);
      // Guards against a replacement equal to what is there, which would leave the block intact. A
      // failure here returns from the lambda only, and the test body carries on.
      ASSERT_NE(slice(image, start + c.offset, c.size), replacement);
      std::copy(replacement.begin(), replacement.end(), image.begin() + static_cast<std::ptrdiff_t>(start + c.offset));
      // Without the new CRC the block would be reported as invalid and skipped, and the comparison
      // of keys would not be reached.
      put_le32(&image[start + 1196], calc_crc(ByteView(image).subspan(start, 1196)));
      write_file(image_path, image);
    };

    hold_other_key(0);
    RunResult result = verify(image_path, test_key(c.key + "-pub"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines(result.out), (std::vector<std::string>{banner(), valid_line(0, rsa), not_signed_line(0),
                                                           valid_line(1, rsa), success_line(1, rsa), invalid_line(2)}));
    // One good block is enough for status 0, but the warning about the other is still written.
    EXPECT_EQ(result.err, other_key_warning(0));
    // The library's report, which the command writes its warning from: signed by the key, holding
    // another.
    const VerifyReport report =
        tarnsecure::verify({.image = Input::open(image_path), .key = Input::open(test_key(c.key + "-pub"))});
    EXPECT_TRUE(report.verified);
    EXPECT_EQ(report.blocks[0].signed_by_supplied_key, true);
    EXPECT_EQ(report.blocks[0].holds_supplied_key, false);
    EXPECT_EQ(report.blocks[1].signed_by_supplied_key, true);
    EXPECT_EQ(report.blocks[1].holds_supplied_key, true);

    hold_other_key(1);
    result = verify(image_path, test_key(c.key));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(lines(result.out), (std::vector<std::string>{banner(), valid_line(0, rsa), not_signed_line(0),
                                                           valid_line(1, rsa), not_signed_line(1), invalid_line(2)}));
    // Both blocks carry a signature by the key, but neither holds it, so the run fails. The
    // warnings appear in block order ahead of the error.
    EXPECT_EQ(result.err, other_key_warning(0) + other_key_warning(1) + NOT_VERIFIED);
  }
}

// Images larger than the pieces in which the data is read, of a length that ends inside a piece:
// the stored digests are those that the openssl command computes, and every reader accepts them.
TEST(VerifyV2, ImagesReadInPieces) {
  TempDir dir;
  // This is 798777 bytes. Version 2 signing pads it to 802816, a multiple of 4096, which is three
  // pieces of 262144 and a last one of 16384.
  const Bytes data = sample_data(3 * 262144 + 12345);
  const std::string image_path = make_image(dir, data, {"p384", "rsa3072"});
  const Bytes image = read_file(image_path);
  // Block 0 uses SHA-384 and block 1 SHA-256, so both digests are checked over the same long data
  // by a tool that shares no code with the signer.
  expect_openssl_verifies(block_of(image, 0), signed_part(image), "p384");
  expect_openssl_verifies(block_of(image, 1), signed_part(image), "rsa3072");
  for (const std::string key : {"p384", "rsa3072"}) {
    const RunResult result = verify(image_path, test_key(key));
    EXPECT_EQ(result.status, 0) << key << result.err;
  }
  EXPECT_EQ(run_cli({"signature-info-v2", image_path}).status, 0);

  // Signs the data.bin that make_image left in the directory, so `data` still describes the input.
  const RunResult v1 =
      run_cli({"sign-data", "-v", "1", "-k", test_key("p256"), "-o", dir / "v1.bin", dir / "data.bin"});
  ASSERT_EQ(v1.status, 0) << v1.err;
  const RunResult v1_verified = run_cli({"verify-signature", "-v", "1", "-k", test_key("p256-pub"), dir / "v1.bin"});
  EXPECT_EQ(v1_verified.status, 0) << v1_verified.err;
  // The trailer holds the signature that the openssl command accepts over the whole data.
  const Bytes signed_v1 = read_file(dir / "v1.bin");
  // The version 1 trailer is 4 bytes followed by two signature numbers of 32 bytes each: 4 + 32 +
  // 32 = 68. The data is not padded, so the trailer starts right at data.size().
  ASSERT_EQ(signed_v1.size(), data.size() + 68);
  // The two numbers are stored with their bytes in the opposite order to the big-endian integers
  // of DER, so each is reversed on its own before encoding.
  write_file(dir / "v1.sig", der_signature(reversed(slice(signed_v1, data.size() + 4, 32)),
                                           reversed(slice(signed_v1, data.size() + 36, 32))));
  const std::string out = shell("openssl dgst -sha256 -verify " + quoted(test_key("p256-pub")) + " -signature " +
                                quoted(dir / "v1.sig") + " " + quoted(dir / "data.bin"));
  EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
}

TEST(VerifyV2, KeySourceFailures) {
  TempDir dir;
  const std::string image = make_image(dir, sample_data(4096), {"p256"});
  write_file(dir / "hsm.ini", "[hsm_config]\n");
  write_file(dir / "garbled.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Each message is searched for within stderr, not compared with all of it, so an entry may give
  // just a part. The entry that ends in "(" leaves out the details that follow.
  const std::vector<Case> cases = {
      {"no key",
       {"verify-signature", "-v", "2", image},
       2,
       "\nA fatal error occurred: Key file is required to verify signature without an external HSM. Supply it with "
       "--keyfile.\n"},
      {"hsm without config",
       {"verify-signature", "-v", "2", "--hsm", "-k", test_key("p256"), image},
       2,
       "\nA fatal error occurred: Config file is required to extract public key from an external HSM.\n"},
#ifdef TARNSECURE_HSM
      {"hsm configuration without its section",
       {"verify-signature", "-v", "2", "--hsm", "--hsm-config", dir / "hsm.ini", "-k", test_key("p256"), image},
       2,
       "\nA fatal error occurred: Incorrect HSM config file format ("},
#else
      {"hsm without its support",
       {"verify-signature", "-v", "2", "--hsm", "--hsm-config", dir / "hsm.ini", "-k", test_key("p256"), image},
       1,
       "PKCS#11"},
#endif
      {"public-key text that does not parse",
       {"verify-signature", "-v", "2", "-k", dir / "garbled.pem", image},
       2,
       "A fatal error occurred: The public key cannot be read: its PEM text (BEGIN PUBLIC KEY) is damaged or cut "
       "short."},
      {"RSA-2048 key",
       {"verify-signature", "-v", "2", "-k", test_key("rsa2048-pub"), image},
       2,
       "Key file has length 2048 bits. Secure boot v2 only supports RSA-3072."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult result = run_cli(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // The key is obtained before the blocks are read out, so when it can't be had no line about a
    // block may appear on stdout.
    EXPECT_EQ(result.out.find("Signature block"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnsecure::test
