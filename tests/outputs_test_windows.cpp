// SPDX-License-Identifier: Apache-2.0
// The program on Windows: an output replaces an existing file in one step, an input is refused
// as the output under every spelling Windows has for it, any character goes in a path, and the
// interrupt key in the middle of a run leaves no output behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <thread>

#include "support/test_support.hpp"
#include "tarnsecure/tarnsecure.hpp"
#include "tarntool/interrupt.hpp"
#include "tarntool/wide_text.hpp"

namespace tarnsecure::test {
namespace {

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::u8string name = entry.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string same_message(const std::string& input, const std::string& output) {
  return "The input \"" + input + "\" and output \"" + output + "\" should not be the same!";
}

// A Windows handle closed when the object goes.
struct Handle {
  HANDLE handle;
  explicit Handle(HANDLE h) : handle(h) {}
  ~Handle() {
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// A folder in `parent` whose path is longer than MAX_PATH, made through the form that has no
// such limit; its path in the ordinary form.
std::string long_folder_in(const fs::path& parent) {
  std::string folder = parent.string();
  while (folder.size() <= MAX_PATH + 20) {
    folder += "\\" + std::string(60, 'f');
    EXPECT_TRUE(CreateDirectoryW(tarntool::widen("\\\\?\\" + folder).c_str(), nullptr)) << folder;
  }
  return folder;
}

// The names in a folder of any length.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(tarntool::widen("\\\\?\\" + folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = tarntool::narrow(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

// A file of any path's length written or read whole, through the form without a limit.
void put_file(const std::string& path, std::string_view text) {
  const Handle file(CreateFileW(tarntool::widen("\\\\?\\" + path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_NE(file.handle, INVALID_HANDLE_VALUE) << path;
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file.handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
}

std::string file_text(const std::string& path) {
  const Handle file(CreateFileW(tarntool::widen("\\\\?\\" + path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.handle == INVALID_HANDLE_VALUE) return "<none>";
  std::string text(1 << 16, '\0');
  DWORD got = 0;
  ReadFile(file.handle, text.data(), static_cast<DWORD>(text.size()), &got, nullptr);
  text.resize(got);
  return text;
}

// An existing output is replaced in one step: the name leads to the old file or to the complete
// new one, never to a part of it, and nothing else is left in the folder. Another program that
// has the file open may keep it from being replaced (Windows lets no file be removed from under a
// handle that does not share deletion, and Wine none that is open at all): the run then fails
// and the old file stays.
TEST(WindowsOutputs, AnExistingOutputIsReplacedInOneStep) {
  TempDir dir;
  write_file(dir / "app.bin", Bytes(5000, 0x42));
  const std::vector<std::string> signing = {"sign-data",        "-v",           "1", "-k", test_key("p256"), "-o",
                                            dir / "signed.bin", dir / "app.bin"};
  write_file(dir / "signed.bin", "old image");
  const RunResult result = run_exe(signing);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "signed.bin").size(), 5000U + 68U);
  EXPECT_EQ(run_exe({"verify-signature", "-v", "1", "-k", test_key("p256-pub"), dir / "signed.bin"}).status, 0);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"app.bin", "signed.bin"}));
  const Bytes signed_image = read_file(dir / "signed.bin");

  for (const DWORD sharing : {DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}}) {
    SCOPED_TRACE(sharing);
    write_file(dir / "signed.bin", "old image");
    const Handle reader(CreateFileW(tarntool::widen(dir / "signed.bin").c_str(), GENERIC_READ, sharing, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(reader.handle, INVALID_HANDLE_VALUE);
    const RunResult held = run_exe(signing);
    if (held.status == 0) {
      EXPECT_EQ(read_file(dir / "signed.bin"), signed_image);
      std::array<char, 32> old{};
      DWORD got = 0;
      ASSERT_TRUE(ReadFile(reader.handle, old.data(), static_cast<DWORD>(old.size()), &got, nullptr));
      EXPECT_EQ(std::string(old.data(), got), "old image");
    } else {
      EXPECT_EQ(held.status, 1) << held.err;
      EXPECT_NE(held.err.find("OSError: "), std::string::npos) << held.err;
      EXPECT_EQ(text_of(read_file(dir / "signed.bin")), "old image");
    }
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"app.bin", "signed.bin"}));
  }
}

// The short 8.3 name of a file, where the file system keeps one that differs from its name.
std::optional<std::string> short_name_of(const std::string& path) {
  const std::wstring wide = tarntool::widen(path);
  std::wstring shortened(MAX_PATH, L'\0');
  const DWORD length = GetShortPathNameW(wide.c_str(), shortened.data(), MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  shortened.resize(length);
  if (_wcsicmp(shortened.c_str(), wide.c_str()) == 0) return std::nullopt;
  return tarntool::narrow(shortened);
}

// An input given again as the output, spelled in capitals, with the other separator, relative
// or by its short name, is refused, and the input stays as it was.
TEST(WindowsOutputs, AnInputUnderAnotherSpellingIsRefusedAsTheOutput) {
  TempDir dir;
  const std::string data = dir / "firmware-image.bin";
  write_file(data, Bytes(3000, 0x33));
  write_file(dir / "flash-key.bin", Bytes(32, 0x5A));
  std::string upper = data;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  std::string forward = data;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  std::vector<std::string> aliases = {upper, forward, dir / ".\\sub\\..\\firmware-image.bin"};
  fs::create_directory(dir.path() / "sub");
  if (const auto short_name = short_name_of(data)) aliases.push_back(*short_name);
  std::string key_upper = dir / "FLASH-KEY.BIN";

  const auto before = entries(dir.path());
  for (const std::string& alias : aliases) {
    SCOPED_TRACE(alias);
    const RunResult signing = run_exe({"sign-data", "-v", "2", "-k", test_key("p256"), "-o", alias, data});
    EXPECT_EQ(signing.status, 2);
    EXPECT_NE(signing.err.find(same_message(data, alias)), std::string::npos) << signing.err;
    const RunResult digest = run_exe({"image-digest", "-v", "2", "-o", alias, data});
    EXPECT_EQ(digest.status, 2);
    EXPECT_NE(digest.err.find(same_message(data, alias)), std::string::npos) << digest.err;
    EXPECT_EQ(read_file(data), Bytes(3000, 0x33));
    EXPECT_EQ(entries(dir.path()), before);
  }
  const RunResult key = run_exe({"encrypt-flash-data", "-k", dir / "flash-key.bin", "-a", "0", "-o", key_upper, data});
  EXPECT_EQ(key.status, 2);
  EXPECT_NE(key.err.find(same_message(dir / "flash-key.bin", key_upper)), std::string::npos) << key.err;
  EXPECT_EQ(read_file(dir / "flash-key.bin"), Bytes(32, 0x5A));
}

// Two outputs of one run whose names differ only in what Windows drops or folds (the last name's
// trailing dots and spaces, case) are one file, whether it exists yet or not, and also in a
// folder whose path is longer than MAX_PATH: the run is refused and writes neither.
TEST(WindowsOutputs, OutputsThatWindowsResolvesToOneFileAreRefused) {
  TempDir dir;
  write_file(dir / "data.bin", Bytes(3000, 0x33));
  const std::string long_folder = long_folder_in(dir.path());
  const std::vector<std::pair<std::string, std::string>> names = {
      {"pad.bin", "pad.bin."}, {"pad.bin", "pad.bin "}, {"pad.bin", "PAD.bin."}, {"pad.bin.", "Pad.Bin . ."}};
  for (const std::string& folder : {dir.path().string(), long_folder}) {
    SCOPED_TRACE(folder.size());
    for (const bool existing : {false, true}) {
      if (existing) put_file(folder + "\\pad.bin", "existing");
      for (const auto& [padded, digest] : names) {
        const std::string first = folder + "\\" + padded;
        const std::string second = folder + "\\" + digest;
        SCOPED_TRACE(first + " | " + second);
        const std::vector<std::string> before = names_in(folder);
        const RunResult result =
            run_exe({"image-digest", "-v", "2", "--padded-output", first, "-o", second, dir / "data.bin"});
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_NE(result.err.find("The outputs \"" + first + "\" and \"" + second + "\" should not be the same!"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(names_in(folder), before);
        if (existing) {
          EXPECT_EQ(file_text(folder + "\\pad.bin"), "existing");
        }
      }
    }
    // Outputs that are two files are both written, however long the folder's path.
    const RunResult both = run_exe({"image-digest", "-v", "2", "--padded-output", folder + "\\pad.bin", "-o",
                                    folder + "\\digest.bin", dir / "data.bin"});
    EXPECT_EQ(both.status, 0) << both.err;
    const std::vector<std::string> written = names_in(folder);
    EXPECT_NE(std::find(written.begin(), written.end(), "digest.bin"), written.end());
  }
}

// Folder and file names outside ASCII, for the key, the input and the output: the same bytes as
// with plain names, and the names shown as given.
TEST(WindowsOutputs, PathsOutsideAsciiWork) {
  TempDir dir;
  const fs::path folder = dir.path() / fs::path(u8"t\u00e4rn \u20ac \u65e5\u672c");
  fs::create_directory(folder);
  const std::u8string folder_text = folder.u8string();
  const std::string named(folder_text.begin(), folder_text.end());
  const std::string key = named + "\\schl\xC3\xBCssel.pem";
  const std::string data = named + "\\d\xC3\xA4t\xC3\xA4-\xE2\x82\xAC.bin";
  const std::string signed_image = named + "\\sign\xC3\xA9-\xF0\x9F\x94\x92.bin";
  fs::copy_file(test_key("p256"), fs::u8path(key));
  const Bytes contents(3000, 0x61);
  write_file(dir / "plain.bin", contents);
  fs::copy_file(fs::path(dir / "plain.bin"), fs::u8path(data));

  const RunResult result = run_exe({"sign-data", "-v", "1", "-k", key, "-o", signed_image, data});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Signed 3000 bytes of data from \"" + data + "\"."), std::string::npos) << result.out;
  ASSERT_EQ(run_exe({"sign-data", "-v", "1", "-k", test_key("p256"), "-o", dir / "plain-signed.bin", dir / "plain.bin"})
                .status,
            0);
  std::ifstream in(fs::u8path(signed_image), std::ios::binary);
  const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, read_file(dir / "plain-signed.bin"));  // RFC 6979: the same signature
  EXPECT_EQ(run_exe({"verify-signature", "-v", "1", "-k", key, signed_image}).status, 0);
}

// A path rooted on the current drive and written with forward slashes ("/folder/file") is a
// path, not a Windows-style option. The files lie in a folder of their own under the current
// folder, which the program, started there too, reaches by the same rooted path.
TEST(WindowsOutputs, RootedPathsWithForwardSlashesAreNoOptions) {
  const fs::path folder = fs::current_path() / ("rooted-paths-" + std::to_string(std::random_device{}()));
  fs::create_directory(folder);
  struct Removal {
    fs::path path;
    ~Removal() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } removal{folder};
  write_file((folder / "plain.bin").string(), Bytes(3000, 0x61));
  std::string rooted = folder.string();
  const auto drive_end = rooted.find(':');
  ASSERT_NE(drive_end, std::string::npos) << rooted;
  rooted = rooted.substr(drive_end + 1);
  std::replace(rooted.begin(), rooted.end(), '\\', '/');
  const RunResult result =
      run_exe({"sign-data", "-v", "1", "-k", test_key("p256"), "-o", rooted + "/signed.bin", rooted + "/plain.bin"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::exists(folder / "signed.bin"));
}

// The interrupt key in the middle of an input that never ends: the run ends as cancelled, with
// status 2, and leaves neither the output nor a staged file. The run is a process of its own:
// this test program started again, whose run reads a named pipe that the test feeds until the
// run has gone. Its interrupt is recorded as the console's handler records Ctrl-C (a console,
// which Wine without a display lacks, is not needed), once a good part of the input has passed.
constexpr const char* CHILD_PIPE = "TARNSECURE_TEST_INTERRUPTED_PIPE";
constexpr const char* CHILD_EVENT = "TARNSECURE_TEST_INTERRUPT_EVENT";
constexpr const char* CHILD_FOLDER = "TARNSECURE_TEST_INTERRUPTED_FOLDER";

[[noreturn]] void interrupted_run(const std::string& pipe_name, const std::string& event_name,
                                  const std::string& folder) {
  const HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, tarntool::widen(event_name).c_str());
  std::thread([event] {
    WaitForSingleObject(event, INFINITE);
    tarntool::record_interrupt();
  }).detach();
  const int status = tarnsecure::run(
      {"encrypt-flash-data", "-k", folder + "\\key.bin", "-a", "0", "-o", folder + "\\out.bin", pipe_name});
  std::cerr.flush();
  std::_Exit(status);
}

// Starts `line` with its output streams in the file "stderr" of `dir`, feeds the named pipe that
// it reads until it stops reading, with a call of `midway` once 8 MiB have passed, and waits for
// its end: its exit code and what it wrote.
std::pair<DWORD, std::string> fed_until_ended(const TempDir& dir, std::wstring line, HANDLE pipe,
                                              const std::function<void(HANDLE process)>& midway) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const Handle err(CreateFileW(tarntool::widen(dir / "stderr").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = err.handle;
  startup.hStdError = err.handle;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    ADD_FAILURE() << "cannot start the run";
    return {};
  }
  const Handle process_handle(process.hProcess);
  const Handle thread_handle(process.hThread);
  EXPECT_TRUE(ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);

  const Bytes piece(1 << 16, 0x11);
  std::uint64_t fed = 0;
  DWORD written = 0;
  while (WriteFile(pipe, piece.data(), static_cast<DWORD>(piece.size()), &written, nullptr)) {
    fed += written;
    if (fed == (std::uint64_t{8} << 20)) midway(process.hProcess);
  }
  EXPECT_GE(fed, std::uint64_t{8} << 20) << "the run ended before it was interrupted";
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 60'000), WAIT_OBJECT_0);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  return {status, text_of(read_file(dir / "stderr"))};
}

// A named pipe of the test's that a run reads as its input.
struct InputPipe {
  std::string token = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(std::random_device{}());
  std::string name = "\\\\.\\pipe\\tarnsecure-test-" + token;
  Handle pipe{CreateNamedPipeW(tarntool::widen(name).c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                               1 << 16, 0, 0, nullptr)};
};

TEST(WindowsOutputs, TheInterruptKeyMidRunLeavesNoOutput) {
  if (const char* pipe_name = std::getenv(CHILD_PIPE)) {
    interrupted_run(pipe_name, std::getenv(CHILD_EVENT), std::getenv(CHILD_FOLDER));
  }
  TempDir dir;
  write_file(dir / "key.bin", Bytes(32, 0x5A));
  const InputPipe input;
  ASSERT_NE(input.pipe.handle, INVALID_HANDLE_VALUE);
  const std::string event_name = "Local\\tarnsecure-test-" + input.token;
  const Handle event(CreateEventW(nullptr, TRUE, FALSE, tarntool::widen(event_name).c_str()));
  ASSERT_NE(event.handle, nullptr);

  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), MAX_PATH));
  const std::wstring line = L"\"" + self + L"\" --gtest_filter=WindowsOutputs.TheInterruptKeyMidRunLeavesNoOutput";
  const ScopedEnv child_pipe(CHILD_PIPE, input.name.c_str());
  const ScopedEnv child_event(CHILD_EVENT, event_name.c_str());
  const ScopedEnv child_folder(CHILD_FOLDER, dir.path().string().c_str());
  const auto [status, shown] =
      fed_until_ended(dir, line, input.pipe.handle, [&event](HANDLE) { SetEvent(event.handle); });
  EXPECT_EQ(status, 2U) << shown;
  EXPECT_NE(shown.find("KeyboardInterrupt: Run cancelled by user."), std::string::npos) << shown;
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"key.bin", "stderr"}));
}

