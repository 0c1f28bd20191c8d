// SPDX-License-Identifier: Apache-2.0
// Streaming in pieces on threads: the pieces reach the output in order whatever the number of
// threads that transform them, and a failure at any stage, at any piece, ends every thread and
// leaves nothing behind.

#include "common/piece_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/tool.hpp"
#include "flash_fixtures.hpp"
#include "tarntool/errors.hpp"
#include "tarntool/interrupt.hpp"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tarnsecure::test {
namespace {

constexpr std::size_t PIECE = 4096;

// Reads `input` in pieces of PIECE bytes (the last one shorter); each byte is transformed into
// itself plus the number of its piece. Throws at piece `fail_at` of the stage `failing`. With
// `file`, a file that holds `input`, the pieces are read where they lie in it, by the threads
// that transform them.
struct Source {
  const Bytes& input;
  std::string failing;  // "read", "transform" or empty
  std::uint64_t fail_at = 0;
  StreamInput* file = nullptr;
  std::size_t pos = 0;
  std::uint64_t pieces = 0;

  PieceStages stages() {
    PieceStages stages;
    stages.input = file;
    stages.read_anywhere = file != nullptr;
    stages.read = [this](StreamPiece& piece) {
      if (failing == "read" && pieces == fail_at) throw std::runtime_error("read failed");
      const std::size_t length = file != nullptr ? file->take(piece, 0, PIECE) : std::min(PIECE, input.size() - pos);
      if (length == 0) return false;
      if (file == nullptr) std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(pos), length, piece.buffer.begin());
      piece.work_begin = piece.out_begin = 0;
      piece.work_end = piece.out_end = length;
      piece.address = pieces++;
      piece.last = length < PIECE;
      pos += length;
      return true;
    };
    stages.transform = [this](StreamPiece& piece, std::size_t) {
      if (failing == "transform" && piece.address == fail_at) throw std::runtime_error("transform failed");
      for (std::size_t i = piece.work_begin; i < piece.work_end; ++i) {
        piece.buffer[i] = static_cast<std::uint8_t>(piece.buffer[i] + piece.address);
      }
    };
    return stages;
  }
};

Bytes expected_output(const Bytes& input) {
  Bytes out = input;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(out[i] + i / PIECE);
  return out;
}

// Each way that pieces reach an output: a staged file that the transformers write at offsets,
// and a sink that takes them in order from a writer thread (the library's memory output); and
// each way that they come: handed out by the reading thread, or read where they lie in a file
// by the threads that transform and write them.
TEST(PieceStream, PiecesArriveInOrderWithAnyNumberOfTransformers) {
  for (const std::size_t length : {std::size_t{0}, PIECE - 16, PIECE, 7 * PIECE, 9 * PIECE + 100}) {
    for (const std::size_t transformers : {1, 2, 3}) {
      SCOPED_TRACE(std::to_string(length) + " bytes, " + std::to_string(transformers) + " transformers");
      const Bytes input = sample_bytes(length, 41);
      {
        TempDir dir;
        Source source{input};
        OutputFile out(dir / "out.bin");
        stream_pieces(file_sink(out), PIECE, source.stages(), transformers);
        out.commit();
        if (length == 0) {
          EXPECT_FALSE(exists(dir / "out.bin"));
        } else {
          EXPECT_EQ(read_file(dir / "out.bin"), expected_output(input));
        }
      }
      {
        Source source{input};
        Bytes memory;
        stream_pieces({.write = [&memory](ByteView piece) { append(memory, piece); }}, PIECE, source.stages(),
                      transformers);
        EXPECT_EQ(memory, expected_output(input));
      }
      TempDir dir;
      write_file(dir / "in.bin", input);
      {
        SCOPED_TRACE("read where it lies, into a staged file");
        InputFile in = InputFile::open(dir / "in.bin");
        StreamInput where_it_lies(in);
        Source source{input, "", 0, &where_it_lies};
        OutputFile out(dir / "out.bin");
        stream_pieces(file_sink(out), PIECE, source.stages(), transformers);
        out.commit();
        EXPECT_EQ(length == 0 ? Bytes{} : read_file(dir / "out.bin"), expected_output(input));
      }
      {
        SCOPED_TRACE("read where it lies, into memory");
        InputFile in = InputFile::open(dir / "in.bin");
        StreamInput where_it_lies(in);
        Source source{input, "", 0, &where_it_lies};
        Bytes memory;
        stream_pieces({.write = [&memory](ByteView piece) { append(memory, piece); }}, PIECE, source.stages(),
                      transformers);
        EXPECT_EQ(memory, expected_output(input));
      }
    }
  }
}

