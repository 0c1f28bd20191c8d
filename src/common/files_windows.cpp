// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "common/files.hpp"
#include "common/native_file.hpp"
#include "tarntool/errors.hpp"
#include "tarntool/interrupt.hpp"
#include "tarntool/wide_text.hpp"

// Input and output files on Windows. A file's handle is kept where the POSIX implementation
// keeps its descriptor: the system guarantees that a kernel handle fits 32 bits
// (HandleToLong / LongToHandle), and INVALID_HANDLE_VALUE is -1 as an absent descriptor is.
//
// Differences from POSIX systems: symbolic links are not followed to replace their target (a
// Windows link is replaced itself, as the system's rename does); a replaced file's access rights
// do not carry over, the new file has its folder's inherited rights like any other new file;
// and names that differ only in case are one file, as on the file systems Windows uses.

namespace tarnsecure {
namespace {

HANDLE handle_of(int fd) { return LongToHandle(fd); }
int fd_of(HANDLE handle) { return HandleToLong(handle); }

void close_fd(int& fd) noexcept {
  if (fd >= 0) CloseHandle(handle_of(fd));
  fd = -1;
}

[[noreturn]] void throw_error(unsigned long error, const std::string& what) {
  throw std::system_error(error_code_of(error), what);
}

[[noreturn]] void throw_code(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::size_t last_separator(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  // "C:name" names a file in drive C's current folder.
  if (slash == std::string::npos && path.size() >= 2 && path[1] == ':') return 1;
  return slash;
}

std::string folder_of(const std::string& path) {
  const auto slash = last_separator(path);
  if (slash == std::string::npos) return ".";
  // "C:\name" is in the root of drive C, "C:name" in its current folder.
  if (slash == 1 && path[1] == ':') return path.substr(0, path.size() > 2 && is_separator(path[2]) ? 3 : 2);
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

// Whether a file name is one that Windows reserves for a device, with or without an extension:
// "CON", "nul.txt", "COM1 .bin". The systems before Windows 11 take all of them for the device.
bool is_device_name(const std::string& name) {
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$") {
    return true;
  }
  // COM1 to COM9 and LPT1 to LPT9, also with the superscript digits 1, 2 and 3 in UTF-8.
  if (stem.starts_with("COM") || stem.starts_with("LPT")) {
    const std::string number = stem.substr(3);
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
  }
  return false;
}

std::string base_of(const std::string& path) {
  const auto slash = last_separator(path);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined(const std::string& folder, const std::string& name) {
  if (!folder.empty() && (is_separator(folder.back()) || folder.back() == ':')) return folder + name;
  return folder + "\\" + name;
}

// Six characters for a file name that no other run picks.
std::string random_suffix() {
  static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::system_error(EIO, std::generic_category(), "Cannot make a temporary file name");
  }
  std::string suffix;
  for (const unsigned char b : bytes) suffix.push_back(ALPHABET[b % ALPHABET.size()]);
  return suffix;
}

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

UniqueHandle open_attributes(const std::string& path) {
  const HANDLE handle = CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

std::optional<std::wstring> environment_variable(const wchar_t* name) {
  std::wstring value(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return std::nullopt;
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);
  }
  return std::nullopt;
}

// The user's temporary folder, by its full path, found as GetTempPathW finds it (TMP, TEMP,
// USERPROFILE, the Windows folder) but of any length: GetTempPathW gives up on one longer
// than MAX_PATH.
std::string temporary_folder() {
  std::wstring folder;
  for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE"}) {
    if (auto value = environment_variable(name); value && !value->empty()) {
      folder = std::move(*value);
      break;
    }
  }
  if (folder.empty()) {
    folder.assign(MAX_PATH, L'\0');
    const UINT length = GetWindowsDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (length == 0 || length >= folder.size()) throw_error(GetLastError(), "Cannot find the temporary folder");
    folder.resize(length);
  }
  const std::string full = tarntool::narrow(full_path_of(tarntool::narrow(folder)));
  std::string trimmed = full;
  while (trimmed.size() > 3 && is_separator(trimmed.back())) trimmed.pop_back();
  return trimmed;
}

// Calls `create` with the path "folder\prefix" + six random characters, and again with another
// while that path is taken; `path` ends as the path of what was made.
template <class Create>
auto create_at_fresh_name(const std::string& folder, const std::string& prefix, std::string& path, Create create) {
  for (int attempt = 0;; ++attempt) {
    path = joined(folder, prefix + random_suffix());
    try {
      return create(path);
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::file_exists || attempt == 99) throw;
    }
  }
}

// A new file at a fresh name in the folder; a secret one grants its owner alone.
NativeFile create_uniquely_named(const std::string& folder, const std::string& prefix, bool secret, std::string& path) {
  return create_at_fresh_name(folder, prefix, path,
                              [secret](const std::string& fresh) { return NativeFile::create_new(fresh, secret); });
}

}  // namespace

