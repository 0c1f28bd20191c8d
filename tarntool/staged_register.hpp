// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>

namespace tarntool {

// The paths of the staged files that termination removes, in a fixed number of entries of fixed
// size, so that a signal handler (or a console handler's thread) can read them without taking a
// lock or memory. An entry's content is complete before its flag is set, and the flag is cleared
// before the content may change. Threads claim an entry by exchanging its flag, so that two never
// take the same one; the handler reads only the flag, which is lock-free.
template <std::size_t PathSize>
class StagedRegister {
 public:
  // The entry's number, or -1 when the path is too long or every entry is taken.
  int add(const char* path) noexcept {
    const std::size_t length = std::strlen(path);
    if (length >= PathSize) return -1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      Entry& entry = entries_[i];
      int expected = FREE;
      if (!entry.in_use.compare_exchange_strong(expected, CLAIMED)) continue;
      std::memcpy(entry.path.data(), path, length + 1);
      entry.in_use.store(IN_USE);
      return static_cast<int>(i);
    }
    return -1;
  }

  void remove(int entry) noexcept {
    if (entry < 0 || static_cast<std::size_t>(entry) >= entries_.size()) return;
    entries_[static_cast<std::size_t>(entry)].in_use.store(FREE);
  }

  // Calls f with the path of every entry in use.
  template <class F>
  void for_each(F f) const noexcept {
    for (const Entry& entry : entries_) {
      if (entry.in_use.load() == IN_USE) f(entry.path.data());
    }
  }

 private:
  static constexpr int FREE = 0;
  static constexpr int IN_USE = 1;
  static constexpr int CLAIMED = 2;  // taken, its path still being written
  static_assert(std::atomic<int>::is_always_lock_free);

  struct Entry {
    std::atomic<int> in_use{FREE};
    std::array<char, PathSize> path{};
  };
  std::array<Entry, 16> entries_{};
};

}  // namespace tarntool
