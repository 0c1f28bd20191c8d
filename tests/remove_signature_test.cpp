// SPDX-License-Identifier: Apache-2.0
// remove-signature on images signed by three keys: what stays of the sector, checked block by
// block with the openssl command over the data, which must not change; refusals that leave the
// image as it was; and key rotation by removing a block, then appending one.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "sbv2_fixtures.hpp"

namespace tarnsecure::test {
namespace {

using namespace sbv2;

const std::vector<std::string> THREE_KEYS = {"rsa3072", "p256", "p384"};

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Signs `data` (written to data.bin) with the keys in order into `name`.
std::string sign(const TempDir& dir, const Bytes& data, const std::vector<std::string>& keys,
                 const std::string& name = "signed.bin") {
  write_file(dir / "data.bin", data);
  std::vector<std::string> args{"sign-data", "-v", "2", "-o", dir / name, "-k"};
  for (const auto& key : keys) args.push_back(test_key(key));
  args.push_back(dir / "data.bin");
  const RunResult result = run_cli(args);
  EXPECT_EQ(result.status, 0) << result.err;
  return dir / name;
}

// The public-key digest of a key file, as digest-sbv2-public-key writes it, in a file of its own.
std::string digest_file(const TempDir& dir, const std::string& key_file, const std::string& name) {
  const RunResult result = run_cli({"digest-sbv2-public-key", "-k", key_file, "-o", dir / name});
  EXPECT_EQ(result.status, 0) << result.err;
  return dir / name;
}

std::string digest_hex(const TempDir& dir, const std::string& key) {
  return to_hex(read_file(digest_file(dir, test_key(key), "hex-digest.bin")));
}

RunResult remove(std::vector<std::string> selection, const std::string& image,
                 const std::optional<std::string>& output = std::nullopt) {
  std::vector<std::string> args{"remove-signature", "-v", "2"};
  args.insert(args.end(), selection.begin(), selection.end());
  if (output) args.insert(args.end(), {"-o", *output});
  args.push_back(image);
  return run_cli(args);
}

std::string removed_line(std::size_t n, const std::string& hex) {
  return "Removed signature block " + std::to_string(n) + " (public key digest " + hex + ").";
}

// How a test names the block to remove.
enum class Way { Index, PublicKey, DigestHex, DigestFile };

std::vector<std::string> selection(const TempDir& dir, Way way, std::size_t position, const std::string& key) {
  switch (way) {
    case Way::Index:
      return {"--index", std::to_string(position)};
    case Way::PublicKey:
      return {"--pub-key", test_key(key + "-pub")};
    case Way::DigestHex:
      return {"--key-digest", digest_hex(dir, key)};
    case Way::DigestFile:
      break;
  }
  return {"--key-digest", digest_file(dir, test_key(key), "digest.bin")};
}

// Each of the three positions, named in each way; in place and into another file. The other two
// blocks move up in their order, each still the signature of its key over the data as it was;
// the freed position is 0xFF, as is the rest of the sector.
TEST(RemoveSignature, EachPositionInEachWay) {
  const Bytes data = sample_data(9000);
  const Bytes padded = [&] {
    Bytes bytes = data;
    bytes.resize(3 * SECTOR, 0xFF);
    return bytes;
  }();
  for (const Way way : {Way::Index, Way::PublicKey, Way::DigestHex, Way::DigestFile}) {
    for (std::size_t position = 0; position < 3; ++position) {
      SCOPED_TRACE("way " + std::to_string(static_cast<int>(way)) + ", position " + std::to_string(position));
      TempDir dir;
      const std::string image = sign(dir, data, THREE_KEYS);
      const Bytes before = read_file(image);
      // Half of the runs replace the image, the others write another file and leave it.
      const bool in_place = (static_cast<int>(way) + position) % 2 == 0;
      const std::string output = in_place ? image : dir / "out.bin";
      const RunResult result = remove(selection(dir, way, position, THREE_KEYS[position]), image,
                                      in_place ? std::nullopt : std::optional(output));
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      const std::vector<std::string> out = lines(result.out);
      ASSERT_GE(out.size(), 2U);
      EXPECT_EQ(out[out.size() - 2], removed_line(position, digest_hex(dir, THREE_KEYS[position])));
      EXPECT_EQ(out.back(), "Signature sector now has 2 signature blocks.");
      if (!in_place) {
        EXPECT_EQ(read_file(image), before);
      }

      const Bytes after = read_file(output);
      ASSERT_EQ(after.size(), before.size());
      EXPECT_EQ(signed_part(after), padded);
      std::vector<std::string> remaining = THREE_KEYS;
      remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(position));
      for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(block_of(after, k), block_of(before, k < position ? k : k + 1)) << k;
        expect_openssl_verifies(block_of(after, k), padded, remaining[k]);
      }
      EXPECT_EQ(slice(after, after.size() - SECTOR + 2 * BLOCK, SECTOR - 2 * BLOCK), Bytes(SECTOR - 2 * BLOCK, 0xFF));
    }
  }
}

