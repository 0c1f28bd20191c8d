// SPDX-License-Identifier: Apache-2.0
#include "common/piece_stream.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/tool.hpp"
#include "tarntool/interrupt.hpp"
#include "tarntool/page_buffer.hpp"

namespace tarnsecure {
namespace {

// The distance between the slots' buffers: whole cache lines, so that no two threads write to
// one line.
std::size_t slot_stride(std::size_t buffer_size) { return (buffer_size + 63) / 64 * 64; }

void load(const PieceStages& stages, StreamPiece& piece) {
  if (piece.load_length > 0) stages.input->load(piece);
}

ByteView output_part(const StreamPiece& piece) {
  return ByteView(piece.buffer).subspan(piece.out_begin, piece.out_end - piece.out_begin);
}

// Reading on the calling thread, transforming and writing on threads of their own. Piece n
// lies in slot n % slots: read into it when the slot is free (or, for an input read where it
// lies, by its transformer), then transformed in place, then written from there, which frees
// the slot again. A writer thread takes the pieces in order.
class Pipeline {
 public:
  Pipeline(const PieceSink& output, std::size_t buffer_size, const PieceStages& stages, std::size_t transformers)
      : output_(output),
        stages_(stages),
        transformer_count_(transformers),
        slots_(transformers + 2),
        memory_(slots_.size() * slot_stride(buffer_size)) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      slots_[i].piece.buffer = memory_.bytes().subspan(i * slot_stride(buffer_size), buffer_size);
    }
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  ~Pipeline() {
    // Whatever ended the run, no thread outlives the buffers and the output that it uses.
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    notify_everyone();
    join_all();
  }

