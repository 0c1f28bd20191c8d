// SPDX-License-Identifier: Apache-2.0
#include "flash_encryption/flash_encryption.hpp"
#include "flash_fixtures.hpp"

namespace tarnsecure::test {
namespace {

// The tweak of address 0x1000 with every key bit in range.
constexpr std::string_view TWEAK_0x1000 = "0010000200004010000200004000080800010000200004000002000040000800";

static_assert(TWEAK_MUL1_MASK == ~TWEAK_MUL2_MASK);

// The bit-by-bit form: key bit k (counted from the top) flips with address bit pattern[k].
U256 tweak_by_pattern(std::uint64_t offset, const U256& tweak_range) {
  // One mask of key bits per address bit, from the pattern.
  static const std::array<U256, 24> flipped_by = [] {
    std::array<U256, 24> masks{};
    for (unsigned k = 0; k < 256; ++k) masks[_FLASH_ENCRYPTION_TWEAK_PATTERN[k]].set_bit(255 - k);
    return masks;
  }();
  U256 tweak;
  for (unsigned bit = 0; bit < 24; ++bit) {
    if (((offset >> bit) & 1U) != 0) tweak = tweak | flipped_by[bit];
  }
  return tweak & tweak_range;
}

TEST(TweakedAesTweak, KnownTweakOfAddress0x1000) {
  const U256 expected = U256::from_hex(TWEAK_0x1000);
  EXPECT_EQ(flash_encryption_tweak(0x1000, flash_encryption_tweak_range_bits(0xF)), expected);
  // Address bits 0 to 4 take no part: the whole unit has one tweak.
  EXPECT_EQ(flash_encryption_tweak(0x101F, flash_encryption_tweak_range_bits()), expected);

  // With a key of zeros the tweaked key is the tweak, most significant byte first.
  SecretBytes out(32);
  flash_encryption_tweak_key(U256{}, 0x1000, flash_encryption_tweak_range_bits(0xF),
                             std::span<std::uint8_t, 32>(out.data(), 32));
  EXPECT_EQ(to_hex(out), TWEAK_0x1000);
}

TEST(TweakedAesTweak, MultiplierFormMatchesThePatternForEveryUnit) {
  const U256 all = flash_encryption_tweak_range_bits(0xF);
  for (std::uint64_t unit = 0; unit < (std::uint64_t{1} << 19); ++unit) {
    const std::uint64_t offset = unit << 5;
    const U256 by_multiplier = flash_encryption_tweak(offset, all);
    if (by_multiplier != tweak_by_pattern(offset, all)) {
      FAIL() << "the two forms differ at address 0x" << std::hex << offset;
    }
  }
}

TEST(TweakedAesTweak, PatternRunsAndRangeMasks) {
  // Every group of key bits is three runs of address bits 23..5 and a shorter run down to 5.
  struct Group {
    unsigned first, last, short_run_top;
  };
  const Group groups[] = {{0, 66, 14}, {67, 131, 12}, {132, 194, 10}, {195, 255, 8}};
  for (unsigned g = 0; g < 4; ++g) {
    const Group& group = groups[g];
    EXPECT_EQ(_FLASH_ENCRYPTION_TWEAK_PATTERN[group.first], 23);
    EXPECT_EQ(_FLASH_ENCRYPTION_TWEAK_PATTERN[group.first + 19], 23);
    EXPECT_EQ(_FLASH_ENCRYPTION_TWEAK_PATTERN[group.first + 57], group.short_run_top);
    EXPECT_EQ(_FLASH_ENCRYPTION_TWEAK_PATTERN[group.last], 5);
    // FLASH_CRYPT_CONF bit g selects exactly the bits of group g.
    const U256 range = flash_encryption_tweak_range_bits(1U << g);
    for (unsigned k = 0; k < 256; ++k) {
      EXPECT_EQ(range.bit(255 - k), k >= group.first && k <= group.last) << "group " << g << " key bit " << k;
    }
  }
  const U256 none{};
  EXPECT_EQ(flash_encryption_tweak_range_bits(0), none);
  EXPECT_EQ(flash_encryption_tweak_range_bits(16), none);  // only the four low bits count
  EXPECT_EQ(flash_encryption_tweak_range_bits(0x1F), ~none);
  EXPECT_EQ(flash_encryption_tweak_range_bits(), ~none);
}

// One unit at 0x1000 against the openssl command with the tweaked key: encrypting flash
// data is AES decryption of each byte-reversed block, decrypting is AES encryption.
TEST(TweakedAes, MatchesOpensslWithTheTweakedKey) {
  TempDir dir;
  const Bytes key = sample_bytes(32, 11);
  const Bytes plain = sample_bytes(32, 12);
  write_file(dir / "key.bin", key);
  write_file(dir / "data.bin", plain);
  const U256 full_tweak = U256::from_hex(TWEAK_0x1000);
  struct Case {
    std::string conf;  // empty: the default
    U256 tweak;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"", full_tweak, false},
      {"0xF", full_tweak, false},
      {"1", full_tweak & TWEAK_RANGE_MASKS[0], false},
      {"0x6", full_tweak & (TWEAK_RANGE_MASKS[1] | TWEAK_RANGE_MASKS[2]), false},
      {"0", U256{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("FLASH_CRYPT_CONF " + c.conf);
    Bytes tweaked_key(32);
    (U256::from_bytes(std::span<const std::uint8_t, 32>(key.data(), 32)) ^ c.tweak)
        .to_bytes(std::span<std::uint8_t, 32>(tweaked_key.data(), 32));
    std::vector<std::string> options;
    if (!c.conf.empty()) options = {"--flash-crypt-conf", c.conf};
    for (const bool decrypt : {false, true}) {
      const RunResult result = run_flash(decrypt ? "decrypt-flash-data" : "encrypt-flash-data", dir / "key.bin",
                                         dir / "data.bin", dir / "out.bin", "0x1000", options);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err.find("Setting FLASH_CRYPT_CONF to zero is not recommended.") != std::string::npos, c.warns);
      const Bytes expected = reverse_each(openssl_aes256_ecb(dir, tweaked_key, reverse_each(plain, 16), !decrypt), 16);
      EXPECT_EQ(read_file(dir / "out.bin"), expected) << (decrypt ? "decrypt" : "encrypt");
    }
  }
}

TEST(TweakedAes, BlocksOfAUnitShareTheirKey) {
  TempDir dir;
  write_file(dir / "key.bin", sample_bytes(32, 13));
  // Four equal blocks: equal results inside a unit, different ones across units.
  Bytes same_blocks;
  for (int i = 0; i < 4; ++i) same_blocks = concat(same_blocks, sample_bytes(16, 14));
  write_file(dir / "same.bin", same_blocks);
  ASSERT_EQ(run_flash("encrypt-flash-data", dir / "key.bin", dir / "same.bin", dir / "out.bin", "0x1000").status, 0);
  const Bytes out = read_file(dir / "out.bin");
  EXPECT_EQ(slice(out, 0, 16), slice(out, 16, 16));
  EXPECT_EQ(slice(out, 32, 16), slice(out, 48, 16));
  EXPECT_NE(slice(out, 0, 16), slice(out, 32, 16));

  // A start at 0x1010 ciphers its first block with the key of the unit at 0x1000 and
  // changes key at 0x1020: the result is the matching part of a start at 0x1000.
  const Bytes plain = sample_bytes(64, 15);
  write_file(dir / "whole.bin", plain);
  write_file(dir / "part.bin", slice(plain, 16, 48));
  ASSERT_EQ(run_flash("encrypt-flash-data", dir / "key.bin", dir / "whole.bin", dir / "whole.out", "0x1000").status, 0);
  ASSERT_EQ(run_flash("encrypt-flash-data", dir / "key.bin", dir / "part.bin", dir / "part.out", "0x1010").status, 0);
  EXPECT_EQ(read_file(dir / "part.out"), slice(read_file(dir / "whole.out"), 16, 48));
}

// Block by block with a fresh AES context each: every block of a long input, which the
// program streams with one context re-keyed in place, uses the key of its own unit.
TEST(TweakedAes, EveryBlockUsesTheKeyOfItsUnit) {
  TempDir dir;
  const Bytes key = sample_bytes(32, 24);
  const Bytes plain = sample_bytes(70000, 25);
  write_file(dir / "key.bin", key);
  write_file(dir / "plain.bin", plain);
  const std::uint64_t start = 0x7FF0;
  const U256 key_number = U256::from_bytes(std::span<const std::uint8_t, 32>(key.data(), 32));
  const U256 range = flash_encryption_tweak_range_bits(0xF);
  for (const bool decrypt : {false, true}) {
    ASSERT_EQ(run_flash(decrypt ? "decrypt-flash-data" : "encrypt-flash-data", dir / "key.bin", dir / "plain.bin",
                        dir / "out.bin", hex_address(start))
                  .status,
              0);
    const Bytes out = read_file(dir / "out.bin");
    ASSERT_EQ(out.size(), plain.size());
    for (std::size_t offset = 0; offset < plain.size(); offset += 16) {
      Bytes block_key(32);
      flash_encryption_tweak_key(key_number, start + offset, range, std::span<std::uint8_t, 32>(block_key.data(), 32));
      const Ossl<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
      ASSERT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, block_key.data(), nullptr, decrypt ? 1 : 0),
                1);
      ASSERT_EQ(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), 1);
      Bytes block = reversed(slice(plain, offset, 16));
      int length = 0;
      ASSERT_EQ(EVP_CipherUpdate(ctx.get(), block.data(), &length, block.data(), 16), 1);
      ASSERT_EQ(length, 16);
      ASSERT_EQ(reversed(block), slice(out, offset, 16)) << "block at " << hex_address(start + offset);
    }
  }
}

