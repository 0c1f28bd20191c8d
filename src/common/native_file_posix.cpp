// SPDX-License-Identifier: Apache-2.0
#include "common/native_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#include "common/files.hpp"
#include "tarntool/errors.hpp"
#include "tarntool/interrupt.hpp"

// Files on POSIX systems. Files without a name (O_TMPFILE, named later through /proc) are Linux's
// own: a build for the other POSIX systems stages every output under a name.
#if defined(__linux__) && !defined(TARNSECURE_PORTABLE_POSIX)
#define TARNSECURE_UNNAMED_FILES 1
#endif

namespace tarnsecure {
namespace {

// As many links in a row as the system itself follows (its ELOOP limit).
constexpr int MAX_LINK_HOPS = 40;

[[noreturn]] void throw_errno(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " \"" + path + "\"");
}

// open() for a path that may block until a peer comes (a FIFO waits for its other end): the
// interrupt key ends the wait as an interruption, other signals that break it are waited through.
int open_interruptibly(const std::string& path, int flags, mode_t mode = 0) {
  while (true) {
    tarntool::throw_if_interrupted();
    const int fd = ::open(path.c_str(), flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Repeats a read or a write that a signal broke, unless the user interrupted the run.
template <class Call>
ssize_t retried(Call call) {
  while (true) {
    const ssize_t n = call();
    if (n >= 0 || errno != EINTR) return n;
    tarntool::throw_if_interrupted();
  }
}

// The file that writing to `path` replaces. A symbolic link is followed to the file it leads
// to, which is then replaced in its own folder while the link stays; a link's relative target
// counts from the link's folder. A secret output is never written through a link.
std::string replaced_file(const std::string& path, bool secret = false) {
  std::string current = path;
  for (int hops = 0; hops < MAX_LINK_HOPS; ++hops) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    if (secret) {
      throw tarntool::FatalError("The output \"" + path +
                                 "\" is a symbolic link. Key files and private-key digests are never written "
                                 "through a link: remove the link or name the file itself.");
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (length < 0) throw_errno("Cannot follow the link", path);
    if (static_cast<std::size_t>(length) >= target.size()) {
      errno = ENAMETOOLONG;
      throw_errno("Cannot follow the link", path);
    }
    target.resize(static_cast<std::size_t>(length));
    current = target.starts_with('/') ? target : folder_of(current) + "/" + target;
  }
  errno = ELOOP;
  throw_errno("Cannot follow the link", path);
}

// What the path leads to as the system opens it. The system also follows the links of /proc
// (/dev/stdout and /proc/self/fd/N) whose text names no path, such as "pipe:[1234]".
bool stat_path(const std::string& path, struct stat& info) { return ::stat(path.c_str(), &info) == 0; }

NativeFile::Kind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return NativeFile::Kind::regular;
  if (S_ISDIR(mode)) return NativeFile::Kind::folder;
  return NativeFile::Kind::other;
}

std::optional<FileIdentity> identity_of_stat(const struct stat& info) {
  if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

// ---- NativeFile ----

NativeFile::NativeFile(NativeHandle handle, std::string name) : handle_(handle), name_(std::move(name)) {}

NativeFile::NativeFile(NativeFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), name_(std::move(other.name_)) {}

NativeFile& NativeFile::operator=(NativeFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

NativeFile::~NativeFile() { close(); }

bool NativeFile::is_open() const noexcept { return handle_ >= 0; }

NativeFile NativeFile::open_for_reading(const std::string& path) {
  const int fd = open_interruptibly(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("Cannot open", path);
  return NativeFile(fd, path);
}

NativeFile NativeFile::open_to_write_through(const std::string& path) {
  const int fd = open_interruptibly(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw_errno("Cannot open", path);
  return NativeFile(fd, path);
}

NativeFile NativeFile::create_new(const std::string& path, bool /*secret: every new file starts owner-only*/) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("Cannot create", path);
  return NativeFile(fd, path);
}

NativeFile NativeFile::create_temporary(const std::string& path) {
  NativeFile file = create_new(path, true);
  ::unlink(path.c_str());
  return file;
}

NativeFile NativeFile::unnamed_in([[maybe_unused]] const std::string& folder, [[maybe_unused]] bool linkable) {
#if defined(TARNSECURE_UNNAMED_FILES)
  // The file is linked into its folder through /proc/self/fd: without it there is no way.
  if (linkable && ::access("/proc/self/fd", X_OK) != 0) return {};
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | (linkable ? 0 : O_EXCL), 0600);
  if (fd >= 0) return NativeFile(fd, folder);
#endif
  return {};
}

std::size_t NativeFile::read_some(std::span<std::uint8_t> buffer) {
  const ssize_t n = retried([&] { return ::read(handle_, buffer.data(), buffer.size()); });
  if (n < 0) throw_errno("Cannot read", name_);
  return static_cast<std::size_t>(n);
}

std::size_t NativeFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  const auto last = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  std::size_t done = 0;
  while (done < buffer.size() && offset <= last - done) {
    // A source that never stops giving returns no EINTR.
    tarntool::throw_if_interrupted();
    const ssize_t n = retried([&] {
      return ::pread(handle_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    });
    if (n < 0) throw_errno("Cannot read", name_);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void NativeFile::write_all(ByteView data) {
  for (std::size_t done = 0; done < data.size();) {
    // A reader that takes the data slowly (a pipe) must not keep the interrupt key waiting.
    tarntool::throw_if_interrupted();
    const ssize_t n = retried([&] { return ::write(handle_, data.data() + done, data.size() - done); });
    if (n < 0) throw_errno("Cannot write", name_);
    done += static_cast<std::size_t>(n);
  }
}

void NativeFile::write_at(std::uint64_t offset, ByteView data) {
  for (std::size_t done = 0; done < data.size();) {
    tarntool::throw_if_interrupted();
    const ssize_t n = retried(
        [&] { return ::pwrite(handle_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done)); });
    if (n < 0) throw_errno("Cannot write", name_);
    done += static_cast<std::size_t>(n);
  }
}

void NativeFile::flush() {
  if (::fsync(handle_) != 0) throw_errno("Cannot write", name_);
}

std::uint64_t NativeFile::size() const {
  struct stat info {};
  if (::fstat(handle_, &info) != 0) throw_errno("Cannot read", name_);
  return static_cast<std::uint64_t>(info.st_size);
}

std::uint64_t NativeFile::position() const {
  const off_t position = ::lseek(handle_, 0, SEEK_CUR);
  if (position < 0) throw_errno("Cannot read", name_);
  return static_cast<std::uint64_t>(position);
}

void NativeFile::rewind() {
  if (::lseek(handle_, 0, SEEK_SET) < 0) throw_errno("Cannot rewind", name_);
}

NativeFile::Kind NativeFile::kind() const {
  struct stat info {};
  if (::fstat(handle_, &info) != 0) return Kind::other;
  return kind_of_mode(info.st_mode);
}

std::optional<FileIdentity> NativeFile::identity() const {
  struct stat info {};
  if (handle_ < 0 || ::fstat(handle_, &info) != 0) return std::nullopt;
  return identity_of_stat(info);
}

void NativeFile::take_permissions(bool secret, std::optional<std::uint32_t> replaced_mode) {
  // Set-user-ID, set-group-ID and sticky are never carried over: the new file belongs to
  // whoever runs the tool.
  mode_t mode = 0600;
  if (!secret) mode = replaced_mode ? static_cast<mode_t>(*replaced_mode & 0777) : (0666 & ~current_umask());
  if (::fchmod(handle_, mode) != 0) throw_errno("Cannot set the permissions of", name_);
}

bool NativeFile::remove_when_closed(bool) { return false; }

void NativeFile::ready_to_move() { close_checked(); }

std::error_code NativeFile::link_as([[maybe_unused]] const std::string& path) noexcept {
#if defined(TARNSECURE_UNNAMED_FILES)
  const std::string self = "/proc/self/fd/" + std::to_string(handle_);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  return {errno, std::generic_category()};
#else
  return std::make_error_code(std::errc::operation_not_supported);
#endif
}

void NativeFile::close_checked() {
  if (handle_ >= 0 && ::close(std::exchange(handle_, -1)) != 0) throw_errno("Cannot write", name_);
}

void NativeFile::close() noexcept {
  if (handle_ >= 0) ::close(std::exchange(handle_, -1));
}

// ---- paths ----

std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::size_t longest_file_name() { return NAME_MAX; }

bool path_too_long(const std::string& path) { return path.size() >= PATH_MAX; }

std::string temporary_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

OutputDestination destination_of(const std::string& path, bool secret) {
  OutputDestination destination{path, std::nullopt, std::nullopt};
  struct stat existing {};
  bool exists = stat_path(path, existing);
  // Terminals, pipes and devices are written through where they are; a link to a file is
  // followed to the file it replaces.
  if (!exists || S_ISREG(existing.st_mode)) {
    destination.target = replaced_file(path, secret);
    exists = stat_path(destination.target, existing);
  }
  if (exists) {
    destination.kind = kind_of_mode(existing.st_mode);
    destination.replaced_mode = static_cast<std::uint32_t>(existing.st_mode);
  }
  return destination;
}

std::optional<NativeFile::Kind> kind_of(const std::string& path) {
  struct stat info {};
  if (!stat_path(path, info)) return std::nullopt;
  return kind_of_mode(info.st_mode);
}

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat info {};
  if (!stat_path(path, info)) return std::nullopt;
  return identity_of_stat(info);
}

void replace_file(const std::string& staged, const std::string& target) {
  if (::rename(staged.c_str(), target.c_str()) != 0) throw_errno("Cannot write", target);
}

void move_to_new_file(const std::string& staged, const std::string& target) {
  // link() fails when the target is there: it never replaces.
  if (::link(staged.c_str(), target.c_str()) != 0) throw_errno("Cannot create", target);
  ::unlink(staged.c_str());
}

std::error_code rename_file(const std::string& from, const std::string& to) noexcept {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

void remove_file(const std::string& path) noexcept { ::unlink(path.c_str()); }

void sync_folder(const std::string& folder, const std::string& path) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno("Cannot write", path);
  // Some file systems cannot sync a folder (EINVAL); they have nothing to flush there.
  const bool failed = ::fsync(fd) != 0 && errno != EINVAL;
  const int error = errno;
  ::close(fd);
  if (failed) {
    errno = error;
    throw_errno("Cannot write", path);
  }
}

// ---- the questions files.hpp answers about paths ----

std::optional<std::string> output_destination(const std::string& path) {
  std::string target;
  try {
    target = replaced_file(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  char* folder = ::realpath(folder_of(target).c_str(), nullptr);
  if (folder == nullptr) return std::nullopt;
  std::string destination(folder);
  std::free(folder);
  const std::string base = base_of(target);
  if (base.empty() || base == "." || base == "..") return std::nullopt;
  return (destination == "/" ? "" : destination) + "/" + base;
}

bool is_standard_output(const std::string& path) {
  struct stat output {};
  struct stat named {};
  if (::fstat(STDOUT_FILENO, &output) != 0 || !stat_path(path, named)) return false;
  return output.st_dev == named.st_dev && output.st_ino == named.st_ino;
}

bool path_taken(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace tarnsecure
