// SPDX-License-Identifier: Apache-2.0
#include "common/companion.hpp"

#include <utility>

namespace tarnsecure {

// Passes image bytes on to a file or to memory and, for a companion, hashes and counts them on the
// way. The destination and the companion are held by pointer and must outlive this object.
ImageOutput::ImageOutput(OutputFile& out, CompanionOutput* companion) : out_(&out), companion_(companion) { start(); }

ImageOutput::ImageOutput(Bytes& memory, CompanionOutput* companion) : memory_(&memory), companion_(companion) {
  start();
}

void ImageOutput::start() {
  if (companion_ == nullptr) return;
  sha256_.emplace(EVP_sha256());
  sha512_.emplace(EVP_sha512());
}

void ImageOutput::write(ByteView data) {
  if (out_ != nullptr) {
    out_->write(data);
  } else {
    append(*memory_, data);
  }
  if (companion_ == nullptr) return;
  sha256_->update(data);
  sha512_->update(data);
  image_.size += data.size();
}

void ImageOutput::add_signing_key(Bytes public_key_digest) {
  image_.signing_key_digests.push_back(std::move(public_key_digest));
}

void ImageOutput::commit() {
  if (companion_ == nullptr) {
    if (out_ != nullptr) out_->commit();
    return;
  }
  // Finishing ends the hashers, so with a companion all writes come before commit(), which runs
  // once.
  image_.sha256 = sha256_->finish();
  image_.sha512 = sha512_->finish();
  companion_->prepare(image_);
  if (out_ != nullptr) out_->commit();
  companion_->commit();
}

}  // namespace tarnsecure