// A run ended from outside in the middle of writing its output (killed, as a crash or the task
// manager ends it) leaves the file it was replacing as it was, and no staged file: the system
// removes that when the run's handle of it closes.
TEST(WindowsOutputs, AKilledRunLeavesNoStagedFile) {
  TempDir dir;
  write_file(dir / "key.bin", Bytes(32, 0x5A));
  write_file(dir / "out.bin", "old output");
  const InputPipe input;
  ASSERT_NE(input.pipe.handle, INVALID_HANDLE_VALUE);
  const std::wstring line = L"\"" + tarntool::widen(fs::path(TARNSECURE_EXE).make_preferred().string()) +
                            L"\" encrypt-flash-data -k \"" + tarntool::widen(dir / "key.bin") + L"\" -a 0 -o \"" +
                            tarntool::widen(dir / "out.bin") + L"\" " + tarntool::widen(input.name);
  const auto [status, shown] =
      fed_until_ended(dir, line, input.pipe.handle, [](HANDLE process) { TerminateProcess(process, 9); });
  EXPECT_EQ(status, 9U) << shown;
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"key.bin", "out.bin", "stderr"}));
  EXPECT_EQ(text_of(read_file(dir / "out.bin")), "old output");
}

// A key file or a private-key digest is never written to a device: not to a name that Windows
// takes for one, with or without an extension, whether the console is there or not.
TEST(WindowsOutputs, SecretOutputsNamedAfterDevicesAreRefused) {
  TempDir dir;
  for (const std::string name : {"CON", "con.bin", "Nul.txt", "COM1.key", "conout$", "lpt2 .bin"}) {
    const std::string path = dir / name;
    for (const std::vector<std::string>& run :
         {std::vector<std::string>{"generate-flash-encryption-key", path},
          std::vector<std::string>{"digest-private-key", "-k", test_key("p256"), path}}) {
      SCOPED_TRACE(run.front() + " " + name);
      const RunResult result = run_exe(run);
      EXPECT_EQ(result.status, 2) << result.err;
      EXPECT_NE(result.err.find("The output \"" + path +
                                "\" is not a regular file. Key files and private-key digests are written to "
                                "regular files only: remove it or name another file."),
                std::string::npos)
          << result.err;
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
    }
  }
}

