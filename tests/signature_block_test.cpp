// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "common/tool.hpp"
#include "secure_boot_v2/signature_block.hpp"
#include "support/test_support.hpp"
#include "tarntool/version.hpp"

namespace tarnsecure {
namespace {

using test::run_cli;

// Checks the byte layout of RSA and ECDSA signature blocks, which bytes decide whether a block is
// valid, and what signature-info-v2 prints for signed images. Repeatable byte runs from pattern()
// stand in for keys and signatures, and rsa_block and ecdsa_block turn them into blocks around
// real digests. signed_image places the blocks in a sector after the data, and the image goes
// either straight to validate_signature_block or through a temporary file to run_cli. As the
// signatures are made-up bytes, the tests pin format, CRC, digest and output, not cryptographic
// verification.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes data(size);
  // The sum wraps modulo 256. With seed 9 the bytes run 9, 16, 23 and so on, and byte 36 is 9 +
  // 252 = 261, stored as 5. The step is odd, so a run repeats after 256 bytes, and a shifted or
  // reversed field shows up in a comparison.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 7);
  return data;
}

Primitives fake_primitives() {
  Primitives p;
  p.n = pattern(384, 1);
  p.e = 65537;
  // Four different bytes make the stored byte order visible.
  p.m = 0x89ABCDEF;
  p.rinv = pattern(380, 2);  // shorter than the field: its high-order end stays zero
  return p;
}

Bytes rsa_block(ByteView data) {
  // Seed 3 differs from the seeds of the modulus and rinv, so swapped fields cannot compare equal.
  return generate_rsa_signature_block(sha256_digest(data), fake_primitives(), pattern(384, 3)).bytes();
}

Bytes ecdsa_block(ByteView data, std::uint8_t curve_id) {
  // The length of one coordinate, and of one of the two signature halves. An id other than P-192
  // or P-256 falls through to 48.
  const std::size_t half = curve_id == CURVE_ID_P192 ? 24 : curve_id == CURVE_ID_P256 ? 32 : 48;
  const Bytes digest = curve_id == CURVE_ID_P384 ? sha384_digest(data) : sha256_digest(data);
  return generate_ecdsa_signature_block(digest, curve_id, pattern(2 * half, 4), pattern(2 * half, 5)).bytes();
}

// The data, then a sector with the blocks and the 0xFF fill.
Bytes signed_image(ByteView data, const std::vector<Bytes>& blocks) {
  Bytes image(data.begin(), data.end());
  for (const auto& b : blocks) append(image, b);
  // Makes the part after the data one sector long whatever the number of blocks, as long as the
  // blocks fit in it; resize would cut off an excess.
  image.resize(data.size() + SECTOR_SIZE, 0xFF);
  return image;
}

TEST(SignatureBlock, RsaFieldsAtTheirOffsets) {
  const Bytes data = pattern(4096, 9);
  const Bytes blk = rsa_block(data);
  // An assertion, because the lines below index up to the end of the block.
  ASSERT_EQ(blk.size(), SIG_BLOCK_SIZE);
  EXPECT_EQ(blk[0], 0xE7);
  EXPECT_EQ(blk[1], 2);
  EXPECT_EQ(blk[2], 0);
  EXPECT_EQ(blk[3], 0);
  EXPECT_TRUE(std::equal(blk.begin() + 4, blk.begin() + 36, sha256_digest(data).begin()));
  const Primitives p = fake_primitives();
  // The primitives are held most significant byte first and the block stores them least
  // significant first, hence the reverse iterators.
  EXPECT_TRUE(std::equal(blk.begin() + 36, blk.begin() + 420, p.n.rbegin()));
  EXPECT_EQ(Bytes(blk.begin() + 420, blk.begin() + 424), (Bytes{0x01, 0x00, 0x01, 0x00}));
  EXPECT_TRUE(std::equal(blk.begin() + 424, blk.begin() + 804, p.rinv.rbegin()));
  // rinv fills 380 of its 384 bytes. In the reversed order the missing high-order bytes are the
  // last four, 804 to 807, and must be zero.
  EXPECT_EQ(Bytes(blk.begin() + 804, blk.begin() + 808), Bytes(4, 0));
  EXPECT_EQ(Bytes(blk.begin() + 808, blk.begin() + 812), (Bytes{0xEF, 0xCD, 0xAB, 0x89}));
  const Bytes signature = pattern(384, 3);
  EXPECT_TRUE(std::equal(blk.begin() + 812, blk.begin() + 1196, signature.rbegin()));
  // The CRC covers the 1196 bytes before it, so the 16 closing zero bytes are outside it.
  EXPECT_EQ(get_le32(&blk[1196]), calc_crc(ByteView(blk).first(1196)));
  EXPECT_EQ(Bytes(blk.begin() + 1200, blk.end()), Bytes(16, 0));
}

TEST(SignatureBlock, EcdsaLayouts) {
  const Bytes data = pattern(100, 1);
  const Bytes p192 = ecdsa_block(data, CURVE_ID_P192);
  EXPECT_EQ(p192[1], 3);
  EXPECT_EQ(p192[2], ECDSA_SHA_256);
  EXPECT_EQ(p192[36], CURVE_ID_P192);
  EXPECT_EQ(Bytes(p192.begin() + 37, p192.begin() + 85), pattern(48, 4));
  // The point field is 64 bytes wide for P-192 too. Its 48-byte point leaves 16 zero bytes, and
  // the signature starts at 37 + 64 = 101.
  EXPECT_EQ(Bytes(p192.begin() + 85, p192.begin() + 101), Bytes(16, 0));
  EXPECT_EQ(Bytes(p192.begin() + 101, p192.begin() + 149), pattern(48, 5));
  EXPECT_EQ(Bytes(p192.begin() + 149, p192.begin() + 1196), Bytes(1047, 0));

  const Bytes p384 = ecdsa_block(data, CURVE_ID_P384);
  EXPECT_EQ(p384[2], ECDSA_SHA_384);
  // The 48-byte digest moves the curve id from offset 36 to 52. The 96-byte point and signature
  // follow without a gap and end at 53 + 192 = 245.
  EXPECT_EQ(Bytes(p384.begin() + 4, p384.begin() + 52), sha384_digest(data));
  EXPECT_EQ(p384[52], CURVE_ID_P384);
  EXPECT_EQ(Bytes(p384.begin() + 53, p384.begin() + 149), pattern(96, 4));
  EXPECT_EQ(Bytes(p384.begin() + 149, p384.begin() + 245), pattern(96, 5));
  EXPECT_EQ(Bytes(p384.begin() + 245, p384.begin() + 1196), Bytes(951, 0));
  EXPECT_EQ(get_le32(&p384[1196]), calc_crc(ByteView(p384).first(1196)));

  try {
    // The other arguments have the sizes of a P-256 block, so the curve id 4 is what gets refused.
    generate_ecdsa_signature_block(sha256_digest(data), 4, pattern(64, 0), pattern(64, 0));
    ADD_FAILURE();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Invalid ECDSA curve ID detected while generating ECDSA signature block.");
  }
}

TEST(SignatureBlock, ValidityCoversExactlyTheCrcBytes) {
  const Bytes data = pattern(4096, 2);
  const Bytes image = signed_image(data, {ecdsa_block(data, CURVE_ID_P256)});
  ASSERT_TRUE(validate_signature_block(image, 0));
  // Slot 1 holds nothing but 0xFF fill.
  EXPECT_FALSE(validate_signature_block(image, 1));
  for (std::size_t i = 0; i < SECTOR_SIZE; ++i) {
    // A fresh copy for each round, so that one flipped bit is tested at a time.
    Bytes changed = image;
    changed[data.size() + i] ^= 0x01;
    // Bytes 0 to 1195 are under the CRC and 1196 to 1199 are the CRC itself, so a change there
    // invalidates the block. From 1200 on come its zero tail and the sector fill, which do not
    // count.
    EXPECT_EQ(validate_signature_block(changed, 0).has_value(), i >= 1200) << "byte " << i;
  }
  Bytes other_version = image;
  other_version[data.size() + 1] = 4;
  // The CRC is made to match again, which leaves the version byte as the reason for the refusal.
  const std::uint32_t crc = calc_crc(ByteView(other_version).subspan(data.size(), 1196));
  put_le32(&other_version[data.size() + 1196], crc);
  EXPECT_FALSE(validate_signature_block(other_version, 0)) << "version 4 is no block";
}

class SignatureInfo : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string write(const std::string& name, ByteView content) {
    test::write_file(dir / name, content);
    return dir / name;
  }
  static std::string key_digest(const Bytes& blk) { return to_hex(sha256_digest(block_public_key_bytes(blk)), " "); }
};

