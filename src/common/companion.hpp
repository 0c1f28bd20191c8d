// SPDX-License-Identifier: Apache-2.0
#pragma once

// An output that a run makes from the image it wrote, such as a signed record of the run, and
// that comes into being together with the image: it is made once the image is complete but
// before the image is put in place, and put in place right after it. A companion that cannot be
// made stops the run before either file is put in place.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "common/digest.hpp"
#include "common/files.hpp"

namespace tarnsecure {

// The image as a run wrote it.
struct WrittenImage {
  Bytes sha256;
  Bytes sha512;
  std::uint64_t size = 0;
  // The public-key digests (as digest-sbv2-public-key computes them) of the keys that signed
  // the image in this run, in the order of their blocks.
  std::vector<Bytes> signing_key_digests;
};

class CompanionOutput {
 public:
  virtual ~CompanionOutput() = default;
  // Makes and stages the companion. A failure leaves the image where it is: staged, and
  // removed with the run.
  virtual void prepare(const WrittenImage& image) = 0;
  // Puts the staged companion in place; called right after the image is put in place.
  virtual void commit() = 0;
};

// The image output of a run that may have a companion: what is written is also hashed, and
// commit() has the companion made before the image, then the companion, is put in place.
// Without a companion it is the output alone.
class ImageOutput {
 public:
  ImageOutput(OutputFile& out, CompanionOutput* companion);
  // An image made in memory: what is written is appended to `memory`, which holds the whole image
  // whatever commit() does.
  ImageOutput(Bytes& memory, CompanionOutput* companion);

  void write(ByteView data);
  // Memory counts as staged: what is in it before commit() is seen by no one else.
  bool staged() const { return out_ == nullptr || out_->staged(); }
  // A key that signed the image in this run, by its public-key digest.
  void add_signing_key(Bytes public_key_digest);
  void commit();

 private:
  void start();

  OutputFile* out_ = nullptr;
  Bytes* memory_ = nullptr;
  CompanionOutput* companion_;
  std::optional<Hasher> sha256_;
  std::optional<Hasher> sha512_;
  WrittenImage image_;
};

}  // namespace tarnsecure
