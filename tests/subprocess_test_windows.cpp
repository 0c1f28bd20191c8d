// SPDX-License-Identifier: Apache-2.0
// The runner of shell commands on Windows, through cmd.exe: output byte for byte, input and
// output at the same time, a command that does not read its input, the environment, the exit
// code and the output limit, the handles the command inherits, and nothing of the command left
// running.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>

#include "common/subprocess.hpp"
#include "support/non_ascii_folder.hpp"

namespace tarnsecure {
namespace {

namespace fs = std::filesystem;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A fresh folder, with a non-ASCII name, removed at the end of the test; the commands name
// its files in quotes.
class Folder : public test::NonAsciiFolder {
 public:
  Folder() : NonAsciiFolder(u8"tarnsecure-t\u00e4rn-cmd-") {}
  // The path of a file in the folder, quoted for cmd.exe.
  std::string quoted(std::string_view name) const { return "\"" + (*this / name) + "\""; }
};

void write_file(const fs::path& path, const Bytes& content) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(file.good()) << test::utf8_of(path);
}

Bytes lines_of(std::size_t count) {
  const std::string line = "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n";
  Bytes bytes;
  for (std::size_t i = 0; i < count; ++i) bytes.insert(bytes.end(), line.begin(), line.end());
  return bytes;
}

// Waits until the file exists: for a command to have got as far as making it.
void wait_for(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(path)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never made: " << test::utf8_of(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) { SetEnvironmentVariableW(name, value); }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
};

// Every byte but NUL, which some versions of type take for the end of a text, comes through
// the pipe as it is: no line ends changed, no code page applied.
TEST(SubprocessWindows, OutputIsTakenByteForByte) {
  const Folder folder;
  Bytes every_byte;
  for (int byte = 1; byte < 256; ++byte) every_byte.push_back(static_cast<std::uint8_t>(byte));
  write_file(folder.file("bytes.bin"), every_byte);
  const ShellCommandResult typed =
      run_shell_command({.command = "type " + folder.quoted("bytes.bin"), .output_limit = 1000});
  EXPECT_FALSE(typed.signalled);
  EXPECT_EQ(typed.status, 0);
  EXPECT_EQ(typed.output, every_byte);
  const ShellCommandResult echoed = run_shell_command({.command = "echo one& echo two", .output_limit = 100});
  EXPECT_EQ(text_of(echoed.output), "one\r\ntwo\r\n");
}

// More than a pipe holds, in and out: `find` writes each line it has read at once, and the run
// takes both at once, or it would never end.
TEST(SubprocessWindows, InputIsFedWhileOutputIsRead) {
  const Bytes input = lines_of(4000);  // 268 KB
  const ShellCommandResult result =
      run_shell_command({.command = "find \"0123456789\"", .input = input, .output_limit = 1 << 20});
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.output_exceeded);
  EXPECT_EQ(result.output, input);
}

// A command that never reads its input ends with its input unread: the pipe breaks, which
// ends nothing.
TEST(SubprocessWindows, ACommandNeedNotReadItsInput) {
  const ShellCommandResult result =
      run_shell_command({.command = "echo done", .input = Bytes((1 << 20) + 1, 0x41), .output_limit = 100});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(text_of(result.output), "done\r\n");
}

