// Signing in place through the built executable: what the replaced data file becomes.

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace tarnsecure::test
