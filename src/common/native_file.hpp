// SPDX-License-Identifier: Apache-2.0
#pragma once

// The operating system's side of input and output files: an open file, and the steps on paths
// that staging an output takes. Each system has its own implementation
// (native_file_windows.cpp); InputFile and OutputFile above it are shared.
//
// Failures raise std::system_error naming the path, with the error as the C library names it
// where there is one ("No such file or directory", "Permission denied", "File exists"), so that
// messages read the same on every system.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "common/bytes.hpp"
#include "common/files.hpp"

namespace tarnsecure {

class NativeFile {
 public:
  // What a path or an open file is: a regular file, a folder, or something else (a terminal, a
  // device, a pipe) that is written through rather than replaced.
  enum class Kind { regular, folder, other };

  // Opens an existing file for reading.
  static NativeFile open_for_reading(const std::string& path);
  // Creates a file that must not exist yet, for writing; a secret one is readable and writable
  // by its owner alone.
  static NativeFile create_new(const std::string& path, bool secret);

  NativeFile(NativeFile&& other) noexcept;
  NativeFile& operator=(NativeFile&& other) noexcept;
  NativeFile(const NativeFile&) = delete;
  NativeFile& operator=(const NativeFile&) = delete;
  ~NativeFile();

  // Up to buffer.size() bytes from the current position; 0 at the end of the file.
  std::size_t read(std::span<std::uint8_t> buffer);
  // Up to buffer.size() bytes from the offset, without moving the current position.
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  void write_all(ByteView data);
  // The content is on the disk when it returns.
  void flush();
  std::uint64_t size() const;
  Kind kind() const;
  // The file on its volume, however it was named.
  FileIdentity identity() const;
  void close();
  // Gives up the handle, which the caller then owns; the object is closed.
  void* release() noexcept;

 private:
  NativeFile(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_ = nullptr;
  std::string path_;
};

// The same steps on a handle that another object owns: that of a NativeFile that was released.
// `path` names the file in messages.
std::size_t read_handle(void* handle, std::span<std::uint8_t> buffer, const std::string& path);
std::size_t read_handle_at(void* handle, std::uint64_t offset, std::span<std::uint8_t> buffer, const std::string& path);
void write_handle(void* handle, ByteView data, const std::string& path);
// At an offset; the handle's position is left wherever the system puts it.
void write_handle_at(void* handle, std::uint64_t offset, ByteView data, const std::string& path);
std::uint64_t size_of_handle(void* handle, const std::string& path);
NativeFile::Kind kind_of_handle(void* handle);
std::optional<FileIdentity> identity_of_handle(void* handle);

// The path as the wide-character API takes it, in UTF-16. A path whose full form is too long for
// the system's classic limit (MAX_PATH) goes in the "\\?\" form, which has none, so that it works
// whatever the system's long-path setting; a shorter one goes as typed.
std::wstring system_path(const std::string& path);

// The path as Windows resolves it (GetFullPathNameW): absolute, with "\" separators, "." and
// ".." resolved, trailing dots and spaces of its last name dropped, and a device name ("CON",
// "NUL", on some systems also "con.bin") as "\\.\NAME". Raises std::system_error naming the path
// when the system refuses it.
std::wstring full_path_of(const std::string& path);

// Whether Windows takes the path for a device (a console, NUL, a port) rather than a file.
bool names_a_device(const std::string& path);

// Marks a file, open with DELETE access, to be removed when its last handle closes, however
// the program ends; or takes the mark away. False when the file system does not allow it.
bool mark_for_removal(void* handle, bool remove);
// Whether the file is so marked.
bool marked_for_removal(void* handle);

// A system error code (GetLastError()) as the C library names it where it has a name ("No such
// file or directory", "Permission denied", "File exists"), otherwise the system's own.
std::error_code error_code_of(unsigned long error);

// What a path names now, links followed; nothing when it names nothing.
std::optional<NativeFile::Kind> kind_of(const std::string& path);

// The identity of the file at a path, links followed; nothing when there is none.
std::optional<FileIdentity> identity_of(const std::string& path);

// Puts the complete file `staged` in the place of `target` in one step, replacing a file there,
// and is on the disk when it returns.
void replace_file(const std::string& staged, const std::string& target);

// The same, but never replaces: fails with "File exists" when `target` is there already.
void move_to_new_file(const std::string& staged, const std::string& target);

}  // namespace tarnsecure
