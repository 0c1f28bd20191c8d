#include "secure_boot_v2/image_reader.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tarnsecure::sbv2 {
namespace {

// Large buffers are backed by huge pages where the system allows it: touching a fresh buffer
// of many megabytes otherwise costs one page fault every 4 KiB, which takes longer than
// reading and hashing the image. Only a hint: nothing changes where it is refused.
void advise_huge_pages(Bytes& buffer) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t last = (begin + buffer.capacity()) & ~(HUGE_PAGE - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)buffer;
#endif
}

}  // namespace

Bytes read_image(InputFile& file, std::size_t room) {
  const auto size = file.remaining();
  if (!size) {
    Bytes data = file.read_all();
    data.reserve(data.size() + room);
    return data;
  }
  Bytes data;
  data.reserve(static_cast<std::size_t>(*size) + room);
  advise_huge_pages(data);
  data.resize(static_cast<std::size_t>(*size));
  data.resize(file.read(data));
  // A file that grew since its size was taken is still read to its end.
  append(data, file.read_all());
  return data;
}

}  // namespace tarnsecure::sbv2
