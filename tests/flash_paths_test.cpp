// SPDX-License-Identifier: Apache-2.0
// The fast flash-encryption paths against the portable ones, byte for byte, on random keys,
// addresses and lengths; the switch between them; and an interrupted run.

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#if defined(__aarch64__) && defined(__linux__) && !defined(TARNSECURE_PORTABLE_POSIX)
#include <sys/auxv.h>
#endif

#include <csignal>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "flash_encryption/aes_xts_aesni.hpp"
#include "flash_encryption/flash_encryption.hpp"
#include "flash_fixtures.hpp"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace tarnsecure::test {
namespace {

// Many of the kernel's groups of four units and of the fast XTS path's batches.
constexpr std::size_t CHUNK = 64 * 1024;

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t below(std::uint64_t limit) {
    return std::uniform_int_distribution<std::uint64_t>(0, limit - 1)(engine_);
  }
  Bytes bytes(std::size_t length) {
    Bytes data(length);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(below(256));
    return data;
  }

 private:
  std::mt19937_64 engine_;
};

constexpr CipherDirection BOTH_DIRECTIONS[] = {CipherDirection::encrypt, CipherDirection::decrypt};

Bytes tweaked(const Bytes& key, std::uint64_t conf, CipherDirection direction, CipherPath path, Bytes data,
              std::uint64_t address) {
  TweakedAesCipher cipher(key, flash_encryption_tweak_range_bits(conf), direction, path);
  EXPECT_EQ(cipher.uses_kernel(), path == CipherPath::fastest && !portable_path_forced() &&
                                      tweaked_aes_fastest_kernel() != TweakedAesKernel::none);
  cipher.crypt(data, address);
  return data;
}

Bytes xts(const Bytes& key, CipherDirection direction, CipherPath path, Bytes units, std::uint64_t address) {
  XtsFlashCipher cipher(key, direction, path);
  EXPECT_EQ(cipher.uses_batches(), path == CipherPath::fastest && !portable_path_forced());
  cipher.crypt_units(units, address);
  return units;
}

