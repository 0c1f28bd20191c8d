// SPDX-License-Identifier: Apache-2.0
#include "tarntool/shared_library.hpp"

#include <windows.h>

#include <cwctype>
#include <string>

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

// The processor a PE file is built for (its COFF header's Machine field), or 0 when the file is
// no PE image. Read before loading, because the system's own error for a DLL of another
// processor ("not a valid Win32 application") does not say which processor it is.
WORD pe_machine(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  const auto read_at = [file](LONG offset, void* into, DWORD size) {
    DWORD got = 0;
    return SetFilePointer(file, offset, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
           ReadFile(file, into, size, &got, nullptr) && got == size;
  };
  IMAGE_DOS_HEADER dos{};
  DWORD signature = 0;
  IMAGE_FILE_HEADER header{};
  // e_lfanew is bounded: a header further out than a DLL's first pages is no PE header.
  const bool pe = read_at(0, &dos, sizeof dos) && dos.e_magic == IMAGE_DOS_SIGNATURE && dos.e_lfanew > 0 &&
                  dos.e_lfanew < 0x10000 && read_at(dos.e_lfanew, &signature, sizeof signature) &&
                  signature == IMAGE_NT_SIGNATURE && read_at(dos.e_lfanew + 4, &header, sizeof header);
  CloseHandle(file);
  return pe ? header.Machine : 0;
}

std::string machine_name(WORD machine) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_I386:
      return "a 32-bit (x86) DLL";
    case IMAGE_FILE_MACHINE_ARM64:
      return "an ARM64 DLL";
    case IMAGE_FILE_MACHINE_ARMNT:
      return "a 32-bit ARM DLL";
    default:
      return "a DLL for another processor";
  }
}

#if defined(__x86_64__) || defined(_M_X64)
constexpr WORD OWN_MACHINE = IMAGE_FILE_MACHINE_AMD64;
constexpr const char* OWN_KIND = "64-bit x86";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr WORD OWN_MACHINE = IMAGE_FILE_MACHINE_ARM64;
constexpr const char* OWN_KIND = "ARM64";
#else
constexpr WORD OWN_MACHINE = IMAGE_FILE_MACHINE_I386;
constexpr const char* OWN_KIND = "32-bit x86";
#endif

[[noreturn]] void throw_wrong_machine(WORD machine) {
  throw SharedLibraryError("it is " + machine_name(machine) + ", and this tarnsecure is a " + OWN_KIND +
                               " program, which loads " + OWN_KIND + " DLLs only: use the provider's " + OWN_KIND +
                               " DLL",
                           SharedLibraryError::Cause::WrongArchitecture);
}

// The library's own dependencies come from its folder and the system's, never from the current
// folder or PATH; a failure is reported, not shown in a dialog box.
void* load(const std::wstring& path, DWORD search) {
  DWORD previous_mode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, search);
  const DWORD error = GetLastError();
  SetThreadErrorMode(previous_mode, nullptr);
  if (module != nullptr) return module;
  switch (error) {
    case ERROR_BAD_EXE_FORMAT: {
      const WORD machine = pe_machine(path);
      if (machine != 0 && machine != OWN_MACHINE) throw_wrong_machine(machine);
      throw SharedLibraryError("it is not a DLL that Windows can load (" + windows_error_text(error) + ")");
    }
    case ERROR_MOD_NOT_FOUND:
      // The file itself exists (it was looked at before): what is missing is a DLL that it
      // needs, looked for beside it and in the system folder.
      throw SharedLibraryError(
          "a DLL that it depends on was not found beside it or in the system folder: install "
          "the provider's runtime, or put its DLLs in the folder of the provider",
          SharedLibraryError::Cause::MissingDependency);
    default:
      throw SharedLibraryError(windows_error_text(error));
  }
}

// A drive letter with its separator (C:\ or C:/) or a UNC path (\\server\share): a path
// that does not depend on the current folder or drive.
bool is_full_path(const std::wstring& path) {
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (path.size() >= 3 && std::iswalpha(path[0]) && path[1] == L':' && separator(path[2])) return true;
  return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

}  // namespace

// A library is loaded by its full path only: a name relative to the current folder would load
// whatever DLL of that name lies where the program happens to be started.
SharedLibrary::SharedLibrary(const std::string& path) {
  const std::wstring wide = widen(path);
  if (!is_full_path(wide)) {
    throw SharedLibraryError(
        "its path is not a full path such as C:\\Program Files\\Vendor\\provider.dll, and a "
        "library is never looked for in the current folder");
  }
  const std::wstring full = full_path(wide);
  require_regular_file(full);
  const WORD machine = pe_machine(full);
  if (machine != 0 && machine != OWN_MACHINE) throw_wrong_machine(machine);
  // Only the library's own folder and System32 serve its dependencies: not the program's
  // folder, the current folder or PATH, where another program's DLL of the same name may lie.
  handle_ = load(full, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

SharedLibrary::SharedLibrary(ByName, const std::string& name)
    : handle_(load(widen(name), LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) {}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

void SharedLibrary::keep_until_exit() {
  // A module's handle is its base address, which lies inside it. Should pinning fail, the
  // library is only unloaded when the object goes, as before.
  HMODULE pinned = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     static_cast<LPCWSTR>(handle_), &pinned);
}

void* SharedLibrary::symbol(const char* name) const {
  // Through the generic function type, which every function pointer converts to and from.
  return reinterpret_cast<void*>(reinterpret_cast<void (*)()>(GetProcAddress(static_cast<HMODULE>(handle_), name)));
}

}  // namespace tarntool
