// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <stdexcept>
#include <string>

namespace tarntool {

// Why a file cannot be loaded as a shared library, without the file's name (the caller names it
// in its own words): "it is not a regular file", or the system's text.
class SharedLibraryError : public std::runtime_error {
 public:
  // What kept the library from loading, where the system tells: a library built for another
  // processor (a 32-bit DLL in a 64-bit program), or a library whose own dependencies are
  // missing. Everything else is Unloadable.
  enum class Cause { Unloadable, WrongArchitecture, MissingDependency };

  explicit SharedLibraryError(const std::string& text, Cause cause = Cause::Unloadable)
      : std::runtime_error(text), cause_(cause) {}
  Cause cause() const { return cause_; }

 private:
  Cause cause_;
};

// A shared library loaded from the file at a path, unloaded when the object goes. The path is
// taken as written: a bare file name is the file in the current folder, and no library path is
// searched for it. On Windows only a full path (C:\..., \\server\...) is taken, and the DLLs
// that the library needs come from its own folder and System32 alone. Only a regular file is
// loaded: a pipe or a device would be waited on or read forever. shared_library_posix.cpp
// (dlopen) and shared_library_windows.cpp (LoadLibraryExW) implement it.
class SharedLibrary {
 public:
  explicit SharedLibrary(const std::string& path);
  // A library the system finds by its name, along the library path as it searches it.
  struct ByName {};
  SharedLibrary(ByName, const std::string& name);
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The address of an exported function, or nullptr when the library has none of that name.
  void* symbol(const char* name) const;

  // Keeps the library in the process until the process ends, however often it is unloaded. A
  // Windows DLL may leave handlers with the C runtime that run when the process ends (a
  // statically linked OpenSSL does); unloaded before then, it turns a finished run into a fault
  // at exit. The POSIX loaders run a library's own end handlers when it is unloaded, so there
  // it is unloaded as usual.
  void keep_until_exit();

 private:
  void* handle_ = nullptr;
};

}  // namespace tarntool