// Inputs larger than one read, starting inside a unit, at the top of the flash; each result
// is also the concatenation of its parts ciphered at their own addresses.
TEST(TweakedAes, RoundTripsAndSplitsAtAnyBlock) {
  TempDir dir;
  write_file(dir / "key.bin", sample_bytes(24, 16));
  struct Case {
    std::uint64_t address;
    std::string conf;
    std::size_t length;
    std::size_t split;  // a multiple of 16
  };
  const std::vector<Case> cases = {
      {0x0, "15", 4096, 2048},   {0x10, "15", 65536 + 48, 65536 + 16},
      {0x1000, "3", 200000, 16}, {0x30, "0x8", 131072, 65520},
      {0xFFFFE0, "15", 32, 16},  {0x10, "15", 3 * FILE_PIECE_SIZE + 48, FILE_PIECE_SIZE + 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex_address(c.address) + " length " + std::to_string(c.length));
    const Bytes plain = sample_bytes(c.length, static_cast<std::uint32_t>(c.length));
    write_file(dir / "plain.bin", plain);
    const std::vector<std::string> conf = {"--flash-crypt-conf", c.conf};
    const std::string address = hex_address(c.address);
    ASSERT_EQ(
        run_flash("encrypt-flash-data", dir / "key.bin", dir / "plain.bin", dir / "enc.bin", address, conf).status, 0);
    const Bytes encrypted = read_file(dir / "enc.bin");
    ASSERT_EQ(encrypted.size(), plain.size());
    EXPECT_NE(encrypted, plain);
    ASSERT_EQ(run_flash("decrypt-flash-data", dir / "key.bin", dir / "enc.bin", dir / "dec.bin", address, conf).status,
              0);
    EXPECT_EQ(read_file(dir / "dec.bin"), plain);

    write_file(dir / "head.bin", slice(plain, 0, c.split));
    write_file(dir / "tail.bin", slice(plain, c.split, c.length - c.split));
    ASSERT_EQ(
        run_flash("encrypt-flash-data", dir / "key.bin", dir / "head.bin", dir / "head.out", address, conf).status, 0);
    ASSERT_EQ(run_flash("encrypt-flash-data", dir / "key.bin", dir / "tail.bin", dir / "tail.out",
                        hex_address(c.address + c.split), conf)
                  .status,
              0);
    EXPECT_EQ(concat(read_file(dir / "head.out"), read_file(dir / "tail.out")), encrypted);
  }
}

