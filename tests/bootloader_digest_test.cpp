// SPDX-License-Identifier: Apache-2.0
#include <map>

#include "common/digest.hpp"
#include "flash_fixtures.hpp"
#include "secure_boot_v1/bootloader_digest.hpp"

namespace tarnsecure::test {
namespace {

// The expected output file, computed with the openssl command: AES-256-ECB over the
// byte-reversed 16-byte blocks of IV and image, SHA-512 over the words 3, 2, 1, 0 of each
// result, the digest's words stored byte-reversed.
Bytes expected_output(const TempDir& dir, const Bytes& key, const Bytes& iv, const Bytes& digested_image) {
  // IV and image are encrypted as one run of blocks, IV first, so the digest depends on both. Both
  // lengths must be multiples of 16: the IV has 128 bytes and the callers pass images already
  // filled to a multiple of 128.
  const Bytes encrypted = openssl_aes256_ecb(dir, key, reverse_each(concat(iv, digested_image), 16), false);
  Bytes fed;
  for (std::size_t block = 0; block < encrypted.size(); block += 16) {
    // The four words of a block go in last first: bytes 12 to 15, then 8 to 11, 4 to 7 and 0 to 3.
    // The counter is signed because the loop ends when it drops below zero, which an unsigned one
    // never does.
    for (int word = 3; word >= 0; --word)
      fed = concat(fed, slice(encrypted, block + 4 * static_cast<std::size_t>(word), 4));
  }
  write_file(dir / "fed.bin", fed);
  // The slash binds tighter than the plus, so the path is formed before the command text is
  // joined. The output is 64 raw bytes, zeros included, which a std::string holds by its length.
  const std::string digest = shell("openssl dgst -sha512 -binary '" + dir / "fed.bin" + "'");
  // The header is the 128-byte IV followed by the 64-byte digest, 192 bytes in all. The fill of
  // 0xFF then takes it to 4096, where the image starts.
  Bytes out = concat(iv, reverse_each(Bytes(digest.begin(), digest.end()), 4));
  out.resize(4096, 0xFF);
  return concat(out, digested_image);
}

RunResult digest(const std::string& key, const std::string& image, const std::vector<std::string>& options) {
  std::vector<std::string> args = {"digest-secure-bootloader", "--keyfile", key};
  args.insert(args.end(), options.begin(), options.end());
  // The image is the positional argument and goes last, after whatever options the test adds.
  args.push_back(image);
  return run_cli(args);
}

TEST(BootloaderDigest, MatchesOpensslWithTrimAndFill) {
  // The length counts the appended digest. The last field is the length after trimming or filling,
  // a multiple of 128.
  struct Case {
    std::size_t length;
    bool append_digest;
    std::size_t digested_length;
  };
  // The first two rows have the same length and differ in the flag alone: a tail of 32 bytes is
  // dropped when the image says it carries a digest, and filled otherwise. With 4096 bytes there
  // is no tail, so the digest stays in. 130 bytes leave a tail of 2, filled with 126 bytes up to
  // 256.
  const std::vector<Case> cases = {
      {4000, false, 4096},  // 4000 % 128 = 32: 96 bytes of 0xFF added
      {4000, true, 3968},   // the 32 bytes beyond the last whole block are the digest
      {4144, true, 4224},   // a tail of 48 bytes stays and is filled
      {4096, true, 4096},  {130, false, 256},
  };
  TempDir dir;
  const Bytes key = sample_bytes(32, 50);
  const Bytes iv = sample_bytes(128, 51);
  write_file(dir / "key.bin", key);
  write_file(dir / "iv.bin", iv);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.append_digest ? " with digest" : ""));
    const Bytes image = make_image(c.length, c.append_digest);
    write_file(dir / "image.bin", image);
    const RunResult result =
        digest(dir / "key.bin", dir / "image.bin", {"--iv", dir / "iv.bin", "-o", dir / "out.bin"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("--iv argument is for TESTING PURPOSES ONLY\n"), std::string::npos);
    EXPECT_NE(result.out.find("Using 256-bit key.\nDigest + image written to \"" + dir / "out.bin" + "\"\n"),
              std::string::npos)
        << result.out;
    // Cuts or fills as the row says. For 4000 to 3968 the slice drops 32 bytes and the resize does
    // nothing; for 4144 to 4224 the slice keeps the whole image and the resize adds 80 bytes of
    // 0xFF.
    Bytes digested = slice(image, 0, std::min(c.length, c.digested_length));
    digested.resize(c.digested_length, 0xFF);
    const Bytes out = read_file(dir / "out.bin");
    EXPECT_EQ(out.size(), 4096 + c.digested_length);
    EXPECT_EQ(out, expected_output(dir, key, iv, digested));
  }
}

