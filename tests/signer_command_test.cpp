// SPDX-License-Identifier: Apache-2.0
// sign-data --signer-command: the openssl command as the signer for every kind of key, what the
// signer is given, and every way it can fail, none of which leaves a file behind.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/bytes.hpp"
#include "sbv2_fixtures.hpp"

namespace tarnsecure::test {
namespace {

using namespace sbv2;

// The openssl command signing the digest it reads on standard input, as a signer command.
std::string openssl_signer(const std::string& key) {
  std::string command = "openssl pkeyutl -sign -inkey " + quoted(test_key(key));
  if (key_kind(key).rsa) {
    // An RSA signature needs PSS padding with a 32-byte salt, and the digest option tells pkeyutl
    // that its input is a SHA-256 digest. For the ECDSA keys pkeyutl needs no options and writes r
    // and s in DER.
    command += " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256";
  }
  return command;
}

// POSIX only, up to the refusals below: the signer commands are POSIX shell commands, which
// Windows runs through cmd.exe.
#if !defined(_WIN32)
std::string signed_line(std::size_t length, const std::string& name, std::size_t blocks) {
  // The length is that of the data after padding, and the block count includes blocks that were in
  // the sector before the run.
  return "Signed " + std::to_string(length) + " bytes of data from \"" + name + "\". Signature sector now has " +
         std::to_string(blocks) + " signature blocks.";
}

std::string padding_line(std::size_t pad_by) {
  return "Padding data contents by " + std::to_string(pad_by) + " bytes so signature sector aligns at sector boundary.";
}

std::vector<std::string> folder_entries(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  // A directory iterator gives entries in no fixed order, so they are sorted to compare with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Signs data.bin of the folder (or appends to an image signed with a P-192 key) with the
// openssl command as the signer, and checks the lines, the layout and, with the openssl
// command, every block.
TEST(SignerCommand, OpensslSignsEveryKindOfKey) {
  // One way of running the command: the length of the unsigned data, whether a block is already
  // present, and whether padding is turned off.
  struct Case {
    std::size_t size;
    bool append;
    bool skip_padding;
  };
  // 1000 bytes need padding, 8192 are aligned and must bring no padding line, and the last case
  // keeps 1000 unaligned bytes as they are.
  const std::vector<Case> cases = {
      {1000, false, false}, {8192, false, false}, {8192, true, false}, {1000, false, true}};
  for (const std::string key : {"rsa3072", "p192", "p256", "p384"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(key + " " + std::to_string(c.size) + (c.append ? " append" : "") +
                   (c.skip_padding ? " skip-padding" : ""));
      TempDir dir;
      const std::string data = dir / "data.bin";
      // From here on this holds the data expected in front of the signature sector. It grows below
      // when the command is to pad, and it stays the plain data when data.bin is itself a signed
      // image.
      Bytes contents = sample_data(c.size, 3);
      std::vector<std::string> expected{banner()};
      if (c.append) {
        write_file(dir / "plain.bin", contents);
        const RunResult first =
            run_cli({"sign-data", "-v", "2", "-k", test_key("p192"), "-o", data, dir / "plain.bin"});
        ASSERT_EQ(first.status, 0) << first.err;
        // Appending first checks the blocks already there, so these two lines come between the
        // banner and the signer's lines.
        expected.insert(expected.end(), {"Signature block 0 is valid (ECDSA).",
                                         "1 valid signature block(s) already present in the signature sector."});
      } else {
        write_file(data, contents);
        if (c.skip_padding) {
          expected.push_back("Skipping sector padding. Data contents are not sector aligned.");
        } else if (c.size % SECTOR != 0) {
          // For 1000 bytes this is 4096 - 1000 = 3096. The outer test keeps an aligned size from
          // yielding a whole sector of padding.
          expected.push_back(padding_line(SECTOR - c.size % SECTOR));
          contents.resize(c.size + SECTOR - c.size % SECTOR, 0xFF);
        }
      }
      // The public key is passed along because the command returns nothing but a signature, while
      // the block also stores the key and the signature is verified against it.
      std::vector<std::string> args{
          "sign-data",    "-v", "2", "--signer-command", openssl_signer(key), "--pub-key", test_key(key + "-pub"), "-o",
          dir / "out.bin"};
      if (c.append) args.push_back("--append-signatures");
      if (c.skip_padding) args.push_back("--skip-padding");
      args.push_back(data);
      const RunResult result = run_cli(args);
      ASSERT_EQ(result.status, 0) << result.err;
      const std::size_t blocks = c.append ? 2 : 1;
      expected.insert(expected.end(), {"Signer commands found...", "1 signing key(s) found.",
                                       signed_line(contents.size(), data, blocks)});
      // The whole output is compared, so an extra, missing or reordered line fails too.
      EXPECT_EQ(lines(result.out), expected);

      const Bytes image = read_file(dir / "out.bin");
      // Checked with an assertion because the block and fill offsets below are derived from this
      // size.
      ASSERT_EQ(image.size(), contents.size() + SECTOR);
      EXPECT_EQ(signed_part(image), contents);
      // The new block is the last one: index 0 in a fresh sector, index 1 after the P-192 block.
      expect_openssl_verifies(block_of(image, blocks - 1), contents, key);
      // The earlier block must still verify after the append, so neither it nor the data it covers
      // may have changed.
      if (c.append) expect_openssl_verifies(block_of(image, 0), contents, "p192");
      // What the blocks leave of the sector, which must still be 0xFF up to the end of the file.
      const std::size_t fill = SECTOR - blocks * BLOCK;
      EXPECT_EQ(slice(image, image.size() - fill, fill), Bytes(fill, 0xFF));
    }
  }
}

// Three commands, each with its public key in order, make the three blocks; without --output
// the data file becomes the signed image.
TEST(SignerCommand, ThreeCommandsMakeThreeBlocks) {
  TempDir dir;
  const std::string data = dir / "app.bin";
  const Bytes contents = sample_data(5000, 4);
  write_file(data, contents);
  // Three different kinds of key, so a command paired with the wrong public key would fail
  // verification.
  const std::vector<std::string> keys{"p384", "rsa3072", "p256"};
  std::vector<std::string> args{"sign-data", "--version", "2"};
  // --signer-command is repeated for each command, while --pub-key is given once with a list. The
  // two are paired by position.
  for (const auto& key : keys) args.insert(args.end(), {"--signer-command", openssl_signer(key)});
  args.push_back("--pub-key");
  for (const auto& key : keys) args.push_back(test_key(key + "-pub"));
  // The data file directly follows the key list, so the last value has to be taken as the input
  // and not as a fourth key.
  args.push_back(data);
  const RunResult result = run_exe(args);
  ASSERT_EQ(result.status, 0) << result.err;
  // 5000 bytes are padded to the next multiple of 4096: 8192 - 5000 = 3192.
  EXPECT_EQ(lines(result.out), (std::vector<std::string>{banner(), padding_line(3192), "Signer commands found...",
                                                         "3 signing key(s) found.", signed_line(8192, data, 3)}));
  const Bytes image = read_file(data);
  ASSERT_EQ(image.size(), 8192 + SECTOR);
  // Signing in place may add to the file but must leave the original 5000 bytes alone.
  EXPECT_EQ(slice(image, 0, 5000), contents);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    SCOPED_TRACE(keys[k]);
    // Block k must verify with key k, which fixes the order of the blocks to that of the options.
    expect_openssl_verifies(block_of(image, k), signed_part(image), keys[k]);
  }
  // Replacing the data file must leave no temporary file beside it.
  EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"app.bin"});
}

