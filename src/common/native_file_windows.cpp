// SPDX-License-Identifier: Apache-2.0
#include "common/native_file.hpp"

#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "tarntool/errors.hpp"
#include "tarntool/interrupt.hpp"
#include "tarntool/wide_text.hpp"

// Files on Windows. Differences from POSIX systems: symbolic links are not followed to replace
// their target (a Windows link is replaced itself, as the system's rename does); a replaced
// file's access rights do not carry over, the new file has its folder's inherited rights like
// any other new file; and names that differ only in case are one file, as on the file systems
// Windows uses.

namespace tarnsecure {

// The C library's name for the errors that a user meets, so that messages read as on POSIX
// systems; any other keeps the system's own code and text.
std::error_code error_code_of(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return {ENOENT, std::generic_category()};
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return {EACCES, std::generic_category()};
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return {EEXIST, std::generic_category()};
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return {ENOSPC, std::generic_category()};
    case ERROR_WRITE_PROTECT:
      return {EROFS, std::generic_category()};
    case ERROR_FILENAME_EXCED_RANGE:
      return {ENAMETOOLONG, std::generic_category()};
    case ERROR_DIRECTORY:
      return {ENOTDIR, std::generic_category()};
    default:
      return {static_cast<int>(error), std::system_category()};
  }
}

namespace {

// A path that the system takes as it is: "\\?\" ("\??\" in the system's own spelling) and
// "\\.\" (a device) are not resolved again.
bool is_verbatim(std::wstring_view path) {
  return path.starts_with(L"\\\\?\\") || path.starts_with(L"\\??\\") || path.starts_with(L"\\\\.\\");
}

bool is_device_path(std::wstring_view full) { return full.starts_with(L"\\\\.\\"); }

// A full path that may be as long as the system allows, in the form that takes it so.
std::wstring without_length_limit(const std::wstring& full) {
  // The classic limit, less room for a name of 8.3 form, which a folder's path must leave.
  constexpr std::size_t CLASSIC_LIMIT = MAX_PATH - 12;
  if (full.size() < CLASSIC_LIMIT || is_verbatim(full)) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::optional<std::wstring> resolved(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  // A second call can only find the path longer if the current folder changed meanwhile.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return std::nullopt;
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);
  }
  SetLastError(ERROR_FILENAME_EXCED_RANGE);
  return std::nullopt;
}

[[noreturn]] void throw_last_error(const std::string& what, const std::string& path) {
  const DWORD error = GetLastError();
  throw std::system_error(error_code_of(error), what + " \"" + path + "\"");
}

