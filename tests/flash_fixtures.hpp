// SPDX-License-Identifier: Apache-2.0
#pragma once

// Shared pieces of the flash-encryption, bootloader-digest and image-reader tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tarnsecure::test {

// Deterministic bytes that look random: a different sequence for every seed.
inline Bytes sample_bytes(std::size_t length, std::uint32_t seed) {
  Bytes data(length);
  std::uint32_t state = seed * 2654435761U + 1;
  for (auto& byte : data) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return data;
}

inline Bytes from_hex(std::string_view hex) {
  Bytes data;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    data.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return data;
}

inline Bytes slice(const Bytes& data, std::size_t offset, std::size_t length) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
               data.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every block of block_size bytes with its bytes reversed.
inline Bytes reverse_each(Bytes data, std::size_t block_size) {
  for (std::size_t i = 0; i + block_size <= data.size(); i += block_size) {
    std::reverse(data.begin() + static_cast<std::ptrdiff_t>(i),
                 data.begin() + static_cast<std::ptrdiff_t>(i + block_size));
  }
  return data;
}

// AES-256-ECB without padding by the openssl command.
inline Bytes openssl_aes256_ecb(const TempDir& dir, ByteView key, const Bytes& data, bool decrypt) {
  const std::string in = dir / "openssl-in.bin";
  const std::string out = dir / "openssl-out.bin";
  write_file(in, data);
  shell("openssl enc -aes-256-ecb -nopad " + std::string(decrypt ? "-d " : "-e ") + "-K " + to_hex(key) + " -in '" +
        in + "' -out '" + out + "'");
  return read_file(out);
}

// Runs encrypt-flash-data or decrypt-flash-data in-process; extra holds further options.
inline RunResult run_flash(const std::string& command, const std::string& key, const std::string& input,
                           const std::string& output, const std::string& address,
                           const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {command, "--keyfile", key, "--output", output, "--address", address};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(input);
  return run_cli(args);
}

// The message of a FatalError as the program reports it.
inline std::string fatal(const std::string& message) { return "A fatal error occurred: " + message; }

}  // namespace tarnsecure::test

namespace tarnsecure::test {

// A firmware image of total bytes (at least 32): the 24-byte header and one segment whose
// data fills the rest. The checksum and digest are not checked by the reader.
inline Bytes make_image(std::size_t total, bool append_digest) {
  Bytes image = sample_bytes(total, 7);
  image[0] = 0xE9;
  image[1] = 1;
  image[23] = append_digest ? 1 : 0;
  put_le32(image.data() + 24, 0x40080000);
  put_le32(image.data() + 28, static_cast<std::uint32_t>(total - 32));
  return image;
}

}  // namespace tarnsecure::test
