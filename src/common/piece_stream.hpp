// SPDX-License-Identifier: Apache-2.0
#pragma once

// Streaming a large input through a transformation into an output, in pieces of
// FILE_PIECE_SIZE bytes, with reading, transforming and writing overlapped.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/files.hpp"

namespace tarnsecure {

// One piece in flight: a buffer that is reused from piece to piece, the part of it that is
// transformed, and the part of it that is written. The buffer's bytes are not cleared before
// the first piece: what the stages leave unset holds whatever the memory held.
struct StreamPiece {
  std::span<std::uint8_t> buffer;
  std::size_t work_begin = 0;  // transformed: [work_begin, work_end)
  std::size_t work_end = 0;
  std::size_t out_begin = 0;  // written: [out_begin, out_end)
  std::size_t out_end = 0;
  std::uint64_t address = 0;  // where the transformed part lies, for the transformation
  bool last = false;          // no piece follows this one
  // The part that the stages' `load` fills on the transformer's thread, from where it lies in
  // the input: [load_begin, load_begin + load_length) of the buffer, from load_offset.
  std::size_t load_begin = 0;
  std::size_t load_length = 0;
  std::uint64_t load_offset = 0;
};

// The input of a stream. A regular file of known size (and memory) is read where it lies: the
// calling thread only hands out the parts, and the transformers read them side by side. Anything
// else (a pipe, a device, a file that tells no size) is read in turn on the calling thread.
class StreamInput {
 public:
  explicit StreamInput(InputFile& input);

  // The input's size, when it is read where it lies.
  std::optional<std::uint64_t> size() const { return size_; }
  // Takes the next bytes of the input, up to `length`, for the piece's buffer at `at`: reads
  // them at once, or sets the piece's load part to them. Returns how many were taken; fewer
  // only at the end of the input.
  std::size_t take(StreamPiece& piece, std::size_t at, std::size_t length);
  // Reads the piece's load part. A file that has become shorter is refused.
  void load(StreamPiece& piece) const;
  // After the last piece: refuses a file read where it lies whose size has changed since.
  void check_unchanged() const;

 private:
  [[noreturn]] void changed() const;

  InputFile& input_;
  std::optional<std::uint64_t> size_;
  std::uint64_t taken_ = 0;
  mutable std::mutex one_at_a_time_;  // for inputs whose peeks cannot run side by side
};

// How the pieces of one stream are made and transformed.
struct PieceStages {
  // One call at a time, in order, on the calling thread (or, with `read_anywhere`, on any of
  // the stream's threads): fills the next piece from the input and sets its parts, or leaves
  // its load part to the transformer. False when there is nothing more (the piece is then not
  // used). Every check of the input that decides what is written belongs here.
  std::function<bool(StreamPiece&)> read;
  // Whether `read` may run on a thread other than the calling one: true when it only hands out
  // the parts of an input read where it lies and reaches nothing that belongs to the caller
  // (its message sink, say).
  bool read_anywhere = false;
  // Optional: the input that `read` takes from. A piece's load part is read from it on the
  // transformer's thread, before the transformation, and at the end of the stream a file read
  // where it lies must still have the size it had.
  StreamInput* input = nullptr;
  // On a thread of its own: transforms the piece's working part in place. Each transformer
  // takes its pieces in order, one at a time; which pieces those are is not fixed. Any state
  // that it keeps must be its own.
  std::function<void(StreamPiece&, std::size_t transformer)> transform;
};

// Where the pieces go, in order.
struct PieceSink {
  // Takes the next piece's output part. It is first called with an empty piece on the calling
  // thread, before any other thread starts, so that a file can be made there.
  std::function<void(ByteView)> write;
  // Optional: takes a piece's output part at its offset in the output, so that the writing
  // does not depend on the file's position. Used, after that first call of `write`, instead of
  // it, from one thread and in order.
  std::function<void(std::uint64_t offset, ByteView)> write_at;
  // Writes may wait without end (a pipe, a terminal, a device): the pieces are then served in
  // turn on the calling thread with one buffer.
  bool in_turn = false;
};

// The sink of an output file: in turn unless the output is staged, and then written at offsets.
PieceSink file_sink(OutputFile& output);

// How many threads transform pieces side by side: two where the processor runs two threads
// at once, else one.
std::size_t stream_transformers();

// Runs the stages to the end of the input, each piece's buffer being buffer_size bytes, with
// `transformers` transformers (at least one).
// An input read where it lies (with `read_anywhere`), into a sink written at offsets, with two
// transformers or more: each transformer's thread (the calling thread is one) takes the next
// piece, reads, transforms and writes it at its offset in a buffer of its own; no piece passes
// between threads, and none waits for another's. Otherwise, unless the sink is served in turn,
// the transformations and the writing run on threads of their own beside the reading, with a
// buffer for each thread in rotation; one writer thread takes the pieces in order. The
// interrupt key is answered before every piece is read, on the thread that reads it, and the
// stages' input, if any, is checked for a change of size at the end. A failure on any thread,
// or the interrupt key, ends every thread before it is raised here; the output is then left
// uncommitted for its owner to discard. The interrupt key and the termination signals reach
// the calling thread alone, so that a read waiting on a pipe is interrupted as before.
void stream_pieces(const PieceSink& output, std::size_t buffer_size, const PieceStages& stages,
                   std::size_t transformers);

}  // namespace tarnsecure