// On a processor with AES-NI (or, on 64-bit ARM Linux, the AES instructions) this build must
// choose its kernel, so that the suite runs both paths; TARNSECURE_FORCE_PORTABLE=1 turns every fast path off.
TEST(FlashPaths, FastPathsAreChosenUnlessForcedPortable) {
  const ScopedEnv unset("TARNSECURE_FORCE_PORTABLE", nullptr);
#if defined(__x86_64__)
  EXPECT_EQ(tweaked_aes_kernel_available(),
            __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1"));
  // __builtin_cpu_supports counts AVX2 and VAES only where the operating system saves the
  // 256-bit registers.
  EXPECT_EQ(tweaked_aes_kernel_runs(TweakedAesKernel::vaes),
            tweaked_aes_kernel_available() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vaes"));
  EXPECT_FALSE(tweaked_aes_kernel_runs(TweakedAesKernel::armce));
#elif defined(__aarch64__) && defined(__linux__) && !defined(TARNSECURE_PORTABLE_POSIX)
  EXPECT_EQ(tweaked_aes_kernel_runs(TweakedAesKernel::armce), (getauxval(AT_HWCAP) & HWCAP_AES) != 0);
  EXPECT_FALSE(tweaked_aes_kernel_available());
#endif
  EXPECT_EQ(tweaked_aes_fastest_kernel(), tweaked_aes_kernel_runs(TweakedAesKernel::vaes)    ? TweakedAesKernel::vaes
                                          : tweaked_aes_kernel_runs(TweakedAesKernel::aesni) ? TweakedAesKernel::aesni
                                          : tweaked_aes_kernel_runs(TweakedAesKernel::armce) ? TweakedAesKernel::armce
                                                                                             : TweakedAesKernel::none);
  const bool kernel_chosen = tweaked_aes_fastest_kernel() != TweakedAesKernel::none;
  const Bytes key32 = sample_bytes(32, 1);
  const U256 range = flash_encryption_tweak_range_bits(0xF);
  EXPECT_EQ(TweakedAesCipher(key32, range, CipherDirection::encrypt).uses_kernel(), kernel_chosen);
  EXPECT_EQ(TweakedAesCipher(key32, range, CipherDirection::encrypt).kernel(), tweaked_aes_fastest_kernel());
  EXPECT_FALSE(TweakedAesCipher(key32, range, CipherDirection::encrypt, CipherPath::portable).uses_kernel());
  EXPECT_TRUE(XtsFlashCipher(key32, CipherDirection::encrypt).uses_batches());
  EXPECT_FALSE(XtsFlashCipher(key32, CipherDirection::encrypt, CipherPath::portable).uses_batches());
  for (const char* value : {"0", "", "yes"}) {
    const ScopedEnv env("TARNSECURE_FORCE_PORTABLE", value);
    EXPECT_EQ(TweakedAesCipher(key32, range, CipherDirection::decrypt).uses_kernel(), kernel_chosen) << value;
    EXPECT_TRUE(XtsFlashCipher(key32, CipherDirection::decrypt).uses_batches()) << value;
  }
  const ScopedEnv env("TARNSECURE_FORCE_PORTABLE", "1");
  EXPECT_TRUE(portable_path_forced());
  EXPECT_FALSE(TweakedAesCipher(key32, range, CipherDirection::decrypt).uses_kernel());
  EXPECT_FALSE(XtsFlashCipher(key32, CipherDirection::decrypt).uses_batches());
}

// Every unit of the flash in one call: the kernel derives each unit's key incrementally
// from the one before, so one pass over all of them checks every carry of the unit number.
TEST(FlashPaths, TweakedAesWholeFlashMatchesThePortablePath) {
  const Bytes key = sample_bytes(32, 2);
  const Bytes data = sample_bytes(VELD_FLASH_LIMIT, 3);
  EXPECT_EQ(tweaked(key, 0xF, CipherDirection::encrypt, CipherPath::fastest, data, 0),
            tweaked(key, 0xF, CipherDirection::encrypt, CipherPath::portable, data, 0));
}

// Random keys, addresses and lengths for every FLASH_CRYPT_CONF value in both directions,
// with starts and ends inside a unit, across the kernel's groups of four units and the
// commands' chunks, and at the end of the flash.
TEST(FlashPaths, TweakedAesMatchesThePortablePath) {
  Random random(0x7EA4ED);
  const std::vector<std::uint64_t> lengths = {16, 32, 48, 112, 128, 144, 16 * 17, CHUNK - 16, CHUNK, CHUNK + 16};
  for (std::uint64_t conf = 0; conf < 16; ++conf) {
    for (const CipherDirection direction : BOTH_DIRECTIONS) {
      const Bytes key = random.bytes(32);
      for (std::size_t i = 0; i < lengths.size() + 4; ++i) {
        const std::uint64_t length = i < lengths.size() ? lengths[i] : 16 * (1 + random.below(3 * CHUNK / 16));
        // Anywhere in the flash; every fourth case ends at its last byte.
        std::uint64_t address = 16 * random.below((VELD_FLASH_LIMIT - length) / 16 + 1);
        if (i % 4 == 3) address = VELD_FLASH_LIMIT - length;
        SCOPED_TRACE("conf " + std::to_string(conf) +
                     (direction == CipherDirection::decrypt ? " decrypt " : " encrypt ") + hex_address(address) +
                     " length " + std::to_string(length));
        const Bytes data = random.bytes(length);
        const Bytes portable = tweaked(key, conf, direction, CipherPath::portable, data, address);
        ASSERT_EQ(tweaked(key, conf, direction, CipherPath::fastest, data, address), portable);
        ASSERT_NE(portable, data);
      }
    }
  }
}

// Each kernel on its own, whichever the fastest path chooses: every FLASH_CRYPT_CONF value in
// both directions, starts and ends inside a unit, and lengths across many of the kernels'
// groups of units.
class TweakedAesKernels : public ::testing::TestWithParam<TweakedAesKernel> {};

TEST_P(TweakedAesKernels, MatchThePortablePath) {
  const TweakedAesKernel kernel = GetParam();
  if (!tweaked_aes_kernel_runs(kernel)) GTEST_SKIP() << "this processor does not run the kernel";
  Random random(0x4E12 + static_cast<std::uint64_t>(kernel));
  const std::vector<std::uint64_t> lengths = {16, 48, 32, 64, 80, 16 * 33, 4096 + 16, 4096 + 32, 3 * 4096 + 48};
  for (std::uint64_t conf = 0; conf < 16; ++conf) {
    for (const CipherDirection direction : BOTH_DIRECTIONS) {
      const Bytes key = random.bytes(32);
      const U256 range = flash_encryption_tweak_range_bits(conf);
      for (std::size_t i = 0; i < lengths.size(); ++i) {
        // Every other case starts inside a unit, so that either end may lie inside one; the
        // last ends at the top of the flash.
        const std::uint64_t length = lengths[i];
        std::uint64_t address = 32 * random.below((VELD_FLASH_LIMIT - length) / 32) + 16 * (i % 2);
        if (i + 1 == lengths.size()) address = VELD_FLASH_LIMIT - length;
        SCOPED_TRACE("conf " + std::to_string(conf) +
                     (direction == CipherDirection::decrypt ? " decrypt " : " encrypt ") + hex_address(address) +
                     " length " + std::to_string(length));
        const Bytes data = random.bytes(length);
        Bytes fast = data;
        TweakedAesCipher cipher(key, range, direction, kernel);
        ASSERT_EQ(cipher.kernel(), kernel);
        cipher.crypt(fast, address);
        ASSERT_EQ(fast, tweaked(key, conf, direction, CipherPath::portable, data, address));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FlashPaths, TweakedAesKernels,
                         ::testing::Values(TweakedAesKernel::aesni, TweakedAesKernel::vaes, TweakedAesKernel::armce),
                         [](const auto& kernel) {
                           switch (kernel.param) {
                             case TweakedAesKernel::vaes:
                               return "VAES";
                             case TweakedAesKernel::armce:
                               return "ARMCE";
                             default:
                               return "AESNI";
                           }
                         });

// A cipher object serves a stream of calls: pieces of any whole number of blocks give what
// one call gives.
TEST(FlashPaths, TweakedAesPiecesMatchOneCall) {
  Random random(0x9D1EC35);
  const Bytes key = random.bytes(32);
  const Bytes data = random.bytes(4096 + 48);
  const std::uint64_t address = 0x3FF0;
  for (const CipherPath path : {CipherPath::fastest, CipherPath::portable}) {
    for (const CipherDirection direction : BOTH_DIRECTIONS) {
      const Bytes whole = tweaked(key, 0xF, direction, path, data, address);
      TweakedAesCipher cipher(key, flash_encryption_tweak_range_bits(0xF), direction, path);
      Bytes pieces = data;
      for (std::size_t pos = 0; pos < pieces.size();) {
        const std::size_t length = std::min<std::size_t>(pieces.size() - pos, 16 * (1 + random.below(20)));
        cipher.crypt(std::span(pieces).subspan(pos, length), address + pos);
        pos += length;
      }
      EXPECT_EQ(pieces, whole) << cipher.path_name()
                               << (direction == CipherDirection::decrypt ? " decrypt" : " encrypt");
    }
  }
}

// Both key sizes, both directions, random addresses and unit counts: one unit, a batch and a
// unit either side of it, several batches, and the last units below the 32-bit limit.
TEST(FlashPaths, AesXtsMatchesThePortablePath) {
  Random random(0xA5E5);
  const std::vector<std::uint64_t> counts = {1, 2, 511, 512, 513, 1024, 1537};
  const std::uint64_t limit = std::uint64_t{1} << 32;
  for (const std::size_t key_length : {32, 64}) {
    for (const CipherDirection direction : BOTH_DIRECTIONS) {
      for (std::size_t i = 0; i < counts.size() + 3; ++i) {
        const Bytes key = random.bytes(key_length);
        const std::uint64_t count = i < counts.size() ? counts[i] : 1 + random.below(2000);
        const std::uint64_t length = count * XTS_DATA_UNIT_SIZE;
        std::uint64_t address = XTS_DATA_UNIT_SIZE * random.below((limit - length) / XTS_DATA_UNIT_SIZE + 1);
        if (i % 3 == 2) address = limit - length;
        SCOPED_TRACE(std::to_string(key_length) + "-byte key" +
                     (direction == CipherDirection::decrypt ? " decrypt " : " encrypt ") + hex_address(address) + ", " +
                     std::to_string(count) + " units");
        const Bytes data = random.bytes(length);
        const Bytes portable = xts(key, direction, CipherPath::portable, data, address);
        ASSERT_EQ(xts(key, direction, CipherPath::fastest, data, address), portable);
        ASSERT_NE(portable, data);
      }
    }
  }
}

// Each AES-XTS kernel that this build holds and this processor runs, called directly, against
// the portable path: the fastest path takes only one of them. Unit counts around the kernels'
// groups (pairs of units, eight tweaks at a time), both key sizes and directions, and the last
// units below the 32-bit limit.
TEST(FlashPaths, EachAesXtsKernelMatchesThePortablePath) {
  struct Kernel {
    std::string name;
    bool runs;
    void (*crypt)(std::uint8_t*, std::size_t, std::uint32_t, const std::uint8_t*, int, bool);
  };
  const bool with_aesni = aesni::xts_kernel_built() && tweaked_aes_kernel_available();
  const std::vector<Kernel> kernels = {
      {"AES-NI", with_aesni, aesni::xts_crypt_units},
      {"VAES", with_aesni && aesni::xts_vaes_kernel_built() && tweaked_aes_kernel_runs(TweakedAesKernel::vaes),
       aesni::xts_crypt_units_vaes},
  };
  Random random(0x5A7E);
  const std::uint64_t limit = std::uint64_t{1} << 32;
  for (const Kernel& kernel : kernels) {
    if (!kernel.runs) continue;
    for (const std::size_t key_length : {32, 64}) {
      for (const CipherDirection direction : BOTH_DIRECTIONS) {
        for (const std::uint64_t count : {1, 2, 3, 7, 8, 9, 16, 17, 100}) {
          const Bytes key = random.bytes(key_length);
          const std::uint64_t length = count * XTS_DATA_UNIT_SIZE;
          const std::uint64_t address = count % 2 == 1
                                            ? limit - length
                                            : XTS_DATA_UNIT_SIZE * random.below((limit - length) / XTS_DATA_UNIT_SIZE);
          SCOPED_TRACE(kernel.name + ", " + std::to_string(key_length) + "-byte key" +
                       (direction == CipherDirection::decrypt ? " decrypt " : " encrypt ") + hex_address(address) +
                       ", " + std::to_string(count) + " units");
          const Bytes data = random.bytes(length);
          Bytes round_keys(aesni::XTS_ROUND_KEYS_SIZE);
          const bool decrypt = direction == CipherDirection::decrypt;
          const int rounds = aesni::xts_expand_keys(key.data(), key.size(), decrypt, round_keys.data());
          Bytes ciphered = data;
          kernel.crypt(ciphered.data(), count, static_cast<std::uint32_t>(address), round_keys.data(), rounds, decrypt);
          ASSERT_EQ(ciphered, xts(key, direction, CipherPath::portable, data, address));
        }
      }
    }
  }
}

// The commands with the environment switch, as a script would run them: the same bytes as
// the fast paths in-process, for data that starts and ends inside units and pieces, and of
// more pieces than there are threads that cipher, so that each of them ciphers pieces that
// do not follow one another.
TEST(FlashPaths, CommandsGiveTheSameBytesOnEitherPath) {
  TempDir dir;
  write_file(dir / "key32.bin", sample_bytes(32, 4));
  write_file(dir / "key64.bin", sample_bytes(64, 5));
  write_file(dir / "data.bin", sample_bytes(5 * FILE_PIECE_SIZE + 16 * 5, 6));
  struct Case {
    std::string key, address;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"key32.bin", "0x10", {"--flash-crypt-conf", "0x5"}},
      {"key32.bin", "0xF0000", {}},
      {"key32.bin", "0x1050", {"-x"}},
      {"key64.bin", "0x30", {"-x"}},
  };
  const std::string exe = TARNSECURE_EXE;
  const ScopedEnv unset("TARNSECURE_FORCE_PORTABLE", nullptr);  // in-process: the fast paths
  for (const auto& c : cases) {
    for (const std::string command : {"encrypt-flash-data", "decrypt-flash-data"}) {
      std::string options;
      for (const auto& option : c.options) options += " " + option;
      SCOPED_TRACE(command + options + " at " + c.address);
      const RunResult fast = run_flash(command, dir / c.key, dir / "data.bin", dir / "fast.bin", c.address, c.options);
      ASSERT_EQ(fast.status, 0) << fast.err;
      shell("TARNSECURE_FORCE_PORTABLE=1 '" + exe + "' " + command + options + " -k '" + dir / c.key + "' -a " +
            c.address + " -o '" + dir / "portable.bin" + "' '" + dir / "data.bin" + "' >/dev/null");
      EXPECT_EQ(read_file(dir / "portable.bin"), read_file(dir / "fast.bin"));
    }
  }
}

// POSIX only: SIGINT, and a pipe to /dev/stdin.
#if !defined(_WIN32)
// The interrupt key in the middle of a stream: the run ends with status 2 and leaves neither
// the output nor a temporary file behind, on either path.
TEST(FlashPaths, InterruptedStreamLeavesNoOutput) {
  TempDir dir;
  write_file(dir / "key.bin", sample_bytes(32, 7));
  const Bytes piece = sample_bytes(1 << 20, 8);
  // A run that ends early must fail the write below, not end the test process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  for (const bool forced : {false, true}) {
    for (const bool aes_xts : {false, true}) {
      SCOPED_TRACE(std::string(aes_xts ? "AES-XTS" : "tweaked-key AES") + (forced ? ", portable" : ""));
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
      posix_spawn_file_actions_addclose(&actions, fds[1]);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      std::vector<std::string> args = {TARNSECURE_EXE, "encrypt-flash-data", "-k",        dir / "key.bin", "-a", "0",
                                       "-o",           dir / "out.bin",      "/dev/stdin"};
      if (aes_xts) args.push_back("-x");
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      std::vector<std::string> env_strings = {"PATH=/usr/bin:/bin"};
      if (forced) env_strings.push_back("TARNSECURE_FORCE_PORTABLE=1");
      std::vector<char*> envp;
      for (auto& entry : env_strings) envp.push_back(entry.data());
      envp.push_back(nullptr);
      pid_t pid = 0;
      ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
      posix_spawn_file_actions_destroy(&actions);
      ::close(fds[0]);
      // A pipe holds far less than this: once the write returns, the run is streaming.
      ASSERT_EQ(::write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      ::kill(pid, SIGINT);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ::close(fds[1]);  // the input stays open until the run has ended
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 2);
      EXPECT_NE(as_text(read_file(dir / "stderr")).find("KeyboardInterrupt: Run cancelled by user."),
                std::string::npos);
      EXPECT_FALSE(exists(dir / "out.bin"));
      // The key and the captured error stream; no temporary file.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    }
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
}
#endif

}  // namespace
}  // namespace tarnsecure::test
