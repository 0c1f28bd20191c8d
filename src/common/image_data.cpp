// SPDX-License-Identifier: Apache-2.0
#include "common/image_data.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/tool.hpp"
#include "tarntool/interrupt.hpp"
#include "tarntool/page_buffer.hpp"

namespace tarnsecure {

ImageData::ImageData(InputFile& file, const ImageSizeLimit& limit) : file_(file), reader_(&file) {
  // A file that tells no size, or none but zero, is read to its end: some files that look
  // regular (those of /proc) hold more than their size says.
  if (const auto size = file.remaining(); size && (*size > 0 || !file.has_name())) {
    size_ = *size;
  } else {
    held_ = InputFile::spool(file, limit.bytes, PIECE_SIZE);
    if (!held_) refuse_size(limit);
    reader_ = &*held_;
    size_ = held_->remaining().value_or(0);
  }
  if (size_ > limit.bytes) refuse_size(limit);
}

void ImageData::refuse_size(const ImageSizeLimit& limit) const {
  throw FatalError("The data file \"" + file_.name() + "\" is larger than " + std::to_string(limit.bytes) + " bytes (" +
                   std::string(limit.size_text) + "), the limit for " + std::string(limit.what) + ".");
}

Bytes ImageData::tail(std::size_t count) {
  const std::uint64_t length = std::min<std::uint64_t>(count, size_);
  Bytes out(static_cast<std::size_t>(length));
  read_exactly(size_ - length, out);
  check_size_unchanged();
  return out;
}

void ImageData::stream(std::uint64_t length, const Sink& sink) {
  if (length > size_) throw std::logic_error("read past the end of the image");
  const tarntool::PageBuffer memory(static_cast<std::size_t>(std::min<std::uint64_t>(length, PIECE_SIZE)));
  const std::span<std::uint8_t> buffer = memory.bytes();
  for (std::uint64_t done = 0; done < length;) {
    tarntool::throw_if_interrupted();
    const auto piece =
        std::span(buffer).first(static_cast<std::size_t>(std::min<std::uint64_t>(length - done, PIECE_SIZE)));
    read_exactly(done, piece);
    sink(piece);
    done += piece.size();
  }
  check_size_unchanged();
}

void ImageData::read_exactly(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (reader_->peek(offset, buffer) != buffer.size()) changed();
}

// A file that grew or shrank since it was opened is no longer the data that was checked.
void ImageData::check_size_unchanged() {
  if (reader_->remaining() != size_) changed();
}

void ImageData::changed() const {
  throw FatalError("The data file \"" + file_.name() + "\" changed while it was being read.");
}

}  // namespace tarnsecure
