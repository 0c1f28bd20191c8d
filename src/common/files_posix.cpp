// SPDX-License-Identifier: Apache-2.0
#include "common/files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <system_error>
#include <utility>

#include "tarntool/errors.hpp"
#include "tarntool/interrupt.hpp"

namespace tarnsecure {
namespace {

// As many links in a row as the system itself follows (its ELOOP limit).
constexpr int MAX_LINK_HOPS = 40;

[[noreturn]] void throw_errno(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " \"" + path + "\"");
}

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes everything, at the file's position or, given an offset, from there without moving it.
void write_all(int fd, ByteView data, const std::string& path, std::optional<off_t> offset = std::nullopt) {
  std::size_t done = 0;
  while (done < data.size()) {
    // A reader that takes the data slowly (a pipe) must not keep the interrupt key waiting.
    tarntool::throw_if_interrupted();
    const ssize_t n = offset ? ::pwrite(fd, data.data() + done, data.size() - done, *offset + static_cast<off_t>(done))
                             : ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        tarntool::throw_if_interrupted();
        continue;
      }
      throw_errno("Cannot write", path);
    }
    done += static_cast<std::size_t>(n);
  }
}

// open() for a path that may block until a peer comes (a FIFO waits for its other end): the
// interrupt key ends the wait as an interruption, other signals that break it are waited through.
int open_interruptibly(const std::string& path, int flags) {
  while (true) {
    tarntool::throw_if_interrupted();
    const int fd = ::open(path.c_str(), flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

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

// Terminals, pipes and devices are written through: there is nothing to replace atomically.
bool writes_through(bool exists, const struct stat& existing) { return exists && !S_ISREG(existing.st_mode); }

// What the path leads to as the system opens it. The system also follows the links of /proc
// (/dev/stdout and /proc/self/fd/N) whose text names no path, such as "pipe:[1234]".
bool stat_path(const std::string& path, struct stat& info) { return ::stat(path.c_str(), &info) == 0; }

// The name of a staged file: ".NAME.tmp-XXXXXX", with NAME shortened where the whole would be
// longer than a file name may be.
std::string staging_name(const std::string& target) { return staging_prefix(base_of(target), NAME_MAX) + "XXXXXX"; }

// The same name with random characters in place of the X's, for a link made at commit.
std::string random_staging_name(const std::string& target) {
  static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = staging_name(target);
  std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, ALPHABET.size() - 1);
  for (auto it = name.end() - 6; it != name.end(); ++it) *it = ALPHABET[pick(source)];
  return name;
}

// Named staging only, as on a file system without unnamed files: for tests and for whoever
// wants the staged file visible.
bool named_staging_forced() {
  const char* value = std::getenv("TARNSECURE_NAMED_STAGING");
  return value != nullptr && std::string_view(value) == "1";
}

// A file without a name in the folder, for the owner only until its permissions are set, that
// can be linked into the folder later; -1 where the system or the file system has no such files
// (O_TMPFILE), or where the link could not be made for want of /proc.
int unnamed_file_in(const std::string& folder) {
  if (named_staging_forced() || ::access("/proc/self/fd", X_OK) != 0) return -1;
  return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// Gives the unnamed file open as fd the name `to`; fails with EEXIST when `to` is taken.
bool link_unnamed(int fd, const std::string& to) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::optional<FileIdentity> identity_of(const struct stat& info) {
  if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

std::optional<FileIdentity> stored_file_identity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return identity_of(info);
}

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

// ---- InputFile ----

InputFile InputFile::open(std::string path) {
  InputFile file;
  file.fd_ = open_interruptibly(path, O_RDONLY | O_CLOEXEC);
  if (file.fd_ < 0) throw std::system_error(errno, std::generic_category(), path);
  struct stat info {};
  if (::fstat(file.fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(file.fd_);
    file.fd_ = -1;
    throw std::system_error(EISDIR, std::generic_category(), path);
  }
  file.name_ = std::move(path);
  return file;
}

namespace {

std::string temporary_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

// An anonymous file, readable and writable by its owner only, in the temporary folder: it has
// no name from the start where the system can do that, and loses it at once otherwise.
int anonymous_temporary_file(const std::string& for_name) {
  const std::string folder = temporary_folder();
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = folder + "/.tarnsecure-spool-XXXXXX";
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw_errno("Cannot create a temporary copy in \"" + folder + "\" of", for_name);
  ::unlink(pattern.c_str());
  return fd;
}

}  // namespace

std::optional<InputFile> InputFile::spool(InputFile& source, std::uint64_t limit, std::size_t piece_size) {
  InputFile copy;
  copy.name_ = source.name();
  copy.fd_ = anonymous_temporary_file(source.name());
  Bytes piece(piece_size);
  std::uint64_t copied = 0;
  while (true) {
    tarntool::throw_if_interrupted();
    const std::size_t n = source.read(piece);
    if (n == 0) break;
    copied += n;
    if (copied > limit) return std::nullopt;
    write_all(copy.fd_, ByteView(piece).first(n), "the temporary copy of \"" + source.name() + "\"");
  }
  copy.rewind();
  return copy;
}

InputFile::~InputFile() { close_fd(fd_); }

std::optional<FileIdentity> InputFile::identity() const {
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) return std::nullopt;
  return identity_of(info);
}

namespace {

// Fills the buffer through a read call (read or pread at an offset) until it is full or the
// file ends; an interrupted call is retried unless the user interrupted the run.
template <class ReadCall>
std::size_t fill(std::span<std::uint8_t> buffer, const std::string& name, ReadCall read_call) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    // A source that never stops giving (a FIFO fed for ever, a device) returns no EINTR.
    tarntool::throw_if_interrupted();
    const ssize_t n = read_call(buffer.data() + done, buffer.size() - done, done);
    if (n < 0) {
      if (errno == EINTR) {
        tarntool::throw_if_interrupted();
        continue;
      }
      throw_errno("Cannot read", name);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

std::size_t InputFile::read(std::span<std::uint8_t> buffer) {
  if (fd_ < 0) {
    const std::size_t n = peek(0, buffer);
    memory_pos_ += n;
    return n;
  }
  return fill(buffer, *name_,
              [this](std::uint8_t* to, std::size_t count, std::size_t) { return ::read(fd_, to, count); });
}

std::size_t InputFile::peek(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (fd_ < 0) {
    if (name_) throw std::system_error(EBADF, std::generic_category(), "Cannot read \"" + *name_ + "\"");
    const std::size_t left = memory_.size() - memory_pos_;
    if (offset >= left) return 0;
    const std::size_t n = std::min(buffer.size(), left - static_cast<std::size_t>(offset));
    std::copy_n(memory_.begin() + static_cast<std::ptrdiff_t>(memory_pos_ + offset), n, buffer.begin());
    return n;
  }
  const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) throw_errno("Cannot read", *name_);
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max() - pos)) return 0;
  const off_t start = pos + static_cast<off_t>(offset);
  return fill(buffer, *name_, [this, start](std::uint8_t* to, std::size_t count, std::size_t done) {
    return ::pread(fd_, to, count, start + static_cast<off_t>(done));
  });
}

// pread leaves the position alone.
bool InputFile::peeks_side_by_side() const { return true; }

void InputFile::rewind() {
  if (fd_ < 0) {
    memory_pos_ = 0;
  } else if (::lseek(fd_, 0, SEEK_SET) < 0) {
    throw_errno("Cannot rewind", *name_);
  }
}

std::optional<std::uint64_t> InputFile::remaining() const {
  if (fd_ < 0) return name_ ? std::optional<std::uint64_t>{} : memory_.size() - memory_pos_;
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0 || pos > info.st_size) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size - pos);
}

