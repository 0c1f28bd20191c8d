// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <stdexcept>
#include <string>

namespace tarntool {

// Why a file cannot be loaded as a shared library, without the file's name (the caller names it
// in its own words): "it is not a regular file", or the system's text.
class SharedLibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A shared library loaded from the file at a path, unloaded when the object goes. The path is
// taken as written: a bare file name is the file in the current folder, and no library path is
// searched for it. Only a regular file is loaded: a pipe or a device would be waited on or read
// forever. shared_library_posix.cpp (dlopen) and shared_library_windows.cpp (LoadLibraryExW)
// implement it.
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

 private:
  void* handle_ = nullptr;
};

}  // namespace tarntool
