// SPDX-License-Identifier: Apache-2.0
// Signing in place through the built executable: what the replaced data file becomes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#include "support/test_support.hpp"

namespace tarnsecure::test {
namespace {

mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

struct InPlaceSigning {
  std::string version;
  std::string key;
};

const std::vector<InPlaceSigning> IN_PLACE_SIGNINGS = {{"1", "p256"}, {"2", "rsa3072"}, {"2", "p384"}};

// A set-user-ID image signed in place must not stay set-user-ID: the new file belongs to whoever
// signed it, often root in a pipeline.
TEST(InPlaceSigning, SpecialModeBitsAreDropped) {
  for (const auto& signing : IN_PLACE_SIGNINGS) {
    for (const auto& [before, after] : std::vector<std::pair<mode_t, mode_t>>{{04755, 0755}, {06750, 0750}}) {
      TempDir dir;
      const std::string data = dir / "app.bin";
      write_file(data, std::string(5000, 'a'));
      ASSERT_EQ(::chmod(data.c_str(), before), 0);
      const RunResult result = run_exe({"sign-data", "-v", signing.version, "-k", test_key(signing.key), data});
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_GT(read_file(data).size(), 5000U);
      EXPECT_EQ(mode_of(data), after) << "version " << signing.version << ", mode " << std::oct << before;
    }
  }
}

Bytes large_image(std::size_t size) {
  Bytes data(size);
  std::mt19937 generator(7);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(generator());
  return data;
}

// SIGKILL cannot be handled: whenever it comes during an in-place signing, the data file must
// be the original or the complete signed image, never something in between. The moments are
// drawn at random over the length of an undisturbed run; the outcome is checked, not the timing.
TEST(InPlaceSigning, KilledAtAnyMomentLeavesTheOriginalOrTheSignedImage) {
  const Bytes original = large_image(24 * 1024 * 1024);
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 generator(seed);
  for (const auto& signing : IN_PLACE_SIGNINGS) {
    SCOPED_TRACE("version " + signing.version + ", " + signing.key);
    TempDir dir;
    const std::string data = dir / "app.bin";
    write_file(data, original);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run_exe({"sign-data", "-v", signing.version, "-k", test_key(signing.key), data}).status, 0);
    const auto run_time = std::chrono::steady_clock::now() - started;
    const Bytes signed_once = read_file(data);
    ASSERT_GT(signed_once.size(), original.size());

    std::uniform_int_distribution<long long> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(run_time).count() * 6 / 5);
    for (int round = 0; round < 5; ++round) {
      write_file(data, original);
      ExeProcess run({"sign-data", "-v", signing.version, "-k", test_key(signing.key), data});
      std::this_thread::sleep_for(std::chrono::microseconds(moment(generator)));
      run.send(SIGKILL);
      run.wait();
      const Bytes after = read_file(data);
      if (after == original) continue;
      ASSERT_EQ(after.size(), signed_once.size()) << "round " << round;
      EXPECT_TRUE(std::equal(original.begin(), original.end(), after.begin())) << "round " << round;
      if (signing.version == "1") {
        EXPECT_EQ(after, signed_once) << "round " << round;  // deterministic signatures
      } else {
        const RunResult check = run_exe({"verify-signature", "-v", "2", "-k", test_key(signing.key), data});
        EXPECT_EQ(check.status, 0) << "round " << round << ": " << check.err;
      }
    }
  }
}

}  // namespace
}  // namespace tarnsecure::test