TEST(TweakedAes, PadsAShortLastBlockWithRandomBytes) {
  TempDir dir;
  write_file(dir / "key.bin", sample_bytes(32, 17));
  const Bytes plain = sample_bytes(20, 18);
  write_file(dir / "plain.bin", plain);
  const RunResult first = run_flash("encrypt-flash-data", dir / "key.bin", dir / "plain.bin", dir / "a.bin", "0x2000");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find(
                "Note: Padding with 12 bytes of random data (encrypted data must be multiple of 16 bytes long).\n"),
            std::string::npos)
      << first.out;
  ASSERT_EQ(run_flash("encrypt-flash-data", dir / "key.bin", dir / "plain.bin", dir / "b.bin", "0x2000").status, 0);
  const Bytes a = read_file(dir / "a.bin");
  const Bytes b = read_file(dir / "b.bin");
  ASSERT_EQ(a.size(), 32U);
  EXPECT_EQ(slice(a, 0, 16), slice(b, 0, 16));
  EXPECT_NE(slice(a, 16, 16), slice(b, 16, 16));
  ASSERT_EQ(run_flash("decrypt-flash-data", dir / "key.bin", dir / "a.bin", dir / "back.bin", "0x2000").status, 0);
  const Bytes back = read_file(dir / "back.bin");
  ASSERT_EQ(back.size(), 32U);
  EXPECT_EQ(slice(back, 0, 20), plain);
}

