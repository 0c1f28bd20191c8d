// SPDX-License-Identifier: Apache-2.0
#include "support/hsm_token.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include "tarntool/errors.hpp"

// LeakSanitizer's suppressions for the test processes: leaks inside a provider library are the
// provider's, not this program's. tpm2-pkcs11 leaks one ASN.1 string in its C_SignInit; the
// quick unwinder stops in libcrypto, before the provider's frames, so that string is named too.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtpm2_pkcs11.so\nleak:ASN1_STRING_set\n"; }

namespace tarnsecure::test {
namespace {

// Debian's folder of this processor's libraries. It is looked in first: under an emulator, the
// machine's own folders show through, with libraries that this program cannot load.
#if defined(__aarch64__)
const std::string MULTIARCH_LIBRARIES = "/usr/lib/aarch64-linux-gnu";
#else
const std::string MULTIARCH_LIBRARIES = "/usr/lib/x86_64-linux-gnu";
#endif

std::string find_module() {
  for (const std::string& path :
       {MULTIARCH_LIBRARIES + "/softhsm/libsofthsm2.so", std::string("/usr/lib/softhsm/libsofthsm2.so"),
        std::string("/usr/lib64/pkcs11/libsofthsm2.so"), std::string("/usr/local/lib/softhsm/libsofthsm2.so")}) {
    if (exists(path)) return path;
  }
  throw std::runtime_error("the provider library of the software token is not installed (Debian package softhsm2)");
}

// The provider library for the machine's own tools, given the tests' own and the provider's
// path inside a folder of libraries: the tests' own, unless those tools cannot load it, as under
// an emulator, where they load the machine's own build of the same provider. The token files
// that it writes are those that the tests' build reads: SoftHSM2 writes its numbers in a fixed
// width and byte order, tpm2-pkcs11 keeps an SQLite database.
std::string tool_module(const std::string& module, const std::string& inside) {
  const std::string found =
      shell("for m in '" + module + "' /usr/lib/*-linux-gnu/" + inside + " /usr/lib/" + inside +
            "; do pkcs11-tool --module \"$m\" -I >/dev/null 2>&1 && { echo \"$m\"; break; }; done");
  return found.empty() ? module : lines(found).at(0);
}

HsmToken provision() {
  static const TempDir dir;  // lives until the process ends
  HsmToken token;
  token.module = find_module();
  token.pin = "pin-Tq7x";
  token.folder = dir.path().string();
  const std::string tokens = dir / "tokens";
  fs::create_directories(tokens);
  write_file(dir / "softhsm2.conf",
             "directories.tokendir = " + tokens + "\nobjectstore.backend = file\nlog.level = ERROR\n");
  setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
  // p11-kit's proxy module finds the provider through its registration: the one of a p11-kit
  // configuration in this folder (read when the tests do not run as root) or the one that the
  // softhsm2 package installs, which names the same library. Other registered providers stay
  // quiet and keep their state here.
  fs::create_directories(dir / "config/pkcs11/modules");
  write_file(dir / "config/pkcs11/modules/softhsm2.module", "module: " + find_module() + "\n");
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("TSS2_LOG", "all+NONE", 1);
  setenv("TPM2_PKCS11_STORE", dir.path().c_str(), 1);

  token.tool_module = tool_module(token.module, "softhsm/libsofthsm2.so");
  detail::make_token_objects(token, token.folder);
  return token;
}

// Reads the child's output until it closes, typing `typed` once `cue` has been shown. A child
// that stays silent for a minute is stopped.
std::string converse(pid_t child, int fd, int input_fd, const std::string& cue, const std::string& typed) {
  std::string output;
  bool answered = false;
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 60000) <= 0) {
      ADD_FAILURE() << "the child process gave no output for a minute:\n" << output;
      ::kill(child, SIGKILL);
      break;
    }
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;  // a terminal whose other side is closed reads EIO
    output.append(buffer, static_cast<std::size_t>(n));
    if (!answered && output.find(cue) != std::string::npos) {
      answered = true;
      if (!typed.empty() && ::write(input_fd, typed.data(), typed.size()) < 0) ADD_FAILURE() << "cannot type";
    }
  }
  return output;
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

