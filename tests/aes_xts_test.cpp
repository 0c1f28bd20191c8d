// SPDX-License-Identifier: Apache-2.0
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "common/digest.hpp"
#include "flash_encryption/flash_encryption.hpp"
#include "flash_fixtures.hpp"
#include "tarntool/errors.hpp"

namespace tarnsecure::test {
namespace {

std::array<std::uint8_t, 16> tweak_of(std::uint64_t address) {
  std::array<std::uint8_t, 16> tweak{};
  for (std::size_t i = 0; i < 8; ++i) tweak[i] = static_cast<std::uint8_t>(address >> (8 * i));
  return tweak;
}

// The flash layout as plainly as it can be written: pad to whole 128-byte units, cipher
// each reversed unit with its address as the tweak, reverse back, cut the pads.
Bytes reference_xts(ByteView key, std::uint64_t address, const Bytes& data, bool decrypt) {
  const std::size_t pad_left = address % 128;
  Bytes padded(pad_left, 0);
  padded.insert(padded.end(), data.begin(), data.end());
  padded.resize((padded.size() + 127) / 128 * 128, 0);
  XtsCipher cipher(key, decrypt ? CipherDirection::decrypt : CipherDirection::encrypt);
  for (std::size_t i = 0; i < padded.size(); i += 128) {
    Bytes unit = reversed(slice(padded, i, 128));
    cipher.crypt(unit, tweak_of(address - pad_left + i));
    std::reverse(unit.begin(), unit.end());
    std::copy(unit.begin(), unit.end(), padded.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return slice(padded, pad_left, data.size());
}

Bytes counting_bytes(std::size_t length) {
  Bytes data(length);
  for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(i);
  return data;
}

// IEEE Std 1619-2007, annex B: vectors 2 and 3 whole, and the first 128 bytes of the
// 512-byte data units of vectors 4 (AES-128) and 10 (AES-256); each block of a data unit
// depends only on its own position, so a prefix is a data unit of its own.
TEST(AesXtsCore, Ieee1619Vectors) {
  struct Vector {
    std::string name, key, tweak;
    Bytes plain;
    std::string cipher;
  };
  const std::vector<Vector> vectors = {
      {"2",
       "11111111111111111111111111111111"
       "22222222222222222222222222222222",
       "33333333330000000000000000000000", Bytes(32, 0x44),
       "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"},
      {"3",
       "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0"
       "22222222222222222222222222222222",
       "33333333330000000000000000000000", Bytes(32, 0x44),
       "af85336b597afc1a900b2eb21ec949d292df4c047e0b21532186a5971a227a89"},
      {"4",
       "27182818284590452353602874713526"
       "31415926535897932384626433832795",
       "00000000000000000000000000000000", counting_bytes(128),
       "27a7479befa1d476489f308cd4cfa6e2a96e4bbe3208ff25287dd3819616e89c"
       "c78cf7f5e543445f8333d8fa7f56000005279fa5d8b5e4ad40e736ddb4d35412"
       "328063fd2aab53e5ea1e0a9f332500a5df9487d07a5c92cc512c8866c7e860ce"
       "93fdf166a24912b422976146ae20ce846bb7dc9ba94a767aaef20c0d61ad0265"},
      {"10",
       "2718281828459045235360287471352662497757247093699959574966967627"
       "3141592653589793238462643383279502884197169399375105820974944592",
       "ff000000000000000000000000000000", counting_bytes(128),
       "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b"
       "5d31e276f8fe4a8d66b317f9ac683f44680a86ac35adfc3345befecb4bb188fd"
       "5776926c49a3095eb108fd1098baec70aaa66999a72a82f27d848b21d4a741b0"
       "c5cd4d5fff9dac89aeba122961d03a757123e9870f8acf1000020887891429ca"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE("vector " + v.name);
    const Bytes key = from_hex(v.key);
    const Bytes tweak = from_hex(v.tweak);
    const std::span<const std::uint8_t, 16> tweak_view(tweak.data(), 16);
    Bytes data = v.plain;
    XtsCipher(key, CipherDirection::encrypt).crypt(data, tweak_view);
    EXPECT_EQ(to_hex(data), v.cipher);
    XtsCipher(key, CipherDirection::decrypt).crypt(data, tweak_view);
    EXPECT_EQ(data, v.plain);
  }
}

// OpenSSL refuses an XTS key whose halves are equal (vector 1 of the standard has two zero
// keys); the program reports it as a fatal error and writes nothing.
TEST(AesXtsCore, KeyWithEqualHalvesIsRefused) {
  EXPECT_THROW(XtsCipher(Bytes(32, 0), CipherDirection::encrypt), tarntool::FatalError);
  // The kernels' path asks the library about such a key alone, and is refused as the others.
  for (const CipherPath path : {CipherPath::fastest, CipherPath::portable}) {
    for (const std::size_t length : {32, 64}) {
      EXPECT_THROW(XtsFlashCipher(Bytes(length, 7), CipherDirection::encrypt, path), tarntool::FatalError);
    }
  }
  // Whether such a key decrypts is the library's call (its configuration decides); the kernels'
  // path, which asks it about the key alone, gets the same answer as the portable path.
  for (const std::size_t length : {32, 64}) {
    const auto refused = [&](CipherPath path) {
      try {
        (void)XtsFlashCipher(Bytes(length, 7), CipherDirection::decrypt, path);
        return false;
      } catch (const tarntool::FatalError&) {
        return true;
      }
    };
    EXPECT_EQ(refused(CipherPath::fastest), refused(CipherPath::portable)) << length << "-byte key";
  }
  // A key of another length is a caller's fault on every path.
  for (const CipherPath path : {CipherPath::fastest, CipherPath::portable}) {
    EXPECT_THROW(XtsFlashCipher(Bytes(48, 7), CipherDirection::encrypt, path), std::invalid_argument);
  }

  TempDir dir;
  const Bytes half = sample_bytes(16, 30);
  write_file(dir / "key.bin", concat(half, half));
  write_file(dir / "data.bin", sample_bytes(128, 31));
  const RunResult result =
      run_flash("encrypt-flash-data", dir / "key.bin", dir / "data.bin", dir / "out.bin", "0", {"-x"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find(fatal("The cipher library refused the 128-bit AES-XTS key, whose two halves are equal (")),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(exists(dir / "out.bin"));
}

// The command against the plain model, in both directions, for every key size, at unit
// boundaries and inside units, and across the program's pieces.
TEST(AesXts, MatchesTheUnitModel) {
  struct Case {
    std::size_t key_length;
    std::uint64_t address;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {32, 0x1000, 128},
      {64, 0x1000, 128},
      {16, 0x1070, 16},
      {32, 0x1070, 32},
      {64, 0x10, 65536 + 112},
      {32, 0x40, 200000},
      {16, 0x0, 65536},
      {64, 0xFFFFFF80, 128},
      {32, 0xFFFFF000, 4096},
      // More pieces than there are threads that cipher, the last one short.
      {32, 0x40, 3 * FILE_PIECE_SIZE + 4096 + 48},
      {64, 0x0, 2 * FILE_PIECE_SIZE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.key_length) + "-byte key at " + hex_address(c.address) + ", " +
                 std::to_string(c.length) + " bytes");
    TempDir dir;
    const Bytes key_file = sample_bytes(c.key_length, 32);
    const Bytes key = c.key_length == 16 ? sha256_digest(key_file) : key_file;
    write_file(dir / "key.bin", key_file);
    const Bytes data = sample_bytes(c.length, 33);
    write_file(dir / "data.bin", data);
    for (const bool decrypt : {false, true}) {
      const RunResult result = run_flash(decrypt ? "decrypt-flash-data" : "encrypt-flash-data", dir / "key.bin",
                                         dir / "data.bin", dir / "out.bin", hex_address(c.address), {"--aes-xts"});
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(read_file(dir / "out.bin"), reference_xts(key, c.address, data, decrypt));
    }
  }
}

TEST(AesXts, ATweakIsTheUnitAddress) {
  // 128 bytes at 0x1000: one unit, tweak 00 10 00 00 and twelve zero bytes.
  TempDir dir;
  const Bytes key = sample_bytes(32, 34);
  const Bytes data = sample_bytes(128, 35);
  write_file(dir / "key.bin", key);
  write_file(dir / "data.bin", data);
  ASSERT_EQ(run_flash("encrypt-flash-data", dir / "key.bin", dir / "data.bin", dir / "out.bin", "4096", {"-x"}).status,
            0);
  Bytes expected = reversed(data);
  const Bytes tweak = from_hex("00100000000000000000000000000000");
  XtsCipher(key, CipherDirection::encrypt).crypt(expected, std::span<const std::uint8_t, 16>(tweak.data(), 16));
  EXPECT_EQ(read_file(dir / "out.bin"), reversed(expected));
}

TEST(AesXts, PartsMatchTheWhole) {
  TempDir dir;
  write_file(dir / "key.bin", sample_bytes(64, 36));
  const Bytes data = sample_bytes(200000, 37);
  write_file(dir / "whole.bin", data);
  ASSERT_EQ(
      run_flash("encrypt-flash-data", dir / "key.bin", dir / "whole.bin", dir / "whole.out", "0x10000", {"-x"}).status,
      0);
  const Bytes whole = read_file(dir / "whole.out");
  struct Part {
    std::size_t offset, length;
  };
  for (const Part part : {Part{0, 16}, Part{4096 + 48, 70000}, Part{112, 32}, Part{200000 - 16, 16}}) {
    SCOPED_TRACE(part.offset);
    write_file(dir / "part.bin", slice(data, part.offset, part.length));
    ASSERT_EQ(run_flash("encrypt-flash-data", dir / "key.bin", dir / "part.bin", dir / "part.out",
                        hex_address(0x10000 + part.offset), {"-x"})
                  .status,
              0);
    EXPECT_EQ(read_file(dir / "part.out"), slice(whole, part.offset, part.length));
  }
}

TEST(AesXts, RefusalsLeaveTheOutputUntouched) {
  struct Case {
    std::size_t key_length;
    std::string address;
    std::size_t length;
    std::string message;
  };
  const std::string LIMIT = ", but the address of every AES-XTS data unit must fit in 32 bits (below 0x100000000).";
  const std::vector<Case> cases = {
      {32, "0x1000", 0, "Input data must be longer than 0."},
      {32, "0x1000", 17, "Input data length (17) must be a multiple of 16."},
      {32, "0x1008", 17, "Starting flash address 0x1008 must be a multiple of 16."},
      // The key is loaded first.
      {24, "0x1008", 17, "AES_XTS supports only 128, 256, and 512-bit keys. Provided key is 192 bits."},
      {64, "0xFFFFFF80", 144, "The data reaches flash address 0x100000010" + LIMIT},
      {64, "0x100000000", 16, "The data reaches flash address 0x100000010" + LIMIT},
      {16, "0xFFFFFFFFFFFFFFF0", 16, "The data reaches flash address 0xffffffffffffffff" + LIMIT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    write_file(dir / "key.bin", sample_bytes(c.key_length, 38));
    write_file(dir / "in.bin", sample_bytes(c.length, 39));
    write_file(dir / "out.bin", std::string_view("previous"));
    for (const std::string command : {"encrypt-flash-data", "decrypt-flash-data"}) {
      const RunResult result = run_flash(command, dir / "key.bin", dir / "in.bin", dir / "out.bin", c.address, {"-x"});
      EXPECT_EQ(result.status, 2);
      EXPECT_NE(result.err.find("\n" + fatal(c.message)), std::string::npos) << result.err;
      EXPECT_EQ(as_text(read_file(dir / "out.bin")), "previous");
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
    }
  }
}

// A file that another program is still writing: whenever it grows, before the first piece is
// read or after, the run either ciphers the file as it stood when its size was taken or refuses
// it as changed; it never ciphers one size and checks another. Each round appends 16 bytes once,
// after a random pause, while the operation runs.
TEST(AesXts, AFileThatGrowsMeanwhileIsRefusedAsChanged) {
  TempDir dir;
  const Bytes key = sample_bytes(32, 44);
  const Bytes data = sample_bytes(64 * 1024, 45);
  std::mt19937 random(0x6A0);
  for (int round = 0; round < 200; ++round) {
    write_file(dir / "in.bin", data);
    InputFile input = InputFile::open(dir / "in.bin");
    const auto pause = std::chrono::microseconds(random() % 400);
    std::thread writer([&] {
      std::this_thread::sleep_for(pause);
      std::ofstream(dir / "in.bin", std::ios::binary | std::ios::app) << "0123456789abcdef";
    });
    Bytes out;
    std::string failure;
    try {
      flash_encryption_operation({.address = 0x2000, .aes_xts = true}, key, input,
                                 {.write = [&out](ByteView piece) { append(out, piece); }}, silent_messages());
    } catch (const tarntool::FatalError& error) {
      failure = error.what();
    }
    writer.join();
    if (!failure.empty()) {
      ASSERT_EQ(failure, "The input file \"" + dir / "in.bin" + "\" changed while it was being read.");
    } else {
      ASSERT_TRUE(out.size() == data.size() || out.size() == data.size() + 16) << out.size();
      ASSERT_EQ(out, reference_xts(key, 0x2000, slice(read_file(dir / "in.bin"), 0, out.size()), false));
    }
  }
}

// POSIX only: data from a pipe named /dev/stdin.
#if !defined(_WIN32)
TEST(AesXts, StreamsFromAPipe) {
  TempDir dir;
  write_file(dir / "key.bin", sample_bytes(32, 40));
  write_file(dir / "data.bin", sample_bytes(150000, 41));
  const std::string run =
      "'" + std::string(TARNSECURE_EXE) + "' encrypt-flash-data -x -k '" + dir / "key.bin" + "' -a 0x1030 -o '";
  shell("cat '" + dir / "data.bin" + "' | " + run + dir / "piped.bin' /dev/stdin >/dev/null");
  ASSERT_EQ(
      run_flash("encrypt-flash-data", dir / "key.bin", dir / "data.bin", dir / "file.bin", "0x1030", {"-x"}).status, 0);
  EXPECT_EQ(read_file(dir / "piped.bin"), read_file(dir / "file.bin"));

  struct Case {
    std::string source, message;
  };
  for (const Case& c :
       {Case{"head -c 70001 '" + dir / "data.bin" + "'", "Input data length (70001) must be a multiple of 16."},
        Case{"true", "Input data must be longer than 0."}}) {
    const std::string output = shell(c.source + " | " + run + dir / "fail.bin' /dev/stdin 2>&1; echo \"status=$?\"");
    EXPECT_NE(output.find(fatal(c.message)), std::string::npos) << output;
    EXPECT_NE(output.find("status=2"), std::string::npos) << output;
    EXPECT_FALSE(exists(dir / "fail.bin"));
  }
}
#endif

// --flash-crypt-conf does nothing with AES-XTS; the older option names still work.
TEST(FlashCommands, OptionNamesAndIgnoredConf) {
  TempDir dir;
  write_file(dir / "key.bin", sample_bytes(32, 42));
  write_file(dir / "data.bin", sample_bytes(256, 43));
  const auto encrypt = [&](const std::string& out, const std::vector<std::string>& options) {
    const RunResult result =
        run_flash("encrypt-flash-data", dir / "key.bin", dir / "data.bin", dir / out, "0", options);
    EXPECT_EQ(result.status, 0) << result.err;
    return result;
  };
  encrypt("xts.bin", {"--aes-xts"});
  EXPECT_EQ(encrypt("xts-conf0.bin", {"--aes-xts", "--flash-crypt-conf", "0"}).err.find("FLASH_CRYPT_CONF"),
            std::string::npos);
  encrypt("xts-old.bin", {"--aes_xts", "--flash_crypt_conf=0x0"});
  EXPECT_EQ(read_file(dir / "xts-conf0.bin"), read_file(dir / "xts.bin"));
  EXPECT_EQ(read_file(dir / "xts-old.bin"), read_file(dir / "xts.bin"));

  encrypt("conf0.bin", {"--flash-crypt-conf", "0"});
  EXPECT_NE(encrypt("conf0-old.bin", {"--flash_crypt_conf", "0"}).err.find("Setting FLASH_CRYPT_CONF to zero"),
            std::string::npos);
  EXPECT_EQ(read_file(dir / "conf0-old.bin"), read_file(dir / "conf0.bin"));
  EXPECT_NE(read_file(dir / "conf0.bin"), read_file(dir / "xts.bin"));
}

// FLASH_CRYPT_CONF is a 4-bit eFuse: a larger value is refused as a bad value, with either
// scheme, before the key is read; an existing output stays.
TEST(FlashCommands, FlashCryptConfAboveFifteenIsRefused) {
  TempDir dir;
  write_file(dir / "key.bin", sample_bytes(32, 46));
  write_file(dir / "data.bin", sample_bytes(64, 47));
  write_file(dir / "out.bin", std::string_view("previous"));
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"16", "16 (0x10)"},
      {"0xF0", "240 (0xf0)"},
      {"18446744073709551615", "18446744073709551615 (0xffffffffffffffff)"},
  };
  for (const auto& c : cases) {
    const std::string why =
        "FLASH_CRYPT_CONF " + c.shown +
        " is above 0xF: the eFuse holds four bits, one for each group of key bits that the address tweaks.";
    for (const bool xts : {false, true}) {
      SCOPED_TRACE(c.text + (xts ? " with --aes-xts" : ""));
      for (const std::string command : {"encrypt-flash-data", "decrypt-flash-data"}) {
        std::vector<std::string> options = {"--flash-crypt-conf", c.text};
        if (xts) options.push_back("-x");
        const RunResult result = run_flash(command, dir / "key.bin", dir / "data.bin", dir / "out.bin", "0", options);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find("Error: Invalid value for '--flash-crypt-conf': " + why), std::string::npos)
            << result.err;
        EXPECT_EQ(result.out.find("Using"), std::string::npos);
        EXPECT_EQ(as_text(read_file(dir / "out.bin")), "previous");
      }
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(FlashCommands, OutputMustNotBeAnInput) {
  TempDir dir;
  const std::string key = dir / "key.bin";
  const std::string input = dir / "in.bin";
  write_file(key, sample_bytes(32, 44));
  write_file(input, sample_bytes(64, 45));
  struct Case {
    std::string command, named, output;
  };
  const std::vector<Case> cases = {
      {"encrypt-flash-data", key, (dir.path() / "." / "key.bin").string()},
      {"decrypt-flash-data", key, key},
      {"encrypt-flash-data", input, (dir.path() / "sub" / ".." / "in.bin").string()},
      {"decrypt-flash-data", input, input + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.output);
    const Bytes before = read_file(c.named);
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, std::vector<std::string>{"-x"}}) {
      const RunResult result = run_flash(c.command, key, input, c.output, "0", options);
      EXPECT_EQ(result.status, 2);
      EXPECT_NE(result.err.find(
                    fatal("The input \"" + c.named + "\" and output \"" + c.output + "\" should not be the same!")),
                std::string::npos)
          << result.err;
      EXPECT_EQ(result.out.find("Using"), std::string::npos);  // refused before the key is read
      EXPECT_EQ(read_file(c.named), before);
    }
  }
}

}  // namespace
}  // namespace tarnsecure::test