// Blocks removed one by one until none is left give back the padded data that was signed, and
// every step leaves an image that verifies with the keys still in it.
TEST(RemoveSignature, AllThreeOneByOneGiveBackThePaddedData) {
  for (const std::size_t size : {5000UL, 4096UL, 0UL}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const Bytes data = sample_data(size);
    const std::string image = sign(dir, data, THREE_KEYS);
    Bytes padded = data;
    padded.resize((size + SECTOR - 1) / SECTOR * SECTOR, 0xFF);
    // Removed by the middle, the last and the first position in turn.
    const std::vector<std::pair<std::size_t, std::string>> steps = {{1, "p256"}, {1, "p384"}, {0, "rsa3072"}};
    std::vector<std::string> left = THREE_KEYS;
    for (const auto& [index, key] : steps) {
      const RunResult result = remove({"--index", std::to_string(index)}, image);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_NE(result.out.find(removed_line(index, digest_hex(dir, key))), std::string::npos) << result.out;
      left.erase(std::find(left.begin(), left.end(), key));
      for (const auto& remaining : left) {
        const RunResult check = run_cli({"verify-signature", "-v", "2", "-k", test_key(remaining), image});
        EXPECT_EQ(check.status, 0) << remaining << ": " << check.err;
      }
    }
    EXPECT_EQ(read_file(image), padded);
    const RunResult last = remove({"--index", "0"}, sign(dir, data, {"p256"}, "one.bin"));
    EXPECT_NE(last.out.find("No signature block remains. Wrote " + std::to_string(padded.size()) +
                            " bytes of data without a signature sector to \"" + (dir / "one.bin") + "\"."),
              std::string::npos)
        << last.out;
  }
}

// A block that two positions hold is removed from both by its key.
TEST(RemoveSignature, EveryBlockOfTheKeyGoes) {
  TempDir dir;
  const std::string image = sign(dir, sample_data(6000), {"p256", "rsa3072", "p256"});
  const Bytes before = read_file(image);
  const RunResult result = remove({"--pub-key", test_key("p256")}, image);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string hex = digest_hex(dir, "p256");
  EXPECT_NE(result.out.find(removed_line(0, hex) + "\n" + removed_line(2, hex) + "\n" +
                            "Signature sector now has 1 signature blocks."),
            std::string::npos)
      << result.out;
  const Bytes after = read_file(image);
  EXPECT_EQ(block_of(after, 0), block_of(before, 1));
  EXPECT_EQ(slice(after, after.size() - SECTOR + BLOCK, SECTOR - BLOCK), Bytes(SECTOR - BLOCK, 0xFF));
}

// A sector with an invalid block beside valid ones (one byte flipped, so its CRC fails): the
// valid blocks that stay come first, in their order, and the invalid block goes, so that the
// chip, signature-info-v2 and a following append all read them. Left in place, the invalid
// block would hide every valid block behind it.
TEST(RemoveSignature, AnInvalidBlockNeverHidesAValidOne) {
  struct Case {
    std::size_t damaged;                 // the position whose byte is flipped
    std::vector<std::string> selection;  // after "remove-signature -v 2"
    std::size_t removed;
    std::size_t kept;  // the one valid block left, by its position before
  };
  const std::vector<Case> cases = {
      {1, {"--index", "0"}, 0, 2},
      {0, {"--index", "1"}, 1, 2},
      {0, {"--pub-key", test_key("p384-pub")}, 2, 1},
      {2, {"--index", "0"}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("invalid block " + std::to_string(c.damaged) + ", removing " + std::to_string(c.removed));
    TempDir dir;
    const Bytes data = sample_data(7000);
    const std::string image = sign(dir, data, THREE_KEYS);
    Bytes before = read_file(image);
    before[before.size() - SECTOR + c.damaged * BLOCK + 100] ^= 0x01;
    write_file(image, before);
    const Bytes padded = signed_part(before);

    const RunResult result = remove(c.selection, image);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> out = lines(result.out);
    ASSERT_GE(out.size(), 3U);
    EXPECT_EQ(out[out.size() - 3], removed_line(c.removed, digest_hex(dir, THREE_KEYS[c.removed])));
    EXPECT_EQ(out[out.size() - 2], "Dropped signature block " + std::to_string(c.damaged) +
                                       ", which is invalid: the chip reads the blocks of a sector only up to the "
                                       "first invalid one.");
    EXPECT_EQ(out.back(), "Signature sector now has 1 signature blocks.");
    const Bytes after = read_file(image);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(signed_part(after), padded);
    EXPECT_EQ(block_of(after, 0), block_of(before, c.kept));
    EXPECT_EQ(slice(after, after.size() - SECTOR + BLOCK, SECTOR - BLOCK), Bytes(SECTOR - BLOCK, 0xFF));

    const RunResult info = run_cli({"signature-info-v2", image});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Signature block 0 is valid"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Signature block 1 absent/invalid. Skipping checking next blocks..."), std::string::npos)
        << info.out;

    const RunResult appended = run_cli({"sign-data", "-v", "2", "--append-signatures", "-k", test_key("p192"), image});
    ASSERT_EQ(appended.status, 0) << appended.err;
    EXPECT_NE(appended.out.find("1 valid signature block(s) already present in the signature sector."),
              std::string::npos)
        << appended.out;
    const Bytes rotated = read_file(image);
    EXPECT_EQ(signed_part(rotated), padded);
    expect_openssl_verifies(block_of(rotated, 0), padded, THREE_KEYS[c.kept]);
    expect_openssl_verifies(block_of(rotated, 1), padded, "p192");
  }
}

