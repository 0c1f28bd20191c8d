// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarntool {

// A large block of memory taken straight from the system, for buffers that a stream fills
// again and again. Its pages are not cleared by the program before use, and where the system
// offers large pages (transparent huge pages) the block asks for them, so that touching it the
// first time costs a few page faults instead of one per 4 KiB: for its whole large pages, and
// for its last part when that is at least half of one, so that the block may take up to twice
// the memory it asks for. Given back when the object goes.
// page_buffer_posix.cpp (mmap) and page_buffer_windows.cpp (VirtualAlloc) implement it.
class PageBuffer {
 public:
  // Raises std::bad_alloc when the system has no room.
  explicit PageBuffer(std::size_t size);
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  std::span<std::uint8_t> bytes() const { return {start_, size_}; }

 private:
  void* mapping_ = nullptr;  // what the system handed out
  std::size_t mapped_ = 0;
  std::uint8_t* start_ = nullptr;  // the block, inside the mapping
  std::size_t size_ = 0;
};

}  // namespace tarntool