// An exit code that is an exception's (a crash) is named by it; other exit codes, negative ones
// too, are plain numbers.
TEST(SubprocessWindows, ExitCodeAndOutputLimit) {
  struct Case {
    std::string command;
    int code;
    std::string exception;
  };
  for (const auto& [command, code, exception] : std::vector<Case>{
           {"exit /b 0", 0, ""},
           {"exit /b 7", 7, ""},
           {"exit /b 255", 255, ""},
           {"exit /b 70000", 70000, ""},
           {"exit /b -5", -5, ""},
           {"exit /b -1073741819", -1073741819, "0xC0000005, access violation"},
           {"exit /b -1073741571", -1073741571, "0xC00000FD, stack overflow"},
           {"exit /b -1073740791", -1073740791, "0xC0000409, stack buffer overrun"},
           {"exit /b -2147483645", -2147483645, "0x80000003, breakpoint"},
           {"exit /b -1073741055", -1073741055, "0xC0000301"},
       }) {
    const ShellCommandResult result = run_shell_command({.command = command, .output_limit = 10});
    EXPECT_FALSE(result.signalled) << command;
    EXPECT_EQ(result.status, code) << command;
    EXPECT_EQ(result.exception, exception) << command;
  }
  const Folder folder;
  write_file(folder.file("100.bin"), Bytes(100, 0x5A));
  write_file(folder.file("101.bin"), Bytes(101, 0x5A));
  const ShellCommandResult exact =
      run_shell_command({.command = "type " + folder.quoted("100.bin"), .output_limit = 100});
  EXPECT_FALSE(exact.output_exceeded);
  EXPECT_EQ(exact.output, Bytes(100, 0x5A));
  const ShellCommandResult over =
      run_shell_command({.command = "type " + folder.quoted("101.bin"), .output_limit = 100});
  EXPECT_TRUE(over.output_exceeded);
  // A command that would write for ever is ended at the limit.
  const ShellCommandResult endless =
      run_shell_command({.command = "for /l %i in (0,0,1) do @echo endless", .output_limit = 4096});
  EXPECT_TRUE(endless.output_exceeded);
  EXPECT_GT(endless.output.size(), 4096U);
}

// The command's variables come on top of the caller's environment and replace those of the same
// name, whatever its case; `set PREFIX` lists the block in its order, which Windows keeps sorted
// by name. Names, values and the command line reach cmd.exe as UTF-16.
TEST(SubprocessWindows, EnvironmentOfTheCommand) {
  const ScopedVariable kept(L"TARNSECURE_TEST_KEPT", L"kept");
  const ScopedVariable replaced(L"TarnSecure_Test_Replaced", L"old");
  const ShellCommandResult listed =
      run_shell_command({.command = "set TARNSECURE_TEST_",
                         .environment = {{"TARNSECURE_TEST_REPLACED", "new"}, {"TARNSECURE_TEST_ADDED", "added"}},
                         .output_limit = 1000});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(text_of(listed.output),
            "TARNSECURE_TEST_ADDED=added\r\nTARNSECURE_TEST_KEPT=kept\r\nTARNSECURE_TEST_REPLACED=new\r\n");
  const std::string word =
      "gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC";  // Grüße €
  const ShellCommandResult compared =
      run_shell_command({.command = "if \"%TARNSECURE_TEST_WORD%\"==\"" + word + "\" (echo same) else (echo differs)",
                         .environment = {{"TARNSECURE_TEST_WORD", word}},
                         .output_limit = 100});
  EXPECT_EQ(text_of(compared.output), "same\r\n");
}

// The command gets its standard input, output and error, and no other handle of the program,
// inheritable or not: the write end of an inheritable pipe is broken once the program has closed
// its own, while the command still runs.
TEST(SubprocessWindows, NoOtherHandleIsInherited) {
  const Folder folder;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
  ShellCommandResult result;
  std::thread run([&] {
    result = run_shell_command({.command = "echo.>" + folder.quoted("started") +
                                           "& for /l %i in (0,0,1) do @if exist " + folder.quoted("stop") + " exit 0",
                                .output_limit = 100});
  });
  wait_for(folder.file("started"));
  CloseHandle(write_end);
  const BOOL open = PeekNamedPipe(read_end, nullptr, 0, nullptr, nullptr, nullptr);
  const DWORD error = GetLastError();
  write_file(folder.file("stop"), {});
  run.join();
  CloseHandle(read_end);
  EXPECT_FALSE(open);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(result.status, 0);
}

// What the command started is ended once the command has ended, also when it holds the
// command's standard output open; its output so far is kept. The process left behind writes to
// a pipe of the test's, which is broken once it is gone.
TEST(SubprocessWindows, WhatTheCommandLeavesIsEnded) {
  const std::string name = "\\\\.\\pipe\\tarnsecure-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(std::random_device{}());
  const HANDLE pipe =
      CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const ShellCommandResult result =
      run_shell_command({.command = "start /b cmd /d /c \"for /l %i in (0,0,1) do @rem\" >" + name +
                                    "& start /b cmd /d /c \"for /l %i in (0,0,1) do @rem\"& echo started",
                         .output_limit = 100});
  const BOOL connected = PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(pipe);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(text_of(result.output), "started\r\n");
  EXPECT_FALSE(connected);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

}  // namespace
}  // namespace tarnsecure
