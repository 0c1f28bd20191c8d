// SPDX-License-Identifier: Apache-2.0
// One policy for outputs that are symbolic links: the link is followed and the file it leads to
// is replaced in its own folder, the link stays; secret outputs are never written through a link.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>

#include "common/files.hpp"
#include "support/test_support.hpp"

namespace tarnsecure::test {
namespace {

[[maybe_unused]] std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// POSIX only, up to the long names below: symbolic links, and /dev/stdout.
#if !defined(_WIN32)
// In-place signing through a link, V1 and V2: the image the link leads to is signed, in its own
// folder, and the link still leads to it.
TEST(OutputLinks, InPlaceSigningFollowsTheLink) {
  for (const auto& [version, key] : std::vector<std::pair<std::string, std::string>>{{"1", "p256"}, {"2", "p384"}}) {
    SCOPED_TRACE("version " + version);
    TempDir dir;
    fs::create_directory(dir.path() / "images");
    fs::create_directory(dir.path() / "links");
    const Bytes data(5000, 0x42);
    write_file(dir / "images/app.bin", data);
    fs::create_symlink("../images/app.bin", dir.path() / "links/app.bin");
    const std::string link = dir / "links/app.bin";
    const RunResult result = run_exe({"sign-data", "-v", version, "-k", test_key(key), link});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "../images/app.bin");
    const Bytes image = read_file(dir / "images/app.bin");
    EXPECT_GT(image.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin()));
    EXPECT_EQ(run_exe({"verify-signature", "-v", version, "-k", test_key(key), link}).status, 0);
    EXPECT_EQ(entries(dir.path() / "images"), std::vector<std::string>{"app.bin"});
    EXPECT_EQ(entries(dir.path() / "links"), std::vector<std::string>{"app.bin"});
  }
}

// An --output that is a link, or a chain of links, replaces the file at the end of the chain; a
// link that leads nowhere yet makes the file it names.
TEST(OutputLinks, OutputsFollowChainsOfLinks) {
  TempDir dir;
  write_file(dir / "key.bin", Bytes(32, 0x5A));
  write_file(dir / "plain.bin", Bytes(4096, 0x11));
  write_file(dir / "old.bin", "old");
  fs::create_symlink("old.bin", dir.path() / "first");
  fs::create_symlink(dir / "first", dir.path() / "second");
  fs::create_symlink("new.bin", dir.path() / "dangling");
  for (const std::string output : {"second", "dangling"}) {
    SCOPED_TRACE(output);
    const RunResult result =
        run_exe({"encrypt-flash-data", "-k", dir / "key.bin", "-a", "0", "-o", dir / output, dir / "plain.bin"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::is_symlink(dir.path() / output));
  }
  EXPECT_EQ(read_file(dir / "old.bin").size(), 4096U);
  EXPECT_EQ(read_file(dir / "new.bin").size(), 4096U);
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"dangling", "first", "key.bin", "new.bin", "old.bin", "plain.bin", "second"}));
}

