// SPDX-License-Identifier: Apache-2.0
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "tarntool/shared_library.hpp"

namespace tarntool {
namespace {

// dlopen's own text, without the file name it usually starts with.
[[noreturn]] void throw_load_failure(const std::string& loaded_path) {
  const char* text = dlerror();
  std::string why = text != nullptr ? text : "it cannot be loaded";
  const std::string prefix = loaded_path + ": ";
  if (why.starts_with(prefix)) why.erase(0, prefix.size());
  throw SharedLibraryError(why);
}

void* load(const std::string& loaded_path) {
  dlerror();
  void* handle = dlopen(loaded_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw_load_failure(loaded_path);
  return handle;
}

}  // namespace

SharedLibrary::SharedLibrary(const std::string& path) {
  // dlopen searches the library path for a name without a slash; the file itself is meant.
  const std::string loaded_path = path.find('/') == std::string::npos ? "./" + path : path;
  struct stat info {};
  if (::stat(loaded_path.c_str(), &info) != 0) throw SharedLibraryError(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw SharedLibraryError("it is not a regular file");
  handle_ = load(loaded_path);
}

SharedLibrary::SharedLibrary(ByName, const std::string& name) : handle_(load(name)) {}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

void SharedLibrary::keep_until_exit() {}

}  // namespace tarntool