std::optional<FileIdentity> stored_file_identity(const std::string& path) { return identity_of(path); }

std::optional<std::string> output_destination(const std::string& path) {
  // The name as Windows resolves it: "pad.bin. " is "pad.bin", "..\\x" the x of the parent.
  const std::wstring full = full_path_of(path);
  if (full.starts_with(L"\\\\.\\")) return std::nullopt;  // a device, written through
  const auto slash = full.find_last_of(L'\\');
  if (slash == std::wstring::npos || slash + 1 == full.size()) return std::nullopt;
  // A file that is there: itself, by the identity that every name of it shares.
  if (const UniqueHandle file = open_attributes(path);
      file && kind_of_handle(file.get()) == NativeFile::Kind::regular) {
    if (const auto identity = identity_of_handle(file.get())) {
      return "file " + std::to_string(identity->device) + ":" + std::to_string(identity->inode);
    }
  }
  // A file still to be made: its name in its folder, by the folder's identity, which neither its
  // path's length, links, short names nor case change. Names that differ only in case name one
  // file; the file systems of Windows compare them in upper case.
  std::wstring folder = full.substr(0, slash);
  const bool share_root = folder.starts_with(L"\\\\") && std::count(folder.begin() + 2, folder.end(), L'\\') == 1;
  if (folder.empty() || folder.back() == L':' || share_root) folder += L'\\';
  const std::string folder_text = tarntool::narrow(folder);
  const UniqueHandle opened = open_attributes(folder_text);
  if (!opened) {
    const DWORD error = GetLastError();
    // No file can be made where there is no folder.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw_error(error, "cannot open the folder of \"" + path + "\"");
  }
  const auto identity = identity_of_handle(opened.get());
  if (!identity || kind_of_handle(opened.get()) != NativeFile::Kind::folder) {
    throw_error(ERROR_DIRECTORY, "cannot identify the folder of \"" + path + "\"");
  }
  std::wstring name = full.substr(slash + 1);
  const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()),
                                   name.data(), static_cast<int>(name.size()), nullptr, nullptr, 0);
  if (length != static_cast<int>(name.size())) throw_error(GetLastError(), "cannot compare the name \"" + path + "\"");
  return "in " + std::to_string(identity->device) + ":" + std::to_string(identity->inode) + " " +
         tarntool::narrow(name);
}

bool is_standard_output(const std::string& path) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return false;
  const auto output_identity = identity_of_handle(output);
  return output_identity && output_identity == identity_of(path);
}

