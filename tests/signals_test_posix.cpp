// SPDX-License-Identifier: Apache-2.0
// How a run of the built executable ends when a signal comes: staged outputs go, the terminal
// gets its settings back, and the process ends as the signal would end it (the interrupt key
// as a cancelled run with status 2).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <numeric>
#include <sstream>

#include "common/files.hpp"
#include "support/test_support.hpp"

namespace tarnsecure::test {
namespace {

struct SignalCase {
  int number;
  const char* name;
};

const std::vector<SignalCase> SIGNALS = {{SIGTERM, "TERM"}, {SIGHUP, "HUP"}, {SIGQUIT, "QUIT"}, {SIGINT, "INT"}};

constexpr std::string_view CANCELLED = "KeyboardInterrupt: Run cancelled by user.";

std::vector<std::string> entries(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The size of the output that the process stages in the folder: a file named after out.bin, or
// one without a name that the process holds open there (/proc shows it as "FOLDER/#INODE
// (deleted)"). Nothing while there is none.
std::optional<std::uint64_t> staged_size(const TempDir& dir, int pid) {
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with(".out.bin")) return entry.file_size();
  }
  const std::string unnamed = dir.path().string() + "/#";
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string link = fs::read_symlink(fd.path(), error).string();
    struct stat info {};
    if (!error && link.starts_with(unnamed) && link.ends_with(" (deleted)") && ::stat(fd.path().c_str(), &info) == 0) {
      return static_cast<std::uint64_t>(info.st_size);
    }
  }
  return std::nullopt;
}

bool has_staged_output(const TempDir& dir, int pid) { return staged_size(dir, pid).has_value(); }

// Each way of staging: without a name where the system can, and the named fallback of file
// systems that cannot.
struct Staging {
  const char* name;
  const char* forced;  // TARNSECURE_NAMED_STAGING
};
const std::vector<Staging> STAGINGS = {{"unnamed", nullptr}, {"named", "1"}};

void expect_ended_by(int status, const SignalCase& signal, const std::string& output) {
  if (signal.number == SIGINT) {
    ASSERT_TRUE(WIFEXITED(status)) << signal.name;
    EXPECT_EQ(WEXITSTATUS(status), 2) << signal.name;
    EXPECT_NE(output.find(CANCELLED), std::string::npos) << output;
  } else {
    ASSERT_TRUE(WIFSIGNALED(status)) << signal.name;
    EXPECT_EQ(WTERMSIG(status), signal.number) << signal.name;
  }
}

// The soft and hard limits of the core file size of a running process, as /proc shows them.
std::string core_limit(int pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max core file size")) continue;
    std::istringstream fields(line.substr(std::string_view("Max core file size").size()));
    std::string soft;
    std::string hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "not found";
}

// The write end of a FIFO, opened once the command has opened the read end.
int open_feed(const std::string& fifo) {
  int fd = -1;
  const bool opened = eventually([&] {
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  });
  if (!opened) return -1;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool write_all(int fd, const Bytes& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The flash commands read their data from a FIFO that the test feeds. After one full piece the
// output is staged and the command waits for more: that is when the signal comes.
const Bytes ONE_PIECE(FILE_PIECE_SIZE, 0xA5);
TEST(Signals, StreamingRunLeavesNoStagedOutput) {
  for (const auto& staging : STAGINGS) {
    const ScopedEnv forced("TARNSECURE_NAMED_STAGING", staging.forced);
    for (const bool xts : {false, true}) {
      for (const auto& signal : SIGNALS) {
        SCOPED_TRACE(std::string(staging.name) + ", " +
                     (xts ? "decrypt-flash-data --aes-xts, SIG" : "encrypt-flash-data, SIG") + signal.name);
        TempDir dir;
        write_file(dir / "key.bin", Bytes(32, 0x5A));
        const std::string fifo = dir / "data.fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::vector<std::string> args{
            xts ? "decrypt-flash-data" : "encrypt-flash-data", "-k", dir / "key.bin", "-a", "0", "-o", dir / "out.bin"};
        if (xts) args.push_back("--aes-xts");
        args.push_back(fifo);
        ExeProcess run(args);

        const int feed = open_feed(fifo);
        ASSERT_GE(feed, 0);
        ASSERT_TRUE(write_all(feed, ONE_PIECE));
        ASSERT_TRUE(eventually([&] { return has_staged_output(dir, run.pid()); }));
        // Core dumps are off for the whole run: a dump would hold the key.
        EXPECT_EQ(core_limit(run.pid()), "0 0");

        run.send(signal.number);
        const int status = run.wait();
        ::close(feed);
        expect_ended_by(status, signal, run.err());
        EXPECT_EQ(entries(dir), (std::vector<std::string>{"data.fifo", "key.bin"}));
      }
    }
  }
}

// A signal that the caller ignores (nohup) stays ignored: the run goes on and completes.
TEST(Signals, IgnoredHangupStaysIgnored) {
  TempDir dir;
  write_file(dir / "key.bin", Bytes(32, 0x5A));
  const std::string fifo = dir / "data.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ExeProcess run({"encrypt-flash-data", "-k", dir / "key.bin", "-a", "0", "-o", dir / "out.bin", fifo}, {SIGHUP});
  const int feed = open_feed(fifo);
  ASSERT_GE(feed, 0);
  ASSERT_TRUE(write_all(feed, ONE_PIECE));
  ASSERT_TRUE(eventually([&] { return has_staged_output(dir, run.pid()); }));
  run.send(SIGHUP);
  ASSERT_TRUE(write_all(feed, Bytes(4096, 0xA5)));
  ::close(feed);
  const int status = run.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << run.err();
  EXPECT_EQ(read_file(dir / "out.bin").size(), FILE_PIECE_SIZE + 4096);
}

std::size_t thread_count(int pid) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"), fs::directory_iterator()));
}

