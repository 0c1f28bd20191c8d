// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the signing, verification and key-encoding tests share: reading blocks out of signed
// images, and checking them with the openssl command.

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include <random>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/ossl.hpp"
#include "support/test_support.hpp"
#include "tarntool/version.hpp"

namespace tarnsecure::test::sbv2 {

inline constexpr std::size_t SECTOR = 4096;
inline constexpr std::size_t BLOCK = 1216;

inline std::string banner() { return "tarnsecure v" + std::string(tarntool::version()); }

// Reproducible data of any length that holds every byte value.
inline Bytes sample_data(std::size_t size, unsigned seed = 1) {
  std::mt19937 random(seed);
  Bytes data(size);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
  return data;
}

inline Bytes slice(ByteView data, std::size_t offset, std::size_t size) {
  const ByteView part = data.subspan(offset, size);
  return Bytes(part.begin(), part.end());
}

// Block k of the sector at the end of an image.
inline Bytes block_of(const Bytes& image, std::size_t k) {
  return slice(image, image.size() - SECTOR + BLOCK * k, BLOCK);
}

// Everything before the signature sector.
inline Bytes signed_part(const Bytes& image) { return slice(image, 0, image.size() - SECTOR); }

inline std::string quoted(const std::string& path) { return "'" + path + "'"; }

// A private or public key PEM file as an OpenSSL key.
inline PkeyPtr load_key(const std::string& path) {
  const Bytes text = read_file(path);
  Ossl<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (key) return key;
  bio.reset(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return PkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// DER of an ECDSA signature from r and s stored least significant byte first.
inline Bytes der_signature(ByteView r_le, ByteView s_le) {
  Ossl<ECDSA_SIG> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_lebin2bn(r_le.data(), static_cast<int>(r_le.size()), nullptr);
  BIGNUM* s = BN_lebin2bn(s_le.data(), static_cast<int>(s_le.size()), nullptr);
  ECDSA_SIG_set0(sig.get(), r, s);
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

struct KeyKind {
  std::string name;  // name for test_key
  bool rsa = false;
  std::size_t number_size = 0;  // bytes of each ECDSA number
  std::string hash;             // "sha256" or "sha384"
  std::uint8_t curve_id = 0;
};

inline KeyKind key_kind(const std::string& name) {
  if (name == "rsa3072") return {name, true, 0, "sha256", 0};
  if (name == "p192") return {name, false, 24, "sha256", 1};
  if (name == "p256") return {name, false, 32, "sha256", 2};
  if (name == "p384") return {name, false, 48, "sha384", 3};
  throw std::invalid_argument("no key kind " + name);
}

// Checks with the openssl command that the block's signature is the signature of the public
// key in the PEM file over `data`, and that the block's digest is that of `data`. key_name
// names the kind of key (see key_kind).
inline void expect_openssl_verifies(const Bytes& sig_block, const Bytes& data, const std::string& key_name,
                                    const std::string& public_key_file) {
  const KeyKind kind = key_kind(key_name);
  TempDir dir;
  write_file(dir / "data", data);
  const std::string pub = quoted(public_key_file);
  const std::string digest = shell("openssl dgst -" + kind.hash + " -binary " + quoted(dir / "data"));
  const std::size_t digest_size = kind.hash == "sha384" ? 48 : 32;
  EXPECT_EQ(slice(sig_block, 4, digest_size), Bytes(digest.begin(), digest.end())) << key_name;
  if (kind.rsa) {
    write_file(dir / "digest", as_bytes(digest));
    write_file(dir / "sig", reversed(slice(sig_block, 812, 384)));
    const std::string out = shell("openssl pkeyutl -verify -pubin -inkey " + pub + " -sigfile " + quoted(dir / "sig") +
                                  " -in " + quoted(dir / "digest") +
                                  " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256");
    EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
  } else {
    const std::size_t rs = kind.curve_id == 3 ? 149 : 101;
    write_file(dir / "sig", der_signature(slice(sig_block, rs, kind.number_size),
                                          slice(sig_block, rs + kind.number_size, kind.number_size)));
    const std::string out = shell("openssl dgst -" + kind.hash + " -verify " + pub + " -signature " +
                                  quoted(dir / "sig") + " " + quoted(dir / "data"));
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
  }
}

// The test key of that name, written into the folder with one bit of its private part flipped:
// the private scalar of an EC key, the private exponent d of an RSA key. The private key then no
// longer belongs to the public key that the file also holds.
inline std::string damaged_key(const TempDir& dir, const std::string& key_name) {
  const bool rsa = key_name.starts_with("rsa");
  const std::string der_path = dir / (key_name + "-damaged.der");
  shell(std::string("openssl ") + (rsa ? "rsa -traditional" : "ec") + " -in " + quoted(test_key(key_name)) +
        " -outform DER -out " + quoted(der_path) + " 2>/dev/null");
  Bytes der = read_file(der_path);
  // The elements of the outer SEQUENCE: RSAPrivateKey (version, n, e, d, ...) or ECPrivateKey
  // (version, privateKey, ...).
  const auto header_end = [&der](std::size_t at) {
    const std::size_t first = der.at(at + 1);
    return first < 0x80 ? at + 2 : at + 2 + (first & 0x7F);
  };
  const auto content_length = [&der](std::size_t at) {
    const std::size_t first = der.at(at + 1);
    if (first < 0x80) return first;
    std::size_t length = 0;
    for (std::size_t i = 0; i < (first & 0x7F); ++i) length = length << 8 | der.at(at + 2 + i);
    return length;
  };
  std::size_t element = header_end(0);
  for (int skip = rsa ? 3 : 1; skip > 0; --skip) element = header_end(element) + content_length(element);
  der.at(header_end(element) + content_length(element) - 1) ^= 0x01;
  write_file(der_path, der);
  const std::string label = rsa ? "RSA PRIVATE KEY" : "EC PRIVATE KEY";
  const std::string pem = dir / (key_name + "-damaged.pem");
  write_file(pem, "-----BEGIN " + label + "-----\n" + shell("openssl base64 -in " + quoted(der_path)) + "-----END " +
                      label + "-----\n");
  return pem;
}

// The same against the test key of that name.
inline void expect_openssl_verifies(const Bytes& sig_block, const Bytes& data, const std::string& key_name) {
  expect_openssl_verifies(sig_block, data, key_name, test_key(key_name + "-pub"));
}

}  // namespace tarnsecure::test::sbv2