TEST_F(SignatureInfo, ReportsEachValidBlock) {
  const Bytes data = pattern(8192, 3);
  const std::vector<Bytes> blocks = {rsa_block(data), ecdsa_block(data, CURVE_ID_P192),
                                     ecdsa_block(data, CURVE_ID_P384)};
  // With three blocks the sector is full, so the closing line about an absent block is expected
  // for one and two blocks but not for three.
  for (std::size_t count = 1; count <= 3; ++count) {
    const std::vector<Bytes> used(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(count));
    const auto result = run_cli({"signature-info-v2", write("signed.bin", signed_image(data, used))});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> expected = {"tarnsecure v" + std::string(tarntool::version())};
    const char* kinds[] = {"RSA", "ECDSA", "ECDSA"};
    for (std::size_t k = 0; k < count; ++k) {
      expected.push_back("Signature block " + std::to_string(k) + " is valid (" + kinds[k] + ").");
      expected.push_back("Public key digest for block " + std::to_string(k) + ": " + key_digest(blocks[k]));
    }
    if (count < 3) {
      expected.push_back("Signature block " + std::to_string(count) +
                         " absent/invalid. Skipping checking next blocks...");
    }
    EXPECT_EQ(test::lines(result.out), expected);
    EXPECT_EQ(result.err, "");
  }
  // The digest line covers the whole point field of a P-192 block, zero tail included.
  EXPECT_EQ(block_public_key_bytes(blocks[1]).size(), 65U);
  EXPECT_EQ(block_public_key_bytes(blocks[2]).size(), 97U);
  // 32 digest bytes as two hex digits each, with 31 spaces between them: 64 + 31 = 95.
  EXPECT_EQ(key_digest(blocks[0]).size(), 95U);
}

