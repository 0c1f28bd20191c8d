#pragma once

// Signing and verification keys: loading and validation, the chip-side encodings, the
// public-key digest, key generation and extraction.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.hpp"
#include "common/files.hpp"
#include "common/ossl.hpp"
#include "common/records.hpp"

namespace tarnsecure {

// ---- Loading (OpenSSL's PEM readers; never with a pass phrase, never prompting) ----

// EC private key on P-192, P-256 or P-384.
PkeyPtr load_ecdsa_signing_key(InputFile& keyfile);
// The Secure Boot V1 signing key: an EC private key on P-256.
PkeyPtr _load_ecdsa_signing_key(InputFile& keyfile);
// The Secure Boot V1 public key of a pre-calculated signature: an EC public key on P-256.
PkeyPtr _load_ecdsa_verifying_key(InputFile& keyfile);
// Secure Boot V2 private key: RSA-3072, or EC on P-192, P-256 or P-384. Text that does not
// parse raises ValueError holding "Could not deserialize key data."
PkeyPtr _load_sbv2_signing_key(ByteView keydata);
// Secure Boot V2 public key (SubjectPublicKeyInfo), with the same rules.
PkeyPtr _load_sbv2_pub_key(ByteView keydata);
// The public key of a file holding a V2 private or public key in PEM.
PkeyPtr _get_sbv2_pub_key(InputFile& keyfile);

// ---- Chip-side encodings and the public-key digest ----

// n, e, m and rinv of an RSA key (public or private). An exponent wider than 32 bits is
// refused with a FatalError.
Primitives _get_sbv2_rsa_primitives(const EVP_PKEY* public_key);
// a then b, each curve_len/8 bytes, least significant byte first.
Bytes _microecc_format(const BIGNUM* a, const BIGNUM* b, int curve_len);
// The affine point of an EC key on P-192, P-256 or P-384: _microecc_format of (x, y).
Bytes sbv2_ecdsa_public_point(const EVP_PKEY* key);
// 776 bytes (RSA) or 65/97 bytes (ECDSA): what a signature block holds of the key.
Bytes sbv2_public_key_encoding(const EVP_PKEY* public_key);
Bytes _digest_sbv2_public_key(InputFile& keyfile);
// Writes the SHA-256 of the key's encoding, 32 bytes, to the output path.
void digest_sbv2_public_key(InputFile& keyfile, const std::string& output);
// The byte order reversed inside each 32-bit word (length a multiple of 4).
Bytes endian_swap_words(ByteView data);
// The 32-bit words in reverse order, the bytes of each word unchanged (length a multiple of 4).
Bytes swap_word_order(ByteView data);

// ---- Helpers shared by the loaders ----

enum class EcCurve { P192, P256, P384, Other };
// The curve of an EC key, or Other (also for keys that are not EC keys).
EcCurve ec_curve(const EVP_PKEY* key);
int curve_bits(EcCurve curve);
// The public key of a key pair, as a key object that holds no private material.
PkeyPtr public_half(const EVP_PKEY* private_key);

// ---- The Secure Boot V1 raw public key: X || Y of a P-256 point, each 32 bytes big-endian ----

inline constexpr std::size_t V1_RAW_PUBLIC_KEY_SIZE = 64;
// The raw public key of a P-256 key (private or public).
Bytes v1_raw_public_key(const EVP_PKEY* key);
// The P-256 public key of a raw public key. Raises ValueError when the bytes are no point on
// the curve.
PkeyPtr load_v1_raw_public_key(ByteView raw);

// ---- Key generation, extraction, private-key digest ----

// Creates a new private key file (owner-only, never replacing anything at the path).
void generate_signing_key(const std::string& version, const std::optional<std::string>& scheme,
                          const std::string& keyfile);
// Generates an EC private key on P-192, P-256 or P-384 and writes it to a new file as SEC 1 PEM.
void _generate_ecdsa_signing_key(EcCurve curve, const std::string& keyfile);
// Version "1": the 64-byte raw public key X || Y; version "2": the PEM SubjectPublicKeyInfo.
void extract_public_key(const std::string& version, InputFile& keyfile, OutputFile& public_keyfile);
// The private scalar, big-endian, (key size + 7) / 8 bytes with leading zeros kept.
SecretBytes get_ecdsa_signing_key_raw_bytes(const EVP_PKEY* private_key);
// keylen is 256 (the whole SHA-256) or 192 (its first 24 bytes).
void digest_private_key(InputFile& keyfile, std::int64_t keylen, OutputFile& digest_file);

}  // namespace tarnsecure
