// SPDX-License-Identifier: Apache-2.0
// Inputs that are small by nature (keys, signatures, public keys, IVs, HSM configurations) are
// read up to a limit: a larger file, a device that never ends or a FIFO is refused with a message
// naming it, and nothing is written.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "common/files.hpp"
#include "common/tool.hpp"
#include "support/test_support.hpp"

namespace tarnsecure::test {
namespace {

const std::string ZERO = "/dev/zero";
// Windows names no device that never ends by a path: there, what would read one is left out.
#if defined(_WIN32)
constexpr bool ENDLESS_DEVICE = false;
#else
constexpr bool ENDLESS_DEVICE = true;
#endif

bool reads_endless_device(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), ZERO) != args.end();
}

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
    if (!ENDLESS_DEVICE && reads_endless_device(c.args)) continue;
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
  if (ENDLESS_DEVICE) {
    InputFile zero = InputFile::open(ZERO);
    EXPECT_THROW(zero.read_small_secret(), FatalError);
  }
  InputFile memory = InputFile::in_memory(Bytes(SMALL_FILE_LIMIT + 1, 7));
  EXPECT_THROW(memory.read_small(), FatalError);
  InputFile fits = InputFile::in_memory(Bytes(SMALL_FILE_LIMIT, 7));
  EXPECT_EQ(fits.read_small().size(), SMALL_FILE_LIMIT);
}

// ---- Data files: images of at most 4 GiB, bootloaders of at most 16 MiB ----

std::string image_too_large(const std::string& name) {
  return "The data file \"" + name +
         "\" is larger than 4294967296 bytes (4 GiB), the limit for signing, digesting and reading images.";
}

std::string bootloader_too_large(const std::string& name) {
  return "The data file \"" + name +
         "\" is larger than 16777216 bytes (16 MiB), the limit for the secure bootloader digest.";
}

// Every command that reads an image, with the data file last and out.bin of the folder as its
// output.
std::vector<std::vector<std::string>> image_commands(const TempDir& dir) {
  const std::string out = dir / "out.bin";
  return {
      {"signature-info-v2"},
      {"verify-signature", "-v", "2", "-k", test_key("p256-pub")},
      {"verify-signature", "-v", "1", "-k", test_key("p256-pub")},
      {"image-digest", "-v", "2", "--padded-output", out},
      {"sign-data", "-v", "2", "-k", test_key("p256"), "-o", out},
      {"sign-data", "-v", "1", "-k", test_key("p256"), "-o", out},
  };
}

// Files past the limit are refused at once by their size, before anything is read: sparse
// files, which take no room on the disk.
TEST(BoundedInput, DataFilesPastTheirLimitAreRefused) {
  TempDir dir;
  const std::string image = dir / "image.bin";
  const std::string bootloader = dir / "bootloader.bin";
  write_file(image, "");
  fs::resize_file(image, (std::uintmax_t{4} << 30) + 1);
  write_file(bootloader, "");
  fs::resize_file(bootloader, (std::uintmax_t{16} << 20) + 1);
  write_file(dir / "key.bin", Bytes(32, 0x5A));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases;
  for (auto args : image_commands(dir)) {
    args.push_back(image);
    cases.push_back({args, image_too_large(image)});
  }
  cases.push_back({{"digest-secure-bootloader", "-k", dir / "key.bin", "-o", dir / "out.bin", bootloader},
                   bootloader_too_large(bootloader)});
  // A device that never ends is read up to the limit, without holding it.
  cases.push_back(
      {{"digest-secure-bootloader", "-k", dir / "key.bin", "-o", dir / "out.bin", ZERO}, bootloader_too_large(ZERO)});
  for (const auto& c : cases) {
    if (!ENDLESS_DEVICE && reads_endless_device(c.args)) continue;
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const RunResult result = run_exe(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("A fatal error occurred: " + c.message), std::string::npos) << result.err;
    EXPECT_FALSE(exists(dir / "out.bin"));
  }
}

