// SPDX-License-Identifier: Apache-2.0
#pragma once

// Streaming a large input through a transformation into an output, in pieces of
// FILE_PIECE_SIZE bytes, with reading, transforming and writing overlapped.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/bytes.hpp"
#include "common/files.hpp"

namespace tarnsecure {

// One piece in flight: a buffer that is reused from piece to piece, the part of it that is
// transformed, and the part of it that is written.
struct StreamPiece {
  Bytes buffer;
  std::size_t work_begin = 0;  // transformed: [work_begin, work_end)
  std::size_t work_end = 0;
  std::size_t out_begin = 0;  // written: [out_begin, out_end)
  std::size_t out_end = 0;
  std::uint64_t address = 0;  // where the transformed part lies, for the transformation
  bool last = false;          // no piece follows this one
};

// How the pieces of one stream are made and transformed.
struct PieceStages {
  // On the calling thread: fills the next piece from the input and sets its parts. False when
  // there is nothing more (the piece is then not used). Every check of the input belongs here.
  std::function<bool(StreamPiece&)> read;
  // On a thread of its own: transforms the piece's working part in place. Transformer t of
  // the stream's T takes pieces t, t + T and so on, in order; any state that it keeps must be
  // its own.
  std::function<void(StreamPiece&, std::size_t transformer)> transform;
};

// Where the pieces go, in order.
struct PieceSink {
  // Takes the next piece's output part. It is first called with an empty piece on the calling
  // thread, before any other thread starts, so that a file can be made there.
  std::function<void(ByteView)> write;
  // Writes may wait without end (a pipe, a terminal, a device): the pieces are then served in
  // turn on the calling thread with one buffer.
  bool in_turn = false;
};

// The sink of an output file: in turn unless the output is staged.
PieceSink file_sink(OutputFile& output);

// How many threads transform pieces side by side: two where the processor runs two threads
// at once, else one.
std::size_t stream_transformers();

// Runs the stages to the end of the input, each piece's buffer being buffer_size bytes, with
// `transformers` transformers (at least one).
// Unless the sink is served in turn, the transformations and the writing run on threads of
// their own beside the reading, with a buffer for each thread in rotation. A failure on any thread, or the interrupt
// key, ends every thread before it is raised here; the output is then left uncommitted for its owner to discard. The
// interrupt key and the termination signals reach the calling thread alone, so that a read waiting on a pipe is
// interrupted as before.
void stream_pieces(const PieceSink& output, std::size_t buffer_size, const PieceStages& stages,
                   std::size_t transformers);

}  // namespace tarnsecure
