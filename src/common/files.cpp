// SPDX-License-Identifier: Apache-2.0
#include "common/files.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "tarntool/errors.hpp"
#include "tarntool/interrupt.hpp"

// Input, output and scratch files, with every rule written once; native_file_posix.cpp and
// native_file_windows.cpp talk to the system.

namespace tarnsecure {
namespace {

[[noreturn]] void throw_code(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

// Six characters for a file name that no other run picks: lower case and digits, since the
// file systems of Windows take names that differ in case for one.
std::string random_suffix() {
  static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw_code(EIO, "Cannot make a temporary file name");
  }
  std::string suffix;
  for (const unsigned char b : bytes) suffix.push_back(ALPHABET[b % ALPHABET.size()]);
  return suffix;
}

// Calls `create` with the path "folder/prefix" + six random characters, and again with another
// while that path is taken; `path` ends as the path of what was made.
template <class Create>
NativeFile create_at_fresh_name(const std::string& folder, const std::string& prefix, std::string& path,
                                Create create) {
  for (int attempt = 0;; ++attempt) {
    path = joined(folder, prefix + random_suffix());
    try {
      return create(path);
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::file_exists || attempt == 99) throw;
    }
  }
}

// A new file at a fresh name, recorded in the register of staged files that a termination
// signal removes: it is created and recorded as one step. `failure` names what failed in the
// message.
NativeFile create_registered(const std::string& folder, const std::string& prefix, bool secret, std::string& path,
                             int& entry, const std::string& failure) {
  const tarntool::TerminationSignalsHeld held;
  NativeFile file;
  try {
    file = create_at_fresh_name(folder, prefix, path,
                                [secret](const std::string& fresh) { return NativeFile::create_new(fresh, secret); });
  } catch (const std::system_error& e) {
    // Named as the user knows it, not by the fresh name.
    throw std::system_error(e.code(), failure);
  }
  entry = tarntool::register_staged_file(path.c_str());
  if (entry < 0) {
    file.close();
    remove_file(path);
    throw_code(EMFILE, failure);
  }
  return file;
}

// Named staging only, as on a file system without unnamed files: for tests and for whoever
// wants the staged file visible.
bool named_staging_forced() {
  const char* value = std::getenv("TARNSECURE_NAMED_STAGING");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

std::optional<FileIdentity> stored_file_identity(const std::string& path) { return identity_of(path); }

// ---- InputFile ----

InputFile InputFile::open(std::string path) {
  InputFile file;
  try {
    file.file_ = NativeFile::open_for_reading(path);
  } catch (const std::system_error& e) {
    // Windows cannot open a folder as a file, and says "access denied".
    if (e.code() == std::errc::permission_denied && kind_of(path) == NativeFile::Kind::folder) {
      throw_code(EISDIR, path);
    }
    throw std::system_error(e.code(), path);
  }
  if (file.file_.kind() == NativeFile::Kind::folder) throw_code(EISDIR, path);
  file.name_ = std::move(path);
  return file;
}

InputFile InputFile::in_memory(Bytes content) {
  InputFile file;
  file.memory_ = std::move(content);
  return file;
}

std::optional<InputFile> InputFile::spool(InputFile& source, std::uint64_t limit, std::size_t piece_size) {
  InputFile copy;
  copy.name_ = source.name();
  const std::string folder = temporary_folder();
  copy.file_ = NativeFile::unnamed_in(folder, false);
  if (!copy.file_.is_open()) {
    std::string path;
    try {
      copy.file_ = create_at_fresh_name(folder, ".tarnsecure-spool-", path, NativeFile::create_temporary);
    } catch (const std::system_error& e) {
      throw std::system_error(e.code(),
                              "Cannot create a temporary copy in \"" + folder + "\" of \"" + source.name() + "\"");
    }
  }
  copy.file_.rename_in_messages("the temporary copy of \"" + source.name() + "\"");
  Bytes piece(piece_size);
  std::uint64_t copied = 0;
  while (true) {
    tarntool::throw_if_interrupted();
    const std::size_t n = source.read(piece);
    if (n == 0) break;
    copied += n;
    if (copied > limit) return std::nullopt;
    copy.file_.write_all(ByteView(piece).first(n));
  }
  copy.file_.rename_in_messages(source.name());
  copy.rewind();
  return copy;
}

InputFile::InputFile(InputFile&& other) noexcept
    : name_(std::move(other.name_)),
      file_(std::move(other.file_)),
      memory_(std::move(other.memory_)),
      memory_pos_(other.memory_pos_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    name_ = std::move(other.name_);
    file_ = std::move(other.file_);
    memory_ = std::move(other.memory_);
    memory_pos_ = other.memory_pos_;
  }
  return *this;
}

InputFile::~InputFile() = default;

const std::string& InputFile::name() const {
  static const std::string ANONYMOUS = "<in-memory file>";
  return name_ ? *name_ : ANONYMOUS;
}

std::optional<FileIdentity> InputFile::identity() const {
  if (!file_.is_open()) return std::nullopt;
  return file_.identity();
}

std::size_t InputFile::read(std::span<std::uint8_t> buffer) {
  if (!file_.is_open()) {
    const std::size_t n = peek(0, buffer);
    memory_pos_ += n;
    return n;
  }
  // In pieces, so that a source that never stops giving (a FIFO fed for ever, a device) cannot
  // keep the interrupt key waiting.
  std::size_t done = 0;
  while (done < buffer.size()) {
    tarntool::throw_if_interrupted();
    const std::size_t n = file_.read_some(buffer.subspan(done, std::min(buffer.size() - done, FILE_PIECE_SIZE)));
    if (n == 0) break;
    done += n;
  }
  return done;
}

std::size_t InputFile::peek(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (!file_.is_open()) {
    if (name_) throw_code(EBADF, "Cannot read \"" + *name_ + "\"");
    const std::size_t left = memory_.size() - memory_pos_;
    if (offset >= left) return 0;
    const std::size_t n = std::min(buffer.size(), left - static_cast<std::size_t>(offset));
    std::copy_n(memory_.begin() + static_cast<std::ptrdiff_t>(memory_pos_ + offset), n, buffer.begin());
    return n;
  }
  const std::uint64_t position = file_.position();
  if (offset > std::numeric_limits<std::uint64_t>::max() - position) return 0;
  tarntool::throw_if_interrupted();
  return file_.read_at(position + offset, buffer);
}

bool InputFile::peeks_side_by_side() const {
  return !file_.is_open() || NativeFile::READS_AT_AN_OFFSET_KEEP_THE_POSITION;
}

void InputFile::rewind() {
  if (file_.is_open()) {
    file_.rewind();
  } else {
    memory_pos_ = 0;
  }
}

std::optional<std::uint64_t> InputFile::remaining() const {
  if (!file_.is_open()) return name_ ? std::optional<std::uint64_t>{} : memory_.size() - memory_pos_;
  if (file_.kind() != NativeFile::Kind::regular) return std::nullopt;
  try {
    const std::uint64_t size = file_.size();
    const std::uint64_t position = file_.position();
    if (position > size) return std::nullopt;
    return size - position;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void InputFile::close() { file_.close(); }

namespace {

[[noreturn]] void refuse_large_file(const std::string& name) {
  throw tarntool::FatalError("The file \"" + name + "\" is larger than " + std::to_string(SMALL_FILE_LIMIT) +
                             " bytes (1 MiB), the limit for key, signature, IV and HSM configuration files.");
}

// Everything to the end, up to `limit` bytes: a longer input is refused once the byte after the
// limit has been read, or at once when its size is known.
template <class Buffer>
Buffer read_rest(InputFile& file, std::uint64_t limit) {
  const auto left = file.remaining();
  if (left && *left > limit) refuse_large_file(file.name());
  // Read straight into the buffer; it grows only when the size was not known, and never to
  // more than one byte past the limit.
  const std::uint64_t most = limit + 1;
  std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(left ? *left + 1 : 1 << 16, most));
  Buffer data;
  while (true) {
    const std::size_t used = data.size();
    if (data.capacity() < used + 1) {
      data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(std::max(capacity, used * 2), most)));
    }
    data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(data.capacity(), most)));
    const std::size_t n = file.read(std::span(data).subspan(used));
    data.resize(used + n);
    if (data.size() > limit) refuse_large_file(file.name());
    if (n == 0 || data.size() < data.capacity()) break;
    capacity = data.capacity() * 2;
  }
  return data;
}

constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max() - 1;

}  // namespace

Bytes InputFile::read_all() { return read_rest<Bytes>(*this, NO_LIMIT); }

Bytes InputFile::read_small() { return read_rest<Bytes>(*this, SMALL_FILE_LIMIT); }

SecretBytes InputFile::read_small_secret() { return read_rest<SecretBytes>(*this, SMALL_FILE_LIMIT); }

// ---- OutputFile ----

OutputFile::OutputFile(std::string path, Options options) : path_(std::move(path)), options_(options) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      options_(other.options_),
      temp_path_(std::exchange(other.temp_path_, {})),
      unnamed_(std::exchange(other.unnamed_, false)),
      staged_entry_(std::exchange(other.staged_entry_, -1)),
      file_(std::move(other.file_)),
      committed_(other.committed_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    options_ = other.options_;
    temp_path_ = std::exchange(other.temp_path_, {});
    unnamed_ = std::exchange(other.unnamed_, false);
    staged_entry_ = std::exchange(other.staged_entry_, -1);
    file_ = std::move(other.file_);
    committed_ = other.committed_;
  }
  return *this;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() noexcept {
  // An unnamed staged file goes with its handle.
  file_.close();
  unnamed_ = false;
  if (!temp_path_.empty()) {
    const tarntool::TerminationSignalsHeld held;
    remove_file(temp_path_);
    tarntool::unregister_staged_file(std::exchange(staged_entry_, -1));
  }
  temp_path_.clear();
}