void InputFile::close() { close_fd(fd_); }

// ---- OutputFile ----

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() noexcept {
  // An unnamed staged file goes with its descriptor.
  close_fd(fd_);
  unnamed_ = false;
  if (!temp_path_.empty()) {
    const tarntool::TerminationSignalsHeld held;
    ::unlink(temp_path_.c_str());
    tarntool::unregister_staged_file(std::exchange(staged_entry_, -1));
  }
  temp_path_.clear();
}

void OutputFile::open_for_writing() {
  struct stat existing {};
  bool exists = stat_path(path_, existing);
  if (!writes_through(exists, existing)) {
    target_ = replaced_file(path_, options_.secret);
    exists = stat_path(target_, existing);
  }
  if (exists && options_.exclusive) {
    errno = EEXIST;
    throw_errno("Cannot create", path_);
  }
  if (writes_through(exists, existing)) {
    // Whoever placed a FIFO or a device at a secret output's path would read the secret.
    if (options_.secret) {
      throw tarntool::FatalError("The output \"" + path_ +
                                 "\" is not a regular file. Key files and private-key digests are written to "
                                 "regular files only: remove it or name another file.");
    }
    fd_ = open_interruptibly(path_, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) throw_errno("Cannot open", path_);
    return;
  }
  std::string pattern = folder_of(target_) + "/" + staging_name(target_);
  if (pattern.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    throw_errno("Cannot create", path_);
  }
  fd_ = unnamed_file_in(folder_of(target_));
  if (fd_ >= 0) {
    unnamed_ = true;
  } else {
    // A termination signal removes the staged file: it is created and recorded as one step.
    const tarntool::TerminationSignalsHeld held;
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw_errno("Cannot create", path_);
    staged_entry_ = tarntool::register_staged_file(pattern.c_str());
    if (staged_entry_ < 0) {
      ::unlink(pattern.c_str());
      close_fd(fd_);
      errno = EMFILE;
      throw_errno("Cannot create", path_);
    }
    temp_path_ = std::move(pattern);
  }
  // Both kinds of staged file are created for their owner only; other outputs get the usual
  // permissions, or the permission bits of the file they replace. Set-user-ID, set-group-ID and
  // sticky are never carried over: the new file belongs to whoever runs the tool.
  mode_t mode = 0600;
  if (!options_.secret) mode = exists ? (existing.st_mode & 0777) : (0666 & ~current_umask());
  if (::fchmod(fd_, mode) != 0) throw_errno("Cannot set the permissions of", path_);
}