struct HandleCloser {
  void operator()(void* handle) const noexcept { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// A security descriptor that grants the current user alone full access, and that inherits
// nothing from the folder: what a key file is created with.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) fail();
    const UniqueHandle token_handle(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    if (!GetTokenInformation(token, TokenUser, user_.data(), size, &size)) fail();
    const PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    ACL* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      fail();
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  [[noreturn]] static void fail() {
    throw std::system_error(error_code_of(GetLastError()), "Cannot make an owner-only permission");
  }

  // DWORD-aligned storage for the variable-length structures.
  std::vector<std::uint8_t> user_;
  std::vector<std::uint8_t> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// An open handle to what a path names, for its attributes only; null when it names nothing.
UniqueHandle open_for_attributes(const std::string& path) {
  const HANDLE handle = CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

DWORD chunk_of(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
}

// Where a read or a write at an offset starts.
OVERLAPPED overlapped_at(std::uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

}  // namespace

std::wstring system_path(const std::string& path) {
  std::wstring wide = tarntool::widen(path);
  if (is_verbatim(wide)) return wide;
  const auto full = resolved(wide);
  if (!full || is_device_path(*full)) return wide;
  const std::wstring unlimited = without_length_limit(*full);
  return unlimited == *full ? wide : unlimited;
}

std::wstring full_path_of(const std::string& path) {
  const std::wstring wide = tarntool::widen(path);
  if (is_verbatim(wide)) return wide;
  auto full = resolved(wide);
  if (!full) throw_last_error("Cannot resolve", path);
  return *full;
}

bool names_a_device(const std::string& path) {
  const auto full = resolved(tarntool::widen(path));
  return full && is_device_path(*full);
}

namespace {

bool mark_for_removal(HANDLE handle, bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

bool marked_for_removal(HANDLE handle) {
  FILE_STANDARD_INFO info{};
  return GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info) != 0 && info.DeletePending != 0;
}

NativeFile::Kind kind_of_handle(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return NativeFile::Kind::other;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return NativeFile::Kind::other;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? NativeFile::Kind::folder : NativeFile::Kind::regular;
}

std::optional<FileIdentity> identity_of_handle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (kind_of_handle(handle) == NativeFile::Kind::other || !GetFileInformationByHandle(handle, &info)) {
    return std::nullopt;
  }
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Writes everything, at the position or from an offset.
void write_whole(HANDLE handle, std::optional<std::uint64_t> offset, ByteView data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    OVERLAPPED where = overlapped_at(offset.value_or(0) + done);
    DWORD n = 0;
    if (!WriteFile(handle, data.data() + done, chunk_of(data.size() - done), &n, offset ? &where : nullptr)) {
      throw_last_error("Cannot write", path);
    }
    done += n;
  }
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::size_t last_separator(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  // "C:name" names a file in drive C's current folder.
  if (slash == std::string::npos && path.size() >= 2 && path[1] == ':') return 1;
  return slash;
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

[[noreturn]] void throw_error(unsigned long error, const std::string& what) {
  throw std::system_error(error_code_of(error), what);
}

}  // namespace

// ---- NativeFile ----

NativeFile::NativeFile(NativeHandle handle, std::string name) : handle_(handle), name_(std::move(name)) {}

NativeFile::NativeFile(NativeFile&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), name_(std::move(other.name_)) {}

NativeFile& NativeFile::operator=(NativeFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

NativeFile::~NativeFile() { close(); }

bool NativeFile::is_open() const noexcept { return handle_ != nullptr; }

NativeFile NativeFile::open_for_reading(const std::string& path) {
  const HANDLE handle = CreateFileW(system_path(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_last_error("Cannot open", path);
  return NativeFile(handle, path);
}

NativeFile NativeFile::open_to_write_through(const std::string& path) {
  const HANDLE handle = CreateFileW(system_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_last_error("Cannot open", path);
  return NativeFile(handle, path);
}

NativeFile NativeFile::create_new(const std::string& path, bool secret) {
  std::optional<OwnerOnlySecurity> owner_only;
  if (secret) owner_only.emplace();
  const HANDLE handle =
      CreateFileW(system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  owner_only ? owner_only->attributes() : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_last_error("Cannot create", path);
  return NativeFile(handle, path);
}

NativeFile NativeFile::create_temporary(const std::string& path) {
  // Gone when closed, and never written to the disk while the memory holds it.
  const HANDLE handle = CreateFileW(system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_last_error("Cannot create", path);
  return NativeFile(handle, path);
}

NativeFile NativeFile::unnamed_in(const std::string&, bool) { return {}; }

std::size_t NativeFile::read_some(std::span<std::uint8_t> buffer) {
  DWORD n = 0;
  if (!buffer.empty() && !ReadFile(handle_, buffer.data(), chunk_of(buffer.size()), &n, nullptr)) {
    // The writing end of a pipe has closed: that is its end.
    if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
    throw_last_error("Cannot read", name_);
  }
  return n;
}

std::size_t NativeFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  // A read at an offset moves a synchronous handle's position: it is put back afterwards.
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(handle_, LARGE_INTEGER{}, &position, FILE_CURRENT)) throw_last_error("Cannot read", name_);
  std::size_t done = 0;
  while (done < buffer.size()) {
    OVERLAPPED where = overlapped_at(offset + done);
    DWORD n = 0;
    if (!ReadFile(handle_, buffer.data() + done, chunk_of(buffer.size() - done), &n, &where)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      throw_last_error("Cannot read", name_);
    }
    if (n == 0) break;
    done += n;
  }
  if (!SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN)) throw_last_error("Cannot read", name_);
  return done;
}

void NativeFile::write_all(ByteView data) { write_whole(handle_, std::nullopt, data, name_); }

void NativeFile::write_at(std::uint64_t offset, ByteView data) { write_whole(handle_, offset, data, name_); }

void NativeFile::flush() {
  if (!FlushFileBuffers(handle_)) throw_last_error("Cannot write", name_);
}

std::uint64_t NativeFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_, &size)) throw_last_error("Cannot read", name_);
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::uint64_t NativeFile::position() const {
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(handle_, LARGE_INTEGER{}, &position, FILE_CURRENT)) throw_last_error("Cannot read", name_);
  return static_cast<std::uint64_t>(position.QuadPart);
}

void NativeFile::rewind() {
  if (!SetFilePointerEx(handle_, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) throw_last_error("Cannot rewind", name_);
}

NativeFile::Kind NativeFile::kind() const { return kind_of_handle(handle_); }

std::optional<FileIdentity> NativeFile::identity() const {
  if (handle_ == nullptr) return std::nullopt;
  return identity_of_handle(handle_);
}

// The rights a file is created with stay: its folder's, or the owner's alone for a secret.
void NativeFile::take_permissions(bool, std::optional<std::uint32_t>) {}

bool NativeFile::remove_when_closed(bool remove) { return mark_for_removal(handle_, remove); }

// The mark goes just before the rename, which the open handle allows (it shares deletion): an
// ending between the two is the one moment that leaves the staged name behind. A mark that
// stayed would remove the output once in place.
void NativeFile::ready_to_move() {
  if (!mark_for_removal(handle_, false)) {
    const DWORD error = GetLastError();
    if (marked_for_removal(handle_)) throw_error(error, "Cannot write \"" + name_ + "\"");
  }
}

std::error_code NativeFile::link_as(const std::string&) noexcept {
  return std::make_error_code(std::errc::operation_not_supported);
}

void NativeFile::close_checked() {
  if (handle_ != nullptr && !CloseHandle(std::exchange(handle_, nullptr))) throw_last_error("Cannot write", name_);
}

void NativeFile::close() noexcept {
  if (handle_ != nullptr) CloseHandle(std::exchange(handle_, nullptr));
}

// ---- paths ----

std::string folder_of(const std::string& path) {
  const auto slash = last_separator(path);
  if (slash == std::string::npos) return ".";
  // "C:\name" is in the root of drive C, "C:name" in its current folder.
  if (slash == 1 && path[1] == ':') return path.substr(0, path.size() > 2 && is_separator(path[2]) ? 3 : 2);
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const auto slash = last_separator(path);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined(const std::string& folder, const std::string& name) {
  if (!folder.empty() && (is_separator(folder.back()) || folder.back() == ':')) return folder + name;
  return folder + "\\" + name;
}

// The system's limit is 255 UTF-16 units: as many bytes of UTF-8 are never more.
std::size_t longest_file_name() { return 255; }

bool path_too_long(const std::string&) { return false; }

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

OutputDestination destination_of(const std::string& path, bool secret) {
  // Some systems take "con.bin" for the console, others for a file: a secret goes to neither.
  const auto existing =
      secret && is_device_name(base_of(path)) ? std::optional(NativeFile::Kind::other) : kind_of(path);
  return {path, existing, std::nullopt};
}

std::optional<NativeFile::Kind> kind_of(const std::string& path) {
  // A device that only a console has ("CON" without one) is a device all the same.
  if (names_a_device(path)) return NativeFile::Kind::other;
  const UniqueHandle handle = open_for_attributes(path);
  if (!handle) return std::nullopt;
  return kind_of_handle(handle.get());
}

std::optional<FileIdentity> identity_of(const std::string& path) {
  const UniqueHandle handle = open_for_attributes(path);
  if (!handle) return std::nullopt;
  return identity_of_handle(handle.get());
}

// MOVEFILE_WRITE_THROUGH: the rename is on the disk when the call returns. Without
// MOVEFILE_REPLACE_EXISTING the move fails when the target is there.
void replace_file(const std::string& staged, const std::string& target) {
  if (!MoveFileExW(system_path(staged).c_str(), system_path(target).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw_last_error("Cannot write", target);
  }
}

void move_to_new_file(const std::string& staged, const std::string& target) {
  if (!MoveFileExW(system_path(staged).c_str(), system_path(target).c_str(), MOVEFILE_WRITE_THROUGH)) {
    throw_last_error("Cannot create", target);
  }
}

std::error_code rename_file(const std::string& from, const std::string& to) noexcept {
  try {
    if (MoveFileExW(system_path(from).c_str(), system_path(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    return error_code_of(GetLastError());
  } catch (const std::system_error& e) {
    return e.code();
  } catch (...) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

void remove_file(const std::string& path) noexcept {
  try {
    DeleteFileW(system_path(path).c_str());
  } catch (...) {  // the name was converted when the file was made
  }
}

// The moves are on the disk when they return (MOVEFILE_WRITE_THROUGH).
void sync_folder(const std::string&, const std::string&) {}

// ---- the questions files.hpp answers about paths ----

std::optional<std::string> output_destination(const std::string& path) {
  // The name as Windows resolves it: "pad.bin. " is "pad.bin", "..\\x" the x of the parent.
  const std::wstring full = full_path_of(path);
  if (full.starts_with(L"\\\\.\\")) return std::nullopt;  // a device, written through
  const auto slash = full.find_last_of(L'\\');
  if (slash == std::wstring::npos || slash + 1 == full.size()) return std::nullopt;
  // A file that is there: itself, by the identity that every name of it shares.
  if (const UniqueHandle file = open_for_attributes(path);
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
  const UniqueHandle opened = open_for_attributes(folder_text);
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

}  // namespace tarnsecure
