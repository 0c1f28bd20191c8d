// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.hpp"

namespace tarnsecure::test {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The outcome of one run: exit status and what went to each stream.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a command in-process through the callable entry, with the program's failure reporting.
RunResult run_cli(const std::vector<std::string>& args);

// Runs body with standard output and error captured. A tarnsecure::Error gives its lines on
// standard error and its status, as the command line reports it; other errors pass on to the
// caller.
RunResult capture(const std::function<void()>& body);

// Runs the built executable with the given arguments and standard input.
RunResult run_exe(const std::vector<std::string>& args, const std::string& input = {});

#if defined(_WIN32)
// Windows only. The same, with variables set for the program alone ("NAME", "VALUE"), so that
// the test's own environment stays as it is: a temporary folder that no test can use, say.
RunResult run_exe_with(const std::vector<std::pair<std::string, std::string>>& variables,
                       const std::vector<std::string>& args);
#endif

#if !defined(_WIN32)
// POSIX only, as are the signals it takes.
// The built executable started in the background with the given arguments, and with the given
// signals ignored as a caller such as nohup would leave them; its standard output and error go
// to files of their own, standard input is empty. A process still running when the object goes
// is killed.
class ExeProcess {
 public:
  explicit ExeProcess(const std::vector<std::string>& args, const std::vector<int>& ignored_signals = {});
  ~ExeProcess();
  ExeProcess(const ExeProcess&) = delete;
  ExeProcess& operator=(const ExeProcess&) = delete;

  int pid() const { return pid_; }
  void send(int signal_number) const;
  // Waits for the end of the process and returns its wait status.
  int wait();
  std::string err() const;

 private:
  TempDir streams_;
  int pid_ = -1;
  bool reaped_ = false;
};
#endif

// Polls the condition until it holds; false only when it never does within a minute, which
// guards a test against hanging rather than measuring time.
bool eventually(const std::function<bool()>& condition);

#if !defined(_WIN32)
// POSIX only (it reads /proc).
// Whether the process (a pid in decimal) is gone, or has ended and waits only to be reaped by
// whoever adopted it.
bool process_ended(const std::string& pid);
#endif

// Sets (or, with nullptr, removes) an environment variable of this process.
void set_environment(const char* name, const char* value);

// Sets (or, with nullptr, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set_environment(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { set_environment(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// AddressSanitizer's handler reports a segmentation fault and exits with a status of its own: a
// test that wants the system to end a crashing program, as it does without a sanitizer, sets the
// value of ASAN_OPTIONS that this gives for the program's environment.
inline std::string asan_options_leaving_faults_alone() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return (options != nullptr && *options != '\0' ? std::string(options) + ":" : std::string()) + "handle_segv=0";
}

// Runs a POSIX shell command; fails the test when it does not succeed. Returns standard output.
// A Windows build runs it under Wine with the build machine's /bin/sh: the Windows paths in the
// command (those that begin with a drive letter) are given to the shell in their Unix spelling,
// and a Windows program among them (a path ending in ".exe") is started through wine.
std::string shell(const std::string& command);

// Runs a shell command as shell() does, and returns its status (0 for success) without judging it.
int shell_status(const std::string& command);

Bytes read_file(const std::string& path);
void write_file(const std::string& path, ByteView data);
void write_file(const std::string& path, std::string_view text);
bool exists(const std::string& path);

// Lines of a text, without their line ends.
std::vector<std::string> lines(const std::string& text);

// An exclusive lock on a file, made when missing, held for the life of the object: one process
// of the test run at a time goes on.
class FileLock {
 public:
  explicit FileLock(const fs::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::intptr_t handle_;
};

// Keys made once per test run by the openssl command, as PEM files:
// "rsa3072", "rsa2048", "p192", "p256", "p384", "p521", "ed25519" (private keys, traditional
// form where there is one) and the same names with "-pub" (SubjectPublicKeyInfo).
const std::string& test_key(const std::string& name);

}  // namespace tarnsecure::test
