// SPDX-License-Identifier: Apache-2.0
// image-digest and the signing loop with a signer outside the program (the openssl command),
// and the warning of sign-data on an image that already ends with signature blocks.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/digest.hpp"
#include "sbv2_fixtures.hpp"

namespace tarnsecure::test {
namespace {

using namespace sbv2;

std::string resign_warning(std::size_t blocks) {
  return "Warning: the data file already ends with a signature sector (" + std::to_string(blocks) +
         " valid blocks); it is signed as data. Use --append-signatures to add a block.";
}

// The digest as the openssl command computes it.
Bytes openssl_digest(const std::string& hash, const std::string& path) {
  const std::string digest = shell("openssl dgst -" + hash + " -binary " + quoted(path));
  return Bytes(digest.begin(), digest.end());
}

// What the signer outside does: signs the digest file with the private key.
void openssl_sign_digest(const std::string& key_name, const std::string& digest, const std::string& signature) {
  const KeyKind kind = key_kind(key_name);
  std::string options = " -pkeyopt digest:" + kind.hash;
  if (kind.rsa) options += " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt rsa_mgf1_md:sha256";
  shell("openssl pkeyutl -sign -inkey " + quoted(test_key(key_name)) + " -in " + quoted(digest) + " -out " +
        quoted(signature) + options);
}

// Signs data.bin with a private key into signed.bin: an image that blocks can be appended to.
void make_signed_image(const TempDir& dir, const Bytes& data, const std::vector<std::string>& keys) {
  write_file(dir / "data.bin", data);
  std::vector<std::string> args = {"sign-data", "--version", "2", "--output", dir / "signed.bin", "--keyfile"};
  for (const auto& key : keys) args.push_back(test_key(key));
  args.push_back(dir / "data.bin");
  const RunResult result = run_cli(args);
  ASSERT_EQ(result.status, 0) << result.err;
}

struct LoopCase {
  std::string key;
  std::size_t size;  // of the data
  bool append;       // add the block to an image signed with a P-192 key
  bool hex;          // take the digest from standard output instead of --output
};

// image-digest, the openssl command signing the digest, sign-data with the signature and the
// public key, verify-signature: for each kind of key, fresh and appended, aligned and not.
TEST(ImageDigest, ExternalSignerLoop) {
  const std::vector<LoopCase> cases = {
      {"rsa3072", 1000, false, false}, {"p256", 1000, false, true},  {"p384", 1000, false, false},
      {"rsa3072", 8192, false, true},  {"p256", 8192, false, false}, {"p384", 8192, false, true},
      {"rsa3072", 1000, true, true},   {"p256", 8192, true, false},  {"p384", 8192, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + std::to_string(c.size) + (c.append ? " append" : "") + (c.hex ? " hex" : ""));
    const KeyKind kind = key_kind(c.key);
    TempDir dir;
    const Bytes data = sample_data(c.size);
    std::string to_sign = dir / "data.bin";
    Bytes signed_data = data;  // what the new block signs
    std::vector<std::string> args = {"image-digest", "--version", "2", "--hash", kind.hash};
    if (c.append) {
      make_signed_image(dir, data, {"p192"});
      to_sign = dir / "signed.bin";
      signed_data = signed_part(read_file(to_sign));
      args.push_back("--append-signatures");
    } else {
      write_file(dir / "data.bin", data);
      signed_data.resize((c.size + SECTOR - 1) / SECTOR * SECTOR, 0xFF);
      args.insert(args.end(), {"--padded-output", dir / "padded.bin"});
    }
    if (!c.hex) args.insert(args.end(), {"--output", dir / "digest.bin"});
    args.push_back(to_sign);
    const RunResult digest_run = run_cli(args);
    ASSERT_EQ(digest_run.status, 0) << digest_run.err;
    EXPECT_EQ(digest_run.err, "");
    if (c.hex) {
      const std::string hex = lines(digest_run.out).back();
      EXPECT_EQ(hex.size(), kind.hash == "sha384" ? 96U : 64U);
      Bytes digest;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        digest.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      EXPECT_EQ(to_hex(digest), hex);  // lower case
      write_file(dir / "digest.bin", digest);
    }
    if (!c.append) {
      EXPECT_EQ(read_file(dir / "padded.bin"), signed_data);
      to_sign = dir / "padded.bin";
    }
    write_file(dir / "contents.bin", signed_data);
    EXPECT_EQ(read_file(dir / "digest.bin"), openssl_digest(kind.hash, dir / "contents.bin"));

    openssl_sign_digest(c.key, dir / "digest.bin", dir / "signature.bin");
    std::vector<std::string> sign_args = {
        "sign-data", "--version",    "2", "--signature", dir / "signature.bin", "--pub-key", test_key(c.key + "-pub"),
        "--output",  dir / "out.bin"};
    if (c.append) sign_args.push_back("--append-signatures");
    sign_args.push_back(to_sign);
    const RunResult sign_run = run_cli(sign_args);
    ASSERT_EQ(sign_run.status, 0) << sign_run.err;
    EXPECT_EQ(sign_run.err, "");
    const Bytes image = read_file(dir / "out.bin");
    ASSERT_EQ(image.size(), signed_data.size() + SECTOR);
    EXPECT_EQ(signed_part(image), signed_data);
    const std::size_t new_block = c.append ? 1 : 0;
    expect_openssl_verifies(block_of(image, new_block), signed_data, c.key);
    if (c.append) expect_openssl_verifies(block_of(image, 0), signed_data, "p192");

    const RunResult verify =
        run_cli({"verify-signature", "--version", "2", "--keyfile", test_key(c.key + "-pub"), dir / "out.bin"});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_NE(verify.out.find("Signature block " + std::to_string(new_block) + " verification successful"),
              std::string::npos);
  }
}

// The log lines of image-digest are those of sign-data's steps; the warnings say what
// sign-data will need.
TEST(ImageDigest, LinesAndWarnings) {
  TempDir dir;
  write_file(dir / "short.bin", sample_data(1000));
  write_file(dir / "aligned.bin", sample_data(4096));
  make_signed_image(dir, sample_data(4096), {"p256"});
  const std::string padded_warning =
      "Warning: the digest is that of the data padded by 3096 bytes; sign-data will need the padded file with the "
      "signature. Use --padded-output to write it.";
  const std::string unaligned_warning =
      "Warning: the data is not sector aligned; sign-data refuses a pre-calculated signature for it.";
  const auto digest_line = [](std::size_t length, const std::string& path) {
    return "SHA-256 digest of " + std::to_string(length) + " bytes of data from \"" + path + "\":";
  };

  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string file;
    Bytes contents;  // that the printed digest is of
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  Bytes padded = sample_data(1000);
  padded.resize(4096, 0xFF);
  const Bytes signed_image = read_file(dir / "signed.bin");
  const std::vector<Case> cases = {
      {"padding without --padded-output",
       {},
       dir / "short.bin",
       padded,
       {"Padding data contents by 3096 bytes so signature sector aligns at sector boundary.",
        digest_line(4096, dir / "short.bin")},
       {padded_warning}},
      {"skipped padding",
       {"--skip-padding"},
       dir / "short.bin",
       sample_data(1000),
       {"Skipping sector padding. Data contents are not sector aligned.", digest_line(1000, dir / "short.bin")},
       {unaligned_warning}},
      {"aligned",
       {"--skip-padding"},
       dir / "aligned.bin",
       sample_data(4096),
       {digest_line(4096, dir / "aligned.bin")},
       {}},
      {"appending to an unsigned image",
       {"--append-signatures"},
       dir / "aligned.bin",
       sample_data(4096),
       {"No valid signature blocks found. Discarding --append-signature and proceeding to sign the image afresh.",
        digest_line(4096, dir / "aligned.bin")},
       {}},
      {"appending to a signed image",
       {"-a"},
       dir / "signed.bin",
       sample_data(4096),
       {"Signature block 0 is valid (ECDSA).", "1 valid signature block(s) already present in the signature sector.",
        digest_line(4096, dir / "signed.bin")},
       {}},
      {"a signed image taken whole",
       {},
       dir / "signed.bin",
       signed_image,
       {digest_line(8192, dir / "signed.bin")},
       {resign_warning(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"image-digest", "--version", "2"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.file);
    const RunResult result = run_cli(args);
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> out = {banner()};
    out.insert(out.end(), c.out.begin(), c.out.end());
    out.push_back(to_hex(sha256_digest(c.contents)));
    EXPECT_EQ(lines(result.out), out);
    EXPECT_EQ(lines(result.err), c.err);
  }

  // sha384 with --output: the raw digest, no hexadecimal.
  const RunResult raw =
      run_cli({"image-digest", "--version", "2", "--hash", "sha384", "-o", dir / "digest.bin", dir / "aligned.bin"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(read_file(dir / "digest.bin"), sha384_digest(sample_data(4096)));
  EXPECT_EQ(lines(raw.out).back(), "SHA-384 digest of 4096 bytes of data from \"" + (dir / "aligned.bin") +
                                       "\" written to \"" + (dir / "digest.bin") + "\".");
}

TEST(ImageDigest, RefusalsLeaveEveryFileAlone) {
  TempDir dir;
  make_signed_image(dir, sample_data(4096), {"p192", "p256", "p384"});
  write_file(dir / "data.bin", sample_data(1000));
  write_file(dir / "other.bin", "existing\n");
  // A symbolic link on POSIX systems; Windows' own spelling there: the name in capitals.
#if defined(_WIN32)
  const std::string other_link = dir / "OTHER.BIN";
#else
  fs::create_symlink(dir / "other.bin", dir.path() / "other-link.bin");
  const std::string other_link = dir / "other-link.bin";
#endif
  const Bytes signed_image = read_file(dir / "signed.bin");
  const Bytes data = read_file(dir / "data.bin");
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the fatal error
    int status;
  };
  const std::vector<Case> cases = {
      {{"-a", "-o", dir / "digest.bin", "--padded-output", dir / "padded.bin", dir / "signed.bin"},
       "Up to 3 signature blocks are supported (For VELD-M only 1 signature block is supported).",
       2},
      {{"-o", dir / "./data.bin", dir / "data.bin"},
       "The input \"" + (dir / "data.bin") + "\" and output \"" + (dir / "./data.bin") + "\" should not be the same!",
       2},
      {{"--padded-output", dir / "data.bin", dir / "data.bin"},
       "The input \"" + (dir / "data.bin") + "\" and output \"" + (dir / "data.bin") + "\" should not be the same!",
       2},
      {{"--padded-output", dir / "other.bin", "-o", dir / "other.bin", dir / "data.bin"},
       "The outputs \"" + (dir / "other.bin") + "\" and \"" + (dir / "other.bin") + "\" should not be the same!",
       2},
      {{"--padded-output", other_link, "-o", dir / "other.bin", dir / "data.bin"},
       "The outputs \"" + other_link + "\" and \"" + (dir / "other.bin") + "\" should not be the same!",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"image-digest", "--version", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = run_cli(args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(lines(result.err).back(), "A fatal error occurred: " + c.err);
    EXPECT_EQ(read_file(dir / "signed.bin"), signed_image);
    EXPECT_EQ(read_file(dir / "data.bin"), data);
    EXPECT_EQ(as_text(read_file(dir / "other.bin")), "existing\n");
    EXPECT_FALSE(exists(dir / "digest.bin"));
    EXPECT_FALSE(exists(dir / "padded.bin"));
  }
  // Only version 2 is known to the command.
  EXPECT_NE(run_cli({"image-digest", "--version", "1", dir / "data.bin"}).status, 0);
}

// The two outputs are compared by the file that each will become, also when neither exists yet:
// one spelled relative and one absolute, through a link that leads to nothing yet, through a link
// to their folder. Nothing is written for any of them.
TEST(ImageDigest, TwoOutputsThatWouldBeOneFileAreRefused) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  write_file(dir / "data.bin", sample_data(1000));
  write_file(dir / "old.bin", "existing\n");
  fs::create_hard_link(dir / "old.bin", dir / "old-hard.bin");
  // POSIX only: symbolic links, here and in the pairs below; Windows has spellings of its own.
#if !defined(_WIN32)
  fs::create_symlink("new.bin", dir / "dangling.bin");
  fs::create_directory_symlink(".", dir / "here");
  const std::string here = "here/pad.bin";
#else
  const std::string here = "pad.bin";
#endif
  fs::create_directory(dir / "sub");
  const auto names = [&dir] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir.path())) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  };
  const auto before = names();
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"pad.bin", dir / "pad.bin"}, {dir / "pad.bin", "./pad.bin"}, {"old-hard.bin", "old.bin"}};
#if !defined(_WIN32)
  pairs.insert(pairs.begin() + 2, {{"dangling.bin", "new.bin"},
                                   {"new.bin", dir / "dangling.bin"},
                                   {"here/pad.bin", "pad.bin"},
                                   {"sub/../pad.bin", dir / "here/pad.bin"}});
#else
  pairs.insert(pairs.begin() + 2, {{"sub/../pad.bin", dir / "pad.bin"}, {"PAD.BIN", "sub\\..\\pad.bin"}});
#endif
  for (const auto& [padded, digest] : pairs) {
    SCOPED_TRACE(padded + " and " + digest);
    const RunResult result =
        run_exe({"image-digest", "--version", "2", "--padded-output", padded, "--output", digest, "data.bin"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("A fatal error occurred: The outputs \"" + padded + "\" and \"" + digest +
                              "\" should not be the same!"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(names(), before);
    EXPECT_EQ(as_text(read_file(dir / "old.bin")), "existing\n");
  }
  // Two files of one folder that are not one another are written.
  const RunResult apart =
      run_exe({"image-digest", "--version", "2", "--padded-output", here, "--output", "sub/pad.bin", "data.bin"});
  EXPECT_EQ(apart.status, 0) << apart.err;
  EXPECT_EQ(read_file(dir / "pad.bin").size(), 4096U);
  EXPECT_EQ(read_file(dir / "sub/pad.bin").size(), 32U);
  fs::current_path(previous);
}

// sign-data without --append-signatures warns when the aligned data file already ends with
// valid blocks, and nothing else about its run changes.
TEST(SignV2, ResigningASignedImageWarns) {
  TempDir dir;
  make_signed_image(dir, sample_data(4096), {"p256", "rsa3072"});
  const Bytes two_blocks = read_file(dir / "signed.bin");
  make_signed_image(dir, sample_data(4096), {"p256"});
  const Bytes one_block = read_file(dir / "signed.bin");
  Bytes first_invalid = two_blocks;
  first_invalid[first_invalid.size() - SECTOR] ^= 0x01;  // block 0 loses its magic; block 1 stays valid
  write_file(dir / "short.bin", sample_data(1000));
  ASSERT_EQ(run_cli({"sign-data", "--version", "2", "--skip-padding", "-k", test_key("p256"), "-o", dir / "skip.bin",
                     dir / "short.bin"})
                .status,
            0);
  const Bytes unaligned_signed = read_file(dir / "skip.bin");  // 5096 bytes, ending with a valid sector

  struct Case {
    std::string name;
    Bytes data;
    bool append;
    std::vector<std::string> err;
  };
  const std::vector<Case> cases = {
      {"one block", one_block, false, {resign_warning(1)}},
      {"two blocks", two_blocks, false, {resign_warning(2)}},
      {"appended", one_block, true, {}},
      {"unsigned", sample_data(8192), false, {}},
      {"block 0 invalid", first_invalid, false, {}},
      {"not aligned", unaligned_signed, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "in.bin", c.data);
    std::vector<std::string> args = {"sign-data", "--version", "2", "-k", test_key("p384"), "-o", dir / "out.bin"};
    if (c.append) args.push_back("--append-signatures");
    args.push_back(dir / "in.bin");
    const RunResult result = run_cli(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines(result.err), c.err);
    // The blocks are not reported as they are when they are kept.
    EXPECT_EQ(result.out.find("Signature block 0 is valid") != std::string::npos, c.append);
  }
}

}  // namespace
}  // namespace tarnsecure::test
