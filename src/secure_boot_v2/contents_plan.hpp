// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a Secure Boot V2 signature covers, settled the same way for sign-data and for
// image-digest: the data file, filled with 0xFF to a sector boundary unless padding is
// skipped, or, when blocks are appended to a signed image, the image without its signature
// sector.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/bytes.hpp"
#include "common/image_data.hpp"
#include "tarnsecure/messages.hpp"

namespace tarnsecure::sbv2 {

struct ContentsPlan {
  std::uint64_t length = 0;  // bytes of the data file that are signed
  std::size_t padding = 0;   // 0xFF bytes that follow them
  Bytes signature_sector;    // the valid blocks kept from the image
  std::size_t sig_block_num = 0;
};

// Tells the messages what it does to the data. Refuses data that is not sector aligned when pre_calculated
// signatures are to be used, and an image whose sector is already full of blocks when blocks
// are appended. Warns when an aligned file that already ends with valid blocks is taken whole
// as data.
ContentsPlan plan_contents(ImageData& data, bool append_signatures, bool skip_padding, bool pre_calculated,
                           MessageSink& messages);
// The same for data of `size` bytes whose last sector (or all of it, when shorter) last_sector
// reads; it is read only when the data is sector aligned.
ContentsPlan plan_contents(std::uint64_t size, const std::function<Bytes()>& last_sector, bool append_signatures,
                           bool skip_padding, bool pre_calculated, MessageSink& messages);

// The number of valid blocks at the start of the signature sector at the end of the image,
// counted without a message.
std::size_t count_valid_blocks(ByteView image);

}  // namespace tarnsecure::sbv2
