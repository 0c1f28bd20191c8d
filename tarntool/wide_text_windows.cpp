// SPDX-License-Identifier: Apache-2.0
#include "tarntool/wide_text.hpp"

#include <windows.h>

#include <climits>
#include <system_error>

namespace tarntool {
namespace {

// Call this straight after the failure: it reads the thread's last error, which another API call
// may overwrite.
[[noreturn]] void throw_conversion_error() {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "Cannot convert a text");
}

// The conversion calls take an int length, where -1 means text that ends at a NUL. No API call has
// failed here, so the last error is set by hand.
int length_of(std::size_t size) {
  if (size > INT_MAX) {
    SetLastError(ERROR_ARITHMETIC_OVERFLOW);
    throw_conversion_error();
  }
  return static_cast<int>(size);
}

}  // namespace

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int length = length_of(text.size());
  // Without a buffer the call only counts. The explicit length keeps inner NULs and adds no
  // terminator to the count.
  const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (needed <= 0) throw_conversion_error();
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), needed) != needed) {
    throw_conversion_error();
  }
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = length_of(text.size());
  // Counted first, as in widen: a surrogate pair is two units here and needs 4 bytes.
  const int needed =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) throw_conversion_error();
  std::string utf8(static_cast<std::size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, utf8.data(), needed, nullptr, nullptr) !=
      needed) {
    throw_conversion_error();
  }
  return utf8;
}

std::string windows_error_text(unsigned long error) {
  wchar_t* buffer = nullptr;
  // The system allocates the text and stores its address in buffer, hence the cast and the
  // LocalFree below.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "error " + std::to_string(error);
  std::wstring text(buffer, length);
  LocalFree(buffer);
  // "Access is denied.\r\n" becomes "Access is denied", which fits inside a caller's sentence.
  while (!text.empty() &&
         (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  try {
    return narrow(text);
  } catch (const std::system_error&) {
    // The caller is already reporting a failure, so the number stands in rather than a second
    // exception.
    return "error " + std::to_string(error);
  }
}

}  // namespace tarntool
