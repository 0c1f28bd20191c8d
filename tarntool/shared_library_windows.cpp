// SPDX-License-Identifier: Apache-2.0
#include "tarntool/shared_library.hpp"

#include <windows.h>

#include "tarntool/wide_text.hpp"

namespace tarntool {
namespace {

[[noreturn]] void throw_last_error() { throw SharedLibraryError(windows_error_text(GetLastError())); }

// The path made absolute from the current folder, as the user meant it; the system would
// otherwise look for a bare name along its DLL search path.
std::wstring full_path(const std::wstring& path) {
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) throw_last_error();
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) throw_last_error();
  full.resize(length);
  return full;
}

void require_regular_file(const std::wstring& path) {
  const HANDLE file =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw_last_error();
  BY_HANDLE_FILE_INFORMATION info{};
  const bool regular = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  CloseHandle(file);
  if (!regular) throw SharedLibraryError("it is not a regular file");
}

// The library's own dependencies come from its folder and the system's, never from the current
// folder or PATH; a failure is reported, not shown in a dialog box.
void* load(const std::wstring& path, DWORD search) {
  DWORD previous_mode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, search);
  const DWORD error = GetLastError();
  SetThreadErrorMode(previous_mode, nullptr);
  if (module == nullptr) throw SharedLibraryError(windows_error_text(error));
  return module;
}

}  // namespace

SharedLibrary::SharedLibrary(const std::string& path) {
  const std::wstring full = full_path(widen(path));
  require_regular_file(full);
  handle_ = load(full, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

SharedLibrary::SharedLibrary(ByName, const std::string& name)
    : handle_(load(widen(name), LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) {}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

void* SharedLibrary::symbol(const char* name) const {
  // Through the generic function type, which every function pointer converts to and from.
  return reinterpret_cast<void*>(reinterpret_cast<void (*)()>(GetProcAddress(static_cast<HMODULE>(handle_), name)));
}

}  // namespace tarntool
