// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tarntool/version.hpp"

namespace tarnsecure {
namespace {

using test::run_exe;

// Runs the built program and checks what its caller sees: exit status, standard output and
// standard error, for help, usage errors, a fatal error and a success. The runs are independent,
// and result is simply reused for each.
TEST(Executable, ExitStatusesAndStreams) {
  test::TempDir dir;
  const std::string banner = "tarnsecure v" + std::string(tarntool::version()) + "\n";

  auto result = run_exe({});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.out.starts_with("Usage: tarnsecure [OPTIONS] COMMAND [ARGS]..."));
  EXPECT_EQ(result.err, "");

  // A known command prints the banner even when its arguments are then refused.
  result = run_exe({"signature-info-v2"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, banner);
  EXPECT_EQ(test::lines(result.err).size(), 1U);

  // Without a known command there is no banner, only the error line.
  result = run_exe({"no-such-command"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(test::lines(result.err).size(), 1U);

  test::write_file(dir / "short.bin", "x");
  result = run_exe({"signature-info-v2", dir / "short.bin"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, banner);
  EXPECT_EQ(result.err,
            "\nA fatal error occurred: Invalid datafile. Data size should be non-zero & a multiple of 4096.\n");

  // Same command as before, but whole 4096-byte data: an absent signature is reported and still
  // counts as success.
  test::write_file(dir / "unsigned.bin", std::string(4096, '\xff'));
  result = run_exe({"signature-info-v2", dir / "unsigned.bin"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, banner + "Signature block 0 absent/invalid. Skipping checking next blocks...\n");
}

}  // namespace
}  // namespace tarnsecure
