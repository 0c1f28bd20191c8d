// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <new>

#include "tarntool/page_buffer.hpp"

namespace tarntool {

// Windows gives large pages only to accounts that hold the "lock pages in memory" privilege,
// which programs run by developers lack; the block has small pages, zeroed on first touch.
PageBuffer::PageBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  mapping_ = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (mapping_ == nullptr) throw std::bad_alloc();
  mapped_ = size;
  start_ = static_cast<std::uint8_t*>(mapping_);
}

PageBuffer::~PageBuffer() {
  if (mapping_ != nullptr) VirtualFree(mapping_, 0, MEM_RELEASE);
}

}  // namespace tarntool
