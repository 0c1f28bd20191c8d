// SPDX-License-Identifier: Apache-2.0
#pragma once

// The operating system's side of input and output files: an open file, and the steps on paths
// that staging an output takes. Each system has its own implementation (native_file_posix.cpp,
// native_file_windows.cpp); InputFile, OutputFile and ScratchFile (files.cpp) are written once
// on top of it, and hold every rule that does not depend on the system.
//
// Failures raise std::system_error naming the path, with the error as the C library names it
// where there is one ("No such file or directory", "Permission denied", "File exists"), so that
// messages read the same on every system.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "common/bytes.hpp"

namespace tarnsecure {

// Which file a path or an open file is, on the disk: the same device and inode is the same
// file, whatever names and links lead to it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What the system hands out for an open file: a descriptor on POSIX systems, a HANDLE on
// Windows.
#if defined(_WIN32)
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

// An open file, which it closes when it goes. `name` is how messages name it.
class NativeFile {
 public:
  // What a path or an open file is: a regular file, a folder, or something else (a terminal, a
  // device, a pipe) that is written through rather than replaced.
  enum class Kind { regular, folder, other };

  // Whether a read at an offset leaves the file's position alone, so that several may run at
  // once. A synchronous Windows handle moves it, and read_at() puts it back.
#if defined(_WIN32)
  static constexpr bool READS_AT_AN_OFFSET_KEEP_THE_POSITION = false;
#else
  static constexpr bool READS_AT_AN_OFFSET_KEEP_THE_POSITION = true;
#endif

  // Opens an existing file for reading. A path that waits for a peer (a FIFO) waits until the
  // interrupt key ends the run.
  static NativeFile open_for_reading(const std::string& path);
  // Opens what is at the path, a device or a pipe, to write through it.
  static NativeFile open_to_write_through(const std::string& path);
  // Creates a file that must not exist yet, for reading and writing; a secret one is readable
  // and writable by its owner alone, any other starts so on POSIX systems until
  // take_permissions() and has its folder's inherited rights on Windows.
  static NativeFile create_new(const std::string& path, bool secret);
  // The same, for a file that goes when it is closed, however the run ends: on POSIX systems
  // its name is removed at once, on Windows the system removes it with its last handle.
  static NativeFile create_temporary(const std::string& path);
  // A file without a name in the folder, for its owner only; `linkable`: one that link_as()
  // can name later. Not open where the system or the file system has none.
  static NativeFile unnamed_in(const std::string& folder, bool linkable);

  NativeFile() = default;
  NativeFile(NativeFile&& other) noexcept;
  NativeFile& operator=(NativeFile&& other) noexcept;
  NativeFile(const NativeFile&) = delete;
  NativeFile& operator=(const NativeFile&) = delete;
  ~NativeFile();

  bool is_open() const noexcept;
  const std::string& name() const { return name_; }
  void rename_in_messages(std::string name) { name_ = std::move(name); }

  // What one read from the current position gives: 0 only at the end of the file. A read that
  // a signal broke is retried, unless the user interrupted the run.
  std::size_t read_some(std::span<std::uint8_t> buffer);
  // Up to buffer.size() bytes from the offset, fewer only at the end of the file, without
  // moving the current position.
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  // The whole buffer from the current position; fewer bytes only at the end of the file.
  std::size_t read(std::span<std::uint8_t> buffer);
  void write_all(ByteView data);
  // From the offset, without moving the position.
  void write_at(std::uint64_t offset, ByteView data);
  // The content is on the disk when it returns.
  void flush();
  std::uint64_t size() const;
  std::uint64_t position() const;
  void rewind();
  Kind kind() const;
  // The file on its volume, however it was named; none for a terminal, a device or a pipe.
  std::optional<FileIdentity> identity() const;

  // Sets the permission bits a staged output ends with: owner-only for a secret, else those
  // of the file it replaces (`replaced_mode`), without set-user-ID, set-group-ID and sticky, or
  // the usual ones of a new file. Windows keeps the rights the file was created with.
  void take_permissions(bool secret, std::optional<std::uint32_t> replaced_mode);
  // Whether the system removes the file when its handle closes, for a staged file whose
  // removal must not hang on the program (Windows); false where it cannot.
  bool remove_when_closed(bool remove);
  // Readies a staged file to be moved into place. A POSIX file is closed, so that a write that
  // fails late fails before the target is replaced; a Windows file stays open, holding it,
  // and loses the mark that would remove it.
  void ready_to_move();
  // Gives the unnamed file a name; the error is EEXIST when the name is taken.
  std::error_code link_as(const std::string& path) noexcept;

  // Closes, reporting a write that failed late.
  void close_checked();
  void close() noexcept;

 private:
  NativeFile(NativeHandle handle, std::string name);

#if defined(_WIN32)
  NativeHandle handle_ = nullptr;
#else
  NativeHandle handle_ = -1;
#endif
  std::string name_;
};

// ---- paths ----

// The folder that holds the path, and the name in it; a path joined from the two.
std::string folder_of(const std::string& path);
std::string base_of(const std::string& path);
std::string joined(const std::string& folder, const std::string& name);
// The longest name of a file in a folder, in bytes.
std::size_t longest_file_name();
// Whether a path is longer than the system takes; Windows takes any length (see system_path).
bool path_too_long(const std::string& path);
// The folder where temporary files go.
std::string temporary_folder();

// What writing to a path meets: the file it replaces (the path itself, or where a symbolic link
// at the path leads on POSIX systems) and what is there now. A secret output is refused where
// the system would write it through a link or to a device whatever the name (FatalError).
struct OutputDestination {
  std::string target;
  std::optional<NativeFile::Kind> kind;        // nothing when nothing is there
  std::optional<std::uint32_t> replaced_mode;  // the permission bits of what is replaced
};
OutputDestination destination_of(const std::string& path, bool secret);

// What a path names now, links followed; nothing when it names nothing.
std::optional<NativeFile::Kind> kind_of(const std::string& path);

// The identity of the file at a path, links followed; nothing when there is none or it is a
// terminal, a device or a pipe.
std::optional<FileIdentity> identity_of(const std::string& path);

// Puts the complete file `staged` in the place of `target` in one step, replacing a file there.
void replace_file(const std::string& staged, const std::string& target);

// The same, but never replaces: fails with "File exists" when `target` is there already.
void move_to_new_file(const std::string& staged, const std::string& target);

// The same, from a name as the result of a rename, reported as an error code.
std::error_code rename_file(const std::string& from, const std::string& to) noexcept;

// Removes a file's name; quietly nothing when it cannot.
void remove_file(const std::string& path) noexcept;

// Puts the folder's entries on the disk.
void sync_folder(const std::string& folder, const std::string& path);

#if defined(_WIN32)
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

// A system error code (GetLastError()) as the C library names it where it has a name ("No such
// file or directory", "Permission denied", "File exists"), otherwise the system's own.
std::error_code error_code_of(unsigned long error);
#endif

}  // namespace tarnsecure