// Mid-stream, with pieces being read, ciphered and written on threads of their own: the
// interrupt key or SIGTERM ends every thread, the staged output goes, and the file that it
// would have replaced stays as it was, as does the key.
TEST(Signals, ThreadedStreamEndsAndKeepsTheOldOutput) {
  for (const bool xts : {false, true}) {
    for (const auto& signal : {SIGNALS[0], SIGNALS[3]}) {
      SCOPED_TRACE(std::string(xts ? "encrypt-flash-data --aes-xts, SIG" : "decrypt-flash-data, SIG") + signal.name);
      TempDir dir;
      Bytes key(32);
      std::iota(key.begin(), key.end(), std::uint8_t{0x3C});  // two different halves, as XTS wants
      const Bytes old_output = {'o', 'l', 'd'};
      write_file(dir / "key.bin", key);
      write_file(dir / "out.bin", old_output);
      const std::string fifo = dir / "data.fifo";
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      std::vector<std::string> args{xts ? "encrypt-flash-data" : "decrypt-flash-data",
                                    "-k",
                                    dir / "key.bin",
                                    "-a",
                                    "0x30",
                                    "-o",
                                    dir / "out.bin"};
      if (xts) args.push_back("--aes-xts");
      args.push_back(fifo);
      ExeProcess run(args);

      const int feed = open_feed(fifo);
      ASSERT_GE(feed, 0);
      // Two pieces and a half: the first is written while the next ones are read and ciphered,
      // and the reader then waits for the rest of the third.
      for (int i = 0; i < 2; ++i) ASSERT_TRUE(write_all(feed, ONE_PIECE));
      ASSERT_TRUE(write_all(feed, Bytes(FILE_PIECE_SIZE / 2, 0x5A)));
      ASSERT_TRUE(eventually([&] { return staged_size(dir, run.pid()).value_or(0) > FILE_PIECE_SIZE; }));
      // The reader and at least one cipher thread, which writes what it ciphers.
      EXPECT_GE(thread_count(run.pid()), 2U);

      run.send(signal.number);
      const int status = run.wait();
      ::close(feed);
      expect_ended_by(status, signal, run.err());
      EXPECT_EQ(entries(dir), (std::vector<std::string>{"data.fifo", "key.bin", "out.bin"}));
      EXPECT_EQ(read_file(dir / "out.bin"), old_output);
      EXPECT_EQ(read_file(dir / "key.bin"), key);
    }
  }
}

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// A signal that comes while a signer command runs ends the command and what it started with the
// run; the digest file and the staged output go, the data file stays as it was. One signer
// ignores SIGTERM, as does what it started: they are killed after the grace.
TEST(Signals, SignerCommandEndsWithTheRun) {
  struct Case {
    SignalCase signal;
    bool ignores_term;
  };
  std::vector<Case> cases;
  for (const auto& signal : SIGNALS) cases.push_back({signal, false});
  cases.push_back({SIGNALS.front(), true});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("SIG") + c.signal.name + (c.ignores_term ? ", signer ignores SIGTERM" : ""));
    TempDir dir;
    const Bytes data(5000, 0x3C);
    write_file(dir / "data.bin", data);
    const std::string at = "'" + dir.path().string() + "'";
    // Each file is complete once it has its name.
    const std::string command = std::string(c.ignores_term ? "trap '' TERM; " : "") + "echo $$ > " + at +
                                "/shell.new; mv " + at + "/shell.new " + at + "/shell.pid; echo " +
                                "\"$TARNSECURE_DIGEST_FILE\" > " + at + "/digest.new; mv " + at + "/digest.new " + at +
                                "/digest.path; sleep 300 & echo $! > " + at + "/sleep.new; mv " + at + "/sleep.new " +
                                at + "/sleep.pid; wait";
    ExeProcess run({"sign-data", "-v", "2", "--signer-command", command, "--pub-key", test_key("p256-pub"), "-o",
                    dir / "out.bin", dir / "data.bin"});
    ASSERT_TRUE(eventually([&] { return exists(dir / "sleep.pid") && exists(dir / "digest.path"); })) << run.err();
    const std::string shell_pid = first_line(dir / "shell.pid");
    const std::string sleep_pid = first_line(dir / "sleep.pid");
    const std::string digest_file = first_line(dir / "digest.path");
    EXPECT_TRUE(exists(digest_file));
    EXPECT_TRUE(has_staged_output(dir, run.pid()));  // the contents are copied while they are hashed

    run.send(c.signal.number);
    const int status = run.wait();
    expect_ended_by(status, c.signal, run.err());
    EXPECT_TRUE(eventually([&] { return process_ended(shell_pid) && process_ended(sleep_pid); }));
    EXPECT_FALSE(exists(digest_file));
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"data.bin", "digest.path", "shell.pid", "sleep.pid"}));
    EXPECT_EQ(read_file(dir / "data.bin"), data);
  }
}

