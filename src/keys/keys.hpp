#pragma once

// Signing and verification keys: loading and validation, the chip-side encodings, the
// public-key digest, key generation and extraction.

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

// ---- Key generation, extraction, private-key digest ----

void generate_signing_key(const std::string& version, const std::optional<std::string>& scheme,
                          const std::string& keyfile);
void extract_public_key(const std::string& version, InputFile& keyfile, OutputFile& public_keyfile);
SecretBytes get_ecdsa_signing_key_raw_bytes(const EVP_PKEY* private_key);
void digest_private_key(InputFile& keyfile, std::int64_t keylen, OutputFile& digest_file);

// ---- Helpers shared by the loaders ----

enum class EcCurve { P192, P256, P384, Other };
// The curve of an EC key, or Other (also for keys that are not EC keys).
EcCurve ec_curve(const EVP_PKEY* key);
int curve_bits(EcCurve curve);

}  // namespace tarnsecure
