// SPDX-License-Identifier: Apache-2.0
#include "common/digest.hpp"

#include <zlib.h>

namespace tarnsecure {
namespace {

// Computes SHA-2 digests, in one call or piecewise through Hasher, and CRC-32 checksums. Result
// buffers are sized from the algorithm, and each OpenSSL result goes through ossl_check.
Bytes one_shot(const EVP_MD* md, ByteView data) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  ossl_check(EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr), "EVP_Digest");
  return out;
}

}  // namespace

Bytes sha256_digest(ByteView data) { return one_shot(EVP_sha256(), data); }
Bytes sha384_digest(ByteView data) { return one_shot(EVP_sha384(), data); }
Bytes sha512_digest(ByteView data) { return one_shot(EVP_sha512(), data); }

Hasher::Hasher(const EVP_MD* md) : ctx_(ossl_check(EVP_MD_CTX_new(), "EVP_MD_CTX_new")) {
  ossl_check(EVP_DigestInit_ex(ctx_.get(), md, nullptr), "EVP_DigestInit_ex");
}

void Hasher::update(ByteView data) {
  ossl_check(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()), "EVP_DigestUpdate");
}

Bytes Hasher::finish() {
  // The size comes from the context, so this serves whichever algorithm the constructor was given.
  // Finalising ends the computation, and with no way to restart it a Hasher serves one message.
  Bytes out(static_cast<std::size_t>(EVP_MD_CTX_get_size(ctx_.get())));
  unsigned int length = 0;
  ossl_check(EVP_DigestFinal_ex(ctx_.get(), out.data(), &length), "EVP_DigestFinal_ex");
  return out;
}

std::uint32_t calc_crc(ByteView data) {
  // The starting value is 0, which is also the result for empty data.
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; feed large inputs in pieces.
  std::size_t offset = 0;
  while (offset < data.size()) {
    // At most 1 GiB a call: 2.5 GiB goes in as 1, 1 and 0.5 GiB, with crc carried from piece to
    // piece.
    const std::size_t piece = std::min<std::size_t>(data.size() - offset, 1U << 30);
    crc = crc32(crc, data.data() + offset, static_cast<uInt>(piece));
    offset += piece;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace tarnsecure
