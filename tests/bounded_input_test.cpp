// SPDX-License-Identifier: Apache-2.0
// Inputs that are small by nature (keys, signatures, public keys, IVs, HSM configurations) are
// read up to a limit: a larger file, a device that never ends or a FIFO is refused with a message
// naming it, and nothing is written.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/files.hpp"
#include "common/tool.hpp"
#include "support/test_support.hpp"

namespace tarnsecure::test {
namespace {

const std::string ZERO = "/dev/zero";

std::string too_large(const std::string& name) {
  return "The file \"" + name + "\" is larger than 1048576 bytes (1 MiB)";
}

TEST(BoundedInput, LargeKeySignatureIvAndConfigFilesAreRefused) {
  TempDir dir;
  const std::string app = dir / "app.bin";
  write_file(app, Bytes(4096, 0x11));
  const std::string big = dir / "big.pem";
  std::string big_text = "-----BEGIN PUBLIC KEY-----\n";
  big_text.resize(SMALL_FILE_LIMIT + 1, 'A');
  write_file(big, big_text);
  const std::string sig64 = dir / "sig.bin";
  write_file(sig64, Bytes(64, 0x01));
  const std::string key32 = dir / "flash-key.bin";
  write_file(key32, Bytes(32, 0x22));
  const std::string out = dir / "out.bin";

  struct Case {
    std::vector<std::string> args;
    std::string refused;
  };
  std::vector<Case> cases = {
      {{"sign-data", "-v", "2", "-k", ZERO, "-o", out, app}, ZERO},
      {{"sign-data", "-v", "2", "-k", big, "-o", out, app}, big},
      {{"sign-data", "-v", "1", "-k", ZERO, "-o", out, app}, ZERO},
      {{"sign-data", "-v", "2", "--pub-key", ZERO, "--signature", sig64, "-o", out, app}, ZERO},
      {{"sign-data", "-v", "2", "--pub-key", test_key("p256-pub"), "--signature", ZERO, "-o", out, app}, ZERO},
      {{"sign-data", "-v", "1", "--pub-key", test_key("p256-pub"), "--signature", ZERO, "-o", out, app}, ZERO},
      {{"sign-data", "-v", "1", "--pub-key", ZERO, "--signature", sig64, "-o", out, app}, ZERO},
      {{"verify-signature", "-v", "2", "-k", ZERO, app}, ZERO},
      {{"verify-signature", "-v", "2", "-k", big, app}, big},
      {{"verify-signature", "-v", "1", "-k", ZERO, app}, ZERO},
      {{"extract-public-key", "-v", "1", "-k", ZERO, out}, ZERO},
      {{"extract-public-key", "-v", "2", "-k", ZERO, out}, ZERO},
      {{"digest-sbv2-public-key", "-k", ZERO, "-o", out}, ZERO},
      {{"digest-private-key", "-k", ZERO, out}, ZERO},
      {{"encrypt-flash-data", "-k", ZERO, "-a", "0", "-o", out, app}, ZERO},
      {{"decrypt-flash-data", "-x", "-k", ZERO, "-a", "0", "-o", out, app}, ZERO},
      {{"digest-secure-bootloader", "-k", key32, "--iv", ZERO, "-o", out, app}, ZERO},
  };
#if defined(TARNSECURE_HSM)
  cases.push_back({{"sign-data", "-v", "2", "--hsm", "--hsm-config", ZERO, "-o", out, app}, ZERO});
  cases.push_back({{"verify-signature", "-v", "2", "--hsm", "--hsm-config", big, app}, big});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + c.args[3]);
    const RunResult result = run_exe(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(too_large(c.refused)), std::string::npos) << result.err;
    EXPECT_FALSE(exists(out));
    EXPECT_EQ(read_file(app), Bytes(4096, 0x11));
  }
}

// A file of exactly the limit is read, and refused for what it holds.
TEST(BoundedInput, AFileOfTheLimitIsRead) {
  TempDir dir;
  const std::string fits = dir / "fits.pem";
  write_file(fits, std::string(SMALL_FILE_LIMIT, 'A'));
  const RunResult result = run_exe({"digest-sbv2-public-key", "-k", fits, "-o", dir / "digest.bin"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find(
                "Verification key does not appear to be an RSA Private or Public key in PEM format. Unsupported."),
            std::string::npos)
      << result.err;
}

TEST(BoundedInput, ReadingStopsOneBytePastTheLimit) {
  InputFile zero = InputFile::open(ZERO);
  EXPECT_THROW(zero.read_small_secret(), FatalError);
  InputFile memory = InputFile::in_memory(Bytes(SMALL_FILE_LIMIT + 1, 7));
  EXPECT_THROW(memory.read_small(), FatalError);
  InputFile fits = InputFile::in_memory(Bytes(SMALL_FILE_LIMIT, 7));
  EXPECT_EQ(fits.read_small().size(), SMALL_FILE_LIMIT);
}

#if defined(TARNSECURE_HSM)

// A provider library that is no regular file is refused before it is opened: a FIFO would
// otherwise keep the run waiting for ever.
TEST(BoundedInput, ProviderLibraryMustBeARegularFile) {
  TempDir dir;
  const std::string fifo = dir / "provider.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir / "provider.so";
  fs::create_directory(folder);
  write_file(dir / "app.bin", Bytes(4096, 0x11));
  for (const std::string& library : {fifo, folder, ZERO}) {
    SCOPED_TRACE(library);
    write_file(dir / "hsm.ini",
               "[hsm_config]\npkcs11_lib = " + library + "\nslot = 0\nlabel = key\ncredentials = 1234\n");
    const RunResult result = run_exe(
        {"sign-data", "-v", "2", "--hsm", "--hsm-config", dir / "hsm.ini", "-o", dir / "out.bin", dir / "app.bin"});
    EXPECT_EQ(result.status, 1);
    const auto err = lines(result.err);
    ASSERT_EQ(err.size(), 2U) << result.err;
    EXPECT_EQ(err[0], "The file \"" + library + "\" is not a PKCS#11 provider library (it is not a regular file).");
    EXPECT_EQ(err[1], "Session establishment failed.");
    EXPECT_FALSE(exists(dir / "out.bin"));
  }
}

#endif

}  // namespace
}  // namespace tarnsecure::test