// Every refusal leaves an existing output file as it was: nothing is written before the
// checks, also not the blocks before a short last block.
TEST(TweakedAes, RefusalsLeaveTheOutputUntouched) {
  const std::string BEYOND =
      "lies beyond the 16 MiB flash of VELD: its tweaked-key AES is defined only below "
      "address 0x1000000.";
  struct Case {
    std::string command;
    std::string address;
    std::size_t length;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"decrypt-flash-data", "0x1000", 20, "Data length is not a multiple of 16 bytes."},
      {"decrypt-flash-data", "0x1000", 65536 + 20, "Data length is not a multiple of 16 bytes."},
      {"encrypt-flash-data", "0x1008", 32, "Starting flash address 0x1008 must be a multiple of 16."},
      {"encrypt-flash-data", "0x1000000", 16, "Flash address 0x1000000 " + BEYOND},
      {"decrypt-flash-data", "0xFFFFE0", 48, "Flash address 0x1000000 " + BEYOND},
      {"encrypt-flash-data", "0xFFFFF0", 20, "Flash address 0x1000000 " + BEYOND},
      {"encrypt-flash-data", "0x20000000", 16, "Flash address 0x20000000 " + BEYOND},
      // Nothing to cipher is refused as AES-XTS refuses it, not called an empty success.
      {"encrypt-flash-data", "0", 0, "Input data must be longer than 0."},
      {"decrypt-flash-data", "0x1000", 0, "Input data must be longer than 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " at " + c.address);
    TempDir dir;
    write_file(dir / "key.bin", sample_bytes(32, 20));
    write_file(dir / "in.bin", sample_bytes(c.length, 21));
    write_file(dir / "out.bin", std::string_view("previous"));
    const RunResult result = run_flash(c.command, dir / "key.bin", dir / "in.bin", dir / "out.bin", c.address);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("\n" + fatal(c.message)), std::string::npos) << result.err;
    EXPECT_NE(result.out.find("Using 256-bit key.\n"), std::string::npos);  // the key is loaded first
    EXPECT_EQ(as_text(read_file(dir / "out.bin")), "previous");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
  }
}