// What the signer finds: the digest on standard input and in an owner-only file that is gone
// afterwards, the variables that name the digest and the key, the caller's own environment
// (with stale values of those variables replaced), and its standard error reaching the user.
TEST(SignerCommand, TheSignerSeesTheDigestAndTheVariables) {
  TempDir tmp;
  // A temporary folder of the test's own makes it possible to check where the digest file is
  // created and that nothing stays behind.
  const ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  const ScopedEnv inherited("TARNSECURE_TEST_INHERITED", "from the caller");
  // The signer must see the real digest in this variable, not the value inherited from the caller.
  const ScopedEnv stale("TARNSECURE_DIGEST_HEX", "stale");
  struct Case {
    std::string key;
    std::string algorithm;
    std::string kind;
  };
  // The digest goes with the key: SHA-384 for P-384, and SHA-256 for the other three.
  const std::vector<Case> cases = {{"rsa3072", "sha256", "rsa3072"},
                                   {"p192", "sha256", "ecdsa192"},
                                   {"p256", "sha256", "ecdsa256"},
                                   {"p384", "sha384", "ecdsa384"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    TempDir dir;
    const std::string data = dir / "data.bin";
    write_file(data, sample_data(3000, 5));
    // Quoted once here; the shell joins the quoted folder and the unquoted file name after it into
    // a single word.
    const std::string seen = quoted(dir.path().string());
    // The signer signs the digest file; standard input is kept to be compared with it.
    const std::string command =
        "cat > " + seen + "/stdin.bin; cp \"$TARNSECURE_DIGEST_FILE\" " + seen + "/file.bin; stat -c %a " +
        "\"$TARNSECURE_DIGEST_FILE\" > " + seen + "/mode.txt; printf '%s\\n' \"$TARNSECURE_DIGEST_ALGORITHM\" " +
        "\"$TARNSECURE_DIGEST_HEX\" \"$TARNSECURE_DIGEST_FILE\" \"$TARNSECURE_KEY_KIND\" \"$TARNSECURE_PUB_KEY\" " +
        "\"$TARNSECURE_TEST_INHERITED\" > " + seen + "/variables.txt; echo 'note from the signer' >&2; " +
        openssl_signer(c.key) + " -in \"$TARNSECURE_DIGEST_FILE\"";
    const std::string pub = test_key(c.key + "-pub");
    const RunResult result =
        run_exe({"sign-data", "-v", "2", "--signer-command", command, "--pub-key", pub, "-o", dir / "out.bin", data});
    // A status of 0 also shows that a signature made from the digest file, and not from standard
    // input, is accepted.
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("note from the signer\n"), std::string::npos) << result.err;

    const Bytes image = read_file(dir / "out.bin");
    write_file(dir / "contents.bin", signed_part(image));
    // The expected digest is computed by openssl over the data in the finished image, padding
    // included, and so does not depend on the code under test.
    const std::string digest_text = shell("openssl dgst -" + c.algorithm + " -binary " + quoted(dir / "contents.bin"));
    const Bytes digest(digest_text.begin(), digest_text.end());
    EXPECT_EQ(read_file(dir / "stdin.bin"), digest);
    EXPECT_EQ(read_file(dir / "file.bin"), digest);
    // Read and write for the owner and nothing for anyone else, recorded by the signer while the
    // file existed.
    EXPECT_EQ(shell("cat " + quoted(dir / "mode.txt")), "600\n");
    const std::vector<std::string> variables = lines(shell("cat " + quoted(dir / "variables.txt")));
    // printf wrote one line for each of its six arguments, in the order used by the indexes below.
    ASSERT_EQ(variables.size(), 6U);
    EXPECT_EQ(variables[0], c.algorithm);
    EXPECT_EQ(variables[1], to_hex(digest));
    // The slash keeps a sibling folder whose name merely begins the same from matching.
    EXPECT_TRUE(variables[2].starts_with(tmp.path().string() + "/")) << variables[2];
    // The path was usable while the signer ran and must be gone once the command has returned.
    EXPECT_FALSE(exists(variables[2]));
    EXPECT_EQ(variables[3], c.kind);
    EXPECT_EQ(variables[4], pub);
    EXPECT_EQ(variables[5], "from the caller");
    expect_openssl_verifies(block_of(image, 0), signed_part(image), c.key);
  }
  // The data folders of the rounds were made under TMPDIR as well, but each was removed at the end
  // of its round, so anything found here was left by a run.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Every failure of the signer: status 2, its message, no output, the data file as it was (also
// when it would have been replaced), and no digest file left.
TEST(SignerCommand, FailuresLeaveNoTrace) {
  TempDir tmp;
  const std::string not_verified =
      "Signature verification failed: Invalid Signature\nThe pre-calculated signature has not been signed using the "
      "given public key.";
  // The limit is 1048576 bytes. One case writes 1048577, a single byte over, and another never
  // stops writing, so it ends only if the reader gives up at the limit.
  const std::string too_much =
      "The signer command wrote more than 1048576 bytes (1 MiB) on its standard output; a signature is far shorter.";
  const std::string no_der =
      "The signer command's output is no ECDSA signature: it is not the DER encoding of r and s.";
  // The key selects the public key given to sign-data. The command may sign with a different key,
  // which is how the mismatch case is built.
  struct Case {
    std::string what;
    std::string key;
    std::string command;
    std::string message;
  };
  // The cases go from commands that fail, through output that is empty, too long or malformed, to
  // well-formed signatures by another key or over another digest, which verification alone can
  // reject. Status 127 is the shell's own answer to a program it cannot find.
  const std::vector<Case> cases = {
      {"exit status", "p256", "cat > /dev/null; exit 3", "The signer command ended with status 3."},
      {"no such program", "p256", "exec 2>/dev/null; no-such-signer-program",
       "The signer command ended with status 127."},
      {"terminated", "p256", "kill -TERM $$", "The signer command was ended by signal 15."},
      {"killed", "rsa3072", "kill -KILL $$", "The signer command was ended by signal 9."},
      {"empty", "p384", "cat > /dev/null", "The signer command wrote no signature on its standard output."},
      {"one byte too many", "p256", "head -c 1048577 /dev/zero", too_much},
      {"endless", "rsa3072", "exec cat /dev/zero", too_much},
      {"base64", "p384", openssl_signer("p384") + " | base64",
       no_der + " It is text; a signer that prints base64 needs its output decoded (\"... | base64 -d\")."},
      {"DER and a line end", "p256", openssl_signer("p256") + "; echo", no_der},
      {"short RSA signature", "rsa3072", openssl_signer("rsa3072") + " | head -c 383",
       "The signer command's output is no RSA-3072 signature: it holds 383 bytes, where the signature has 384, most "
       "significant byte first."},
      {"another key", "p256", openssl_signer("p384"), not_verified},
      {"another digest", "rsa3072",
       "cat > /dev/null; printf other | openssl dgst -sha256 -binary | " + openssl_signer("rsa3072"), not_verified},
  };
  for (const auto& c : cases) {
    // Each failure runs twice, with a separate output file and with the data file as the target,
    // since the second could destroy the input.
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(c.what + (in_place ? " in place" : ""));
      TempDir dir;
      const std::string data = dir / "data.bin";
      // 6000 bytes are not aligned and would need 2192 bytes of padding, so the comparison below
      // also shows that a failed run leaves no padding in the data file.
      const Bytes contents = sample_data(6000, 6);
      write_file(data, contents);
      std::vector<std::string> args{
          "sign-data", "-v", "2", "--signer-command", c.command, "--pub-key", test_key(c.key + "-pub")};
      if (!in_place) args.insert(args.end(), {"-o", dir / "out.bin"});
      args.push_back(data);
      // Declared outside the inner scope, so that TMPDIR is restored before the checks while the
      // result stays available.
      RunResult result;
      {
        // The data file's folder is made in the temporary folder too.
        const ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
        result = run_cli(args);
      }
      EXPECT_EQ(result.status, 2);
      // The line end belongs to the search text, so a message with something added to it does not
      // match.
      EXPECT_NE(result.err.find("A fatal error occurred: " + c.message + "\n"), std::string::npos) << result.err;
      EXPECT_EQ(read_file(data), contents);
      EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"data.bin"});
      // The data folder was created before TMPDIR was changed and so is not in here; anything
      // found would be the run's own leftover.
      EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
  }
}
#endif