// Key files and private-key digests are secrets: a link at their path is refused, and neither it
// nor the file it leads to changes.
TEST(OutputLinks, SecretOutputsAreNeverWrittenThroughALink) {
  TempDir dir;
  write_file(dir / "precious.bin", "precious");
  fs::create_symlink("precious.bin", dir.path() / "link.bin");
  const std::string link = dir / "link.bin";
  const std::string refused = "The output \"" + link +
                              "\" is a symbolic link. Key files and private-key digests are never written through a "
                              "link: remove the link or name the file itself.";
  const std::vector<std::vector<std::string>> runs = {
      {"generate-flash-encryption-key", link},
      {"generate-flash-encryption-key", "--keylen", "512", link},
      {"digest-private-key", "-k", test_key("p256"), link},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    const RunResult result = run_exe(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(refused), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(as_text(read_file(dir / "precious.bin")), "precious");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link.bin", "precious.bin"}));
  }
  // A new signing key is never written where anything is, a link included.
  const RunResult keygen = run_exe({"generate-signing-key", link});
  EXPECT_EQ(keygen.status, 2);
  EXPECT_NE(keygen.err.find("ERROR: Key file " + link + " already exists."), std::string::npos) << keygen.err;
  EXPECT_EQ(as_text(read_file(dir / "precious.bin")), "precious");
}

// --output /dev/stdout with standard output a pipe or a file: the output goes straight through,
// and standard output carries it alone, without the banner and the result lines.
TEST(OutputLinks, StandardOutputAsTheOutput) {
  TempDir dir;
  const std::string exe = "'" + std::string(TARNSECURE_EXE) + "'";
  const std::string app = dir / "app.bin";
  write_file(app, Bytes(5008, 0x42));  // whole AES blocks, no whole sector
  Bytes flash_key(32);
  for (std::size_t i = 0; i < flash_key.size(); ++i) flash_key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  write_file(dir / "flash.key", flash_key);
  const std::string key = "'" + test_key("p256") + "'";
  struct Case {
    std::string args;       // after the program's name; the output is /dev/stdout
    std::string reference;  // the same run into a file
  };
  const std::vector<Case> cases = {
      {"sign-data -v 1 -k " + key + " -o /dev/stdout " + app,
       "sign-data -v 1 -k " + key + " -o " + (dir / "reference") + " " + app},
      {"image-digest -v 2 -o /dev/stdout " + app, "image-digest -v 2 -o " + (dir / "reference") + " " + app},
      {"image-digest -v 2 --padded-output /dev/stdout " + app,
       "image-digest -v 2 --padded-output " + (dir / "reference") + " " + app},
      {"encrypt-flash-data -x -k " + (dir / "flash.key") + " -a 0x1000 -o /dev/stdout " + app,
       "encrypt-flash-data -x -k " + (dir / "flash.key") + " -a 0x1000 -o " + (dir / "reference") + " " + app},
  };
  // The run's standard output into a pipe that `cat` empties into the file; its exit status.
  const auto piped = [&](const std::string& args, const std::string& file) {
    shell("{ " + exe + " " + args + " 2>'" + (dir / "err") + "'; echo $? >'" + (dir / "status") + "'; } | cat >'" +
          file + "'");
    return std::stoi(std::string(as_text(read_file(dir / "status"))));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    shell(exe + " " + c.reference + " > /dev/null");
    const Bytes reference = read_file(dir / "reference");
    EXPECT_EQ(piped(c.args, dir / "piped"), 0) << as_text(read_file(dir / "err"));
    EXPECT_EQ(read_file(dir / "piped"), reference);
    shell(exe + " " + c.args + " > '" + (dir / "redirected") + "'");
    EXPECT_EQ(read_file(dir / "redirected"), reference);
  }
  // A V2 signature is new on every run: the piped image is checked as the chip would.
  EXPECT_EQ(piped("sign-data -v 2 -k " + key + " -o /dev/stdout " + app, dir / "signed.bin"), 0);
  EXPECT_EQ(read_file(dir / "signed.bin").size(), 8192U + 4096U);
  EXPECT_EQ(run_exe({"verify-signature", "-v", "2", "-k", test_key("p256"), dir / "signed.bin"}).status, 0);
  // A secret is never written there.
  EXPECT_EQ(piped("generate-flash-encryption-key /dev/stdout", dir / "secret"), 2);
  EXPECT_EQ(read_file(dir / "secret"), Bytes{});
  EXPECT_NE(as_text(read_file(dir / "err")).find("Key files and private-key digests are "), std::string::npos);
}
#endif

// A staged output is named after its target; names that leave no room for that form are
// shortened in it, never inside a character, and the output is written under its own name.
TEST(OutputLinks, LongOutputNames) {
  TempDir dir;
  write_file(dir / "app.bin", Bytes(3000, 0x42));
  const auto repeated = [](std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  // The files are named in UTF-8 on every system.
  const auto native = [](const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); };
  const std::u8string folder_text = dir.path().u8string();
  const std::string folder(folder_text.begin(), folder_text.end());
  for (const std::string& name : {std::string(243, 'n'), std::string(244, 'n'), std::string(245, 'n'),
                                  std::string(250, 'n'), std::string(255, 'n'), repeated("\xC3\xA4", 127),
                                  "x" + repeated("\xE2\x82\xAC", 84), repeated("\xF0\x9D\x84\x9E", 63)}) {
    SCOPED_TRACE(name);
    const std::string output = folder + "/" + name;
    const RunResult result = run_exe({"sign-data", "-v", "2", "-k", test_key("p256"), "-o", output, dir / "app.bin"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(fs::file_size(native(output)), 8192U);
    // Signed in place under that name: replaced through a staged file of its folder.
    const RunResult again = run_exe({"sign-data", "-v", "2", "-k", test_key("p256"), output});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(fs::file_size(native(output)), 12288U);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::u8string entry_name = entry.path().filename().u8string();
      names.emplace_back(entry_name.begin(), entry_name.end());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"app.bin", name}));
    fs::remove(native(output));
  }
}

// POSIX only: FIFOs and /dev/null.
#if !defined(_WIN32)
// Whoever placed a FIFO or a device at a secret output's path would read the secret written
// through it: such a path is refused, and a reader waiting on the FIFO gets nothing.
TEST(OutputLinks, SecretOutputsGoToRegularFilesOnly) {
  TempDir dir;
  const std::string fifo = dir / "planted.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const auto refused = [](const std::string& path) {
    return "The output \"" + path +
           "\" is not a regular file. Key files and private-key digests are written to regular files only: remove "
           "it or name another file.";
  };
  const std::vector<std::vector<std::string>> runs = {
      {"generate-flash-encryption-key", fifo},
      {"generate-flash-encryption-key", "--keylen", "128", fifo},
      {"digest-private-key", "-k", test_key("p256"), fifo},
      {"digest-private-key", "-k", test_key("p256"), "--keylen", "192", "/dev/null"},
      {"generate-flash-encryption-key", "/dev/null"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0] + " " + args.back());
    const RunResult result = run_exe(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(refused(args.back())), std::string::npos) << result.err;
    std::uint8_t byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0);
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"planted.fifo"});
  }
  ::close(reader);
}
#endif

}  // namespace
}  // namespace tarnsecure::test
