// SPDX-License-Identifier: Apache-2.0
// Streaming in pieces on threads: the pieces reach the output in order whatever the number of
// threads that transform them, and a failure at any stage, at any piece, ends every thread and
// leaves nothing behind.

#include "common/piece_stream.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "flash_fixtures.hpp"

namespace tarnsecure::test {
namespace {

constexpr std::size_t PIECE = 4096;

// Reads `input` in pieces of PIECE bytes (the last one shorter); each byte is transformed into
// itself plus the number of its piece. Throws at piece `fail_at` of the stage `failing`.
struct Source {
  const Bytes& input;
  std::string failing;  // "read", "transform" or empty
  std::uint64_t fail_at = 0;
  std::size_t pos = 0;
  std::uint64_t pieces = 0;

  PieceStages stages() {
    PieceStages stages;
    stages.read = [this](StreamPiece& piece) {
      if (failing == "read" && pieces == fail_at) throw std::runtime_error("read failed");
      const std::size_t length = std::min(PIECE, input.size() - pos);
      if (length == 0) return false;
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(pos), length, piece.buffer.begin());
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

TEST(PieceStream, PiecesArriveInOrderWithAnyNumberOfTransformers) {
  for (const std::size_t length : {std::size_t{0}, PIECE - 16, PIECE, 7 * PIECE, 9 * PIECE + 100}) {
    for (const std::size_t transformers : {1, 2, 3}) {
      SCOPED_TRACE(std::to_string(length) + " bytes, " + std::to_string(transformers) + " transformers");
      TempDir dir;
      const Bytes input = sample_bytes(length, 41);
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
  }
}

TEST(PieceStream, AFailureAnywhereEndsEveryThreadAndLeavesNothing) {
  const Bytes input = sample_bytes(9 * PIECE + 100, 42);
  for (const std::string stage : {"read", "transform"}) {
    for (const std::uint64_t fail_at : {0, 1, 2, 5, 9}) {
      for (const std::size_t transformers : {1, 2}) {
        SCOPED_TRACE(stage + " fails at piece " + std::to_string(fail_at) + ", " + std::to_string(transformers) +
                     " transformers");
        TempDir dir;
        write_file(dir / "out.bin", Bytes{'o', 'l', 'd'});
        {
          Source source{input, stage, fail_at};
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

}  // namespace
}  // namespace tarnsecure::test
