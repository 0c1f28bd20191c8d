// SPDX-License-Identifier: Apache-2.0
#include "support/test_support.hpp"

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
#include <iostream>
#include <map>
#include <sstream>

#include "tarnsecure/tarnsecure.hpp"

namespace tarnsecure::test {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tarnsecure-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

RunResult run_cli(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  auto* old_err = std::cerr.rdbuf(err.rdbuf());
  RunResult result;
  try {
    result.status = tarnsecure::run(args);
  } catch (...) {
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    throw;
  }
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  result.out = out.str();
  result.err = err.str();
  return result;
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
      _exit(127);
    }
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult result;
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
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    if (!freopen("/dev/null", "r", stdin) || !freopen(out_path.c_str(), "w", stdout) ||
        !freopen(err_path.c_str(), "w", stderr)) {
      _exit(127);
    }
    for (const int signal_number : ignored_signals) ::signal(signal_number, SIG_IGN);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

ExeProcess::~ExeProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

void ExeProcess::send(int signal_number) const { ::kill(pid_, signal_number); }

int ExeProcess::wait() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

std::string ExeProcess::err() const {
  const Bytes err = read_file(streams_ / "stderr");
  return std::string(err.begin(), err.end());
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 6000; ++i) {
    if (condition()) return true;
    ::usleep(10'000);
  }
  return condition();
}

bool process_ended(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

std::string shell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string out = slurp(fileno(pipe));
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << "command failed: " << command;
  return out;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, ByteView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_file(const std::string& path, std::string_view text) { write_file(path, as_bytes(text)); }

bool exists(const std::string& path) { return fs::exists(path); }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) result.push_back(line);
  return result;
}

const std::string& test_key(const std::string& name) {
  // Keys are shared by all test processes of a build and made once, under a lock.
  static const fs::path dir = TEST_KEY_DIR;
  static std::map<std::string, std::string> made;
  if (auto found = made.find(name); found != made.end()) return found->second;
  fs::create_directories(dir);
  const int lock_fd = ::open((dir / "lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ::flock(lock_fd, LOCK_EX);
  const std::string base = name.ends_with("-pub") ? name.substr(0, name.size() - 4) : name;
  const std::string priv = (dir / (base + ".pem")).string();
  if (!exists(priv)) {
    static const std::map<std::string, std::string> GENERATE = {
        {"rsa3072", "openssl genrsa -traditional -out '%' 3072"},
        {"rsa2048", "openssl genrsa -traditional -out '%' 2048"},
        {"rsa4096", "openssl genrsa -traditional -out '%' 4096"},
        {"p192", "openssl ecparam -name prime192v1 -genkey -noout -out '%'"},
        {"p256", "openssl ecparam -name prime256v1 -genkey -noout -out '%'"},
        {"p384", "openssl ecparam -name secp384r1 -genkey -noout -out '%'"},
        {"p521", "openssl ecparam -name secp521r1 -genkey -noout -out '%'"},
        {"secp256k1", "openssl ecparam -name secp256k1 -genkey -noout -out '%'"},
        {"ed25519", "openssl genpkey -algorithm ed25519 -out '%'"},
    };
    std::string command = GENERATE.at(base);
    command.replace(command.find('%'), 1, priv + ".new");
    shell(command + " 2>/dev/null");
    fs::rename(priv + ".new", priv);
  }
  std::string path = priv;
  if (name != base) {
    path = (dir / (name + ".pem")).string();
    if (!exists(path)) {
      shell("openssl pkey -in '" + priv + "' -pubout -out '" + path + ".new' 2>/dev/null");
      fs::rename(path + ".new", path);
    }
  }
  ::flock(lock_fd, LOCK_UN);
  ::close(lock_fd);
  return made.emplace(name, path).first->second;
}

}  // namespace tarnsecure::test