[[noreturn]] void finish_child(const std::function<int()>& body) {
  int status = 99;
  try {
    status = body();
  } catch (const std::exception& e) {
    std::cout << "unexpected error: " << e.what() << std::endl;
  }
  std::cout.flush();
  std::cerr.flush();
  ::_exit(status);
}

TpmToken provision_tpm() {
  static const TempDir dir;
  const std::string module = MULTIARCH_LIBRARIES + "/pkcs11/libtpm2_pkcs11.so";
  if (!exists(module) || shell("command -v swtpm || true").empty()) {
    throw std::runtime_error("the TPM token needs the Debian packages swtpm, libtpm2-pkcs11-1, libtss2-tcti-swtpm0");
  }
  hsm_token();  // the quiet settings of other providers
  // tpm2-pkcs11 leaks a little inside its own C_SignInit. Kept loaded to the end of the process,
  // it keeps its name in the leak report, where the suppression below finds it.
  static void* const kept = ::dlopen(module.c_str(), RTLD_NOW | RTLD_NODELETE);
  (void)kept;
  const std::string socket = dir / "tpm.sock";
  fs::create_directories(dir / "state");
  shell("swtpm socket --tpm2 --tpmstate dir='" + (dir / "state") + "' --server type=unixio,path='" + socket +
        "' --ctrl type=unixio,path='" + socket + ".ctrl' --flags not-need-init,startup-clear --daemon --pid file='" +
        (dir / "pid") + "'");
  // The TPM ends with the test process.
  static const struct Stop {
    std::string pid_file;
    ~Stop() { std::system(("kill $(cat '" + pid_file + "') 2>/dev/null").c_str()); }
  } stop{dir / "pid"};
  setenv("TPM2_PKCS11_TCTI", ("swtpm:path=" + socket).c_str(), 1);
  setenv("TPM2_PKCS11_STORE", dir.path().c_str(), 1);
  TpmToken token{module, tool_module(module, "pkcs11/libtpm2_pkcs11.so"), hsm_token().pin};
  const std::string tool = "pkcs11-tool --module '" + token.tool_module + "' ";
  shell(tool + "--init-token --slot-index 0 --label " + TPM_TOKEN_LABEL + " --so-pin so-pin-Zr4 >/dev/null 2>&1");
  shell(tool + "--token-label " + TPM_TOKEN_LABEL + " --login --login-type so --so-pin so-pin-Zr4 --init-pin --pin '" +
        token.pin + "' >/dev/null 2>&1");
  const std::string user = tool + "--token-label " + TPM_TOKEN_LABEL + " --login --pin '" + token.pin + "' ";
  shell(user + "--keypairgen --key-type EC:prime256v1 --label p256 --id 03 >/dev/null 2>&1");
  shell(user + "--keypairgen --key-type EC:secp384r1 --label p384 --id 09 >/dev/null 2>&1");
  shell(user + "--keypairgen --key-type EC:prime256v1 --label always --id 0c --always-auth >/dev/null 2>&1");
  return token;
}

}  // namespace

const TpmToken& tpm_token() {
  static const TpmToken token = provision_tpm();
  return token;
}

const HsmToken& hsm_token() {
  static const HsmToken token = provision();
  return token;
}

ChildRun run_on_terminal(const std::function<int()>& body, const std::string& cue, const std::string& typed) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
  const std::string slave = ::ptsname(master);
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    ::setsid();
    const int fd = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (fd > 2) ::close(fd);
    finish_child(body);
  }
  ChildRun run;
  run.output = converse(pid, master, master, cue, typed);
  run.status = wait_for(pid);
  ::close(master);
  return run;
}

ChildRun run_without_terminal(const std::function<int()>& body, const std::string& input) {
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("no pipe");
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    for (const int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    finish_child(body);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) ADD_FAILURE() << "cannot write";
  ::close(in[1]);
  ChildRun run;
  run.output = converse(pid, out[0], -1, "\x01never shown", "");
  run.status = wait_for(pid);
  ::close(out[0]);
  return run;
}

std::function<int()> tarnsecure_exe(const std::vector<std::string>& args) {
  return [args] {
    std::vector<std::string> copies = args;
    std::string exe = TARNSECURE_EXE;
    std::vector<char*> argv = {exe.data()};
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    return 127;
  };
}

}  // namespace tarnsecure::test