void OutputFile::open_for_writing() {
  const OutputDestination destination = destination_of(path_, options_.secret);
  target_ = destination.target;
  if (destination.kind && options_.exclusive) throw_code(EEXIST, "Cannot create \"" + path_ + "\"");
  if (destination.kind && *destination.kind != NativeFile::Kind::regular) {
    // Whoever placed a FIFO or a device at a secret output's path would read the secret.
    if (options_.secret) {
      throw tarntool::FatalError("The output \"" + path_ +
                                 "\" is not a regular file. Key files and private-key digests are written to "
                                 "regular files only: remove it or name another file.");
    }
    if (*destination.kind == NativeFile::Kind::folder) throw_code(EISDIR, "Cannot open \"" + path_ + "\"");
    // Terminals, pipes and devices are written through: there is nothing to replace atomically.
    file_ = NativeFile::open_to_write_through(path_);
    return;
  }
  stage(destination);
}

// The content goes to a file beside the target that commit() puts in its place: one without a
// name where the system has such files, so that no ending of the run leaves it behind, else a
// named one that the register of staged files, and on Windows the system itself, remove.
void OutputFile::stage(const OutputDestination& destination) {
  const std::string folder = folder_of(target_);
  const std::string prefix = staging_prefix(base_of(target_), longest_file_name());
  // Refused before anything is made: a staged file of that name could not be made either,
  // nor, for an unnamed one, its name at commit.
  if (path_too_long(joined(folder, prefix + "XXXXXX"))) {
    throw_code(ENAMETOOLONG, "Cannot create \"" + path_ + "\"");
  }
  if (!named_staging_forced()) file_ = NativeFile::unnamed_in(folder, true);
  if (file_.is_open()) {
    unnamed_ = true;
  } else {
    std::string staged;
    file_ =
        create_registered(folder, prefix, options_.secret, staged, staged_entry_, "Cannot create \"" + path_ + "\"");
    temp_path_ = std::move(staged);
    // Gone however the run ends (killed, crashed), until commit() takes the mark away. A file
    // system that has no such mark leaves the removal to discard() and the register.
    file_.remove_when_closed(true);
  }
  file_.rename_in_messages(path_);
  file_.take_permissions(options_.secret, destination.kind ? destination.replaced_mode : std::nullopt);
}

void OutputFile::write(ByteView data) {
  if (committed_) throw std::logic_error("write after commit: " + path_);
  if (!file_.is_open()) open_for_writing();
  // In pieces, so that a slow reader (a pipe) cannot keep the interrupt key waiting.
  for (std::size_t done = 0; done < data.size();) {
    tarntool::throw_if_interrupted();
    const std::size_t n = std::min(data.size() - done, FILE_PIECE_SIZE);
    file_.write_all(data.subspan(done, n));
    done += n;
  }
}

void OutputFile::write_at(std::uint64_t offset, ByteView data) {
  if (!file_.is_open() || !staged()) throw std::logic_error("write_at on an output that is not staged: " + path_);
  file_.write_at(offset, data);
}

bool OutputFile::staged() const {
  if (file_.is_open()) return unnamed_ || !temp_path_.empty();
  const auto existing = kind_of(path_);
  return !existing || *existing == NativeFile::Kind::regular;
}