// A temporary folder whose path is longer than MAX_PATH holds the digest file of a signer
// command, named by its full path; the file is gone after the run.
TEST(WindowsOutputs, ALongTemporaryFolderHoldsTheDigestFile) {
  TempDir dir;
  write_file(dir / "app.bin", Bytes(3000, 0x61));
  const std::string temporary = long_folder_in(dir.path());
  const RunResult result = run_exe_with({{"TMP", temporary}, {"TEMP", temporary}},
                                        {"sign-data", "-v", "2", "--pub-key", test_key("p256-pub"), "--signer-command",
                                         "echo %TARNSECURE_DIGEST_FILE%>\"" + (dir / "named.txt") + "\"& exit /b 3",
                                         "-o", dir / "signed.bin", dir / "app.bin"});
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find("The signer command ended with status 3."), std::string::npos) << result.err;
  std::string named = text_of(read_file(dir / "named.txt"));
  while (!named.empty() && (named.back() == '\n' || named.back() == '\r' || named.back() == ' ')) named.pop_back();
  EXPECT_TRUE(named.starts_with(temporary + "\\")) << named;
  EXPECT_EQ(names_in(temporary), std::vector<std::string>{});
}

// A signer that crashes is named by the exception that ended it, not by its exit code as a
// number. The signer is this test program started again, which raises an access violation.
constexpr const char* CHILD_CRASH = "TARNSECURE_TEST_CRASH";

TEST(WindowsOutputs, ASignerThatCrashesIsNamedByItsException) {
  if (std::getenv(CHILD_CRASH) != nullptr)
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  TempDir dir;
  write_file(dir / "app.bin", Bytes(3000, 0x61));
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), MAX_PATH));
  const RunResult result = run_exe_with(
      {{CHILD_CRASH, "1"}},
      {"sign-data", "-v", "2", "--pub-key", test_key("p256-pub"), "--signer-command",
       "\"" + tarntool::narrow(self) + "\" --gtest_filter=WindowsOutputs.ASignerThatCrashesIsNamedByItsException", "-o",
       dir / "signed.bin", dir / "app.bin"});
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find("The signer command ended with status 0xC0000005, access violation."), std::string::npos)
      << result.err;
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"app.bin"});
}

}  // namespace
}  // namespace tarnsecure::test
