// SPDX-License-Identifier: Apache-2.0
// The parts of the native file that every system shares.
#include "common/native_file.hpp"

namespace tarnsecure {

std::size_t NativeFile::read(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::size_t n = read_some(buffer.subspan(done));
    if (n == 0) break;
    done += n;
  }
  return done;
}

}  // namespace tarnsecure
