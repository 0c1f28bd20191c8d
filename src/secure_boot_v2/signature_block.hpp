#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "common/files.hpp"
#include "common/records.hpp"

namespace tarnsecure {

inline constexpr std::size_t SECTOR_SIZE = 4096;
inline constexpr std::size_t SIG_BLOCK_SIZE = 1216;
inline constexpr std::uint8_t SIG_BLOCK_MAGIC = 0xE7;
inline constexpr std::uint8_t SIG_BLOCK_VERSION_RSA = 2;
inline constexpr std::uint8_t SIG_BLOCK_VERSION_ECDSA = 3;
inline constexpr std::uint8_t ECDSA_SHA_256 = 0;
inline constexpr std::uint8_t ECDSA_SHA_384 = 1;
inline constexpr std::uint8_t CURVE_ID_P192 = 1;
inline constexpr std::uint8_t CURVE_ID_P256 = 2;
inline constexpr std::uint8_t CURVE_ID_P384 = 3;
inline constexpr std::size_t SIG_BLOCK_MAX_COUNT = 3;

// Offsets inside a block. Every number is little-endian.
namespace block {
inline constexpr std::size_t MAGIC = 0;
inline constexpr std::size_t VERSION = 1;
inline constexpr std::size_t ECDSA_SHA_VERSION = 2;
inline constexpr std::size_t DIGEST = 4;
inline constexpr std::size_t BODY_SIZE = 1196;  // the bytes covered by the CRC
inline constexpr std::size_t CRC = 1196;

// RSA block (version 2)
inline constexpr std::size_t RSA_N = 36;
inline constexpr std::size_t RSA_E = 420;
inline constexpr std::size_t RSA_RINV = 424;
inline constexpr std::size_t RSA_M = 808;
inline constexpr std::size_t RSA_SIGNATURE = 812;
inline constexpr std::size_t RSA_NUMBER_SIZE = 384;
inline constexpr std::size_t RSA_KEY_SIZE = 776;  // n, e, rinv, m

// ECDSA blocks (version 3): curve id, point and signature follow the digest.
inline constexpr std::size_t ECDSA256_CURVE_ID = 36;
inline constexpr std::size_t ECDSA256_POINT = 37;
inline constexpr std::size_t ECDSA256_SIGNATURE = 101;
inline constexpr std::size_t ECDSA256_FIELD_SIZE = 64;
inline constexpr std::size_t ECDSA384_CURVE_ID = 52;
inline constexpr std::size_t ECDSA384_POINT = 53;
inline constexpr std::size_t ECDSA384_SIGNATURE = 149;
inline constexpr std::size_t ECDSA384_FIELD_SIZE = 96;
}  // namespace block

// The first 1196 bytes of an RSA block. signature is the RSA-PSS signature as made,
// most significant byte first.
Bytes generate_rsa_signature_block(ByteView digest, const Primitives& rsa_primitives, ByteView signature);

// The first 1196 bytes of an ECDSA block; pubkey_point and signature_rs are already in
// their little-endian pair encoding (48, 64 or 96 bytes).
Bytes generate_ecdsa_signature_block(ByteView digest, std::uint8_t curve_id, ByteView pubkey_point,
                                     ByteView signature_rs);

// Appends the CRC-32 of the 1196-byte body and 16 zero bytes: a complete 1216-byte block.
Bytes complete_signature_block(Bytes body);

// Block sig_blk_num of the signature sector at the end of image_content (at least 4096
// bytes), when its magic, version and CRC are right; logs that it is valid.
std::optional<Bytes> validate_signature_block(ByteView image_content, std::size_t sig_blk_num);

// The bytes of a valid block that make up its public key: hashed for the public-key digest.
ByteView block_public_key_bytes(ByteView sig_block);

// The command signature-info-v2: reports the blocks of a signed image.
void signature_info_v2(InputFile& datafile);

}  // namespace tarnsecure
