// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarntool {

// The header and segment table of a VELD application image:
//
//   24-byte image header (magic 0xE9, segment count, flash settings, entry address,
//   extended header, append-digest flag), then the segments, each an 8-byte header
//   (load address, data length) and its data, then zero padding and a checksum byte that
//   end on a 16-byte boundary, then a 32-byte SHA-256 digest when the flag is 1.
//
// The reader checks the structure: the header is complete, the magic is right, there are
// at most 16 segments, no segment runs past the end and the flag is 0 or 1. It does not
// verify the checksum or the digest. A fault raises tarntool::FatalError naming it.
class VELDFirmwareImage {
 public:
  static constexpr std::uint8_t IMAGE_MAGIC = 0xE9;
  static constexpr std::size_t HEADER_SIZE = 24;
  static constexpr std::size_t SEGMENT_HEADER_SIZE = 8;
  static constexpr std::size_t MAX_SEGMENTS = 16;
  static constexpr std::uint8_t CHECKSUM_SEED = 0xEF;
  static constexpr std::size_t DIGEST_SIZE = 32;

  struct Segment {
    std::uint32_t load_address = 0;
    std::size_t data_offset = 0;  // where the segment's data starts in the image
    std::uint32_t data_length = 0;
  };

  // Parses an image held in memory; the bytes are not kept.
  explicit VELDFirmwareImage(std::span<const std::uint8_t> image);

  std::uint8_t magic = 0;
  std::uint8_t flash_mode = 0;
  std::uint8_t flash_size_freq = 0;
  std::uint32_t entrypoint = 0;
  // Extended header.
  std::uint8_t wp_pin = 0;
  std::array<std::uint8_t, 3> pin_drive{};  // flash pin drive strengths, as stored
  std::uint16_t chip_id = 0;
  std::uint8_t min_rev = 0;
  std::uint16_t min_rev_full = 0;
  std::uint16_t max_rev_full = 0;
  bool append_digest = false;

  std::vector<Segment> segments;
  // The offset just after the last segment's data: padding and the checksum byte follow.
  std::size_t segments_end = 0;

 private:
  void read_header(std::span<const std::uint8_t> header);
  void read_segments(std::span<const std::uint8_t> image);
};

}  // namespace tarntool
