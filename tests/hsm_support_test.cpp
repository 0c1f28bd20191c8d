// SPDX-License-Identifier: Apache-2.0
// Whether --hsm can be served: the build with the PKCS#11 support and the build without.
#include <gtest/gtest.h>

#include "support/hsm_token.hpp"
#include "support/test_support.hpp"
#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure::test {
namespace {

#if defined(TARNSECURE_HSM)

TEST(HsmSupport, IsBuiltIn) {
  const RunResult result = capture([] { require_hsm_support(); });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
}

#else

const std::string BUILD_COMMAND = "cmake -S . -B build -DTARNSECURE_HSM=ON && cmake --build build";

// A POSIX build shows how to build the support in; the Windows program, which cannot have it,
// the other ways to reach a key.
TEST(HsmSupport, WithoutItTheRunEndsWithTheBuildCommandAndStatus1) {
  const RunResult result = capture([] { require_hsm_support(); });
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("PKCS#11 support is not built into this tarnsecure."), std::string::npos);
#if defined(_WIN32)
  EXPECT_NE(result.err.find("The Windows program has none: sign with a key file"), std::string::npos) << result.err;
#else
  EXPECT_NE(result.err.find(BUILD_COMMAND), std::string::npos);
#endif
}

#endif

}  // namespace
}  // namespace tarnsecure::test
