// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <openssl/evp.h>

#include "common/bytes.hpp"
#include "common/ossl.hpp"

namespace tarnsecure {

Bytes sha256_digest(ByteView data);
Bytes sha384_digest(ByteView data);
Bytes sha512_digest(ByteView data);

// An incremental digest, for data that arrives in pieces.
class Hasher {
 public:
  explicit Hasher(const EVP_MD* md);
  void update(ByteView data);
  Bytes finish();

 private:
  Ossl<EVP_MD_CTX> ctx_;
};

// CRC-32 of zlib and IEEE 802.3.
std::uint32_t calc_crc(ByteView data);

}  // namespace tarnsecure
