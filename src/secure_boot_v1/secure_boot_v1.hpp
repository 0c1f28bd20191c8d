// SPDX-License-Identifier: Apache-2.0
#pragma once

// Secure Boot V1: one deterministic ECDSA P-256 signature in a 68-byte trailer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/companion.hpp"
#include "common/files.hpp"
#include "tarnsecure/messages.hpp"

namespace tarnsecure {

// The trailer that follows the signed data: a version word (unsigned 32-bit little-endian),
// then the signature's r and s, each 32 bytes big-endian. It signs exactly the bytes before it.
struct V1SignatureTrailer {
  static constexpr std::size_t SIZE = 68;
  static constexpr std::size_t VERSION_OFFSET = 0;
  static constexpr std::size_t R_OFFSET = 4;
  static constexpr std::size_t S_OFFSET = 36;
  static constexpr std::size_t NUMBER_SIZE = 32;
  // The only version that is written and accepted.
  static constexpr std::uint32_t VERSION = 0;

  std::uint32_t version = VERSION;
  std::array<std::uint8_t, NUMBER_SIZE> r{};
  std::array<std::uint8_t, NUMBER_SIZE> s{};

  Bytes pack() const;
  // Reads a trailer of exactly SIZE bytes.
  static V1SignatureTrailer unpack(ByteView trailer);
};

// Signs the data file with one private key, or checks one pre-calculated raw signature (r || s)
// against one public key, and writes the data followed by the trailer: to output, or in place
// of the data file when output is absent or names the data file by another spelling.
// companion, when given, is made from the signed image and put in place with it.
// Returns the number of bytes signed.
std::uint64_t sign_secure_boot_v1(const std::vector<InputFile*>& keyfile, const std::optional<std::string>& output,
                                  bool hsm, const std::vector<InputFile*>& pub_key,
                                  const std::vector<InputFile*>& signatures, InputFile& datafile,
                                  MessageSink& messages = silent_messages(), CompanionOutput* companion = nullptr);

// Checks the trailer at the end of the data file against a key file: an EC private key in the
// traditional PEM form, a PEM public key, or the 64-byte raw public key. keyfile may be null
// (the option was not given).
void verify_signature_v1(InputFile* keyfile, InputFile& datafile, MessageSink& messages = silent_messages());

}  // namespace tarnsecure
