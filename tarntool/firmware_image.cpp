// SPDX-License-Identifier: Apache-2.0
#include "tarntool/firmware_image.hpp"

#include <string>

#include "tarntool/errors.hpp"

namespace tarntool {
namespace {

// Decodes the header and the segment table of a firmware image and raises FatalError on the first
// thing that does not fit. The constructor's order matters: the length check lets read_header use
// fixed offsets, and read_header bounds the segment count that read_segments then takes from the
// image again. Numbers are little-endian and put together byte by byte, so they may stand at odd
// offsets. Segment data is not copied; each segment keeps its offset and length in the image.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before its shift, since a byte from 0x80 up shifted by 24 would not fit a
  // signed int. The bytes 78 56 34 12 give 0x12345678.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string hex_byte(std::uint8_t value) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  return std::string("0x") + DIGITS[value >> 4] + DIGITS[value & 0x0F];
}

}  // namespace

VELDFirmwareImage::VELDFirmwareImage(std::span<const std::uint8_t> image) {
  if (image.size() < HEADER_SIZE) {
    throw FatalError("Invalid firmware image: the file is too short (" + std::to_string(image.size()) +
                     " bytes) to hold the " + std::to_string(HEADER_SIZE) + "-byte image header.");
  }
  read_header(image.first(HEADER_SIZE));
  read_segments(image);
}

void VELDFirmwareImage::read_header(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* header = bytes.data();
  magic = header[0];
  if (magic != IMAGE_MAGIC) {
    throw FatalError("Invalid firmware image magic number " + hex_byte(magic) + " (" + hex_byte(IMAGE_MAGIC) +
                     " expected).");
  }
  const std::size_t segment_count = header[1];
  if (segment_count > MAX_SEGMENTS) {
    throw FatalError("Invalid firmware image: it declares " + std::to_string(segment_count) + " segments, at most " +
                     std::to_string(MAX_SEGMENTS) + " are allowed.");
  }
  flash_mode = header[2];
  flash_size_freq = header[3];
  entrypoint = le32(header + 4);
  wp_pin = header[8];
  pin_drive = {header[9], header[10], header[11]};
  chip_id = le16(header + 12);
  min_rev = header[14];
  min_rev_full = le16(header + 15);
  max_rev_full = le16(header + 17);
  // Bytes 19 to 22 are reserved.
  const std::uint8_t digest_flag = header[23];
  // Any value but 0 and 1 is refused rather than taken as true.
  if (digest_flag > 1) {
    throw FatalError("Invalid firmware image: its append-digest flag is " + std::to_string(digest_flag) +
                     ", 0 or 1 expected.");
  }
  append_digest = digest_flag == 1;
}

void VELDFirmwareImage::read_segments(std::span<const std::uint8_t> image) {
  const std::size_t segment_count = image[1];
  std::size_t offset = HEADER_SIZE;
  segments.reserve(segment_count);
  for (std::size_t i = 0; i < segment_count; ++i) {
    // offset never exceeds the image size, at the start or after a pass, so this subtraction
    // cannot wrap.
    if (image.size() - offset < SEGMENT_HEADER_SIZE) {
      throw FatalError("Invalid firmware image: the file ends inside the header of segment " + std::to_string(i) +
                       " (at offset " + std::to_string(offset) + ").");
    }
    Segment segment{.load_address = le32(image.data() + offset),
                    .data_offset = offset + SEGMENT_HEADER_SIZE,
                    .data_length = le32(image.data() + offset + 4)};
    // Compares with the bytes left instead of adding, as a sum with a huge length could wrap where
    // size_t has 32 bits. With 100 bytes and data at 40, a length of 60 passes and 61 is refused.
    if (segment.data_length > image.size() - segment.data_offset) {
      throw FatalError("Invalid firmware image: segment " + std::to_string(i) + " (" +
                       std::to_string(segment.data_length) + " bytes at offset " + std::to_string(segment.data_offset) +
                       ") runs past the end of the file (" + std::to_string(image.size()) + " bytes).");
    }
    // The next header follows the data directly, without padding.
    offset = segment.data_offset + segment.data_length;
    segments.push_back(segment);
  }
  // Equals HEADER_SIZE when there are no segments. Bytes from here on are not examined.
  segments_end = offset;
}

}  // namespace tarntool