// An image signed without padding ends with its sector all the same: its blocks are removed
// the same way, down to the data as it was.
TEST(RemoveSignature, AnImageSignedWithoutPadding) {
  TempDir dir;
  const Bytes data = sample_data(5000);
  write_file(dir / "data.bin", data);
  ASSERT_EQ(run_cli({"sign-data", "-v", "2", "--skip-padding", "-o", dir / "signed.bin", "-k", test_key("p384"),
                     test_key("rsa3072"), dir / "data.bin"})
                .status,
            0);
  ASSERT_EQ(remove({"--pub-key", test_key("p384")}, dir / "signed.bin").status, 0);
  const Bytes one = read_file(dir / "signed.bin");
  ASSERT_EQ(one.size(), data.size() + SECTOR);
  expect_openssl_verifies(block_of(one, 0), data, "rsa3072");
  ASSERT_EQ(remove({"--index", "0"}, dir / "signed.bin").status, 0);
  EXPECT_EQ(read_file(dir / "signed.bin"), data);
}

// Every refusal ends with status 2 and its message, and leaves the image, the other files and
// the folder as they were: no output, no staged file.
TEST(RemoveSignature, RefusalsLeaveEverythingUnchanged) {
  TempDir dir;
  const std::string two = sign(dir, sample_data(3000), {"rsa3072", "p256"}, "two.bin");
  write_file(dir / "unsigned.bin", sample_data(2 * SECTOR));
  write_file(dir / "short.bin", sample_data(100));
  write_file(dir / "digest31.bin", Bytes(31, 0xAB));
  fs::copy_file(test_key("p256-pub"), dir / "p256-pub.pem");
  const std::string p256_digest = digest_file(dir, test_key("p256"), "p256.digest");
  const std::string p192_hex = digest_hex(dir, "p192");
  fs::remove(dir / "hex-digest.bin");
  // A symbolic link on POSIX systems; Windows' own spelling there: the name in capitals.
#if defined(_WIN32)
  const std::string two_link = dir / "TWO.BIN";
#else
  fs::create_symlink("two.bin", dir / "two-link.bin");
  const std::string two_link = dir / "two-link.bin";
#endif

  const auto guard = [](const std::string& input, const std::string& output) {
    return "The input \"" + input + "\" and output \"" + output + "\" should not be the same!";
  };
  const std::string usage =
      "Name the signature blocks to remove with exactly one of --index, --pub-key and --key-digest.";
  struct Refusal {
    std::vector<std::string> args;  // after "remove-signature -v 2"
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {{"--index", "3", two}, "Signature block index 3 is out of range: a signature sector has blocks 0, 1 and 2."},
      {{"--index", "-1", two}, "Signature block index -1 is out of range: a signature sector has blocks 0, 1 and 2."},
      {{"--index", "2", two}, "There is no valid signature block at index 2 of \"" + two + "\"."},
      {{"--pub-key", test_key("p192-pub"), two},
       "No valid signature block of \"" + two + "\" holds the public key of \"" + test_key("p192-pub") + "\"."},
      {{"--key-digest", p192_hex, two},
       "No valid signature block of \"" + two + "\" holds a public key with the digest " + p192_hex + "."},
      {{"--index", "0", dir / "unsigned.bin"},
       "The data file \"" + (dir / "unsigned.bin") +
           "\" does not end with a signature sector that holds a valid signature block."},
      {{"--pub-key", test_key("p256"), dir / "short.bin"},
       "The data file \"" + (dir / "short.bin") +
           "\" does not end with a signature sector that holds a valid signature block."},
      {{"--key-digest", dir / "digest31.bin", two},
       "The key digest file \"" + (dir / "digest31.bin") +
           "\" holds 31 bytes; a public-key digest is 32 bytes, as digest-sbv2-public-key writes it."},
      {{"--key-digest", p192_hex.substr(2), two},
       "The key digest \"" + p192_hex.substr(2) +
           "\" is neither 64 hexadecimal digits nor a file that can be read (No such file or directory)."},
      {{"--index", "0", "--pub-key", test_key("p256"), two}, usage},
      {{"--index", "0", "--key-digest", p256_digest, two}, usage},
      {{two}, usage},
      {{"--index", "0", "-o", two_link, two}, guard(two, two_link)},
      {{"--index", "0", "-o", dir / "./two.bin", two}, guard(two, dir / "./two.bin")},
      {{"--pub-key", dir / "p256-pub.pem", "-o", dir / "p256-pub.pem", two},
       guard(dir / "p256-pub.pem", dir / "p256-pub.pem")},
      {{"--key-digest", p256_digest, "-o", p256_digest, two}, guard(p256_digest, p256_digest)},
      {{"--pub-key", two, two}, guard(two, two)},
  };
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& name : entries(dir.path())) files.emplace_back(name, read_file(dir / name));
  for (const auto& refusal : refusals) {
    std::vector<std::string> args{"remove-signature", "-v", "2"};
    args.insert(args.end(), refusal.args.begin(), refusal.args.end());
    SCOPED_TRACE(refusal.message);
    const RunResult result = run_cli(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(refusal.message), std::string::npos) << result.err;
    for (const auto& [name, content] : files) EXPECT_EQ(read_file(dir / name), content) << name;
    EXPECT_EQ(entries(dir.path()).size(), files.size());
  }
}