bool path_taken(const std::string& path) {
  return GetFileAttributesW(system_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// ---- InputFile ----

InputFile InputFile::open(std::string path) {
  const HANDLE handle =
      CreateFileW(system_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A folder cannot be opened as a file: the system says "access denied".
    if (kind_of(path) == NativeFile::Kind::folder) throw_code(EISDIR, path);
    throw_error(error, path);
  }
  InputFile file;
  file.fd_ = fd_of(handle);
  file.name_ = std::move(path);
  return file;
}

std::optional<InputFile> InputFile::spool(InputFile& source, std::uint64_t limit, std::size_t piece_size) {
  InputFile copy;
  copy.name_ = source.name();
  // Gone when closed, and never written to the disk while the memory holds it.
  const std::string folder = temporary_folder();
  std::string path;
  copy.fd_ = create_at_fresh_name(folder, ".tarnsecure-spool-", path, [&](const std::string& fresh) {
    const HANDLE handle = CreateFileW(system_path(fresh).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      throw_error(GetLastError(), "Cannot create a temporary copy in \"" + folder + "\" of \"" + source.name() + "\"");
    }
    return fd_of(handle);
  });
  Bytes piece(piece_size);
  std::uint64_t copied = 0;
  const std::string copy_name = "the temporary copy of \"" + source.name() + "\"";
  while (true) {
    tarntool::throw_if_interrupted();
    const std::size_t n = source.read(piece);
    if (n == 0) break;
    copied += n;
    if (copied > limit) return std::nullopt;
    write_handle(handle_of(copy.fd_), ByteView(piece).first(n), copy_name);
  }
  copy.rewind();
  return copy;
}

InputFile::~InputFile() { close_fd(fd_); }

std::optional<FileIdentity> InputFile::identity() const {
  if (fd_ < 0) return std::nullopt;
  return identity_of_handle(handle_of(fd_));
}

std::size_t InputFile::read(std::span<std::uint8_t> buffer) {
  if (fd_ < 0) {
    const std::size_t n = peek(0, buffer);
    memory_pos_ += n;
    return n;
  }
  // In pieces, so that a source that never stops giving cannot keep the interrupt key waiting.
  std::size_t done = 0;
  while (done < buffer.size()) {
    tarntool::throw_if_interrupted();
    const std::size_t want = std::min(buffer.size() - done, FILE_PIECE_SIZE);
    const std::size_t n = read_handle(handle_of(fd_), buffer.subspan(done, want), *name_);
    done += n;
    if (n < want) break;
  }
  return done;
}

std::size_t InputFile::peek(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (fd_ < 0) {
    if (name_) throw_code(EBADF, "Cannot read \"" + *name_ + "\"");
    const std::size_t left = memory_.size() - memory_pos_;
    if (offset >= left) return 0;
    const std::size_t n = std::min(buffer.size(), left - static_cast<std::size_t>(offset));
    std::copy_n(memory_.begin() + static_cast<std::ptrdiff_t>(memory_pos_ + offset), n, buffer.begin());
    return n;
  }
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(handle_of(fd_), LARGE_INTEGER{}, &position, FILE_CURRENT)) {
    throw_error(GetLastError(), "Cannot read \"" + *name_ + "\"");
  }
  tarntool::throw_if_interrupted();
  return read_handle_at(handle_of(fd_), static_cast<std::uint64_t>(position.QuadPart) + offset, buffer, *name_);
}

// A read at an offset on a synchronous handle moves its position, which peek() reads first and
// puts back afterwards; memory has no position of its own.
bool InputFile::peeks_side_by_side() const { return fd_ < 0; }

void InputFile::rewind() {
  if (fd_ < 0) {
    memory_pos_ = 0;
  } else if (!SetFilePointerEx(handle_of(fd_), LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
    throw_error(GetLastError(), "Cannot rewind \"" + *name_ + "\"");
  }
}

std::optional<std::uint64_t> InputFile::remaining() const {
  if (fd_ < 0) return name_ ? std::optional<std::uint64_t>{} : memory_.size() - memory_pos_;
  const HANDLE handle = handle_of(fd_);
  if (kind_of_handle(handle) != NativeFile::Kind::regular) return std::nullopt;
  LARGE_INTEGER size{};
  LARGE_INTEGER position{};
  if (!GetFileSizeEx(handle, &size) || !SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT) ||
      position.QuadPart > size.QuadPart) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size.QuadPart - position.QuadPart);
}

void InputFile::close() { close_fd(fd_); }

// ---- OutputFile ----

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() noexcept {
  close_fd(fd_);
  if (!temp_path_.empty()) {
    const tarntool::TerminationSignalsHeld held;
    try {
      DeleteFileW(system_path(temp_path_).c_str());
    } catch (...) {  // the name was converted when the file was made
    }
    tarntool::unregister_staged_file(std::exchange(staged_entry_, -1));
  }
  temp_path_.clear();
}

