// SPDX-License-Identifier: Apache-2.0
#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "tarntool/page_buffer.hpp"

namespace tarntool {
namespace {

// The size of a transparent huge page on x86-64 and on most other systems that have them.
constexpr std::size_t LARGE_PAGE = std::size_t{2} << 20;

}  // namespace

PageBuffer::PageBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  // Large pages cover the block's whole large pages, and its last part as well when that is at
  // least half of one: a 1 MiB buffer then costs one page fault and 1 MiB more of memory, never
  // more than twice what it asks for.
  const std::size_t rest = size % LARGE_PAGE;
  const std::size_t large = rest >= LARGE_PAGE / 2 ? size - rest + LARGE_PAGE : size - rest;
  // Room to start the block on a large-page boundary.
  mapped_ = std::max(size, large) + (large > 0 ? LARGE_PAGE : 0);
  void* mapping = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  mapping_ = mapping;
  auto address = reinterpret_cast<std::uintptr_t>(mapping);
  if (large > 0) {
    address = (address + LARGE_PAGE - 1) / LARGE_PAGE * LARGE_PAGE;
#if defined(MADV_HUGEPAGE) && !defined(TARNSECURE_PORTABLE_POSIX)
    // Advice only: where the system has no large pages, the block has small ones.
    ::madvise(reinterpret_cast<void*>(address), large, MADV_HUGEPAGE);
#endif
  }
  start_ = reinterpret_cast<std::uint8_t*>(address);
}

PageBuffer::~PageBuffer() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
}

}  // namespace tarntool
