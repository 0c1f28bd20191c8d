// SPDX-License-Identifier: Apache-2.0
#pragma once

// Signing and verification keys: loading and validation, the chip-side encodings, the
// public-key digest, key generation and extraction.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/files.hpp"
#include "common/ossl.hpp"
#include "tarnsecure/messages.hpp"

namespace tarnsecure {

// ---- RSA numbers ----

// The numbers of an RSA-3072 public key that the chip's RSA hardware takes. n and rinv are
// unsigned big-endian magnitudes; m is the low 32 bits of -(n^-1 mod 2^32).
struct Primitives {
  Bytes n;
  std::uint32_t e = 0;
  std::uint32_t m = 0;
  Bytes rinv;
};

// ---- Helpers shared by the loaders ----

enum class EcCurve { P192, P256, P384, Other };
// The curve of an EC key, or Other (also for keys that are not EC keys).
EcCurve ec_curve(const EVP_PKEY* key);
int curve_bits(EcCurve curve);
// The public key of a key pair, as a key object that holds no private material.
PkeyPtr public_half(const EVP_PKEY* private_key);

// ---- Loading (OpenSSL's PEM readers; never with a pass phrase, never prompting) ----

// EC private key on P-192, P-256 or P-384.
PkeyPtr load_ecdsa_signing_key(InputFile& keyfile);
// The Secure Boot V1 signing key: an EC private key on P-256.
PkeyPtr load_v1_signing_key(InputFile& keyfile);
// The Secure Boot V1 public key of a pre-calculated signature: an EC public key on P-256.
PkeyPtr load_v1_public_key(InputFile& keyfile);
// Secure Boot V2 private key: RSA-3072, or EC on P-192, P-256 or P-384. Text that does not
// parse raises ValueError holding "Could not deserialize key data."
PkeyPtr load_sbv2_signing_key(ByteView keydata);
// Secure Boot V2 public key (SubjectPublicKeyInfo), with the same rules, except that text that
// does not parse is refused with DAMAGED_PUBLIC_KEY.
PkeyPtr load_sbv2_public_key(ByteView keydata);
// A public-key file whose PEM text does not parse is bad input, as a file with no key at all is,
// not a fault of the key reader.
inline constexpr std::string_view DAMAGED_PUBLIC_KEY =
    "The public key cannot be read: its PEM text (BEGIN PUBLIC KEY) is damaged or cut short.";
// Whether the public key of a private key file is taken only once the private part is found to
// belong to it. A key that is published or signed with must be whole; one that only verifies
// needs its public part alone, and the test costs an RSA key some 100 ms of prime tests.
enum class KeyPairCheck { check, skip };
// The public key of a file holding a V2 private or public key in PEM.
PkeyPtr read_sbv2_public_key(InputFile& keyfile, KeyPairCheck check = KeyPairCheck::check);
// The same for the content of such a file already in memory.
PkeyPtr parse_sbv2_public_key(ByteView keydata, KeyPairCheck check = KeyPairCheck::check);
// The Secure Boot V1 verification key: an EC private key in PEM (traditional or PKCS#8), a PEM
// public key, or the 64-byte raw public key. Any other content is refused with
// V1_UNSUPPORTED_VERIFICATION_KEY; neither the algorithm of a PKCS#8 key nor the curve is
// checked here.
PkeyPtr load_v1_verification_key(InputFile& keyfile);
inline constexpr std::string_view V1_UNSUPPORTED_VERIFICATION_KEY =
    "Verification key does not appear to be an EC key in PEM format or binary EC public key data. Unsupported.";

// ---- Chip-side encodings and the public-key digest ----

// What a Secure Boot V2 signature block holds of its public key, and what the public-key
// digest hashes. Every number is little-endian.
//   RSA:   n (384 bytes), e (4), rinv (384), m (4): 776 bytes.
//   ECDSA: the curve id (1 byte), then the point x || y in a field of 64 bytes (P-192, whose
//          48 bytes leave 16 zero bytes, and P-256) or 96 bytes (P-384).
namespace key_encoding {
inline constexpr std::size_t RSA_NUMBER_SIZE = 384;
inline constexpr std::size_t RSA_N = 0;
inline constexpr std::size_t RSA_E = RSA_N + RSA_NUMBER_SIZE;
inline constexpr std::size_t RSA_RINV = RSA_E + 4;
inline constexpr std::size_t RSA_M = RSA_RINV + RSA_NUMBER_SIZE;
inline constexpr std::size_t RSA_SIZE = RSA_M + 4;
inline constexpr std::size_t ECDSA_CURVE_ID = 0;
inline constexpr std::size_t ECDSA_POINT = 1;
inline constexpr std::size_t ECDSA_FIELD_SIZE_SHA256 = 64;
inline constexpr std::size_t ECDSA_FIELD_SIZE_SHA384 = 96;
}  // namespace key_encoding

inline constexpr std::uint8_t CURVE_ID_P192 = 1;
inline constexpr std::uint8_t CURVE_ID_P256 = 2;
inline constexpr std::uint8_t CURVE_ID_P384 = 3;

// n, e, m and rinv of an RSA key (public or private). An exponent wider than 32 bits is
// refused with a FatalError.
Primitives sbv2_rsa_primitives(const EVP_PKEY* public_key);
// a then b, each curve_len/8 bytes, least significant byte first.
Bytes microecc_format(const BIGNUM* a, const BIGNUM* b, int curve_len);
// The affine point of an EC key on P-192, P-256 or P-384: microecc_format of (x, y).
Bytes sbv2_ecdsa_public_point(const EVP_PKEY* key);
// The curve id of P-192, P-256 or P-384; "Invalid ECDSA curve instance." for any other curve.
std::uint8_t sbv2_curve_id(EcCurve curve);
// The RSA key encoding of the numbers; n and rinv may be shorter than their fields.
Bytes rsa_key_encoding(const Primitives& primitives);
// The ECDSA key encoding of a point already in its little-endian pair form; the field is that
// of the curve id (P-384: 96 bytes, any other id: 64 bytes).
Bytes ecdsa_key_encoding(std::uint8_t curve_id, ByteView pubkey_point);
// The key encoding of an RSA-3072 or EC (P-192, P-256, P-384) public key.
Bytes sbv2_public_key_encoding(const EVP_PKEY* public_key);
// The public key that an encoding holds, read as the chip reads it: RSA from n and e, ECDSA
// from the curve id and the point. Null when the bytes make no such key (an unknown curve id,
// a point off the curve).
PkeyPtr sbv2_public_key_from_encoding(ByteView encoding, bool rsa);
// The public-key digest of the V2 key (private or public, PEM) that a file holds.
Bytes sbv2_public_key_digest(InputFile& keyfile);
// The public-key digest of a key: SHA-256 of its key encoding, 32 bytes.
Bytes sbv2_public_key_digest(const EVP_PKEY* public_key);
// Writes the SHA-256 of the key's encoding, 32 bytes, to the output, which it commits, and
// returns it.
Bytes digest_sbv2_public_key(InputFile& keyfile, OutputFile& output, MessageSink& messages);
// The public key that a key encoding holds, as a chip reads it from a signature block: RSA
// from n and e, EC from the curve id and the point. None when the bytes hold no RSA-3072 key or
// no point on P-192, P-256 or P-384, or are not exactly the encoding of the key they name (m
// and rinv made from n, the unused bytes of a P-192 field zero): no key to verify with.
PkeyPtr sbv2_public_key_from_exact_encoding(ByteView encoding);

// ---- Public-key digests named on the command line ----

inline constexpr std::size_t PUBLIC_KEY_DIGEST_SIZE = 32;
// The digest that a text of 64 hexadecimal digits spells (either case; the spaces between
// bytes that signature-info-v2 prints are allowed), or none for any other text.
std::optional<Bytes> public_key_digest_from_hex(std::string_view text);
// A public-key digest given as such a text, or else as the name of a file of exactly 32 bytes
// (as digest-sbv2-public-key writes it). Anything else is refused with a FatalError.
Bytes read_public_key_digest(const std::string& hex_or_file);
// The byte order reversed inside each 32-bit word (length a multiple of 4).
Bytes endian_swap_words(ByteView data);
// The 32-bit words in reverse order, the bytes of each word unchanged (length a multiple of 4).
Bytes swap_word_order(ByteView data);

// ---- The Secure Boot V1 raw public key: X || Y of a P-256 point, each 32 bytes big-endian ----

inline constexpr std::size_t V1_RAW_PUBLIC_KEY_SIZE = 64;
// The raw public key of a P-256 key (private or public).
Bytes v1_raw_public_key(const EVP_PKEY* key);
// The P-256 public key of a raw public key. Raises ValueError when the bytes are no point on
// the curve.
PkeyPtr load_v1_raw_public_key(ByteView raw);

// ---- Raw AES key files (flash encryption, secure bootloader digest) ----

// What a raw key file is read for: each takes its own lengths.
enum class HardwareKeyUse {
  bootloader_digest,  // 16, 24, 32 or 64 bytes (the digest itself then takes 32 bytes only)
  tweaked_aes,        // flash encryption of the first chip: 24 or 32 bytes
  aes_xts,            // flash encryption of the later chips: 16, 32 or 64 bytes
};

// Reads a raw key file of 16, 24, 32 or 64 bytes, as the use takes it, and returns the key: 16
// bytes become their SHA-256 digest, 24 bytes get bytes 8 to 15 appended, 32 and 64 bytes stay
// as they are. Tells the key size as progress.
SecretBytes read_hardware_key(InputFile& keyfile, HardwareKeyUse use, MessageSink& messages);
// The same for the content of a key file already in memory.
SecretBytes load_hardware_key(ByteView key_data, HardwareKeyUse use, MessageSink& messages);

// ---- Key generation, extraction, private-key digest ----

// Refuses a key file path at which anything exists, a dangling link or a folder as well: a new
// key never replaces anything.
void refuse_existing_key_file(const std::string& keyfile);
// Creates a new private key file (owner-only, never replacing anything at the path): EC on the
// curve (P-192, P-256 or P-384), or RSA-3072 for EcCurve::Other. Tells what it wrote as progress.
void generate_signing_key(EcCurve curve, const std::string& keyfile, MessageSink& messages);
// A new private key: EC on the curve (P-192, P-256 or P-384), or RSA-3072 (public exponent
// 65537) for EcCurve::Other.
PkeyPtr generate_signing_key_object(EcCurve curve);
// A private key, unencrypted, in the traditional PEM form (PKCS#1 for RSA, SEC 1 for EC): what a
// new key file holds.
SecretBytes private_key_pem(const EVP_PKEY* key);
// Generates an EC private key on P-192, P-256 or P-384 and writes it to a new file as SEC 1 PEM.
void generate_ecdsa_key_file(EcCurve curve, const std::string& keyfile);
// The public key as PEM SubjectPublicKeyInfo, as extract-public-key writes it for version 2.
Bytes public_key_pem(const EVP_PKEY* key);
// The form of an extracted public key: the Secure Boot V1 raw public key X || Y (64 bytes) of a
// P-256 key, or the PEM SubjectPublicKeyInfo of a Secure Boot V2 key.
enum class PublicKeyForm { v1_raw, v2_pem };
// Writes the public key of the private key file in the form, commits the output and returns
// what it wrote.
Bytes extract_public_key(PublicKeyForm form, InputFile& keyfile, OutputFile& public_keyfile, MessageSink& messages);
// The private scalar, big-endian, (key size + 7) / 8 bytes with leading zeros kept.
SecretBytes get_ecdsa_signing_key_raw_bytes(const EVP_PKEY* private_key);
// keylen is 256 (the whole SHA-256) or 192 (its first 24 bytes).
void digest_private_key(InputFile& keyfile, std::int64_t keylen, OutputFile& digest_file, MessageSink& messages);

}  // namespace tarnsecure
