// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>

#include "common/files.hpp"
#include "support/test_support.hpp"
#include "tarntool/errors.hpp"

namespace tarnsecure {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::size_t entries(const TempDir& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
}

// POSIX only: file modes, here and below.
#if !defined(_WIN32)
mode_t mode_of(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}
#endif

TEST(OutputFile, AppearsOnlyWhenCommitted) {
  TempDir dir;
  const std::string path = dir / "out.bin";
  {
    OutputFile out(path);
    EXPECT_EQ(entries(dir), 0U);  // nothing before the first write
    out.write(as_bytes("hello "));
    out.write(as_bytes("world"));
    EXPECT_FALSE(test::exists(path));
    out.commit();
  }
  EXPECT_EQ(test::read_file(path), Bytes(as_bytes("hello world").begin(), as_bytes("hello world").end()));
  EXPECT_EQ(entries(dir), 1U);
  {
    OutputFile never_written(dir / "never.bin");
    never_written.commit();
  }
  EXPECT_FALSE(test::exists(dir / "never.bin"));
}

TEST(OutputFile, FailureLeavesTheReplacedFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir / "data.bin";
  test::write_file(path, "original");
#if !defined(_WIN32)
  chmod(path.c_str(), 0640);
#endif
  {
    OutputFile out(path);
    out.write(as_bytes("partial"));
    // destroyed without commit, as on any failure
  }
  EXPECT_EQ(test::read_file(path), Bytes(as_bytes("original").begin(), as_bytes("original").end()));
  EXPECT_EQ(entries(dir), 1U);

  write_file(path, as_bytes("replaced"));
  EXPECT_EQ(test::read_file(path).size(), 8U);
#if !defined(_WIN32)
  EXPECT_EQ(mode_of(path), 0640U) << "a replaced file keeps its permissions";
#endif
}

// POSIX only: file modes.
#if !defined(_WIN32)
TEST(OutputFile, ReplacedFileKeepsItsPermissionBitsButNoSpecialBits) {
  TempDir dir;
  const std::string path = dir / "image.bin";
  const std::vector<std::pair<mode_t, mode_t>> cases = {{04755, 0755}, {02750, 0750}, {01777, 0777},
                                                        {06711, 0711}, {0640, 0640},  {0400, 0400}};
  for (const auto& [before, after] : cases) {
    test::write_file(path, "original");
    ASSERT_EQ(chmod(path.c_str(), before), 0);
    write_file(path, as_bytes("replaced"));
    EXPECT_EQ(mode_of(path), after) << std::oct << before;
  }
}
#endif

TEST(OutputFile, SecretAndExclusive) {
  TempDir dir;
  const std::string secret = dir / "key.bin";
  write_file(secret, as_bytes("k"), {.secret = true});
#if !defined(_WIN32)
  EXPECT_EQ(mode_of(secret), 0600U);
#endif

  const std::string existing = dir / "existing.pem";
  test::write_file(existing, "keep");
  OutputFile exclusive(existing, {.exclusive = true});
  EXPECT_THROW(exclusive.write(as_bytes("x")), std::system_error);

  // A file that appears between the first write and the commit is not replaced either.
  const std::string racing = dir / "racing.pem";
  OutputFile late(racing, {.exclusive = true});
  late.write(as_bytes("new"));
  test::write_file(racing, "first");
  EXPECT_THROW(late.commit(), std::system_error);
  EXPECT_EQ(test::read_file(racing).size(), 5U);
}

// A durable output is flushed with its folder; in the current folder as well as in another.
TEST(OutputFile, DurableOutputsAreCommittedLikeOthers) {
  TempDir dir;
  const std::string path = dir / "key.bin";
  test::write_file(path, "old");
  write_file(path, as_bytes("new key"), {.secret = true, .durable = true});
  EXPECT_EQ(test::read_file(path).size(), 7U);
#if !defined(_WIN32)
  EXPECT_EQ(mode_of(path), 0600U);
#endif
  EXPECT_EQ(entries(dir), 1U);

  const auto previous = fs::current_path();
  fs::current_path(dir.path());
  OutputFile relative("image.bin");
  relative.mark_durable();
  relative.write(as_bytes("image"));
  relative.commit();
  fs::current_path(previous);
  EXPECT_EQ(test::read_file(dir / "image.bin").size(), 5U);
}

// Both ways of staging keep the same rules: a new file and a replaced one appear complete at
// commit with the right permission bits, an exclusive output never replaces a file that
// appeared meanwhile, and nothing else is left in the folder.
#if !defined(_WIN32)
TEST(OutputFile, UnnamedAndNamedStagingKeepTheSameRules) {
  struct Case {
    const char* staging;  // TARNSECURE_NAMED_STAGING, or nothing
  };
  for (const Case& c : {Case{nullptr}, Case{"1"}}) {
    SCOPED_TRACE(c.staging ? "named staging" : "unnamed staging where the system has it");
    if (c.staging) {
      ::setenv("TARNSECURE_NAMED_STAGING", c.staging, 1);
    } else {
      ::unsetenv("TARNSECURE_NAMED_STAGING");
    }
    TempDir dir;
    write_file(dir / "new.bin", as_bytes("new"));
    test::write_file(dir / "old.bin", "old");
    chmod((dir / "old.bin").c_str(), 0640);
    write_file(dir / "old.bin", as_bytes("replaced"));
    write_file(dir / "key.bin", as_bytes("k"), {.secret = true, .exclusive = true, .durable = true});
    {
      OutputFile late(dir / "late.pem", {.secret = true, .exclusive = true});
      late.write(as_bytes("mine"));
      test::write_file(dir / "late.pem", "theirs");
      try {
        late.commit();
        ADD_FAILURE() << "a file that appeared meanwhile was replaced";
      } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create \"" + (dir / "late.pem") + "\": File exists");
      }
    }
    EXPECT_EQ(test::read_file(dir / "new.bin").size(), 3U);
    EXPECT_EQ(test::read_file(dir / "old.bin").size(), 8U);
    EXPECT_EQ(mode_of(dir / "old.bin"), 0640U);
    EXPECT_EQ(mode_of(dir / "key.bin"), 0600U);
    EXPECT_EQ(test::read_file(dir / "late.pem").size(), 6U);
    {
      OutputFile dropped(dir / "dropped.bin");
      dropped.write(as_bytes("never committed"));
    }
    EXPECT_EQ(entries(dir), 4U);
  }
  ::unsetenv("TARNSECURE_NAMED_STAGING");
}
#endif

