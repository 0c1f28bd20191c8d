// SPDX-License-Identifier: Apache-2.0
// Secure Boot V1 through the command line: sign-data and verify-signature with --version 1.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.hpp"

namespace tarnsecure {
namespace {

namespace fs = std::filesystem;
using test::lines;
using test::read_file;
using test::run_cli;
using test::TempDir;
using test::test_key;
using test::write_file;

// The lines a run printed after the banner.
std::vector<std::string> result_lines(const test::RunResult& result) {
  auto all = lines(result.out);
  if (!all.empty() && all.front().starts_with("tarnsecure v")) all.erase(all.begin());
  return all;
}

std::string damaged(const std::string& pem_path) {
  const Bytes pem = read_file(pem_path);
  const auto all = lines(std::string(pem.begin(), pem.end()));
  return all.front() + "\n" + all.at(1) + "\n" + all.back() + "\n";
}

TEST(SignV1Cli, SignInPlaceThenVerifyWithTheExtractedRawKey) {
  TempDir dir;
  const std::string data = dir / "app.bin";
  write_file(data, "application image");
  auto result = run_cli({"sign-data", "--version", "1", "--keyfile", test_key("p256"), data});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result_lines(result), std::vector<std::string>{"Signed 17 bytes of data from \"" + data + "\"."});
  EXPECT_EQ(read_file(data).size(), 17U + 68U);

  const std::string raw = dir / "public.bin";
  ASSERT_EQ(run_cli({"extract-public-key", "--version", "1", "--keyfile", test_key("p256"), raw}).status, 0);
  for (const std::string& key : {raw, test_key("p256"), test_key("p256-pub")}) {
    result = run_cli({"verify-signature", "--version", "1", "--keyfile", key, data});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result_lines(result), (std::vector<std::string>{"Verifying 17 bytes of data...", "Signature is valid."}));
  }
}

// The output is the data file under another name: the guard refuses it like any output that is
// one of the inputs. Signing in place is asked for by leaving --output out.
TEST(SignV1Cli, OutputGivenAsTheAbsolutePathOfARelativeDataFileIsRefused) {
  TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  write_file(dir / "app.bin", "image");
  const auto result = run_cli({"sign-data", "-v", "1", "-k", test_key("p256"), "--output", dir / "app.bin", "app.bin"});
  const auto in_place = run_cli({"sign-data", "-v", "1", "-k", test_key("p256"), "app.bin"});
  fs::current_path(old);
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("The input \"app.bin\" and output \"" + (dir / "app.bin") + "\" should not be the same!"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(in_place.status, 0) << in_place.err;
  EXPECT_EQ(read_file(dir / "app.bin").size(), 5U + 68U);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

TEST(SignV1Cli, RefusalsEndWithStatusTwoAndWriteNothing) {
  TempDir dir;
  // Unsigned: its last 68 bytes read as version 0 with r = s = 0.
  const std::string data = dir / "app.bin";
  write_file(data, std::string(100, '\0'));
  const std::string out = dir / "signed.bin";
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {{"sign-data", "--version", "1", "--hsm", "--output", out, data},
       "Secure Boot V1 does not support signing using an external Hardware Security Module (HSM)"},
      {{"sign-data", "--version", "1", "--keyfile", test_key("p256"), test_key("p256"), "--output", out, data},
       "Secure Boot V1 only supports one signing key."},
      {{"verify-signature", "--version", "1", "--keyfile", test_key("p256-pub"), data}, "Signature is not valid."},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.message);
    const auto result = run_cli(refusal.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "\nA fatal error occurred: " + refusal.message + "\n");
    EXPECT_FALSE(test::exists(out));
    EXPECT_EQ(read_file(data), Bytes(100, 0));
  }
}

TEST(SignV1Cli, DamagedPublicKeyIsBadInput) {
  // Behind the PUBLIC KEY marker, for V1 verification and for the V2 public-key digest: status 2
  // and a message that says what is wrong, as for a file without any key, not the key reader's
  // note.
  TempDir dir;
  const std::string key = dir / "damaged.pem";
  write_file(key, damaged(test_key("p256-pub")));
  const std::string data = dir / "app.bin";
  write_file(data, std::string(100, 'x'));
  const std::vector<std::vector<std::string>> runs = {
      {"verify-signature", "--version", "1", "--keyfile", key, data},
      {"digest-sbv2-public-key", "--keyfile", key, "--output", dir / "digest.bin"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args.front());
    const auto result = run_cli(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "\nA fatal error occurred: The public key cannot be read: its PEM text (BEGIN PUBLIC KEY) is damaged or "
              "cut short.\n");
    EXPECT_FALSE(test::exists(dir / "digest.bin"));
  }
}

}  // namespace
}  // namespace tarnsecure