void OutputFile::write(ByteView data) {
  if (committed_) throw std::logic_error("write after commit: " + path_);
  if (fd_ < 0) open_for_writing();
  write_all(fd_, data, path_);
}

void OutputFile::write_at(std::uint64_t offset, ByteView data) {
  if (fd_ < 0 || !staged()) throw std::logic_error("write_at on an output that is not staged: " + path_);
  write_all(fd_, data, path_, static_cast<off_t>(offset));
}

bool OutputFile::staged() const {
  if (fd_ >= 0) return unnamed_ || !temp_path_.empty();
  struct stat existing {};
  const bool exists = stat_path(path_, existing);
  return !writes_through(exists, existing);
}

void OutputFile::commit() {
  if (committed_ || fd_ < 0) return;
  // An interruption during the work discards the output instead of putting it in place.
  tarntool::throw_if_interrupted();
  // A durable output is on the disk before it takes the target's place, and its folder holds
  // the new entry before the run reports success.
  const bool sync = options_.durable && staged();
  if (sync && ::fsync(fd_) != 0) throw_errno("Cannot write", path_);
  if (unnamed_) {
    commit_unnamed();
  } else if (::close(std::exchange(fd_, -1)) != 0) {
    throw_errno("Cannot write", path_);
  }
  if (!temp_path_.empty()) {
    const tarntool::TerminationSignalsHeld held;
    if (options_.exclusive) {
      // link() fails when the target appeared meanwhile: an existing file is never replaced.
      if (::link(temp_path_.c_str(), target_.c_str()) != 0) throw_errno("Cannot create", path_);
      ::unlink(temp_path_.c_str());
    } else if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
      throw_errno("Cannot write", path_);
    }
    tarntool::unregister_staged_file(std::exchange(staged_entry_, -1));
    temp_path_.clear();
  }
  if (sync) sync_folder(folder_of(target_), path_);
  committed_ = true;
}

// The unnamed staged file takes the target's name. A new target is made by the link itself, so
// that no other name ever exists; one that exists is replaced as a named staged file replaces it,
// by a rename from a name linked for that moment alone (Linux cannot link over a file). Only
// SIGKILL or a power cut between that link and the rename can leave the name behind.
void OutputFile::commit_unnamed() {
  // The descriptor stays open until the file has a name: closing it would free the file.
  const auto close_file = [this] {
    if (::close(std::exchange(fd_, -1)) != 0) throw_errno("Cannot write", path_);
    unnamed_ = false;
  };
  const tarntool::TerminationSignalsHeld held;
  if (link_unnamed(fd_, target_)) return close_file();
  if (errno != EEXIST) throw_errno(options_.exclusive ? "Cannot create" : "Cannot write", path_);
  // link() fails when the target appeared meanwhile: an existing file is never replaced.
  if (options_.exclusive) throw_errno("Cannot create", path_);
  const std::string folder = folder_of(target_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = folder + "/" + random_staging_name(target_);
    // Recorded while it exists: a termination signal handled on another thread removes it.
    const int entry = tarntool::register_staged_file(name.c_str());
    const bool linked = link_unnamed(fd_, name);
    const int error = errno;
    if (linked && ::rename(name.c_str(), target_.c_str()) == 0) {
      tarntool::unregister_staged_file(entry);
      return close_file();
    }
    const int failure = linked ? errno : error;
    if (linked) ::unlink(name.c_str());
    tarntool::unregister_staged_file(entry);
    if (linked || failure != EEXIST) {
      errno = failure;
      throw_errno("Cannot write", path_);
    }
  }
  errno = EEXIST;
  throw_errno("Cannot write", path_);
}

// ---- ScratchFile ----

ScratchFile::ScratchFile(const std::string& prefix, ByteView content) {
  std::string pattern = temporary_folder() + "/" + prefix + "XXXXXX";
  if (pattern.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    throw_errno("Cannot create a temporary file in", temporary_folder());
  }
  int fd = -1;
  {
    // A termination signal removes the file: it is created and recorded as one step.
    const tarntool::TerminationSignalsHeld held;
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw_errno("Cannot create a temporary file in", temporary_folder());
    staged_entry_ = tarntool::register_staged_file(pattern.c_str());
    if (staged_entry_ < 0) {
      ::unlink(pattern.c_str());
      close_fd(fd);
      errno = EMFILE;
      throw_errno("Cannot create a temporary file in", temporary_folder());
    }
  }
  path_ = std::move(pattern);
  try {
    write_all(fd, content, path_);
    if (::close(std::exchange(fd, -1)) != 0) throw_errno("Cannot write", path_);
  } catch (...) {
    close_fd(fd);
    const tarntool::TerminationSignalsHeld held;
    ::unlink(path_.c_str());
    tarntool::unregister_staged_file(staged_entry_);
    throw;
  }
}

ScratchFile::~ScratchFile() {
  const tarntool::TerminationSignalsHeld held;
  ::unlink(path_.c_str());
  tarntool::unregister_staged_file(staged_entry_);
}

}  // namespace tarnsecure