// A secret goes to a regular file only: a folder at its path is refused as a device is, before
// anything is written, on every system.
TEST(OutputFile, ASecretOutputIsNeverWrittenToAFolder) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder");
  OutputFile secret(dir / "folder", {.secret = true});
  try {
    secret.write(as_bytes("k"));
    ADD_FAILURE() << "a secret was written to a folder";
  } catch (const tarntool::FatalError& e) {
    EXPECT_EQ(std::string(e.what()), "The output \"" + (dir / "folder") +
                                         "\" is not a regular file. Key files and private-key digests are written "
                                         "to regular files only: remove it or name another file.");
  }
  OutputFile plain(dir / "folder");
  try {
    plain.write(as_bytes("data"));
    ADD_FAILURE() << "data was written to a folder";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open \"" + (dir / "folder") + "\"", 0), 0U) << e.what();
  }
}

TEST(OutputFile, NonRegularTargetsAreWrittenThrough) {
#if defined(_WIN32)
  OutputFile out("NUL");
#else
  OutputFile out("/dev/null");
#endif
  out.write(as_bytes("discarded"));
  EXPECT_NO_THROW(out.commit());
}

// The name of a staged file fits the system's limit of 255 bytes with its random part, and keeps
// whole characters of a long name outside ASCII: a split one is no UTF-8, which Windows refuses.
TEST(OutputFile, StagingNamesAreCutAtACharacterBoundary) {
  const auto repeated = [](std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  struct Case {
    std::string name;
    std::size_t kept;  // bytes of the name in the staged file's name
  };
  const std::vector<Case> cases = {
      {"app.bin", 7},
      {std::string(243, 'n'), 243},
      {std::string(255, 'n'), 243},
      {repeated("\xC3\xA4", 127), 242},           // a 2-byte character across the cut
      {"x" + repeated("\xE2\x82\xAC", 84), 241},  // a 3-byte one
      {repeated("\xF0\x9D\x84\x9E", 63), 240},    // a 4-byte one
      {repeated("\xE2\x82\xAC", 85), 243},        // a character that ends at the cut
      {std::string(250, '\x80'), 243},            // no UTF-8 at all: cut where it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = staging_prefix(c.name, 255);
    EXPECT_EQ(prefix, "." + c.name.substr(0, c.kept) + ".tmp-");
    EXPECT_LE(prefix.size() + 6, 255U);
  }
}

TEST(InputFile, ReadsFromTheCurrentPosition) {
  TempDir dir;
  test::write_file(dir / "in.bin", "abcdef");
  InputFile file = InputFile::open(dir / "in.bin");
  EXPECT_EQ(file.name(), dir / "in.bin");
  EXPECT_EQ(file.remaining(), 6U);
  std::uint8_t two[2];
  EXPECT_EQ(file.read(two), 2U);
  EXPECT_EQ(file.read_all(), (Bytes{'c', 'd', 'e', 'f'}));
  file.rewind();
  EXPECT_EQ(file.read_all().size(), 6U);
  EXPECT_THROW(InputFile::open(dir / "missing"), std::system_error);
  EXPECT_THROW(InputFile::open(dir.path().string()), std::system_error);

  InputFile memory = InputFile::in_memory({1, 2, 3});
  EXPECT_FALSE(memory.has_name());
  EXPECT_EQ(memory.read_all(), (Bytes{1, 2, 3}));
  memory.rewind();
  EXPECT_EQ(memory.remaining(), 3U);
}

}  // namespace
}  // namespace tarnsecure
