// SPDX-License-Identifier: Apache-2.0
#pragma once

// Windows only. The program keeps every text, paths included, in UTF-8; the Windows API takes
// UTF-16. These convert at that boundary, so that a path with any character works.

#include <string>
#include <string_view>

namespace tarntool {

// UTF-8 to UTF-16. Text that is not valid UTF-8 raises std::system_error: converting it would
// name another file than the one the user typed.
std::wstring widen(std::string_view text);

// UTF-16 to UTF-8; an unpaired surrogate raises std::system_error.
std::string narrow(std::wstring_view text);

// The system's description of an error code (GetLastError()), without its line end.
std::string windows_error_text(unsigned long error);

}  // namespace tarntool
