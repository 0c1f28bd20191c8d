// SPDX-License-Identifier: Apache-2.0
// The test support's dealings with Windows: processes, the environment and locks through the
// Windows API, with UTF-8 text turned into UTF-16 at its boundary. The suite runs under Wine on
// the build machine, whose POSIX shell runs the commands of shell().
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <utility>

#include "support/test_support.hpp"
#include "tarntool/wide_text.hpp"

namespace tarnsecure::test {

namespace {

// A Windows handle closed when the object goes.
class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&&) = delete;
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  void reset() {
    if (*this) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + tarntool::windows_error_text(GetLastError()));
}

// A file that a child process inherits as one of its standard streams.
Handle inheritable_file(const std::string& path, bool for_writing) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle file(CreateFileW(tarntool::widen(path).c_str(), for_writing ? GENERIC_WRITE : GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                          for_writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) fail("cannot open " + path);
  return file;
}

// One argument of a command line, quoted so that the C runtime's parsing of the command line
// (CommandLineToArgvW's rules) gives it back as it is: backslashes are literal except before a
// double quote, where each is doubled, and the quote itself is escaped.
std::wstring quoted_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

std::wstring command_line(const std::vector<std::string>& words) {
  std::wstring line;
  for (const std::string& word : words) {
    if (!line.empty()) line += L' ';
    line += quoted_argument(tarntool::widen(word));
  }
  return line;
}

// The test's environment with the variables set, as CreateProcessW takes it: sorted by name
// without regard to case, a later variable replacing one of the same name.
std::wstring environment_with(const std::vector<std::pair<std::string, std::string>>& variables) {
  const auto name_of = [](std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); };
  const auto same = [](std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
  };
  std::vector<std::wstring> entries;
  wchar_t* const block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wstring_view(entry).size() + 1) {
    entries.emplace_back(entry);
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : variables) {
    const std::wstring wide_name = tarntool::widen(name);
    std::erase_if(entries, [&](const std::wstring& entry) { return same(name_of(entry), wide_name); });
    entries.push_back(wide_name + L"=" + tarntool::widen(value));
  }
  std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view x = name_of(a);
    const std::wstring_view y = name_of(b);
    return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring result;
  for (const std::wstring& entry : entries) result += entry + L'\0';
  return result + L'\0';
}

// Starts a program with the given standard streams, which it inherits, and no window; with an
// environment block when one is given, the test's own otherwise.
PROCESS_INFORMATION start(const std::string& program, const std::vector<std::string>& words, HANDLE input,
                          HANDLE output, HANDLE error, DWORD flags, std::wstring* environment = nullptr) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  std::wstring line = command_line(words);
  PROCESS_INFORMATION process{};
  if (environment != nullptr) flags |= CREATE_UNICODE_ENVIRONMENT;
  if (!CreateProcessW(tarntool::widen(program).c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                      environment != nullptr ? environment->data() : nullptr, nullptr, &startup, &process)) {
    fail("cannot start " + program);
  }
  return process;
}

std::string text_of(const std::string& path) {
  const Bytes bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// The Windows path of the program built, with the separators Windows prefers.
std::string exe_path() { return fs::path(TARNSECURE_EXE).make_preferred().string(); }

// Wine's kernel32 names the Unix file behind a Windows path (a string that the caller frees
// with HeapFree), even one whose last part does not exist yet.
using UnixNameFunction = char* (*)(const wchar_t*);
UnixNameFunction unix_name_function() {
  static const auto function = reinterpret_cast<UnixNameFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  return function;
}

// The Unix spelling of a Windows path; a part of the path that does not exist yet is kept as it is.
std::string unix_path(const std::string& path) {
  const UnixNameFunction function = unix_name_function();
  if (function == nullptr) throw std::runtime_error("shell() needs Wine: no Unix name for " + path);
  if (char* name = function(tarntool::widen(path).c_str())) {
    std::string unix_name(name);
    HeapFree(GetProcessHeap(), 0, name);
    return unix_name;
  }
  const std::size_t last = path.find_last_of('/');
  if (last == std::string::npos || last < 3) throw std::runtime_error("no Unix name for " + path);
  return unix_path(path.substr(0, last)) + path.substr(last);
}

bool starts_a_path(const std::string& text, std::size_t at) {
  static const std::string BEFORE = " \t\n'\"=<>|;&(";
  return at + 2 < text.size() && std::isalpha(static_cast<unsigned char>(text[at])) && text[at + 1] == ':' &&
         (text[at + 2] == '\\' || text[at + 2] == '/') && (at == 0 || BEFORE.find(text[at - 1]) != std::string::npos);
}

// Whether the word at `at` follows a redirection operator, past its opening quote and blanks.
bool redirected(const std::string& text, std::size_t at) {
  while (at > 0 && (text[at - 1] == '\'' || text[at - 1] == '"' || text[at - 1] == ' ')) --at;
  return at > 0 && (text[at - 1] == '>' || text[at - 1] == '<');
}

// The command for the POSIX shell: "wine" before each Windows program (a path ending in
// ".exe"), and each Windows path (from a drive letter to the next quote, blank or shell
// operator) in its Unix spelling, except the arguments of a Windows program, which take them
// as they are; the files that the shell itself opens for a redirection take the Unix spelling
// there too.
std::string for_unix_shell(const std::string& command) {
  static const std::string AFTER = " \t\n'\"<>|;&)";
  static const std::string COMMAND_ENDS = "|;&(){}\n";
  std::string result;
  char quote = 0;
  bool windows_program = false;  // whether the simple command so far runs one
  std::size_t i = 0;
  while (i < command.size()) {
    const char c = command[i];
    if (!starts_a_path(command, i)) {
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (COMMAND_ENDS.find(c) != std::string::npos) {
        windows_program = false;
      }
      result += c;
      ++i;
      continue;
    }
    std::size_t end = command.find_first_of(AFTER, i);
    if (end == std::string::npos) end = command.size();
    std::string path = command.substr(i, end - i);
    if (windows_program && !redirected(command, i)) {
      result += path;
    } else {
      for (char& part : path) part = part == '\\' ? '/' : part;
      if (path.ends_with(".exe")) {
        result.insert(quote != 0 ? result.size() - 1 : result.size(), "wine ");
        windows_program = true;
      }
      result += unix_path(path);
    }
    i = end;
  }
  return result;
}

}  // namespace

TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("tarnsecure-test-" + std::to_string(random()));
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

namespace {

RunResult run_exe_in(std::wstring* environment, const std::vector<std::string>& args, const std::string& input) {
  TempDir dir;
  const std::string in_path = dir / "stdin";
  const std::string out_path = dir / "stdout";
  const std::string err_path = dir / "stderr";
  write_file(in_path, input);
  std::vector<std::string> words{exe_path()};
  words.insert(words.end(), args.begin(), args.end());
  PROCESS_INFORMATION process{};
  {
    const Handle in = inheritable_file(in_path, false);
    const Handle out = inheritable_file(out_path, true);
    const Handle err = inheritable_file(err_path, true);
    process = start(words.front(), words, in.get(), out.get(), err.get(), CREATE_NO_WINDOW, environment);
  }
  const Handle process_handle(process.hProcess);
  const Handle thread_handle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  RunResult result;
  result.status = static_cast<int>(code);
  result.out = text_of(out_path);
  result.err = text_of(err_path);
  return result;
}

}  // namespace

RunResult run_exe(const std::vector<std::string>& args, const std::string& input) {
  return run_exe_in(nullptr, args, input);
}

RunResult run_exe_with(const std::vector<std::pair<std::string, std::string>>& variables,
                       const std::vector<std::string>& args) {
  std::wstring environment = environment_with(variables);
  return run_exe_in(&environment, args, {});
}

void set_environment(const char* name, const char* value) {
  // The C runtime's copy of the environment and the process's own, which child processes
  // inherit, change together; an empty value removes the variable.
  if (_wputenv_s(tarntool::widen(name).c_str(), value != nullptr ? tarntool::widen(value).c_str() : L"") != 0) {
    throw std::runtime_error(std::string("cannot set ") + name);
  }
}

namespace {

// The exit status and standard output of a command run by the build machine's /bin/sh. Wine
// starts a Unix program, with the standard streams given, but cannot wait for it or learn its
// status: the shell writes its status to a file, under another name first, and the test waits
// for that name.
std::pair<int, std::string> run_unix_shell(const std::string& command) {
  const TempDir dir;
  const std::string out_path = dir / "stdout";
  const std::string status_path = dir / "status";
  const std::string unix_status = unix_path(fs::path(status_path).generic_string());
  const std::string wrapper = "/bin/sh -c \"$1\"; echo $? >\"$2.new\"; mv \"$2.new\" \"$2\"";
  {
    const Handle in = inheritable_file("NUL", false);
    const Handle out = inheritable_file(out_path, true);
    // A Unix program gets no standard streams from a process started without a console window.
    const PROCESS_INFORMATION process =
        start("/bin/sh", {"sh", "-c", wrapper, "sh", for_unix_shell(command), unix_status}, in.get(), out.get(),
              GetStdHandle(STD_ERROR_HANDLE), 0);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  // Guards against a command that never ends: the test's own time limit is shorter.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  auto pause = std::chrono::milliseconds(1);
  while (!fs::exists(status_path)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("command did not end: " + command);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return {std::stoi(text_of(status_path)), text_of(out_path)};
}

}  // namespace

std::string shell(const std::string& command) {
  auto [status, out] = run_unix_shell(command);
  EXPECT_EQ(status, 0) << "command failed: " << command;
  return out;
}

int shell_status(const std::string& command) { return run_unix_shell(command).first; }

FileLock::FileLock(const fs::path& path) {
  const HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("cannot open " + path.string());
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    CloseHandle(file);
    fail("cannot lock " + path.string());
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

FileLock::~FileLock() {
  const auto file = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED whole{};
  UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(file);
}

}  // namespace tarnsecure::test