void OutputFile::commit() {
  if (committed_ || !file_.is_open()) return;
  // An interruption during the work discards the output instead of putting it in place.
  tarntool::throw_if_interrupted();
  // A durable output is on the disk before it takes the target's place, and its folder holds
  // the new entry before the run reports success.
  const bool sync = options_.durable && staged();
  if (sync) file_.flush();
  if (unnamed_) {
    commit_unnamed();
  } else if (!temp_path_.empty()) {
    const tarntool::TerminationSignalsHeld held;
    file_.ready_to_move();
    // An exclusive output fails when the target appeared meanwhile: an existing file is never
    // replaced.
    try {
      if (options_.exclusive) {
        move_to_new_file(temp_path_, target_);
      } else {
        replace_file(temp_path_, target_);
      }
    } catch (const std::system_error& e) {
      throw std::system_error(
          e.code(), std::string(options_.exclusive ? "Cannot create" : "Cannot write") + " \"" + path_ + "\"");
    }
    tarntool::unregister_staged_file(std::exchange(staged_entry_, -1));
    temp_path_.clear();
  }
  file_.close_checked();
  if (sync) sync_folder(folder_of(target_), path_);
  committed_ = true;
}

// The unnamed staged file takes the target's name. A new target is made by the link itself, so
// that no other name ever exists; one that exists is replaced as a named staged file replaces it,
// by a rename from a name linked for that moment alone (Linux cannot link over a file). Only
// SIGKILL or a power cut between that link and the rename can leave the name behind. The file
// stays open until it has a name: closing it would free it.
void OutputFile::commit_unnamed() {
  const tarntool::TerminationSignalsHeld held;
  const auto fail = [this](std::error_code error, const char* what) {
    throw std::system_error(error, std::string(what) + " \"" + path_ + "\"");
  };
  std::error_code error = file_.link_as(target_);
  if (!error) {
    unnamed_ = false;
    return;
  }
  if (error != std::errc::file_exists) fail(error, options_.exclusive ? "Cannot create" : "Cannot write");
  // link() fails when the target appeared meanwhile: an existing file is never replaced.
  if (options_.exclusive) fail(error, "Cannot create");
  const std::string folder = folder_of(target_);
  const std::string prefix = staging_prefix(base_of(target_), longest_file_name());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = joined(folder, prefix + random_suffix());
    // Recorded while it exists: a termination signal handled on another thread removes it.
    const int entry = tarntool::register_staged_file(name.c_str());
    error = file_.link_as(name);
    const bool linked = !error;
    if (linked) error = rename_file(name, target_);
    if (linked && !error) {
      tarntool::unregister_staged_file(entry);
      unnamed_ = false;
      return;
    }
    if (linked) remove_file(name);
    tarntool::unregister_staged_file(entry);
    if (linked || error != std::errc::file_exists) fail(error, "Cannot write");
  }
  fail(std::make_error_code(std::errc::file_exists), "Cannot write");
}

// ---- ScratchFile ----

ScratchFile::ScratchFile(const std::string& prefix, ByteView content) {
  const std::string folder = temporary_folder();
  NativeFile file = create_registered(folder, prefix, true, path_, staged_entry_,
                                      "Cannot create a temporary file in \"" + folder + "\"");
  try {
    file.write_all(content);
    file.close_checked();
  } catch (...) {
    file.close();
    const tarntool::TerminationSignalsHeld held;
    remove_file(path_);
    tarntool::unregister_staged_file(staged_entry_);
    throw;
  }
}

ScratchFile::~ScratchFile() {
  const tarntool::TerminationSignalsHeld held;
  remove_file(path_);
  tarntool::unregister_staged_file(staged_entry_);
}

std::string staging_prefix(std::string_view target_name, std::size_t longest) {
  constexpr std::string_view MARK = ".tmp-";
  constexpr std::size_t RANDOM_PART = 6;
  const std::size_t room = longest - 1 - MARK.size() - RANDOM_PART;
  std::size_t cut = std::min(target_name.size(), room);
  // A UTF-8 character is at most four bytes, of which all but the first are 0b10xxxxxx; a name
  // that is no UTF-8 at all is cut where it is.
  const auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(target_name[at]) & 0xC0) == 0x80; };
  for (int back = 0; back < 3 && cut < target_name.size() && cut > 0 && continues(cut); ++back) --cut;
  if (cut < target_name.size() && continues(cut)) cut = std::min(target_name.size(), room);
  return "." + std::string(target_name.substr(0, cut)) + std::string(MARK);
}

void write_file(const std::string& path, ByteView data, OutputFile::Options options) {
  OutputFile out(path, options);
  out.write(data);
  out.commit();
}

}  // namespace tarnsecure