void OutputFile::open_for_writing() {
  target_ = path_;
  // Some systems take "con.bin" for the console, others for a file: a secret goes to neither.
  const auto existing =
      options_.secret && is_device_name(base_of(path_)) ? std::optional(NativeFile::Kind::other) : kind_of(path_);
  if (existing && options_.exclusive) throw_code(EEXIST, "Cannot create \"" + path_ + "\"");
  if (existing == NativeFile::Kind::folder) throw_code(EISDIR, "Cannot open \"" + path_ + "\"");
  if (existing == NativeFile::Kind::other) {
    // Whoever placed a device or a pipe at a secret output's path would read the secret.
    if (options_.secret) {
      throw tarntool::FatalError("The output \"" + path_ +
                                 "\" is not a regular file. Key files and private-key digests are written to "
                                 "regular files only: remove it or name another file.");
    }
    const HANDLE handle = CreateFileW(system_path(path_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw_error(GetLastError(), "Cannot open \"" + path_ + "\"");
    fd_ = fd_of(handle);
    return;
  }
  // The system's limit is 255 UTF-16 units: as many bytes of UTF-8 are never more.
  constexpr std::size_t MAX_NAME = 255;
  const std::string prefix = staging_prefix(base_of(target_), MAX_NAME);
  // Termination removes the staged file: it is created and recorded as one step.
  const tarntool::TerminationSignalsHeld held;
  std::string staged;
  NativeFile file = [&] {
    try {
      return create_uniquely_named(folder_of(target_), prefix, options_.secret, staged);
    } catch (const std::system_error& e) {
      // Named as the user named the output, not by its staged file's name.
      throw std::system_error(e.code(), "Cannot create \"" + path_ + "\"");
    }
  }();
  staged_entry_ = tarntool::register_staged_file(staged.c_str());
  if (staged_entry_ < 0) {
    file.close();
    DeleteFileW(system_path(staged).c_str());
    throw_code(EMFILE, "Cannot create \"" + path_ + "\"");
  }
  fd_ = fd_of(file.release());
  temp_path_ = std::move(staged);
  // The system removes the file when its handle closes, however the run ends (killed, crashed),
  // until commit() takes the mark away. A file system that has no such mark leaves the removal
  // to discard() and the register of staged files.
  mark_for_removal(handle_of(fd_), true);
}

void OutputFile::write(ByteView data) {
  if (committed_) throw std::logic_error("write after commit: " + path_);
  if (fd_ < 0) open_for_writing();
  // In pieces, so that a slow reader (a pipe) cannot keep the interrupt key waiting.
  for (std::size_t done = 0; done < data.size();) {
    tarntool::throw_if_interrupted();
    const std::size_t n = std::min(data.size() - done, FILE_PIECE_SIZE);
    write_handle(handle_of(fd_), data.subspan(done, n), path_);
    done += n;
  }
}

void OutputFile::write_at(std::uint64_t offset, ByteView data) {
  if (fd_ < 0 || temp_path_.empty()) throw std::logic_error("write_at on an output that is not staged: " + path_);
  write_handle_at(handle_of(fd_), offset, data, path_);
}

bool OutputFile::staged() const {
  if (fd_ >= 0) return !temp_path_.empty();
  const auto existing = kind_of(path_);
  return !existing || *existing == NativeFile::Kind::regular;
}

void OutputFile::commit() {
  if (committed_ || fd_ < 0) return;
  tarntool::throw_if_interrupted();
  const bool sync = options_.durable && !temp_path_.empty();
  if (sync && !FlushFileBuffers(handle_of(fd_))) throw_error(GetLastError(), "Cannot write \"" + path_ + "\"");
  if (!temp_path_.empty()) {
    const tarntool::TerminationSignalsHeld held;
    // The mark goes just before the rename, which the open handle allows (it shares deletion):
    // an ending between the two is the one moment that leaves the staged name behind. A mark
    // that stayed would remove the output once in place.
    if (!mark_for_removal(handle_of(fd_), false)) {
      const DWORD error = GetLastError();
      if (marked_for_removal(handle_of(fd_))) throw_error(error, "Cannot write \"" + path_ + "\"");
    }
    // MOVEFILE_WRITE_THROUGH: the rename is on the disk when the call returns. Without
    // MOVEFILE_REPLACE_EXISTING the move fails when the target appeared meanwhile.
    if (options_.exclusive) {
      move_to_new_file(temp_path_, target_);
    } else {
      replace_file(temp_path_, target_);
    }
    tarntool::unregister_staged_file(std::exchange(staged_entry_, -1));
    temp_path_.clear();
  }
  close_fd(fd_);
  committed_ = true;
}

// ---- ScratchFile ----

ScratchFile::ScratchFile(const std::string& prefix, ByteView content) {
  const std::string folder = temporary_folder();
  NativeFile file = [&] {
    const tarntool::TerminationSignalsHeld held;
    try {
      NativeFile created = create_uniquely_named(folder, prefix, true, path_);
      staged_entry_ = tarntool::register_staged_file(path_.c_str());
      if (staged_entry_ < 0) {
        created.close();
        DeleteFileW(system_path(path_).c_str());
        throw_code(EMFILE, "Cannot create a temporary file in \"" + folder + "\"");
      }
      return created;
    } catch (const std::system_error& e) {
      throw std::system_error(e.code(), "Cannot create a temporary file in \"" + folder + "\"");
    }
  }();
  try {
    file.write_all(content);
    file.close();
  } catch (...) {
    file.close();
    const tarntool::TerminationSignalsHeld held;
    DeleteFileW(system_path(path_).c_str());
    tarntool::unregister_staged_file(staged_entry_);
    throw;
  }
}

ScratchFile::~ScratchFile() {
  const tarntool::TerminationSignalsHeld held;
  try {
    DeleteFileW(system_path(path_).c_str());
  } catch (...) {  // the name was converted when the file was made
  }
  tarntool::unregister_staged_file(staged_entry_);
}

}  // namespace tarnsecure
