// SPDX-License-Identifier: Apache-2.0
#include "common/native_file.hpp"

#include <windows.h>

#include <aclapi.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "tarntool/wide_text.hpp"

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

bool mark_for_removal(void* handle, bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

bool marked_for_removal(void* handle) {
  FILE_STANDARD_INFO info{};
  return GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info) != 0 && info.DeletePending != 0;
}

NativeFile::Kind kind_of_handle(void* handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return NativeFile::Kind::other;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return NativeFile::Kind::other;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? NativeFile::Kind::folder : NativeFile::Kind::regular;
}

std::optional<FileIdentity> identity_of_handle(void* handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (kind_of_handle(handle) == NativeFile::Kind::other || !GetFileInformationByHandle(handle, &info)) {
    return std::nullopt;
  }
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::size_t read_handle(void* handle, std::span<std::uint8_t> buffer, const std::string& path) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    DWORD n = 0;
    if (!ReadFile(handle, buffer.data() + done, chunk_of(buffer.size() - done), &n, nullptr)) {
      // The writing end of a pipe has closed: that is its end.
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      throw_last_error("Cannot read", path);
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

std::size_t read_handle_at(void* handle, std::uint64_t offset, std::span<std::uint8_t> buffer,
                           const std::string& path) {
  // A read at an offset moves a synchronous handle's position: it is put back afterwards.
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT)) throw_last_error("Cannot read", path);
  std::size_t done = 0;
  while (done < buffer.size()) {
    OVERLAPPED where = overlapped_at(offset + done);
    DWORD n = 0;
    if (!ReadFile(handle, buffer.data() + done, chunk_of(buffer.size() - done), &n, &where)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      throw_last_error("Cannot read", path);
    }
    if (n == 0) break;
    done += n;
  }
  if (!SetFilePointerEx(handle, position, nullptr, FILE_BEGIN)) throw_last_error("Cannot read", path);
  return done;
}

namespace {

// Writes everything, at the position or from an offset.
void write_whole(void* handle, std::optional<std::uint64_t> offset, ByteView data, const std::string& path) {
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

}  // namespace

void write_handle(void* handle, ByteView data, const std::string& path) {
  write_whole(handle, std::nullopt, data, path);
}

void write_handle_at(void* handle, std::uint64_t offset, ByteView data, const std::string& path) {
  write_whole(handle, offset, data, path);
}

std::uint64_t size_of_handle(void* handle, const std::string& path) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle, &size)) throw_last_error("Cannot read", path);
  return static_cast<std::uint64_t>(size.QuadPart);
}

NativeFile NativeFile::open_for_reading(const std::string& path) {
  const HANDLE handle = CreateFileW(system_path(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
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

NativeFile::NativeFile(NativeFile&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

NativeFile& NativeFile::operator=(NativeFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

NativeFile::~NativeFile() { close(); }

void* NativeFile::release() noexcept { return std::exchange(handle_, nullptr); }

void NativeFile::close() {
  if (handle_ != nullptr) CloseHandle(std::exchange(handle_, nullptr));
}

std::size_t NativeFile::read(std::span<std::uint8_t> buffer) { return read_handle(handle_, buffer, path_); }

std::size_t NativeFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  return read_handle_at(handle_, offset, buffer, path_);
}

void NativeFile::write_all(ByteView data) { write_handle(handle_, data, path_); }

void NativeFile::flush() {
  if (!FlushFileBuffers(handle_)) throw_last_error("Cannot write", path_);
}

std::uint64_t NativeFile::size() const { return size_of_handle(handle_, path_); }

NativeFile::Kind NativeFile::kind() const { return kind_of_handle(handle_); }

FileIdentity NativeFile::identity() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle_, &info)) throw_last_error("Cannot read", path_);
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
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

}  // namespace tarnsecure
