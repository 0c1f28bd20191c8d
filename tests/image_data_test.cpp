// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <filesystem>

#include "common/image_data.hpp"
#include "support/test_support.hpp"
#include "tarntool/errors.hpp"

namespace tarnsecure {
namespace {

using test::TempDir;

Bytes pattern(std::size_t size) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return data;
}

// Everything the stream hands over, and the largest piece.
std::pair<Bytes, std::size_t> streamed(ImageData& image, std::uint64_t length) {
  Bytes all;
  std::size_t largest = 0;
  image.stream(length, [&](ByteView piece) {
    append(all, piece);
    largest = std::max(largest, piece.size());
  });
  return {all, largest};
}

// The data starts at the file's position, is handed over in bounded pieces, and reading it
// leaves the position where it was.
TEST(ImageData, ReadsFromThePositionInPiecesWithoutMovingIt) {
  TempDir dir;
  const std::size_t size = 2 * ImageData::PIECE_SIZE + 777;
  const Bytes content = pattern(size);
  test::write_file(dir / "image.bin", content);
  InputFile file = InputFile::open(dir / "image.bin");
  Bytes skipped(10);
  ASSERT_EQ(file.read(skipped), 10U);
  const Bytes rest(content.begin() + 10, content.end());

  ImageData image(file);
  ASSERT_EQ(image.size(), rest.size());
  EXPECT_EQ(image.tail(4096), Bytes(rest.end() - 4096, rest.end()));
  EXPECT_EQ(image.tail(size * 2), rest);
  const auto [all, largest] = streamed(image, rest.size());
  EXPECT_EQ(all, rest);
  EXPECT_EQ(largest, ImageData::PIECE_SIZE);
  const auto [head, unused] = streamed(image, ImageData::PIECE_SIZE + 5);
  EXPECT_EQ(head, Bytes(rest.begin(), rest.begin() + ImageData::PIECE_SIZE + 5));

  EXPECT_EQ(file.read_all(), rest);
}

// A file that another program makes longer or shorter after it was opened is not the data that
// was checked: reading it is refused, by a short read, never by a signal.
TEST(ImageData, RefusesAFileWhoseSizeChanged) {
  struct Case {
    std::int64_t change;
    std::uint64_t length;  // read from the start
  };
  // Shrunk below what is read (a short read), shrunk past it, grown.
  for (const auto [change, length] : {Case{-5000, 3 * 4096}, Case{-1, 4096}, Case{1, 3 * 4096}, Case{4096, 4096}}) {
    SCOPED_TRACE(change);
    TempDir dir;
    const std::string path = dir / "image.bin";
    test::write_file(path, pattern(3 * 4096));
    InputFile file = InputFile::open(path);
    ImageData image(file);
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(3 * 4096 + change));
    try {
      streamed(image, length);
      FAIL() << "no failure";
    } catch (const tarntool::FatalError& e) {
      EXPECT_EQ(std::string(e.what()), "The data file \"" + path + "\" changed while it was being read.");
    }
    EXPECT_THROW(image.tail(4096), tarntool::FatalError);
  }
}

// POSIX only: a pipe named by /proc/self/fd.
#if !defined(_WIN32)
// Data that cannot be read twice (a pipe here) is copied into a temporary file, and read from
// there as a file is; up to its limit exactly, and refused one byte past it.
TEST(ImageData, StreamsAreCopiedUpToTheirLimit) {
  constexpr ImageSizeLimit LIMIT = {3 * 4096 + 5, "12 KiB", "this test"};
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1000}, std::size_t{3 * 4096 + 5}, std::size_t{3 * 4096 + 6}}) {
    SCOPED_TRACE(size);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const Bytes content = pattern(size);
    ASSERT_EQ(::write(ends[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(ends[1]);
    InputFile file = InputFile::open("/proc/self/fd/" + std::to_string(ends[0]));
    ::close(ends[0]);
    if (size > LIMIT.bytes) {
      try {
        ImageData refused(file, LIMIT);
        FAIL() << "not refused";
      } catch (const tarntool::FatalError& e) {
        EXPECT_EQ(std::string(e.what()), "The data file \"" + file.name() +
                                             "\" is larger than 12293 bytes (12 KiB), the limit for this test.");
      }
      continue;
    }
    ImageData image(file, LIMIT);
    ASSERT_EQ(image.size(), size);
    EXPECT_EQ(streamed(image, size).first, content);
    EXPECT_EQ(image.tail(10),
              Bytes(content.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(size, 10)), content.end()));
  }
}
#endif

}  // namespace
}  // namespace tarnsecure
