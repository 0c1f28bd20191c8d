#pragma once

#include <cstddef>

#include "common/bytes.hpp"
#include "common/files.hpp"

namespace tarnsecure::sbv2 {

// Reads an image whole, from the current position, into a buffer with `room` spare bytes of
// capacity, so that it can grow by that much without being copied.
Bytes read_image(InputFile& file, std::size_t room = 0);

}  // namespace tarnsecure::sbv2