// Options that do not go with a signer command, and counts that do not pair up, are refused
// before any command runs.
TEST(SignerCommand, RefusedBeforeAnyCommandRuns) {
  TempDir dir;
  const std::string data = dir / "data.bin";
  write_file(data, sample_data(4096));
  write_file(dir / "data.sig", "signature");
  const std::string ran = dir / "ran";
  // The command creates the marker before it signs, so the marker appears even if the signing
  // itself fails.
  const std::string command = "touch " + quoted(ran) + "; " + openssl_signer("p256");
  const std::string pub = test_key("p256-pub");
  struct Case {
    std::string what;
    std::vector<std::string> args;  // after "sign-data"
    std::string message;
  };
  // The messages come in two forms: "Error:" for options that exclude each other or do not fit the
  // version, and "A fatal error occurred:" for counts. With four commands and four keys the
  // pairing is right, and the limit of three blocks is what refuses them.
  const std::vector<Case> cases = {
      {"with --signature",
       {"-v", "2", "--signer-command", command, "--pub-key", pub, "--signature", dir / "data.sig"},
       "Error: --signer-command and --signature are alternatives: a signature comes from a command or from a file."},
      {"with --hsm",
       {"-v", "2", "--signer-command", command, "--pub-key", pub, "--hsm"},
       "Error: --signer-command and --hsm are alternatives: sign with a command or with the HSM."},
      {"with --keyfile",
       {"-v", "2", "--signer-command", command, "-k", test_key("p256")},
       "Error: --signer-command and --keyfile are alternatives: sign with a command or with a key."},
      {"version 1",
       {"-v", "1", "--signer-command", command, "--pub-key", pub},
       "Error: --signer-command is only applicable for Secure Boot V2."},
      {"two commands, one key",
       {"-v", "2", "--signer-command", command, "--signer-command", command, "--pub-key", pub},
       "A fatal error occurred: Number of public keys (1) not equal to the number of signatures (2)."},
      {"one command, two keys",
       {"-v", "2", "--signer-command", command, "--pub-key", pub, pub},
       "A fatal error occurred: Number of public keys (2) not equal to the number of signatures (1)."},
      {"no key",
       {"-v", "2", "--signer-command", command},
       "A fatal error occurred: Number of public keys (0) not equal to the number of signatures (1)."},
      {"four commands",
       {"-v", "2", "--signer-command", command, "--signer-command", command, "--signer-command", command,
        "--signer-command", command, "--pub-key", pub, pub, pub, pub},
       "A fatal error occurred: Number of keys (4) more than the empty signature blocks (3)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"sign-data"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The -o option ends a list such as the one after --pub-key; otherwise the data file would
    // follow that list directly.
    args.insert(args.end(), {"-o", dir / "out.bin", data});
    const RunResult result = run_cli(args);
    // Both forms of refusal end with the same status.
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // Without the marker no command was started, and the check below adds that no output file was
    // created.
    EXPECT_FALSE(exists(ran));
    EXPECT_FALSE(exists(dir / "out.bin"));
  }

  // An image with two blocks has room for one more.
  ASSERT_EQ(
      run_cli({"sign-data", "-v", "2", "-k", test_key("p192"), test_key("p256"), "-o", dir / "two.bin", data}).status,
      0);
  // Two commands and two keys pair up, so the refusal comes from the room in the sector: 3 - 2 = 1
  // empty block. The count therefore has to depend on the blocks already in the image.
  const RunResult full = run_cli({"sign-data", "-v", "2", "-a", "--signer-command", command, "--signer-command",
                                  command, "--pub-key", pub, pub, "-o", dir / "out.bin", dir / "two.bin"});
  EXPECT_EQ(full.status, 2);
  EXPECT_NE(full.err.find("Number of keys (2) more than the empty signature blocks (1)."), std::string::npos)
      << full.err;
  EXPECT_FALSE(exists(ran));
}

}  // namespace
}  // namespace tarnsecure::test
