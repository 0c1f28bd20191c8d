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

TEST(HsmSupport, WithoutItTheRunEndsWithTheBuildCommandAndStatus1) {
  const RunResult result = capture([] { require_hsm_support(); });
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("PKCS#11 support is not built into this tarnsecure."), std::string::npos);
  EXPECT_NE(result.err.find(BUILD_COMMAND), std::string::npos);
}

#endif

}  // namespace
}  // namespace tarnsecure::test