// A key rotation: the block of the retired key goes, the new key's block is appended, and the
// image then passes for a chip that holds the digests of the keys in use, and for no other.
TEST(RemoveSignature, RotationByRemovingThenAppending) {
  TempDir dir;
  const Bytes data = sample_data(20000);
  const std::string image = sign(dir, data, THREE_KEYS);
  const Bytes padded = signed_part(read_file(image));

  const RunResult removed = remove({"--key-digest", digest_file(dir, test_key("p256"), "retired.bin")}, image);
  ASSERT_EQ(removed.status, 0) << removed.err;
  const RunResult appended = run_cli({"sign-data", "-v", "2", "--append-signatures", "-k", test_key("p192"), image});
  ASSERT_EQ(appended.status, 0) << appended.err;
  EXPECT_NE(appended.out.find("Signature sector now has 3 signature blocks."), std::string::npos) << appended.out;

  const Bytes rotated = read_file(image);
  EXPECT_EQ(signed_part(rotated), padded);
  const std::vector<std::string> in_use = {"rsa3072", "p384", "p192"};
  for (std::size_t k = 0; k < 3; ++k) expect_openssl_verifies(block_of(rotated, k), padded, in_use[k]);

  const auto verify_by_digest = [&](const std::vector<std::string>& keys) {
    std::vector<std::string> args{"verify-signature", "-v", "2", "--key-digest"};
    for (const auto& key : keys) args.push_back(digest_file(dir, test_key(key), key + ".digest"));
    args.push_back(image);
    return run_cli(args).status;
  };
  EXPECT_EQ(verify_by_digest({"p192"}), 0);
  EXPECT_EQ(verify_by_digest({"rsa3072", "p384", "p192"}), 0);
  EXPECT_EQ(verify_by_digest({"p256"}), 2);
}

// POSIX only: symbolic links and file modes.
#if !defined(_WIN32)
// In place through a symbolic link: the file it leads to is replaced in its own folder and keeps
// its permission bits, the link stays.
TEST(RemoveSignature, InPlaceFollowsTheLinkAndKeepsTheMode) {
  TempDir dir;
  fs::create_directory(dir.path() / "images");
  const std::string image = sign(dir, sample_data(5000), {"p256", "p384"}, "images/app.bin");
  ASSERT_EQ(::chmod(image.c_str(), 0640), 0);
  fs::create_symlink("images/app.bin", dir.path() / "link.bin");
  const RunResult result = run_exe({"remove-signature", "-v", "2", "--index", "0", dir / "link.bin"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.bin"));
  EXPECT_EQ(entries(dir.path() / "images"), std::vector<std::string>{"app.bin"});
  struct stat info {};
  ASSERT_EQ(::stat(image.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640U);
  EXPECT_EQ(run_exe({"verify-signature", "-v", "2", "-k", test_key("p384"), image}).status, 0);
  EXPECT_EQ(run_exe({"verify-signature", "-v", "2", "-k", test_key("p256"), image}).status, 2);
}
#endif

}  // namespace
}  // namespace tarnsecure::test
