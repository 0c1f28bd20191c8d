// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnsecure {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Allocator that wipes its memory before giving it back; for keys, PINs and other secrets.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes that are wiped when freed. A vector of these never reallocates without wiping the old block.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Text that is wiped when freed, whatever its length. A std::string keeps a short text inside
// the object itself, where no allocator sees it, and copies it about on moves and swaps; here
// the characters always live in a block from WipingAllocator, and moves hand the block over.
class SecretString {
 public:
  SecretString() = default;
  SecretString(std::string_view text) : chars_(text.begin(), text.end()) {}
  SecretString(const char* text) : SecretString(std::string_view(text)) {}
  SecretString(const char* text, std::size_t size) : SecretString(std::string_view(text, size)) {}

  const char* data() const noexcept { return chars_.data(); }
  std::size_t size() const noexcept { return chars_.size(); }
  bool empty() const noexcept { return chars_.empty(); }
  char back() const { return chars_.back(); }
  std::string_view view() const noexcept { return {chars_.data(), chars_.size()}; }

  void reserve(std::size_t capacity) { chars_.reserve(capacity); }
  void push_back(char c) { chars_.push_back(c); }
  void pop_back() { chars_.pop_back(); }

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.view() == b.view(); }

 private:
  std::vector<char, WipingAllocator<char>> chars_;
};

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

inline void append(Bytes& out, ByteView data) { out.insert(out.end(), data.begin(), data.end()); }

inline Bytes reversed(ByteView data) { return Bytes(data.rbegin(), data.rend()); }

// Little-endian and big-endian 32-bit words.
inline void put_le32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline std::uint32_t get_le32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

inline bool contains(ByteView haystack, std::string_view needle) {
  return as_text(haystack).find(needle) != std::string_view::npos;
}

// Lower-case hexadecimal, two digits a byte, with an optional separator between bytes.
std::string to_hex(ByteView data, std::string_view separator = {});

// A byte string written as a literal b'...': printable bytes as themselves, quote and
// backslash escaped, tab, newline and carriage return as \t \n \r, all others as \xNN.
std::string byte_string_literal(ByteView data);

}  // namespace tarnsecure