TEST(BootloaderDigest, RepeatableWithAnIvFileAndRandomWithout) {
  TempDir dir;
  write_file(dir / "key.bin", sample_bytes(32, 52));
  const Bytes long_iv = sample_bytes(200, 53);
  write_file(dir / "iv200.bin", long_iv);
  write_file(dir / "iv128.bin", slice(long_iv, 0, 128));
  write_file(dir / "image.bin", make_image(1000, false));
  // Takes the options by value, since it appends the output to them. It checks with EXPECT because
  // a fatal ASSERT returns without a value, which a lambda returning bytes cannot do.
  const auto run = [&](const std::string& out, std::vector<std::string> options) {
    options.insert(options.end(), {"--output", dir / out});
    EXPECT_EQ(digest(dir / "key.bin", dir / "image.bin", options).status, 0);
    return read_file(dir / out);
  };
  // The same inputs give the same file; only the first 128 bytes of a longer IV file count.
  const Bytes a = run("a.bin", {"--iv", dir / "iv128.bin"});
  EXPECT_EQ(run("b.bin", {"--iv", dir / "iv128.bin"}), a);
  EXPECT_EQ(run("c.bin", {"--iv", dir / "iv200.bin"}), a);
  // The IV stands unencrypted at the start of the output.
  EXPECT_EQ(slice(a, 0, 128), slice(long_iv, 0, 128));

  const Bytes r1 = run("r1.bin", {});
  const Bytes r2 = run("r2.bin", {});
  // The slices below run to the end of the files, so the sizes must agree first: 1000 bytes filled
  // to 1024, plus 4096, make 5120.
  ASSERT_EQ(r1.size(), a.size());
  EXPECT_NE(slice(r1, 0, 128), slice(r2, 0, 128));
  // A new IV changes the digest too, as it is hashed ahead of the image. From byte 192 on, fill
  // and image do not depend on the IV, so they match in random and fixed runs alike.
  EXPECT_NE(slice(r1, 128, 64), slice(r2, 128, 64));
  EXPECT_EQ(slice(r1, 192, r1.size() - 192), slice(r2, 192, r2.size() - 192));
  EXPECT_EQ(slice(r1, 192, r1.size() - 192), slice(a, 192, a.size() - 192));
}

// A short key must give the same file as the 32-byte key it is extended to, so the extension is
// built here by hand and run as a key of its own.
TEST(BootloaderDigest, ShortKeysDigestWithTheirExtension) {
  TempDir dir;
  const Bytes key16 = sample_bytes(16, 54);
  const Bytes key24 = sample_bytes(24, 55);
  write_file(dir / "key16.bin", key16);
  write_file(dir / "key16-digest.bin", sha256_digest(key16));
  write_file(dir / "key24.bin", key24);
  // A 24-byte key is extended with its own bytes 8 to 15, not its last eight: 24 + 8 = 32.
  write_file(dir / "key24-extended.bin", concat(key24, slice(key24, 8, 8)));
  write_file(dir / "iv.bin", sample_bytes(128, 56));
  write_file(dir / "image.bin", make_image(600, true));
  for (const std::string name : {"key16", "key24"}) {
    // Both runs need the same IV file; with random IVs the outputs would differ whatever the keys.
    const auto options = [&](const std::string& out) {
      return std::vector<std::string>{"--iv", dir / "iv.bin", "-o", out};
    };
    const RunResult result = digest(dir / (name + ".bin"), dir / "image.bin", options(dir / "a.bin"));
    ASSERT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("Using " + std::string(name == "key16" ? "128" : "192") + "-bit key (extended).\n"),
              std::string::npos);
    const std::string extended = dir / (name == "key16" ? "key16-digest.bin" : "key24-extended.bin");
    ASSERT_EQ(digest(extended, dir / "image.bin", options(dir / "b.bin")).status, 0);
    EXPECT_EQ(read_file(dir / "a.bin"), read_file(dir / "b.bin")) << name;
  }
}

