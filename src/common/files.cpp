// SPDX-License-Identifier: Apache-2.0
#include "common/files.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "tarntool/errors.hpp"

// The parts of input and output files that every system shares; files_posix.cpp and
// files_windows.cpp talk to the system.

namespace tarnsecure {

// ---- InputFile ----

InputFile InputFile::in_memory(Bytes content) {
  InputFile file;
  file.memory_ = std::move(content);
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      memory_(std::move(other.memory_)),
      memory_pos_(other.memory_pos_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    close();
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
    memory_ = std::move(other.memory_);
    memory_pos_ = other.memory_pos_;
  }
  return *this;
}

const std::string& InputFile::name() const {
  static const std::string ANONYMOUS = "<in-memory file>";
  return name_ ? *name_ : ANONYMOUS;
}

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
      temp_path_(std::move(other.temp_path_)),
      unnamed_(std::exchange(other.unnamed_, false)),
      staged_entry_(std::exchange(other.staged_entry_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      committed_(other.committed_) {
  other.temp_path_.clear();
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    options_ = other.options_;
    temp_path_ = std::move(other.temp_path_);
    other.temp_path_.clear();
    unnamed_ = std::exchange(other.unnamed_, false);
    staged_entry_ = std::exchange(other.staged_entry_, -1);
    fd_ = std::exchange(other.fd_, -1);
    committed_ = other.committed_;
  }
  return *this;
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
