// SPDX-License-Identifier: Apache-2.0
// The firmware-image reader: header, extended header and segment table of an image held in
// memory.

#include "tarntool/firmware_image.hpp"
#include "fuzz_support.hpp"
#include "tarntool/errors.hpp"

using tarntool::VELDFirmwareImage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const VELDFirmwareImage image(std::span<const std::uint8_t>(data, size));
    FUZZ_CHECK(size >= VELDFirmwareImage::HEADER_SIZE && data[0] == VELDFirmwareImage::IMAGE_MAGIC);
    FUZZ_CHECK(image.segments.size() == data[1] && image.segments.size() <= VELDFirmwareImage::MAX_SEGMENTS);
    FUZZ_CHECK(image.append_digest == (data[23] == 1));
    // The segments follow each other without a gap, each inside the image.
    std::size_t offset = VELDFirmwareImage::HEADER_SIZE;
    for (const auto& segment : image.segments) {
      FUZZ_CHECK(segment.data_offset == offset + VELDFirmwareImage::SEGMENT_HEADER_SIZE);
      FUZZ_CHECK(segment.data_offset <= size && segment.data_length <= size - segment.data_offset);
      offset = segment.data_offset + segment.data_length;
    }
    FUZZ_CHECK(image.segments_end == offset && image.segments_end <= size);
  } catch (const tarntool::FatalError&) {
  }
  return 0;
}
