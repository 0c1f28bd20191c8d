// SPDX-License-Identifier: Apache-2.0
// One policy for outputs that are symbolic links: the link is followed and the file it leads to
// is replaced in its own folder, the link stays; secret outputs are never written through a link.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/files.hpp"
#include "support/test_support.hpp"

namespace tarnsecure::test {
namespace {

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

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

}  // namespace
}  // namespace tarnsecure::test