// With FLASH_CRYPT_CONF 0 no key bit is tweaked: every block of an input of several pieces,
// ciphered on several threads, is AES-256 of its reversed bytes under the key itself.
TEST(TweakedAes, UntweakedMatchesOpensslAcrossPieces) {
  TempDir dir;
  const Bytes key = sample_bytes(32, 24);
  const Bytes plain = sample_bytes(3 * FILE_PIECE_SIZE + 4096 + 32, 25);
  write_file(dir / "key.bin", key);
  write_file(dir / "data.bin", plain);
  for (const bool decrypt : {false, true}) {
    const RunResult result = run_flash(decrypt ? "decrypt-flash-data" : "encrypt-flash-data", dir / "key.bin",
                                       dir / "data.bin", dir / "out.bin", "0x10", {"--flash-crypt-conf", "0"});
    ASSERT_EQ(result.status, 0) << result.err;
    const Bytes expected = reverse_each(openssl_aes256_ecb(dir, key, reverse_each(plain, 16), !decrypt), 16);
    EXPECT_EQ(read_file(dir / "out.bin"), expected) << (decrypt ? "decrypt" : "encrypt");
  }
}

// POSIX only: data from a pipe named /dev/stdin.
#if !defined(_WIN32)
// An input of unknown size (a pipe) streams the same way; its refusals come as the data
// arrives and still leave no output.
TEST(TweakedAes, StreamsFromAPipe) {
  TempDir dir;
  write_file(dir / "key.bin", sample_bytes(32, 22));
  const Bytes plain = sample_bytes(100000, 23);
  write_file(dir / "plain.bin", plain);
  const std::string exe = TARNSECURE_EXE;
  const std::string key = " -k '" + dir / "key.bin" + "' ";
  shell("cat '" + dir / "plain.bin" + "' | '" + exe + "' encrypt-flash-data" + key + "-a 0x10 -o '" +
        dir / "piped.bin" + "' /dev/stdin >/dev/null");
  ASSERT_EQ(run_flash("encrypt-flash-data", dir / "key.bin", dir / "plain.bin", dir / "file.bin", "0x10").status, 0);
  EXPECT_EQ(read_file(dir / "piped.bin"), read_file(dir / "file.bin"));

  const std::string piped_failures[] = {
      "head -c 70004 '" + dir / "plain.bin" + "' | '" + exe + "' decrypt-flash-data" + key + "-a 0 -o '" +
          dir / "fail.bin" + "' /dev/stdin",
      "cat '" + dir / "plain.bin" + "' | '" + exe + "' encrypt-flash-data" + key + "-a 0xFF0000 -o '" +
          dir / "fail.bin" + "' /dev/stdin",
      "printf '' | '" + exe + "' decrypt-flash-data" + key + "-a 0 -o '" + dir / "fail.bin" + "' /dev/stdin",
  };
  const std::string messages[] = {"Data length is not a multiple of 16 bytes.", "Flash address 0x1000000 lies beyond",
                                  "Input data must be longer than 0."};
  for (int i = 0; i < 3; ++i) {
    const std::string output = shell(piped_failures[i] + " 2>&1; echo \"status=$?\"");
    EXPECT_NE(output.find(fatal(messages[i])), std::string::npos) << output;
    EXPECT_NE(output.find("status=2"), std::string::npos) << output;
    EXPECT_FALSE(exists(dir / "fail.bin"));
  }
}
#endif

}  // namespace
}  // namespace tarnsecure::test