// A regular file is read where it lies, by the transformers; a file that becomes shorter or
// longer meanwhile is refused rather than ciphered in part, into memory as into a staged file,
// which then goes. A file that tells no size (those of /proc) is read in turn to its end.
TEST(PieceStream, AFileReadWhereItLiesMustKeepItsSize) {
  for (const std::string change : {"none", "shorter", "longer"}) {
    for (const bool staged : {false, true}) {
      SCOPED_TRACE(change + (staged ? ", into a staged file" : ", into memory"));
      TempDir dir;
      const Bytes input = sample_bytes(5 * PIECE + 48, 43);
      write_file(dir / "in.bin", input);
      InputFile file = InputFile::open(dir / "in.bin");
      StreamInput source(file);
      ASSERT_EQ(source.size(), input.size());
      std::uint64_t offset = 0;
      PieceStages stages;
      stages.read = [&](StreamPiece& piece) {
        const std::size_t length = source.take(piece, 16, PIECE - 16);
        if (length == 0) return false;
        if (offset == 0 && change == "shorter") fs::resize_file(dir / "in.bin", 2 * PIECE);
        if (length < PIECE - 16 && change == "longer") {
          std::ofstream(dir / "in.bin", std::ios::binary | std::ios::app) << 'x';
        }
        std::fill_n(piece.buffer.begin(), 16, 0);
        piece.work_begin = piece.out_begin = 16;
        piece.work_end = piece.out_end = 16 + length;
        piece.address = offset;
        offset += length;
        return true;
      };
      stages.input = &source;
      stages.read_anywhere = staged;
      stages.transform = [](StreamPiece&, std::size_t) {};
      Bytes memory;
      try {
        OutputFile out(dir / "out.bin");
        stream_pieces(
            staged ? file_sink(out) : PieceSink{.write = [&memory](ByteView piece) { append(memory, piece); }}, PIECE,
            stages, 2);
        out.commit();
        EXPECT_EQ(change, "none");
        EXPECT_EQ(staged ? read_file(dir / "out.bin") : memory, input);
      } catch (const FatalError& error) {
        EXPECT_NE(change, "none");
        EXPECT_EQ(std::string(error.what()),
                  "The input file \"" + dir / "in.bin" + "\" changed while it was being read.");
        EXPECT_FALSE(exists(dir / "out.bin"));
      }
    }
  }
#if !defined(_WIN32)
  InputFile status = InputFile::open("/proc/self/status");
  EXPECT_FALSE(StreamInput(status).size().has_value());
#endif
}

TEST(PieceStream, AFailureAnywhereEndsEveryThreadAndLeavesNothing) {
  const Bytes input = sample_bytes(9 * PIECE + 100, 42);
  TempDir in_dir;
  write_file(in_dir / "in.bin", input);
  for (const std::string stage : {"read", "transform"}) {
    for (const std::uint64_t fail_at : {0, 1, 2, 5, 9}) {
      for (const std::size_t transformers : {1, 2, 3}) {
        for (const bool where_it_lies : {false, true}) {
          SCOPED_TRACE(stage + " fails at piece " + std::to_string(fail_at) + ", " + std::to_string(transformers) +
                       " transformers" + (where_it_lies ? ", read where it lies" : ""));
          TempDir dir;
          write_file(dir / "out.bin", Bytes{'o', 'l', 'd'});
          {
            InputFile in = InputFile::open(in_dir / "in.bin");
            StreamInput file(in);
            Source source{input, stage, fail_at, where_it_lies ? &file : nullptr};
            OutputFile out(dir / "out.bin");
            try {
              stream_pieces(file_sink(out), PIECE, source.stages(), transformers);
              ADD_FAILURE() << "no failure came through";
            } catch (const std::runtime_error& error) {
              EXPECT_EQ(std::string(error.what()), stage + " failed");
            }
          }
          // The output that would have been replaced, and no staged file.
          EXPECT_EQ(read_file(dir / "out.bin"), (Bytes{'o', 'l', 'd'}));
          EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
        }
      }
    }
  }
}

// POSIX only: SIGINT, in a process of its own.
#if !defined(_WIN32)
// The interrupt key while the writer writes the pieces at their offsets: every thread
// ends, the staged output goes and the file it would have replaced stays as it was.
TEST(PieceStream, TheInterruptKeyWhileTransformersWriteEndsEveryThread) {
  for (const bool where_it_lies : {false, true}) {
    SCOPED_TRACE(where_it_lies ? "read where it lies" : "handed out by the reading thread");
    TempDir dir;
    const Bytes old_output = {'o', 'l', 'd'};
    write_file(dir / "out.bin", old_output);
    const Bytes input = sample_bytes(40 * PIECE, 44);
    write_file(dir / "in.bin", input);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      tarntool::install_interrupt_handler();
      // The threads the process has before the stream starts: one, or under an emulator also
      // those of the emulator itself.
      const auto thread_count = [] {
        return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
      };
      const auto threads_before = thread_count();
      int code = 4;  // no interruption came through
      {
        InputFile in = InputFile::open(dir / "in.bin");
        StreamInput file(in);
        Source source{input, "", 0, where_it_lies ? &file : nullptr};
        OutputFile out(dir / "out.bin");
        const PieceSink sink = file_sink(out);
        std::atomic<int> writes = 0;
        PieceSink interrupting = sink;
        interrupting.write_at = [&](std::uint64_t offset, ByteView piece) {
          sink.write_at(offset, piece);
          // To the process, as the terminal sends it: the handler runs on some thread, which
          // may be busy with a piece of its own; this piece, and any that another thread writes
          // meanwhile, wait until it has run, so that the rest of the input cannot slip through
          // first (under an emulator a signal may take a while to arrive).
          const int write = ++writes;
          if (write == 2) ::kill(::getpid(), SIGINT);
          if (write >= 2) {
            for (int waited = 0; !tarntool::interrupted() && waited < 5000; ++waited) ::usleep(1000);
          }
        };
        try {
          stream_pieces(interrupting, PIECE, source.stages(), 2);
        } catch (const tarntool::Interrupted&) {
          // An emulator may list a joined thread for a moment longer, until its own thread has
          // gone; a thread that still runs is listed for good.
          auto threads = thread_count();
          for (int waited = 0; threads != threads_before && waited < 2000; ++waited) {
            ::usleep(1000);
            threads = thread_count();
          }
          code = threads == threads_before ? 0 : 3;
        }
      }
      std::_Exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(dir / "out.bin"), old_output);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  }
}
#endif

}  // namespace
}  // namespace tarnsecure::test