// Where the process waits in the system, as /proc shows it ("0" while it runs).
std::string waiting_in(int pid) { return first_line("/proc/" + std::to_string(pid) + "/wchan"); }

// The interrupt key while a FIFO waits for its other end, an input's writer or an output's
// reader, ends the run as any interruption does, not as a failed open.
TEST(Signals, InterruptWhileAFifoWaitsForItsOtherEnd) {
  TempDir dir;
  write_file(dir / "key.bin", Bytes(32, 0x5A));
  write_file(dir / "data.bin", Bytes(64, 0xA5));
  ASSERT_EQ(::mkfifo((dir / "in.fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "out.fifo").c_str(), 0600), 0);
  struct Case {
    std::string what;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"data", {"encrypt-flash-data", "-k", dir / "key.bin", "-a", "0", "-o", dir / "out.bin", dir / "in.fifo"}},
      {"key", {"encrypt-flash-data", "-k", dir / "in.fifo", "-a", "0", "-o", dir / "out.bin", dir / "data.bin"}},
      {"output", {"encrypt-flash-data", "-k", dir / "key.bin", "-a", "0", "-o", dir / "out.fifo", dir / "data.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExeProcess run(c.args);
    ASSERT_TRUE(eventually([&] { return waiting_in(run.pid()) == "wait_for_partner"; }));
    run.send(SIGINT);
    const int status = run.wait();
    expect_ended_by(status, SIGNALS[3], run.err());
    EXPECT_EQ(run.err().find("Interrupted system call"), std::string::npos) << run.err();
    EXPECT_FALSE(exists(dir / "out.bin"));
  }
}

// A run that ends without a chance to clean up (SIGKILL, or a crash such as a signer or a
// provider in the process that dies of SIGSEGV) leaves no staged file beside its output: the
// output is staged without a name, which exists only while the process holds it open. Here the
// signer command brings the run down while the contents are staged.
TEST(Signals, ACrashLeavesNoStagedFile) {
  for (const SignalCase signal : {SignalCase{SIGKILL, "KILL"}, SignalCase{SIGSEGV, "SEGV"}}) {
    for (const bool replacing : {false, true}) {
      SCOPED_TRACE(std::string("SIG") + signal.name + (replacing ? ", replacing out.bin" : ", new out.bin"));
      TempDir dir;
      const Bytes data(5000, 0x3C);
      write_file(dir / "data.bin", data);
      const Bytes old_output = {'o', 'l', 'd'};
      if (replacing) write_file(dir / "out.bin", old_output);
      // The digest file that the signer reads must have a name; it is kept out of the way.
      fs::create_directory(dir.path() / "scratch");
      const ScopedEnv scratch("TMPDIR", (dir / "scratch").c_str());
      const std::string at = "'" + dir.path().string() + "'";
      // Once the staged output is seen, the test lets the signer end the run; a signer left
      // alone by a failed test gives up after a minute.
      const std::string command = "touch " + at + "/signing; n=0; while [ ! -e " + at +
                                  "/go ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n + 1)); done; kill -" + signal.name +
                                  " $PPID";
      const ScopedEnv faults("ASAN_OPTIONS", asan_options_leaving_faults_alone().c_str());
      ExeProcess run({"sign-data", "-v", "2", "--signer-command", command, "--pub-key", test_key("p256-pub"), "-o",
                      dir / "out.bin", dir / "data.bin"});
      ASSERT_TRUE(eventually([&] { return exists(dir / "signing"); })) << run.err();
      EXPECT_TRUE(has_staged_output(dir, run.pid()));
      write_file(dir / "go", std::string_view(""));
      const int status = run.wait();
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), signal.number);
      std::vector<std::string> left = {"data.bin", "go", "scratch", "signing"};
      if (replacing) left.push_back("out.bin");
      std::sort(left.begin(), left.end());
      std::vector<std::string> found = entries(dir);
#if defined(TARNSECURE_PORTABLE_POSIX)
      // Where outputs are staged under a name, nothing can take the staged file of a killed run
      // away: it is left beside the output under its own name, the output untouched.
      if (signal.number == SIGKILL) {
        const auto staged = std::find_if(found.begin(), found.end(),
                                         [](const std::string& name) { return name.starts_with(".out.bin"); });
        EXPECT_NE(staged, found.end());
        if (staged != found.end()) found.erase(staged);
      }
#endif
      EXPECT_EQ(found, left);
      if (replacing) {
        EXPECT_EQ(read_file(dir / "out.bin"), old_output);
      }
      EXPECT_EQ(read_file(dir / "data.bin"), data);
    }
  }
}

#if defined(TARNSECURE_HSM)

constexpr std::string_view PIN_PROMPT = "Please enter the PIN of your HSM:";

// Everything the terminal shows until the text appears or the process ends.
bool read_until(int master, std::string& seen, std::string_view text) {
  return eventually([&] {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(master, buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<std::size_t>(n));
    return seen.find(text) != std::string::npos || (n < 0 && errno == EIO);
  });
}

bool echo_on(int master) {
  termios settings{};
  if (::tcgetattr(master, &settings) != 0) return false;
  return (settings.c_lflag & ECHO) != 0;
}

// At the PIN prompt on a real pseudo-terminal: echo is off while the prompt waits and back on
// however the run ends. The interrupt comes as the terminal's interrupt key.
TEST(Signals, PinPromptGivesTheTerminalItsEchoBack) {
  for (const auto& signal : SIGNALS) {
    SCOPED_TRACE(std::string("SIG") + signal.name);
    TempDir dir;
    write_file(dir / "hsm.ini", "[hsm_config]\npkcs11_lib = " + (dir / "none.so") + "\nslot = 0\nlabel = key\n");
    write_file(dir / "app.bin", std::string(100, 'a'));
    std::vector<std::string> args{
        TARNSECURE_EXE, "sign-data",     "-v",           "2", "--hsm", "--hsm-config", dir / "hsm.ini",
        "-o",           dir / "out.bin", dir / "app.bin"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    std::string seen;
    const bool prompted = read_until(master, seen, PIN_PROMPT) && seen.find(PIN_PROMPT) != std::string::npos;
    if (!prompted) ::kill(pid, SIGKILL);
    int status = 0;
    if (prompted) {
      EXPECT_FALSE(echo_on(master)) << "the PIN is typed without echo";
      if (signal.number == SIGINT) {
        termios settings{};
        ::tcgetattr(master, &settings);
        const char interrupt_key = static_cast<char>(settings.c_cc[VINTR]);
        EXPECT_EQ(::write(master, &interrupt_key, 1), 1);
      } else {
        ::kill(pid, signal.number);
      }
    }
    ::waitpid(pid, &status, 0);
    read_until(master, seen, "\n\n\n-end-");  // the rest of the output, up to the hang-up
    ASSERT_TRUE(prompted) << seen;
    EXPECT_TRUE(echo_on(master));
    ::close(master);
    expect_ended_by(status, signal, seen);
    EXPECT_FALSE(exists(dir / "out.bin"));
  }
}

#endif

}  // namespace
}  // namespace tarnsecure::test
