// SPDX-License-Identifier: Apache-2.0
#include "tarntool/firmware_image.hpp"
#include "flash_fixtures.hpp"
#include "tarntool/errors.hpp"

namespace tarnsecure::test {
namespace {

using tarntool::VELDFirmwareImage;

// A header with every field set, and segments of the given lengths.
Bytes image_with(const std::vector<std::uint32_t>& segment_lengths, std::uint8_t digest_flag) {
  // The literal holds the first 23 bytes of the header, with multi-byte fields in little-endian
  // order: 18040840 is the entry point 0x40080418. The digest flag is pushed afterwards and so
  // lands at offset 23.
  Bytes image = from_hex(
      "e9"
      "00"
      "02"
      "20"
      "18040840"
      "05"
      "111213"
      "0900"
      "03"
      "0a00"
      "6300"
      "00000000");
  image[1] = static_cast<std::uint8_t>(segment_lengths.size());
  image.push_back(digest_flag);
  std::uint32_t load = 0x3FFB0000;
  for (const std::uint32_t length : segment_lengths) {
    Bytes header(8);
    put_le32(header.data(), load);
    put_le32(header.data() + 4, length);
    image = concat(concat(image, header), sample_bytes(length, length));
    load += 0x1000;
  }
  // At least one byte is added even when the size is already a multiple of 16: 168 bytes become
  // 176, and so would 160.
  image.resize((image.size() / 16 + 1) * 16, 0);  // padding and the checksum byte
  if (digest_flag == 1) image = concat(image, Bytes(32, 0xAA));
  return image;
}

TEST(FirmwareImage, ReadsTheHeaderAndSegments) {
  const Bytes image = image_with({16, 100, 0}, 1);
  const VELDFirmwareImage parsed(image);
  EXPECT_EQ(parsed.magic, 0xE9);
  EXPECT_EQ(parsed.flash_mode, 2);
  EXPECT_EQ(parsed.flash_size_freq, 0x20);
  EXPECT_EQ(parsed.entrypoint, 0x40080418U);
  EXPECT_EQ(parsed.wp_pin, 5);
  EXPECT_EQ(parsed.pin_drive, (std::array<std::uint8_t, 3>{0x11, 0x12, 0x13}));
  EXPECT_EQ(parsed.chip_id, 9);
  EXPECT_EQ(parsed.min_rev, 3);
  EXPECT_EQ(parsed.min_rev_full, 10);
  EXPECT_EQ(parsed.max_rev_full, 99);
  EXPECT_TRUE(parsed.append_digest);
  ASSERT_EQ(parsed.segments.size(), 3U);
  EXPECT_EQ(parsed.segments[1].load_address, 0x3FFB1000U);
  EXPECT_EQ(parsed.segments[1].data_offset, 24U + 8 + 16 + 8);
  EXPECT_EQ(parsed.segments[1].data_length, 100U);
  // The segments hold 16 + 100 + 0 bytes of data, so they end at 164. The padding up to 176 and
  // the 32 digest bytes after it are not counted.
  EXPECT_EQ(parsed.segments_end, 24U + 3 * 8 + 116);

  EXPECT_FALSE(VELDFirmwareImage(image_with({}, 0)).append_digest);
  // Sixteen segments are allowed, and a segment may end exactly at the end of the file.
  EXPECT_EQ(VELDFirmwareImage(image_with(std::vector<std::uint32_t>(16, 4), 0)).segments.size(), 16U);
  // The builder pads these 72 bytes to 80; cutting them back leaves no byte after the segment.
  Bytes exact = image_with({40}, 0);
  exact.resize(24 + 8 + 40);
  EXPECT_EQ(VELDFirmwareImage(exact).segments_end, exact.size());
}

TEST(FirmwareImage, RefusesFaultyImages) {
  const Bytes good = image_with({64, 64}, 0);
  struct Case {
    std::string fault;
    Bytes image;
    std::string message;
  };
  Bytes bad_magic = good;
  bad_magic[0] = 0xEA;
  Bytes too_many = image_with(std::vector<std::uint32_t>(17, 4), 0);
  Bytes flag_two = good;
  flag_two[23] = 2;
  Bytes long_segment = good;
  // Offset 100 is the length field of segment 1. Its data starts at 104, and 104 + 0xFFFFFFF0
  // wraps to 88 in 32 bits, below the file size of 176, so a bounds check that adds in 32 bits
  // would accept this image.
  put_le32(long_segment.data() + 24 + 8 + 64 + 4, 0xFFFFFFF0);
  // In the good image segment 0 has its data at offsets 32 to 95 and segment 1 its header at 96 to
  // 103. A cut to 95 bytes therefore loses the last data byte, and one to 101 bytes splits the
  // header.
  const std::vector<Case> cases = {
      {"empty", {}, "Invalid firmware image: the file is too short (0 bytes) to hold the 24-byte image header."},
      {"short header", slice(good, 0, 23),
       "Invalid firmware image: the file is too short (23 bytes) to hold the 24-byte image header."},
      {"magic", bad_magic, "Invalid firmware image magic number 0xea (0xe9 expected)."},
      {"segments", too_many, "Invalid firmware image: it declares 17 segments, at most 16 are allowed."},
      {"flag", flag_two, "Invalid firmware image: its append-digest flag is 2, 0 or 1 expected."},
      {"segment header", slice(good, 0, 24 + 8 + 64 + 5),
       "Invalid firmware image: the file ends inside the header of segment 1 (at offset 96)."},
      {"segment data", slice(good, 0, 24 + 8 + 63),
       "Invalid firmware image: segment 0 (64 bytes at offset 32) runs past the end of the file (95 bytes)."},
      {"huge segment", long_segment,
       "Invalid firmware image: segment 1 (4294967280 bytes at offset 104) runs past the end of the file (176 "
       "bytes)."},
  };
  for (const auto& c : cases) {
    try {
      VELDFirmwareImage parsed(c.image);
      // Reached only when the constructor does not throw. The failure is recorded without ending
      // the test, so the remaining cases still run.
      ADD_FAILURE() << c.fault << ": accepted";
    } catch (const tarntool::FatalError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.fault;
    }
  }
}

}  // namespace
}  // namespace tarnsecure::test
