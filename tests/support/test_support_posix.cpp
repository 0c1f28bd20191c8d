// SPDX-License-Identifier: Apache-2.0
// The test support's dealings with a POSIX system: processes, the shell, the environment, locks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "support/test_support.hpp"

namespace tarnsecure::test {

// Starts the built executable with fork and execv, runs shell commands, and locks files with
// flock. The program's output goes to files in a temporary folder, not to pipes, so the parent can
// wait first and read afterwards without a full pipe blocking the child. run_exe does all of this
// in one call, while an ExeProcess runs on until wait() or its destructor reaps it. mkdtemp writes
// the chosen name over the X characters, so the pattern must be a writable string.
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tarnsecure-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

namespace {

std::string slurp(int fd) {
  std::string text;
  std::array<char, 65536> buffer{};
  ssize_t n = 0;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) text.append(buffer.data(), static_cast<std::size_t>(n));
  return text;
}

}  // namespace

RunResult run_exe(const std::vector<std::string>& args, const std::string& input) {
  TempDir dir;
  const std::string in_path = dir / "stdin";
  const std::string out_path = dir / "stdout";
  const std::string err_path = dir / "stderr";
  write_file(in_path, input);
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    std::string exe = TARNSECURE_EXE;
    argv.push_back(exe.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!freopen(in_path.c_str(), "r", stdin) || !freopen(out_path.c_str(), "w", stdout) ||
        !freopen(err_path.c_str(), "w", stderr)) {
      // _exit skips the exit handlers and stdio buffers copied from the parent, which would
      // otherwise run or be flushed a second time.
      _exit(127);
    }
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult result;
  // Follows the shell's convention: exit status 2 stays 2, and an end by SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const Bytes out = read_file(out_path);
  const Bytes err = read_file(err_path);
  result.out.assign(out.begin(), out.end());
  result.err.assign(err.begin(), err.end());
  return result;
}

ExeProcess::ExeProcess(const std::vector<std::string>& args, const std::vector<int>& ignored_signals) {
  const std::string out_path = streams_ / "stdout";
  const std::string err_path = streams_ / "stderr";
  std::vector<std::string> copies{TARNSECURE_EXE};
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once copies is complete, since its growth could move the strings.
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    if (!freopen("/dev/null", "r", stdin) || !freopen(out_path.c_str(), "w", stdout) ||
        !freopen(err_path.c_str(), "w", stderr)) {
      _exit(127);
    }
    // An ignored signal stays ignored across execv, whereas a handler would be reset to the
    // default.
    for (const int signal_number : ignored_signals) ::signal(signal_number, SIG_IGN);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

ExeProcess::~ExeProcess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

void ExeProcess::send(int signal_number) const { ::kill(pid_, signal_number); }

int ExeProcess::wait() {
  int status = 0;
  // A signal handled by the test can interrupt waitpid, which is then simply called again.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

std::string ExeProcess::err() const {
  const Bytes err = read_file(streams_ / "stderr");
  return std::string(err.begin(), err.end());
}

bool process_ended(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name stands in parentheses and may itself contain ')', so the last one counts: in
  // "42 (a) b) Z 1" the state is two characters after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

void set_environment(const char* name, const char* value) {
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

std::string shell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  // Reading to the end comes before pclose, as closing the pipe early could stop a command that is
  // still writing.
  std::string out = slurp(fileno(pipe));
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << "command failed: " << command;
  return out;
}

int shell_status(const std::string& command) { return std::system(command.c_str()); }

// A flock lock lasts while any copy of the descriptor is open, so O_CLOEXEC keeps programs started
// meanwhile from holding it.
FileLock::FileLock(const fs::path& path) : handle_(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
  ::flock(static_cast<int>(handle_), LOCK_EX);
}

FileLock::~FileLock() {
  ::flock(static_cast<int>(handle_), LOCK_UN);
  ::close(static_cast<int>(handle_));
}

}  // namespace tarnsecure::test
