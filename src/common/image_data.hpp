// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/bytes.hpp"
#include "common/files.hpp"

namespace tarnsecure {

// The largest data file that is read, and how the refusal of a larger one names it.
struct ImageSizeLimit {
  std::uint64_t bytes = 0;
  std::string_view size_text;  // "4 GiB"
  std::string_view what;       // "signing, digesting and reading images"
};

// Images that are signed, digested, verified or reported: 4 GiB.
inline constexpr ImageSizeLimit IMAGE_SIZE_LIMIT = {std::uint64_t{4} << 30, "4 GiB",
                                                    "signing, digesting and reading images"};

// The data of an image file, from the file's current position to its end, read where it lies.
// A regular file stays on disk and is read in pieces whenever asked, its position unmoved;
// anything else (a pipe, a device) is first copied in pieces into an anonymous temporary file.
// Either way no more than the limit is read, and the interrupt key is answered between pieces.
// Nothing is mapped into memory, so a file that someone else truncates meanwhile is met by a
// short read, never by a signal.
class ImageData {
 public:
  // The largest piece handed over at once.
  static constexpr std::size_t PIECE_SIZE = FILE_PIECE_SIZE;
  using Sink = std::function<void(ByteView)>;

  // Refuses data past the limit: "The data file "{name}" is larger than {bytes} bytes
  // ({size_text}), the limit for {what}."
  explicit ImageData(InputFile& file, const ImageSizeLimit& limit = IMAGE_SIZE_LIMIT);
  ImageData(const ImageData&) = delete;
  ImageData& operator=(const ImageData&) = delete;

  // The size when it was opened; every read below must find the file still of that size.
  std::uint64_t size() const { return size_; }
  // The last `count` bytes, or all of them when there are fewer.
  Bytes tail(std::size_t count);
  // Hands the first `length` bytes to `sink`, in order, in pieces of at most PIECE_SIZE bytes.
  void stream(std::uint64_t length, const Sink& sink);
  // The failure of a file that is no longer the data that was checked:
  // "The data file "{name}" changed while it was being read."
  [[noreturn]] void changed() const;

 private:
  void read_exactly(std::uint64_t offset, std::span<std::uint8_t> buffer);
  void check_size_unchanged();
  [[noreturn]] void refuse_size(const ImageSizeLimit& limit) const;

  InputFile& file_;
  std::optional<InputFile> held_;  // the copy of an input that cannot be read twice
  InputFile* reader_;
  std::uint64_t size_ = 0;
};

}  // namespace tarnsecure
