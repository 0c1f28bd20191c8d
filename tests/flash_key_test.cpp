// SPDX-License-Identifier: Apache-2.0
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "common/digest.hpp"
#include "flash_fixtures.hpp"

namespace tarnsecure::test {
namespace {

// Each use accepts a different set of key lengths. The numeric value, 0 to 2 in this order, is
// what the trace of a failing case shows.
enum class Use { TweakedAes, AesXts, BootloaderDigest };

// Writes an input that suits the chosen use into dir and runs the matching command on it
// in-process, so that the outcome depends on the key. The two encryption uses differ only in the
// --aes-xts option.
RunResult run_with_key(const TempDir& dir, Use use, const std::string& key, const std::string& output) {
  switch (use) {
    case Use::TweakedAes:
      write_file(dir / "data.bin", sample_bytes(64, 1));
      return run_flash("encrypt-flash-data", key, dir / "data.bin", output, "0x1000");
    case Use::AesXts:
      write_file(dir / "data.bin", sample_bytes(64, 1));
      return run_flash("encrypt-flash-data", key, dir / "data.bin", output, "0x1000", {"--aes-xts"});
    case Use::BootloaderDigest:
      write_file(dir / "image.bin", make_image(4000, false));
      return run_cli({"digest-secure-bootloader", "--keyfile", key, "--output", output, dir / "image.bin"});
  }
  return {};
}

TEST(FlashKeyFile, LengthsAcceptedAndRefusedByEachUse) {
  const std::string WRONG = "16, 24, 32 or 64 expected.";
  // The two strings give three outcomes: a log line alone for a success, a failure alone for a key
  // refused before it is announced, and both for a key that is announced and then refused, as with
  // 64 bytes for the bootloader digest.
  struct Case {
    std::size_t length;
    Use use;
    std::string log_line;  // empty: the loader refuses the file
    std::string failure;   // empty: the run succeeds
  };
  // The bits in the log line are those of the file, not of the extended key: 16 bytes are reported
  // as 128 bits although they are extended to 32 bytes.
  const std::vector<Case> cases = {
      {0, Use::TweakedAes, "", "Key file contains wrong length (0 bytes), " + WRONG},
      {0, Use::AesXts, "", "Key file contains wrong length (0 bytes), " + WRONG},
      {0, Use::BootloaderDigest, "", "Key file contains wrong length (0 bytes), " + WRONG},
      {33, Use::AesXts, "", "Key file contains wrong length (33 bytes), " + WRONG},
      {16, Use::TweakedAes, "",
       "VELD supports only 192 and 256-bit keys. Provided key is 128 bits. Use --aes_xts for other chips."},
      {16, Use::AesXts, "Using 128-bit key (extended).", ""},
      {16, Use::BootloaderDigest, "Using 128-bit key (extended).", ""},
      {24, Use::TweakedAes, "Using 192-bit key (extended).", ""},
      {24, Use::AesXts, "", "AES_XTS supports only 128, 256, and 512-bit keys. Provided key is 192 bits."},
      {24, Use::BootloaderDigest, "Using 192-bit key (extended).", ""},
      {32, Use::TweakedAes, "Using 256-bit key.", ""},
      {32, Use::AesXts, "Using 256-bit key.", ""},
      {32, Use::BootloaderDigest, "Using 256-bit key.", ""},
      {64, Use::TweakedAes, "",
       "VELD supports only 192 and 256-bit keys. Provided key is 512 bits. Use --aes_xts for other chips."},
      {64, Use::AesXts, "Using 512-bit key.", ""},
      // The loader passes it, but it is no AES-256 key.
      {64, Use::BootloaderDigest, "Using 512-bit key.", "A 512-bit key cannot be used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("key of " + std::to_string(c.length) + " bytes, use " + std::to_string(static_cast<int>(c.use)));
    // Each case gets a new directory: an out.bin left by an earlier success would break the check
    // that a failed run leaves no output.
    TempDir dir;
    write_file(dir / "key.bin", sample_bytes(c.length, 3));
    const RunResult result = run_with_key(dir, c.use, dir / "key.bin", dir / "out.bin");
    if (!c.log_line.empty()) {
      EXPECT_NE(result.out.find(c.log_line + "\n"), std::string::npos) << result.out;
    }
    if (c.failure.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(exists(dir / "out.bin"));
    } else {
      EXPECT_EQ(result.status, 2);
      EXPECT_NE(result.err.find(fatal(c.failure)), std::string::npos) << result.err;
      EXPECT_FALSE(exists(dir / "out.bin"));
      // A refused key must not be announced as in use. The 64-byte bootloader case is left out,
      // since its log line is printed before the failure.
      if (c.log_line.empty()) {
        EXPECT_EQ(result.out.find("Using "), std::string::npos) << result.out;
      }
    }
  }
}

// A 24-byte key is its bytes followed by bytes 8 to 15; a 16-byte key is its SHA-256 digest.
TEST(FlashKeyFile, ShortKeysWorkAsTheirExtension) {
  TempDir dir;
  const Bytes key24 = sample_bytes(24, 5);
  const Bytes key16 = sample_bytes(16, 6);
  write_file(dir / "key24.bin", key24);
  write_file(dir / "key24-extended.bin", concat(key24, slice(key24, 8, 8)));
  write_file(dir / "key16.bin", key16);
  write_file(dir / "key16-digest.bin", sha256_digest(key16));
  write_file(dir / "data.bin", sample_bytes(4096, 9));
  struct Case {
    std::string short_key, extended_key;
    std::vector<std::string> options;
  };
  // The 24-byte key runs without options because AES-XTS refuses 192 bits, and the 16-byte key
  // needs -x because the other cipher refuses 128 bits.
  for (const Case& c : {Case{"key24.bin", "key24-extended.bin", {}}, Case{"key16.bin", "key16-digest.bin", {"-x"}}}) {
    ASSERT_EQ(
        run_flash("encrypt-flash-data", dir / c.short_key, dir / "data.bin", dir / "a.bin", "0", c.options).status, 0);
    ASSERT_EQ(
        run_flash("encrypt-flash-data", dir / c.extended_key, dir / "data.bin", dir / "b.bin", "0", c.options).status,
        0);
    // Both passes write to the same a.bin and b.bin; the status asserts above keep a failed run
    // from being judged by the files of the pass before.
    EXPECT_EQ(read_file(dir / "a.bin"), read_file(dir / "b.bin")) << c.short_key;
  }
}

// POSIX only: a key from a pipe named /dev/stdin.
#if !defined(_WIN32)
// A key file of unknown size (a pipe) is read whole and judged by its length the same way.
TEST(FlashKeyFile, KeyFromAPipe) {
  TempDir dir;
  write_file(dir / "key.bin", sample_bytes(32, 7));
  write_file(dir / "wrong.bin", sample_bytes(40, 7));
  write_file(dir / "data.bin", sample_bytes(64, 8));
  ASSERT_EQ(run_flash("encrypt-flash-data", dir / "key.bin", dir / "data.bin", dir / "file.bin", "0").status, 0);
  // The string ends inside an open quote. The path literals appended later close it and open the
  // next one: the quotes after piped.bin end the output path and start the input path.
  const std::string run = "'" + std::string(TARNSECURE_EXE) + "' encrypt-flash-data -k /dev/stdin -a 0 -o '";
  shell("cat '" + dir / "key.bin" + "' | " + run + dir / "piped.bin' '" + dir / "data.bin" + "' >/dev/null");
  EXPECT_EQ(read_file(dir / "piped.bin"), read_file(dir / "file.bin"));
  // The error stream joins the captured output, and echo adds the exit status of the pipeline,
  // which in a shell is that of its last command, here the program and not cat.
  const std::string output = shell("cat '" + dir / "wrong.bin" + "' | " + run + dir / "fail.bin' '" + dir / "data.bin" +
                                   "' 2>&1; echo \"status=$?\"");
  EXPECT_NE(output.find(fatal("Key file contains wrong length (40 bytes), 16, 24, 32 or 64 expected.")),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("status=2"), std::string::npos);
  EXPECT_FALSE(exists(dir / "fail.bin"));
}
#endif

TEST(GenerateFlashKey, WritesKeylenBitsForItsOwnerOnly) {
  struct Case {
    std::vector<std::string> options;
    std::string keylen;
    std::size_t bytes;
  };
  // The first case checks the default of 256 bits, the others both spellings of the option. The
  // file holds keylen / 8 bytes, for example 24 for 192.
  const std::vector<Case> cases = {
      {{}, "256", 32},
      {{"--keylen", "128"}, "128", 16},
      {{"-l", "192"}, "192", 24},
      {{"--keylen", "512"}, "512", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keylen);
    TempDir dir;
    const std::string path = dir / "key.bin";
    // An existing file is replaced, and the new one is not readable by others.
    write_file(path, std::string_view("old contents"));
#if !defined(_WIN32)
    ::chmod(path.c_str(), 0644);
#endif
    std::vector<std::string> args = {"generate-flash-encryption-key"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(path);
    const RunResult result = run_cli(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Writing " + c.keylen + " random bits to key file \"" + path + "\".\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(read_file(path).size(), c.bytes);
    // POSIX only: file modes.
#if !defined(_WIN32)
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The file had mode 0644 before the run, so 0600 shows that the old mode is not carried over.
    // The mask drops the file type bits, which st_mode holds as well.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
#endif
  }
}

TEST(GenerateFlashKey, KeysAreRandom) {
  TempDir dir;
  ASSERT_EQ(run_cli({"generate-flash-encryption-key", dir / "a.bin"}).status, 0);
  ASSERT_EQ(run_cli({"generate-flash-encryption-key", dir / "b.bin"}).status, 0);
  EXPECT_NE(read_file(dir / "a.bin"), read_file(dir / "b.bin"));
  // Two keys can differ while one of them is all zeros, so that is checked separately. The default
  // key has 32 bytes, so the lengths agree and the contents decide.
  EXPECT_NE(read_file(dir / "a.bin"), Bytes(32, 0));
}

// Only the four lengths that a key file can have: any other would make a file that no command
// accepts, and a huge one would fill the disk.
TEST(GenerateFlashKey, RefusesOtherLengthsAndKeepsTheFile) {
  TempDir dir;
  const std::string path = dir / "key.bin";
  write_file(path, std::string_view("keep me"));
  // A test for whole bytes would not be enough to refuse these: -8, 0, 1024 and 1048584 (2^20 + 8)
  // are multiples of 8 too. The last value is 2^63 - 1, the largest signed 64-bit number.
  for (const char* keylen : {"-8", "0", "12", "100", "255", "1024", "1048584", "9223372036854775807"}) {
    SCOPED_TRACE(keylen);
    const RunResult result = run_cli({"generate-flash-encryption-key", "--keylen", keylen, path});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(lines(result.err),
              std::vector<std::string>{std::string("Error: Invalid value for '--keylen': ") + keylen +
                                       " is not one of 128, 192, 256, 512. (see \"tarnsecure "
                                       "generate-flash-encryption-key --help\")"});
    EXPECT_EQ(result.out.find("Writing"), std::string::npos);
    EXPECT_EQ(as_text(read_file(path)), "keep me");
  }
}

}  // namespace
}  // namespace tarnsecure::test