TEST(BootloaderDigest, DefaultOutputName) {
  TempDir dir;
  write_file(dir / "key.bin", sample_bytes(32, 57));
  // An image in a folder with a dot in its name, written with the system's separator: the name
  // is formed in that folder, and the file that the folder's name would give stays as it was.
  fs::create_directory(dir.path() / "fw.v2");
  const std::string in_folder = (fs::path("fw.v2") / "bootloader").string();
  // This is the name that would come out if the path were cut at the dot of "fw.v2".
  write_file(dir / "fw-digest-0x0000.bin", std::string_view("unrelated"));
  for (const auto& [image, formed] :
       std::vector<std::pair<std::string, std::string>>{{"bootloader.bin", "bootloader-digest-0x0000.bin"},
                                                        {"bootloader", "bootloader-digest-0x0000.bin"},
                                                        {in_folder, in_folder + "-digest-0x0000.bin"}}) {
    SCOPED_TRACE(image);
    write_file(dir / image, make_image(4000, false));
    const RunResult result = digest(dir / "key.bin", dir / image, {});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");  // no IV warning
    const std::string output = dir / formed;
    EXPECT_NE(result.out.find("Digest + image written to \"" + output + "\"\n"), std::string::npos) << result.out;
    // The IV is random here, so the size is compared and not the content: 4096 of header plus 4000
    // filled to 4096.
    EXPECT_EQ(read_file(output).size(), 8192U);
    // The first two images form the same output name. Left in place, the first file could satisfy
    // the size check of the second run.
    fs::remove(output);
  }
  const std::string unrelated = "unrelated";
  EXPECT_EQ(read_file(dir / "fw-digest-0x0000.bin"), Bytes(unrelated.begin(), unrelated.end()));

  struct Case {
    std::string image, output;
    // Rows that leave this out use forward slashes or no separator, so they expect the same name
    // on each system.
    PathFlavour flavour = native_path_flavour();
  };
  // The last dot of the final component starts the extension, so "a.b.c" loses ".c" alone. Dots
  // that lead the name do not count: ".hidden" and "..image" stay whole.
  const std::vector<Case> cases = {
      {"build/bootloader.bin", "build/bootloader-digest-0x0000.bin"},
      {"bootloader", "bootloader-digest-0x0000.bin"},
      {"a.b.c", "a.b-digest-0x0000.bin"},
      {"dir.d/image", "dir.d/image-digest-0x0000.bin"},
      {".hidden", ".hidden-digest-0x0000.bin"},
      {"x/..image", "x/..image-digest-0x0000.bin"},
      {"x/.a.bin", "x/.a-digest-0x0000.bin"},
      {"trailing.", "trailing-digest-0x0000.bin"},
      // The system's separators divide the components: a dot in a folder's name is no extension.
      {"fw.v2\\bootloader", "fw.v2\\bootloader-digest-0x0000.bin", PathFlavour::Windows},
      {"fw.v2\\boot.bin", "fw.v2\\boot-digest-0x0000.bin", PathFlavour::Windows},
      {"fw.v2/sub\\bootloader", "fw.v2/sub\\bootloader-digest-0x0000.bin", PathFlavour::Windows},
      {"C:fw.v2", "C:fw-digest-0x0000.bin", PathFlavour::Windows},
      {"C:.hidden", "C:.hidden-digest-0x0000.bin", PathFlavour::Windows},
      {"fw.v2\\bootloader", "fw-digest-0x0000.bin", PathFlavour::Posix},  // one name with a backslash
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_digest_output_name(c.image, c.flavour), c.output) << c.image;
  }
}

// Each refusal comes before the output is written and leaves every file as it was.
TEST(BootloaderDigest, Refusals) {
  TempDir dir;
  const std::string key = dir / "key.bin";
  const std::string iv = dir / "iv.bin";
  const std::string image = dir / "image.bin";
  write_file(key, sample_bytes(32, 58));
  write_file(dir / "key64.bin", sample_bytes(64, 59));
  write_file(iv, sample_bytes(128, 60));
  write_file(dir / "iv100.bin", sample_bytes(100, 61));
  write_file(image, make_image(1000, false));
  Bytes bad_image = make_image(1000, false);
  bad_image[0] = 0xE8;
  write_file(dir / "bad.bin", bad_image);
  // The name formed from boot.bin is that of a key file.
  write_file(dir / "boot.bin", make_image(1000, false));
  // Used below as the key file of a run without an output option, so the clash arises from the
  // default name.
  write_file(dir / "boot-digest-0x0000.bin", sample_bytes(32, 62));

  const auto same = [](const std::string& input, const std::string& output) {
    return "The input \"" + input + "\" and output \"" + output + "\" should not be the same!";
  };
  struct Case {
    std::string key, image;
    std::vector<std::string> options;
    std::string message;
  };
  // The second row spells the image's path with a doubled slash: the two strings differ but name
  // one file, and the message repeats both spellings as given.
  const std::vector<Case> cases = {
      {key, image, {"-o", key}, same(key, key)},
      {key, image, {"-o", dir.path().string() + "//image.bin"}, same(image, dir.path().string() + "//image.bin")},
      {key, image, {"--iv", iv, "-o", iv}, same(iv, iv)},
      {dir / "boot-digest-0x0000.bin",
       dir / "boot.bin",
       {},
       same(dir / "boot-digest-0x0000.bin", dir / "boot-digest-0x0000.bin")},
      {key,
       image,
       {"--iv", dir / "iv100.bin", "-o", dir / "out.bin"},
       "The IV file \"" + dir / "iv100.bin" + "\" holds 100 bytes, but 128 are needed."},
      {key, dir / "bad.bin", {"-o", dir / "out.bin"}, "Invalid firmware image magic number 0xe8 (0xe9 expected)."},
      {dir / "key64.bin",
       image,
       {"-o", dir / "out.bin"},
       "A 512-bit key cannot be used for the secure bootloader digest, which needs an AES-256 key: use a key file "
       "of 16, 24 or 32 bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Maps path to content, so the comparison after the run catches a file that was added, removed
    // or changed, whatever order the folder is listed in.
    std::map<std::string, Bytes> before;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      before[entry.path().string()] = read_file(entry.path().string());
    const RunResult result = digest(c.key, c.image, c.options);
    EXPECT_EQ(result.status, 2);
    // The line ends on both sides require the refusal to be a whole line, with other error output
    // before it.
    EXPECT_NE(result.err.find("\n" + fatal(c.message) + "\n"), std::string::npos) << result.err;
    std::map<std::string, Bytes> after;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      after[entry.path().string()] = read_file(entry.path().string());
    EXPECT_EQ(after, before);
  }
}

}  // namespace
}  // namespace tarnsecure::test
