// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/native_file.hpp"

namespace tarnsecure {

// The largest key, signature, public-key, IV or HSM configuration file that is read: far more
// than any real one holds (a PEM RSA-3072 key is about 2.5 KiB).
inline constexpr std::uint64_t SMALL_FILE_LIMIT = 1024 * 1024;

// The piece in which large files (images, flash contents) are read and written: few enough
// system calls that their cost disappears beside the copying, small enough that a few pieces
// in flight keep a run's memory low.
inline constexpr std::size_t FILE_PIECE_SIZE = std::size_t{1} << 20;

// The identity of the file a path leads to (links followed), when it exists and is a file that
// writing could replace or damage: not a terminal, another character device, a FIFO or a socket.
std::optional<FileIdentity> stored_file_identity(const std::string& path);

// The file that writing to `path` makes or replaces, as OutputFile finds it: symbolic links
// followed to where they lead, that folder resolved to its real path, the name kept. Two
// outputs with the same destination are one file, whether it exists yet or not. Nothing when
// the folder cannot be resolved. On Windows it is the identity of the file, or that of its
// folder with the name as the system resolves it (trailing dots and spaces dropped, case
// folded), for a path of any length; a folder that is there but that the system cannot
// identify raises std::system_error.
std::optional<std::string> output_destination(const std::string& path);

// Whether the path leads to the very file, pipe or terminal that standard output is.
bool is_standard_output(const std::string& path);

// Whether anything is at the path: a file, a folder, a device, also a link that leads nowhere.
bool path_taken(const std::string& path);

// An input as the front end opened it: a file named on the command line, or an anonymous
// file held in memory (an HSM's signature or public key). Reads start at the current position.
class InputFile {
 public:
  // Opens a file for reading; raises std::system_error when it cannot be opened.
  static InputFile open(std::string path);
  // An anonymous file with the given content, positioned at its start.
  static InputFile in_memory(Bytes content);
  // The rest of `source` (a pipe, a device, anything that cannot be read twice) copied, in
  // pieces of `piece_size` bytes, into an anonymous temporary file that is gone once closed; the
  // copy keeps the source's name and is positioned at its start. Nothing when the source holds
  // more than `limit` bytes: it is then read no further than one piece past the limit.
  static std::optional<InputFile> spool(InputFile& source, std::uint64_t limit, std::size_t piece_size);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // The path exactly as typed; anonymous files have none.
  bool has_name() const { return name_.has_value(); }
  const std::string& name() const;
  // The file that was opened, as stored_file_identity() tells it; none for memory.
  std::optional<FileIdentity> identity() const;

  // Everything from the current position to the end.
  Bytes read_all();
  // The same for files that are small by nature (keys, signatures, IVs, HSM configurations):
  // one larger than SMALL_FILE_LIMIT is refused with a FatalError naming it, at once when its
  // size is known, otherwise after SMALL_FILE_LIMIT + 1 bytes, so a device or a FIFO that
  // never ends cannot fill the memory.
  Bytes read_small();
  // The same, for secret content: wiped from memory when freed.
  SecretBytes read_small_secret();
  // Up to buffer.size() bytes; fewer only at the end of the file.
  std::size_t read(std::span<std::uint8_t> buffer);
  // Up to buffer.size() bytes from `offset` bytes past the current position, which does not
  // move; fewer only at the end of the file. For regular files and memory.
  std::size_t peek(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  // Whether peek() may run on several threads at once. A system whose reads at an offset move
  // the file's position, and put it back, needs them one at a time.
  bool peeks_side_by_side() const;
  void rewind();
  // Bytes left to read, when the input can tell (regular files and memory).
  std::optional<std::uint64_t> remaining() const;
  void close();

 private:
  InputFile() = default;
  std::optional<std::string> name_;
  NativeFile file_;  // not open for memory
  Bytes memory_;
  std::size_t memory_pos_ = 0;
};

// An output file that comes into being only when it is complete. The first write creates a
// temporary file in the target's folder: where the system can, one without a name (so that no
// ending of the run, a crash or SIGKILL included, leaves one behind), else a named one; commit()
// puts it into place. An output that is destroyed without a commit (a failure, an interruption)
// is removed, and the file it would have replaced stays as it was; so does a run ended by
// SIGTERM, SIGHUP or SIGQUIT, whose handler removes every named staged file. Outputs that are not regular files (a
// terminal, a pipe, a device, also when reached as /dev/stdout) are written through directly, except secret ones, which
// are refused. A replaced file's permission bits carry over, without set-user-ID, set-group-ID and sticky.
class OutputFile {
 public:
  struct Options {
    bool secret = false;     // created readable and writable by the owner only, as a regular file
    bool exclusive = false;  // never replaces an existing file
    bool durable = false;    // on the disk, with its folder entry, when commit() returns
  };

  explicit OutputFile(std::string path) : OutputFile(std::move(path), Options{}) {}
  OutputFile(std::string path, Options options);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  const std::string& name() const { return path_; }
  void mark_secret() { options_.secret = true; }
  void mark_durable() { options_.durable = true; }

  void write(ByteView data);
  // Writes at an offset from the start of a staged output that a first write has made,
  // without moving its position; may run on several threads at once.
  void write_at(std::uint64_t offset, ByteView data);
  // Whether the content goes to a temporary file that commit() puts in place, rather than
  // being written through. Settled by the first write; before it, by what the path names now.
  bool staged() const;
  // Puts the written content in place; nothing happens when nothing was written.
  void commit();
  bool written() const { return file_.is_open() || committed_; }

 private:
  void open_for_writing();
  void stage(const OutputDestination& destination);
  void commit_unnamed();
  void discard() noexcept;

  std::string path_;
  std::string target_;  // the file replaced: path_, or where the symbolic link at path_ leads
  Options options_;
  std::string temp_path_;  // empty when writing through or staged without a name
  bool unnamed_ = false;   // staged as a file without a name, which commit() links into place
  int staged_entry_ = -1;  // in the register of staged files that a termination signal removes
  NativeFile file_;
  bool committed_ = false;
};

// A file that a command which the program runs reads: created in TMPDIR, or /tmp, readable and
// writable by its owner only, with its content. It is removed when the object goes and, like a
// staged output, by a termination signal before that.
class ScratchFile {
 public:
  // prefix: the start of the file's name, to which six random characters are added.
  ScratchFile(const std::string& prefix, ByteView content);
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int staged_entry_ = -1;
};

// The start of the name of the file in which an output is staged, beside its target:
// ".NAME.tmp-", to which six random characters are added. NAME is the target's name, cut where
// the whole would be longer than `longest` bytes: at a character's start, so that the name
// stays valid UTF-8 (Windows takes names as UTF-16 and refuses a split character).
std::string staging_prefix(std::string_view target_name, std::size_t longest);

// Writes a whole file at once through an OutputFile.
void write_file(const std::string& path, ByteView data, OutputFile::Options options = {});

}  // namespace tarnsecure
