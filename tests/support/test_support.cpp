// SPDX-License-Identifier: Apache-2.0
// The part of the test support that every operating system shares; the rest is in
// test_support_posix.cpp and test_support_windows.cpp.
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "tarnsecure/error.hpp"
#include "tarnsecure/tarnsecure.hpp"
#include "tarntool/errors.hpp"

namespace tarnsecure::test {

// Runs the program inside the test process with its output captured, polls for conditions, reads
// and writes whole files, and makes the shared openssl keys. Both capturing functions swap the
// buffers of std::cout and std::cerr, which belong to the whole process, so captures must not
// overlap between threads. Key making combines the file lock, the shell and a rename. Removal of
// the folder takes an error code because an exception leaving a destructor would end the test
// process.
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
    // The buffers in use belong to the local streams, so the old ones must return before unwinding
    // destroys those streams and leaves std::cout with a dangling pointer.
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

RunResult capture(const std::function<void()>& body) {
  // Plain lines even when the tests run on a terminal.
  if (std::getenv("NO_COLOR") == nullptr) set_environment("NO_COLOR", "1");
  std::ostringstream out;
  std::ostringstream err;
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  auto* old_err = std::cerr.rdbuf(err.rdbuf());
  // Its destructor puts the old buffers back on every way out of the inner block, also when body
  // throws something other than tarnsecure::Error, while out and err still exist.
  struct Restore {
    std::streambuf* out;
    std::streambuf* err;
    ~Restore() {
      std::cout.rdbuf(out);
      std::cerr.rdbuf(err);
    }
  };
  RunResult result;
  {
    const Restore restore{old_out, old_err};
    try {
      body();
      result.status = 0;
    } catch (const tarnsecure::Error& e) {
      // As the command line reports it.
      for (const std::string& line : e.lines()) std::cerr << line << '\n';
      result.status = e.exit_status();
    }
  }
  result.out = out.str();
  result.err = err.str();
  return result;
}

bool eventually(const std::function<bool()>& condition) {
  // 6000 sleeps of 10 ms make at least 60 seconds; the call after the loop catches a condition
  // that came true during the last sleep.
  for (int i = 0; i < 6000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

Bytes read_file(const std::string& path) {
  // A file that cannot be opened gives empty bytes here, not an error.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, ByteView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_file(const std::string& path, std::string_view text) { write_file(path, as_bytes(text)); }

bool exists(const std::string& path) { return fs::exists(path); }

// "a\n\nb\n" gives "a", "" and "b": the final line end adds no empty line, and an empty text gives
// no lines.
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
  // Map nodes stay in place as later keys are added, so the returned references remain valid.
  static std::map<std::string, std::string> made;
  if (auto found = made.find(name); found != made.end()) return found->second;
  fs::create_directories(dir);
  const FileLock lock(dir / "lock");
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
    // A name without an entry throws std::out_of_range here.
    std::string command = GENERATE.at(base);
    command.replace(command.find('%'), 1, priv + ".new");
    // Written under another name and then renamed, so that an interrupted command leaves no
    // partial key where exists() would find it.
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
  return made.emplace(name, path).first->second;
}

}  // namespace tarnsecure::test