// POSIX only: a memory limit set by ulimit, FIFOs, /proc and SIGINT.
#if !defined(_WIN32)
// The built executable under a limit of its address space, as a child shell's ulimit -v sets
// it, with standard output and error in files of the folder.
class LimitedRun {
 public:
  LimitedRun(const TempDir& dir, const std::vector<std::string>& args) : out_(dir / "stdout"), err_(dir / "stderr") {
    std::vector<std::string> words{"sh", "-c", LIMITED_EXEC, TARNSECURE_EXE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!std::freopen("/dev/null", "r", stdin) || !std::freopen(out_.c_str(), "w", stdout) ||
          !std::freopen(err_.c_str(), "w", stderr)) {
        ::_exit(127);
      }
      ::execv("/bin/sh", argv.data());
      ::_exit(127);
    }
  }
  ~LimitedRun() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LimitedRun(const LimitedRun&) = delete;
  LimitedRun& operator=(const LimitedRun&) = delete;

  pid_t pid() const { return pid_; }
  bool banner_shown() const { return as_text(read_file(out_)).starts_with("tarnsecure v"); }
  // Bytes the process has read, where the system lets the test see it.
  std::optional<std::uint64_t> bytes_read() const {
    std::ifstream io("/proc/" + std::to_string(pid_) + "/io");
    std::string field;
    std::uint64_t value = 0;
    while (io >> field >> value) {
      if (field == "rchar:") return value;
    }
    return std::nullopt;
  }
  // The wait status once the process has ended; nothing when it has not ended within a minute,
  // which only guards the test against a hang.
  std::optional<int> ended() {
    int status = 0;
    ended_ = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    return ended_ ? std::optional<int>(status) : std::nullopt;
  }
  std::string err() const { return std::string(as_text(read_file(err_))); }

 private:
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves far more address space than any limit would leave it.
  static constexpr const char* LIMITED_EXEC = "exec \"$0\" \"$@\"";
#else
  static constexpr const char* LIMITED_EXEC = "ulimit -v 131072 && exec \"$0\" \"$@\"";
#endif
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

// A data file that never ends, a device or a FIFO fed for ever, is read in pieces within a
// memory limit of 128 MiB, and the interrupt key ends the run while it is read: a cancelled run,
// no output. (Refusing it at 4 GiB is the size check above; here the run is interrupted well
// before.)
TEST(BoundedInput, EndlessDataFilesAreReadInBoundedPiecesAndInterruptible) {
#if defined(TARNSECURE_TESTS_EMULATED)
  GTEST_SKIP() << "under an emulator the address-space limit bounds the emulator, which reserves more than 128 MiB "
                  "for itself and cannot start under it";
#endif
  ::signal(SIGPIPE, SIG_IGN);  // the feeder of the FIFO writes on after the reader is gone
  for (const bool fifo : {false, true}) {
    TempDir streams;
    for (auto args : image_commands(streams)) {
      SCOPED_TRACE(args[0] + (args.size() > 2 ? " " + args[1] + " " + args[2] : "") +
                   (fifo ? " from a FIFO" : " from /dev/zero"));
      TempDir dir;
      const std::string source = fifo ? dir / "data.fifo" : ZERO;
      if (fifo) {
        ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
      }
      args.push_back(source);
      for (auto& arg : args) {
        if (arg == streams / "out.bin") arg = dir / "out.bin";
      }
      LimitedRun run(dir, args);
      std::atomic<std::uint64_t> fed{0};
      std::thread feeder;
      if (fifo) {
        feeder = std::thread([&] {
          // Opened once the run has opened the other end; never waiting for a run that ended.
          int fd = -1;
          if (!eventually([&] { return (fd = ::open(source.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; })) {
            return;
          }
          ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
          const Bytes zeros(1 << 16, 0);
          while (::write(fd, zeros.data(), zeros.size()) > 0) fed += zeros.size();
          ::close(fd);
        });
      }
      // Past the memory limit: a run that held what it read would have failed by then.
      constexpr std::uint64_t WELL_UNDER_WAY = std::uint64_t{192} << 20;
      const bool reading = eventually([&] {
        if (fifo) return fed.load() > WELL_UNDER_WAY;
        const auto read = run.bytes_read();
        return run.banner_shown() && (!read || *read > WELL_UNDER_WAY);
      });
      EXPECT_TRUE(reading);
      ::kill(run.pid(), SIGINT);
      const std::optional<int> status = run.ended();
      if (feeder.joinable()) feeder.join();
      ASSERT_TRUE(status.has_value()) << "still running";
      ASSERT_TRUE(WIFEXITED(*status)) << run.err();
      EXPECT_EQ(WEXITSTATUS(*status), 2) << run.err();
      EXPECT_NE(run.err().find("KeyboardInterrupt: Run cancelled by user."), std::string::npos) << run.err();
      EXPECT_FALSE(exists(dir / "out.bin"));
    }
  }
}
#endif

#if defined(TARNSECURE_HSM)

// A provider library that is no regular file is refused before it is opened: a FIFO would
// otherwise keep the run waiting for ever. Windows has no FIFOs or devices by such paths: there,
// the folder alone.
TEST(BoundedInput, ProviderLibraryMustBeARegularFile) {
  TempDir dir;
  const std::string folder = dir / "provider.so";
  fs::create_directory(folder);
  std::vector<std::string> libraries = {folder};
#if !defined(_WIN32)
  const std::string fifo = dir / "provider.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  libraries.insert(libraries.end(), {fifo, ZERO});
#endif
  write_file(dir / "app.bin", Bytes(4096, 0x11));
  for (const std::string& library : libraries) {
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