TEST_F(SignatureInfo, StopsAtTheFirstInvalidBlock) {
  const Bytes data = pattern(4096, 4);
  Bytes broken = rsa_block(data);
  // The intact second block must go unreported, since the scan ends at the first slot that fails.
  broken[0] = 0;
  const auto result = run_cli({"signature-info-v2", write("s.bin", signed_image(data, {broken, rsa_block(data)}))});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(test::lines(result.out).back(), "Signature block 0 absent/invalid. Skipping checking next blocks...");
  EXPECT_EQ(test::lines(result.out).size(), 2U);
}

TEST_F(SignatureInfo, EmptyDataImageIsValid) {
  // The file is the signature sector alone, and the block carries the digest of zero bytes of
  // data.
  const auto result =
      run_cli({"signature-info-v2", write("s.bin", signed_image({}, {ecdsa_block({}, CURVE_ID_P256)}))});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test::lines(result.out)[1], "Signature block 0 is valid (ECDSA).");
}

TEST_F(SignatureInfo, RefusesBadSizesAndChangedImages) {
  const std::string size_error =
      "\nA fatal error occurred: Invalid datafile. Data size should be non-zero & a multiple of 4096.\n";
  // Nothing, less than a sector, one byte short of a sector, and a sector with 1000 bytes over.
  for (const std::size_t size : {0UL, 100UL, 4095UL, 5096UL}) {
    const auto result = run_cli({"signature-info-v2", write("s.bin", Bytes(size, 0xFF))});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, size_error) << size;
    EXPECT_EQ(test::lines(result.out).size(), 1U) << "only the banner";
  }
  const Bytes data = pattern(4096, 5);
  // Both blocks have a correct CRC, but block 1 carries the digest of other data: being valid and
  // matching the image are separate checks.
  Bytes image = signed_image(data, {rsa_block(data), ecdsa_block(pattern(4096, 6), CURVE_ID_P256)});
  auto result = run_cli({"signature-info-v2", write("s.bin", image)});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "\nA fatal error occurred: Digest in signature block 1 doesn't match the image digest.\n");
  EXPECT_EQ(test::lines(result.out).size(), 4U) << "the lines of block 0 and the validity of block 1 stand";
  // Byte 10 lies in the data, so block 0 stays valid by its CRC and its digest no longer matches.
  // The run now ends there and does not get to block 1.
  image[10] ^= 1;
  result = run_cli({"signature-info-v2", write("s.bin", image)});
  EXPECT_EQ(result.err, "\nA fatal error occurred: Digest in signature block 0 doesn't match the image digest.\n");
}

}  // namespace
}  // namespace tarnsecure