  void run() {
    read_all();
    {
      std::unique_lock lock(mutex_);
      waiting_[static_cast<std::size_t>(State::free)].wait(lock, [&] { return failure_ || written_ == read_; });
      stop_ = true;
    }
    notify_everyone();
    join_all();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  enum class State { free, read, transformed };
  struct Slot {
    StreamPiece piece;
    State state = State::free;
    std::uint64_t number = 0;
    std::uint64_t out_offset = 0;  // where the piece's output part goes in the output
  };

  Slot& slot_of(std::uint64_t n) { return slots_[n % slots_.size()]; }

  void read_all() {
    for (std::uint64_t n = 0;; ++n) {
      Slot& slot = slot_of(n);
      {
        std::unique_lock lock(mutex_);
        waiting_[static_cast<std::size_t>(State::free)].wait(lock,
                                                             [&] { return failure_ || slot.state == State::free; });
        if (failure_) return;
      }
      tarntool::throw_if_interrupted();
      StreamPiece& piece = slot.piece;
      piece.last = false;
      piece.load_length = 0;
      const bool more = stages_.read(piece);
      if (more && n == 0) start(piece);
      {
        const std::lock_guard lock(mutex_);
        if (more) {
          slot.out_offset = out_offset_;
          out_offset_ += piece.out_end - piece.out_begin;
          slot.number = n;
          slot.state = State::read;
          read_ = n + 1;
        }
        if (!more || piece.last) input_ended_ = true;
      }
      waiting_[static_cast<std::size_t>(State::read)].notify_all();
      // At the end of the input, the writer may be waiting for a piece that does not come.
      if (!more) waiting_[static_cast<std::size_t>(State::transformed)].notify_all();
      if (!more || piece.last) return;
    }
  }

  // With the first piece in hand: the output's staged file is made here, on the thread that
  // the termination signals reach, so that it never exists without being registered for
  // removal; then the threads start, with the handled signals held back in them.
  void start(const StreamPiece& piece) {
    const bool made = piece.out_end > piece.out_begin;
    if (made) output_.write({});
    const tarntool::HandledSignalsHeld held;
    const std::size_t count = transformer_count_;
    for (std::size_t t = 0; t < count; ++t) {
      transformers_.emplace_back([this, t, count] {
        stage_loop(t, count, State::read, State::transformed, [this, t](Slot& slot) {
          load(stages_, slot.piece);
          stages_.transform(slot.piece, t);
        });
      });
    }
    // One thread writes, in order: writers of one file at once would take its lock in turn
    // for every piece, and a file that grows at its end alone is the one that the system
    // extends most cheaply. Written at offsets only into an output that exists by now.
    const bool write_at = made && output_.write_at;
    writer_ = std::thread([this, write_at] {
      stage_loop(0, 1, State::transformed, State::free, [this, write_at](Slot& slot) {
        const ByteView part = output_part(slot.piece);
        if (!write_at) {
          output_.write(part);
        } else if (!part.empty()) {
          output_.write_at(slot.out_offset, part);
        }
      });
    });
  }

  // One stage: takes pieces first, first + step and so on, each once the stage before it has
  // left it in state `from`, and leaves it in state `to`; until the input has ended and no
  // piece is left for it, or the run stops.
  template <class Work>
  void stage_loop(std::uint64_t first, std::uint64_t step, State from, State to, Work work) noexcept {
    try {
      for (std::uint64_t n = first;; n += step) {
        Slot& slot = slot_of(n);
        {
          std::unique_lock lock(mutex_);
          waiting_[static_cast<std::size_t>(from)].wait(lock, [&] {
            return stop_ || failure_ || (slot.number == n && slot.state == from) || (input_ended_ && n >= read_);
          });
          if (stop_ || failure_ || slot.number != n || slot.state != from) return;
        }
        work(slot);
        {
          const std::lock_guard lock(mutex_);
          slot.state = to;
          if (to == State::free) ++written_;
        }
        waiting_[static_cast<std::size_t>(to)].notify_all();
      }
    } catch (...) {
      {
        const std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      notify_everyone();
    }
  }

  void notify_everyone() {
    for (auto& waiting : waiting_) waiting.notify_all();
  }

  void join_all() {
    for (std::thread& thread : transformers_) {
      if (thread.joinable()) thread.join();
    }
    if (writer_.joinable()) writer_.join();
  }

  const PieceSink& output_;
  const PieceStages& stages_;
  const std::size_t transformer_count_;
  std::vector<Slot> slots_;      // one for each thread: the reader, the transformers, the writer
  tarntool::PageBuffer memory_;  // the slots' buffers, one after the other
  std::mutex mutex_;
  // Who waits for a slot in each state: the reader (and the end of the run) for a free one,
  // the transformers for a piece read, the writer for a piece transformed.
  std::array<std::condition_variable, 3> waiting_;
  std::uint64_t read_ = 0;        // pieces read
  std::uint64_t written_ = 0;     // pieces written
  std::uint64_t out_offset_ = 0;  // the output's length once the pieces read so far are written
  bool input_ended_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> transformers_;
  std::thread writer_;
};

// For an input read where it lies, into an output written at offsets: each thread, the calling
// one among them, takes the next piece (its parts set in order, under a lock), reads it into its
// own buffer, transforms it there and writes it from there at its offset. Nothing is handed
// from thread to thread: a piece costs no wake-up of another thread, no copy and no buffer
// beyond one per thread, and the two stages that the system does (reading and writing the page
// cache) run beside the transformations. No thread waits for another's piece either: the
// writes meet only on the file's lock, which the system holds for the copy alone, so a thread
// that the system sets aside (a busy machine) holds the others up for one write at most,
// where writes in order would hold them up for its whole piece. The file then grows at most a
// piece ahead of what is written, which the system fills as cheaply.
class Workers {
 public:
  Workers(const PieceSink& output, std::size_t buffer_size, const PieceStages& stages, std::size_t count)
      : output_(output), stages_(stages), seats_(count), memory_(count * slot_stride(buffer_size)) {
    for (std::size_t i = 0; i < count; ++i) {
      seats_[i].piece.buffer = memory_.bytes().subspan(i * slot_stride(buffer_size), buffer_size);
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  ~Workers() {
    // Whatever ended the run, no thread outlives the buffers and the output that it uses.
    fail(nullptr);
    join_all();
  }

  void run() {
    Seat& first = seats_[0];
    if (!take(first)) return;
    if (first.piece.out_end == first.piece.out_begin) {
      // An output that no piece has reached yet does not exist yet, and is not written at
      // offsets: the rest goes in turn.
      finish_in_turn(first);
      return;
    }
    // The output's staged file is made here, on the thread that the termination signals
    // reach, so that it never exists without being registered for removal; then the other
    // threads start, with the handled signals held back in them.
    output_.write({});
    {
      const tarntool::HandledSignalsHeld held;
      for (std::size_t w = 1; w < seats_.size(); ++w) {
        threads_.emplace_back([this, w] { work(w, false); });
      }
    }
    work(0, true);
    join_all();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  struct Seat {
    StreamPiece piece;
    std::uint64_t offset = 0;  // where its output part goes in the output
  };

  // Sets the piece's parts and its place in the output, unless the input has ended or the run
  // stops. The interrupt key is answered here, before every piece.
  bool take(Seat& seat) {
    const std::lock_guard lock(mutex_);
    if (ended_) return false;
    tarntool::throw_if_interrupted();
    StreamPiece& piece = seat.piece;
    piece.last = false;
    piece.load_length = 0;
    if (!stages_.read(piece)) {
      ended_ = true;
      return false;
    }
    seat.offset = out_offset_;
    out_offset_ += piece.out_end - piece.out_begin;
    if (piece.last) ended_ = true;
    return true;
  }

  // Thread w's loop, from a piece that it holds already or from the next one.
  void work(std::size_t w, bool holding) noexcept {
    Seat& seat = seats_[w];
    try {
      while (holding || take(seat)) {
        holding = false;
        load(stages_, seat.piece);
        stages_.transform(seat.piece, w);
        const ByteView part = output_part(seat.piece);
        if (!part.empty()) output_.write_at(seat.offset, part);
      }
    } catch (...) {
      fail(std::current_exception());
    }
  }

  void finish_in_turn(Seat& seat) {
    do {
      load(stages_, seat.piece);
      stages_.transform(seat.piece, 0);
      output_.write(output_part(seat.piece));
    } while (take(seat));
  }

  // Ends the run: with the failure, or, given none, with none of its own. The other threads
  // stop before their next piece.
  void fail(std::exception_ptr failure) {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    if (failure && !failure_) failure_ = std::move(failure);
  }

  void join_all() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  const PieceSink& output_;
  const PieceStages& stages_;
  std::vector<Seat> seats_;      // one for each thread
  tarntool::PageBuffer memory_;  // their buffers, one after the other
  std::mutex mutex_;
  std::uint64_t out_offset_ = 0;  // the output's length once the pieces taken so far are written
  bool ended_ = false;            // no piece is to be taken any more
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

void stream_in_turn(const PieceSink& output, std::size_t buffer_size, const PieceStages& stages) {
  const tarntool::PageBuffer memory(buffer_size);
  StreamPiece piece;
  piece.buffer = memory.bytes();
  while (true) {
    tarntool::throw_if_interrupted();
    piece.last = false;
    piece.load_length = 0;
    if (!stages.read(piece)) return;
    load(stages, piece);
    stages.transform(piece, 0);
    output.write(output_part(piece));
    if (piece.last) return;
  }
}

}  // namespace

StreamInput::StreamInput(InputFile& input) : input_(input) {
  // A named file that tells a size of zero is read to its end: some files that look regular
  // (those of /proc) hold more than their size says.
  if (const auto size = input.remaining(); size && (*size > 0 || !input.has_name())) size_ = size;
}

std::size_t StreamInput::take(StreamPiece& piece, std::size_t at, std::size_t length) {
  const std::span<std::uint8_t> part = piece.buffer.subspan(at, length);
  if (!size_) return input_.read(part);
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length, *size_ - taken_));
  piece.load_begin = at;
  piece.load_length = count;
  piece.load_offset = taken_;
  taken_ += count;
  return count;
}

void StreamInput::load(StreamPiece& piece) const {
  const std::span<std::uint8_t> part = piece.buffer.subspan(piece.load_begin, piece.load_length);
  std::unique_lock lock(one_at_a_time_, std::defer_lock);
  if (!input_.peeks_side_by_side()) lock.lock();
  if (input_.peek(piece.load_offset, part) != part.size()) changed();
}

void StreamInput::check_unchanged() const {
  if (size_ && input_.remaining() != size_) changed();
}

void StreamInput::changed() const {
  const std::string what = input_.has_name() ? "The input file \"" + input_.name() + "\"" : "The input";
  throw FatalError(what + " changed while it was being read.");
}

std::size_t stream_transformers() { return std::thread::hardware_concurrency() >= 2 ? 2 : 1; }

PieceSink file_sink(OutputFile& output) {
  if (!output.staged()) return {.write = [&output](ByteView piece) { output.write(piece); }, .in_turn = true};
  return {.write = [&output](ByteView piece) { output.write(piece); },
          .write_at = [&output](std::uint64_t offset, ByteView piece) { output.write_at(offset, piece); }};
}

void stream_pieces(const PieceSink& output, std::size_t buffer_size, const PieceStages& stages,
                   std::size_t transformers) {
  if (transformers == 0) throw std::invalid_argument("stream_pieces: at least one transformer");
  if (output.in_turn) {
    stream_in_turn(output, buffer_size, stages);
  } else if (stages.read_anywhere && output.write_at && stages.input != nullptr && stages.input->size() &&
             transformers > 1) {
    Workers workers(output, buffer_size, stages, transformers);
    workers.run();
  } else {
    Pipeline pipeline(output, buffer_size, stages, transformers);
    pipeline.run();
  }
  if (stages.input != nullptr) stages.input->check_unchanged();
}

}  // namespace tarnsecure
