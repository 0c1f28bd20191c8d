// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/subprocess.hpp"
#include "tarntool/interrupt.hpp"
#include "tarntool/wide_text.hpp"

namespace tarnsecure {
namespace {

using Clock = std::chrono::steady_clock;

// How often the wait looks whether the run was interrupted.
constexpr DWORD LOOK_FOR_INTERRUPT_MS = 50;
// How long the processes of an ended job have to be gone; they are killed, not asked, so this
// is only a bound for a system that is slow to tear them down.
constexpr auto GONE_WITHIN = std::chrono::seconds(5);
// Between two looks whether the job's processes are gone.
constexpr auto PAUSE = std::chrono::milliseconds(5);
constexpr std::size_t PIECE = 64 * 1024;
// The exit code that the processes of an ended job get.
constexpr UINT ENDED = 1;

[[noreturn]] void throw_last_error(const std::string& what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }

  HANDLE get() const noexcept { return handle_; }
  bool is_open() const noexcept { return handle_ != nullptr; }
  HANDLE release() noexcept { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle) noexcept {
    close();
    handle_ = handle;
  }
  void close() noexcept {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A handle that CreateFileW and CreateNamedPipeW return; they answer failure with
// INVALID_HANDLE_VALUE, not with null.
HANDLE file_handle(HANDLE handle) { return handle == INVALID_HANDLE_VALUE ? nullptr : handle; }

// One end of a pipe that the program reads or writes without blocking: one operation at a time,
// whose completion sets an event. Whatever happens to the run, the operation is cancelled and
// waited for before its buffer and the handle go.
class OverlappedEnd {
 public:
  explicit OverlappedEnd(Handle& pipe) : pipe_(pipe.release()), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!event_.is_open()) throw_last_error("Cannot set up a pipe for the command");
  }
  OverlappedEnd(const OverlappedEnd&) = delete;
  OverlappedEnd& operator=(const OverlappedEnd&) = delete;
  ~OverlappedEnd() { close(); }

  HANDLE handle() const noexcept { return pipe_.get(); }
  bool is_open() const noexcept { return pipe_.is_open(); }
  bool pending() const noexcept { return pending_; }
  HANDLE event() const noexcept { return event_.get(); }

  // Starts a read of at most `size` bytes into `buffer`; false when the other end is closed
  // and nothing is left to read.
  bool start_read(std::uint8_t* buffer, DWORD size) {
    prepare();
    if (ReadFile(pipe_.get(), buffer, size, nullptr, &overlapped_) || GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
      return true;
    }
    if (closed_by_peer(GetLastError())) return false;
    throw_last_error("Cannot read the output of the command");
  }

  // Starts a write of `size` bytes of `data`; false when the other end is closed.
  bool start_write(const std::uint8_t* data, DWORD size) {
    prepare();
    if (WriteFile(pipe_.get(), data, size, nullptr, &overlapped_) || GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
      return true;
    }
    if (closed_by_peer(GetLastError())) return false;
    throw_last_error("Cannot write the input of the command");
  }

  // The bytes that the operation moved once it has ended, or nothing while it goes on; with
  // `wait`, waits for its end. -1 when the other end was closed.
  std::int64_t finish(bool wait) {
    DWORD moved = 0;
    if (!GetOverlappedResult(pipe_.get(), &overlapped_, &moved, wait ? TRUE : FALSE)) {
      const DWORD error = GetLastError();
      if (error == ERROR_IO_INCOMPLETE) return 0;
      pending_ = false;
      if (closed_by_peer(error) || error == ERROR_OPERATION_ABORTED) return -1;
      SetLastError(error);
      throw_last_error("Cannot exchange data with the command");
    }
    pending_ = false;
    return moved;
  }

  // Whether the operation has ended; its event is set then.
  bool done() const noexcept { return WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0; }

  void cancel() noexcept {
    if (!pending_) return;
    CancelIoEx(pipe_.get(), &overlapped_);
    DWORD moved = 0;
    GetOverlappedResult(pipe_.get(), &overlapped_, &moved, TRUE);
    pending_ = false;
  }

  void close() noexcept {
    cancel();
    pipe_.close();
  }

  static bool closed_by_peer(DWORD error) noexcept {
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
  }

 private:
  void prepare() {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
  }

  Handle pipe_;
  Handle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
};

// A pipe between the program and the command, made as CreatePipe makes one: a named pipe of a
// single instance whose server end reads and whose client end writes. Anonymous pipes cannot be
// overlapped; the program's end of this one is, so that one thread can feed the input, read the
// output and watch for an interrupt. The command's end is an ordinary, inheritable one, its
// standard input or output. The name is one that no other pipe has, and the client end is
// opened at once: no other process can take the single instance.
class Pipe {
 public:
  enum class Ours { ReadEnd, WriteEnd };

  explicit Pipe(Ours ours) {
    static std::atomic<unsigned> count{0};
    std::random_device random;
    const std::wstring name = L"\\\\.\\pipe\\tarnsecure-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++count) + L"-" + std::to_wstring(random()) + std::to_wstring(random());
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const bool read_ours = ours == Ours::ReadEnd;
    read_end_.reset(file_handle(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | (read_ours ? FILE_FLAG_OVERLAPPED : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, PIECE, PIECE, 0,
        read_ours ? nullptr : &inheritable)));
    if (!read_end_.is_open()) throw_last_error("Cannot create a pipe for the command");
    // The access that CreatePipe gives its write end.
    write_end_.reset(file_handle(CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0,
                                             read_ours ? &inheritable : nullptr, OPEN_EXISTING,
                                             read_ours ? FILE_ATTRIBUTE_NORMAL : FILE_FLAG_OVERLAPPED, nullptr)));
    if (!write_end_.is_open()) throw_last_error("Cannot create a pipe for the command");
    ours_ = read_ours ? &read_end_ : &write_end_;
    theirs_ = read_ours ? &write_end_ : &read_end_;
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  Handle& ours() noexcept { return *ours_; }
  Handle& theirs() noexcept { return *theirs_; }

 private:
  Handle read_end_;
  Handle write_end_;
  Handle* ours_ = nullptr;
  Handle* theirs_ = nullptr;
};

// The command and everything it starts, in a job object that ends them all when it is closed:
// when the program ends without ending them, too. Whatever happens to the wait, nothing of the
// job is left running once the object goes.
class CommandJob {
 public:
  CommandJob() : job_(CreateJobObjectW(nullptr, nullptr)) {
    if (!job_.is_open()) throw_last_error("Cannot create a job object for the command");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      throw_last_error("Cannot create a job object for the command");
    }
  }
  CommandJob(const CommandJob&) = delete;
  CommandJob& operator=(const CommandJob&) = delete;
  ~CommandJob() {
    if (process_.is_open() && !ended_) end();
  }

  HANDLE job() const noexcept { return job_.get(); }
  HANDLE process() const noexcept { return process_.get(); }

  // Takes the command's process, created suspended, into the job and lets it run: nothing it
  // starts can be outside the job.
  void adopt(HANDLE process, HANDLE thread) {
    process_.reset(process);
    const Handle main_thread(thread);
    if (!AssignProcessToJobObject(job_.get(), process)) {
      const DWORD error = GetLastError();
      TerminateProcess(process, ENDED);
      ended_ = true;
      SetLastError(error);
      throw_last_error("Cannot put the command in a job object");
    }
    if (ResumeThread(thread) == static_cast<DWORD>(-1)) throw_last_error("Cannot start the command");
  }

  bool process_ended() const noexcept { return WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }

  int exit_code() const {
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) throw_last_error("Cannot learn how the command ended");
    return static_cast<int>(code);
  }

  // Ends every process of the job and waits, for a while, until they are gone: then none of
  // them holds a pipe end any longer.
  void end() noexcept {
    ended_ = true;
    TerminateJobObject(job_.get(), ENDED);
    const auto deadline = Clock::now() + GONE_WITHIN;
    while (!empty() && Clock::now() < deadline) std::this_thread::sleep_for(PAUSE);
  }

 private:
  bool empty() const noexcept {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                   nullptr)) {
      return WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0;
    }
    return accounting.ActiveProcesses == 0;
  }

  Handle job_;
  Handle process_;
  bool ended_ = false;
};

bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool name_before(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_LESS_THAN;
}

// The name of a "NAME=VALUE" entry. The entries of the current folders of the drives
// ("=C:=C:\\...") begin with the sign.
std::wstring_view name_of(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

struct EnvironmentStrings {
  EnvironmentStrings() : block(GetEnvironmentStringsW()) {
    if (block == nullptr) throw_last_error("Cannot read the environment");
  }
  EnvironmentStrings(const EnvironmentStrings&) = delete;
  EnvironmentStrings& operator=(const EnvironmentStrings&) = delete;
  ~EnvironmentStrings() { FreeEnvironmentStringsW(block); }
  wchar_t* block;
};

// The program's environment, with the command's variables in place of any of the same name
// (whatever its case), as the block that CreateProcessW takes: sorted by name, without regard
// to case.
std::wstring command_environment(const ShellCommand& command) {
  std::vector<std::pair<std::wstring, std::wstring>> variables;
  for (const auto& [name, value] : command.environment)
    variables.emplace_back(tarntool::widen(name), tarntool::widen(value));
  std::vector<std::wstring> entries;
  const EnvironmentStrings own;
  for (const wchar_t* entry = own.block; *entry != L'\0'; entry += std::wstring_view(entry).size() + 1) {
    const std::wstring_view text(entry);
    const std::wstring_view name = name_of(text);
    const bool replaced = std::any_of(variables.begin(), variables.end(),
                                      [&name](const auto& variable) { return same_name(variable.first, name); });
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : variables) {
    // A later variable of the same name wins, as it does in a POSIX environment.
    std::erase_if(entries, [&name](const std::wstring& entry) { return same_name(name_of(entry), name); });
    entries.push_back(name + L"=" + value);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) { return name_before(name_of(a), name_of(b)); });
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// cmd.exe, by its full path: %ComSpec%, or the one in the system folder. A name without a
// folder would be looked for in the current folder first.
std::wstring command_interpreter() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = GetEnvironmentVariableW(L"ComSpec", path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) break;
    if (length < path.size()) {
      path.resize(length);
      const bool absolute =
          (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) || path.starts_with(L"\\\\");
      if (absolute) return path;
      break;
    }
    path.resize(length);
  }
  path.assign(MAX_PATH, L'\0');
  while (true) {
    const UINT length = GetSystemDirectoryW(path.data(), static_cast<UINT>(path.size()));
    if (length == 0) throw ShellStartError("cmd.exe: " + tarntool::windows_error_text(GetLastError()));
    if (length < path.size()) {
      path.resize(length);
      return path + L"\\cmd.exe";
    }
    path.resize(length);
  }
}

// The list of the handles that the command inherits, and nothing else.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      throw_last_error("Cannot set up the command");
    }
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      throw_last_error("Cannot set up the command");
    }
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() const noexcept { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<std::uint8_t> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// An inheritable copy of the program's standard error, for the command's own; none when the
// program has none.
HANDLE inheritable_standard_error() {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), error, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// Starts cmd.exe /d /s /c "COMMAND" suspended, in a process group of its own (the console's
// interrupt key is the program's to answer), with the pipes' ends as its standard input and
// output and the program's standard error, and puts it in the job.
void start(const ShellCommand& command, HANDLE input, HANDLE output, CommandJob& job) {
  const std::wstring interpreter = command_interpreter();
  std::wstring command_line = L"\"" + interpreter + L"\" /d /s /c \"" + tarntool::widen(command.command) + L"\"";
  std::wstring environment = command_environment(command);
  const Handle error(inheritable_standard_error());
  std::vector<HANDLE> inherited{input, output};
  if (error.is_open()) inherited.push_back(error.get());
  const InheritedHandles handles(inherited);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error.get();
  startup.lpAttributeList = handles.list();
  PROCESS_INFORMATION process{};
  const DWORD flags =
      CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT;
  if (!CreateProcessW(interpreter.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                      nullptr, &startup.StartupInfo, &process)) {
    throw ShellStartError("cmd.exe: " + tarntool::windows_error_text(GetLastError()));
  }
  job.adopt(process.hProcess, process.hThread);
}

DWORD piece_size(std::size_t size) { return static_cast<DWORD>(std::min(size, PIECE)); }

// Takes what the pipe holds now, once the command's processes are gone: never more than one
// byte past the limit in all. False when that byte was taken.
bool take_the_rest(OverlappedEnd& output, std::uint8_t* piece, Bytes& taken, std::size_t limit) {
  if (output.pending()) {
    // Cancelled, a read that had taken bytes keeps them.
    CancelIoEx(output.handle(), nullptr);
    const std::int64_t moved = output.finish(true);
    if (moved > 0) taken.insert(taken.end(), piece, piece + moved);
  }
  while (taken.size() <= limit) {
    DWORD available = 0;
    if (!PeekNamedPipe(output.handle(), nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
    const DWORD size = std::min(piece_size(limit + 1 - taken.size()), available);
    if (!output.start_read(piece, size)) break;
    const std::int64_t moved = output.finish(true);
    if (moved < 0) break;
    taken.insert(taken.end(), piece, piece + moved);
  }
  return taken.size() <= limit;
}

// The exceptions that end a program which does not handle them, as the system names them
// (ntstatus.h); their code becomes the program's exit code.
constexpr std::pair<std::uint32_t, std::string_view> EXCEPTION_NAMES[] = {
    {0x80000001, "guard page violation"},
    {0x80000002, "datatype misalignment"},
    {0x80000003, "breakpoint"},
    {0x80000004, "single step"},
    {0xC0000005, "access violation"},
    {0xC0000006, "in-page error"},
    {0xC0000017, "no memory"},
    {0xC000001D, "illegal instruction"},
    {0xC0000025, "noncontinuable exception"},
    {0xC0000026, "invalid disposition"},
    {0xC000007B, "invalid image format"},
    {0xC000008C, "array bounds exceeded"},
    {0xC000008D, "floating-point denormal operand"},
    {0xC000008E, "floating-point division by zero"},
    {0xC000008F, "floating-point inexact result"},
    {0xC0000090, "floating-point invalid operation"},
    {0xC0000091, "floating-point overflow"},
    {0xC0000092, "floating-point stack check"},
    {0xC0000093, "floating-point underflow"},
    {0xC0000094, "integer division by zero"},
    {0xC0000095, "integer overflow"},
    {0xC0000096, "privileged instruction"},
    {0xC00000FD, "stack overflow"},
    {0xC0000135, "DLL not found"},
    {0xC0000139, "entry point not found"},
    {0xC000013A, "Ctrl-C exit"},
    {0xC0000142, "DLL initialization failed"},
    {0xC0000374, "heap corruption"},
    {0xC0000409, "stack buffer overrun"},
    {0xC0000417, "invalid C runtime parameter"},
    {0xC0000420, "assertion failure"},
};

// An exit code that is an exception's: an NTSTATUS of error or warning severity, neither a
// customer's code nor one with the reserved bit set (small negative exit codes, such as
// "exit /b -5", have all of the top bits set).
std::string exception_of(int exit_code) {
  const auto code = static_cast<std::uint32_t>(exit_code);
  const std::uint32_t top = code >> 28;
  if (top != 0x8 && top != 0xC) return {};
  char hex[11];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  std::string text = hex;
  for (const auto& [known, name] : EXCEPTION_NAMES) {
    if (known == code) return text + ", " + std::string(name);
  }
  return text;
}

}  // namespace

ShellCommandResult run_shell_command(const ShellCommand& command) {
  tarntool::throw_if_interrupted();
  // Before the pipes: a read into it is cancelled and waited for when they go.
  const std::unique_ptr<std::uint8_t[]> piece = std::make_unique<std::uint8_t[]>(PIECE);
  Pipe input(Pipe::Ours::WriteEnd);
  Pipe output(Pipe::Ours::ReadEnd);
  OverlappedEnd to_command(input.ours());
  OverlappedEnd from_command(output.ours());
  CommandJob job;
  start(command, input.theirs().get(), output.theirs().get(), job);
  input.theirs().close();
  output.theirs().close();
  if (command.input.empty()) to_command.close();

  ShellCommandResult result;
  std::size_t fed = 0;
  while (true) {
    if (tarntool::interrupted()) {
      job.end();
      tarntool::throw_if_interrupted();
    }
    if (to_command.is_open() && !to_command.pending() &&
        !to_command.start_write(command.input.data() + fed, piece_size(command.input.size() - fed))) {
      to_command.close();  // the command does not read its input, which is its own affair
    }
    if (from_command.is_open() && !from_command.pending() &&
        !from_command.start_read(piece.get(), piece_size(command.output_limit + 1 - result.output.size()))) {
      from_command.close();
    }
    if (job.process_ended()) {
      // What it wrote before it ended, and what the rest of the job wrote until it was ended.
      job.end();
      to_command.close();
      if (from_command.is_open()) {
        result.output_exceeded = !take_the_rest(from_command, piece.get(), result.output, command.output_limit);
      }
      break;
    }
    HANDLE waited[3];
    DWORD count = 0;
    waited[count++] = job.process();
    if (to_command.pending()) waited[count++] = to_command.event();
    if (from_command.pending()) waited[count++] = from_command.event();
    const DWORD ready = WaitForMultipleObjects(count, waited, FALSE, LOOK_FOR_INTERRUPT_MS);
    if (ready == WAIT_FAILED) throw_last_error("Cannot wait for the command");
    if (to_command.pending() && to_command.done()) {
      const std::int64_t moved = to_command.finish(false);
      if (moved < 0) {
        to_command.close();
      } else {
        fed += static_cast<std::size_t>(moved);
        if (fed == command.input.size()) to_command.close();
      }
    }
    if (from_command.pending() && from_command.done()) {
      const std::int64_t moved = from_command.finish(false);
      if (moved < 0) {
        from_command.close();
      } else {
        result.output.insert(result.output.end(), piece.get(), piece.get() + moved);
        if (result.output.size() > command.output_limit) {
          job.end();
          result.output_exceeded = true;
          return result;
        }
      }
    }
  }
  result.status = job.exit_code();
  result.exception = exception_of(result.status);
  return result;
}

}  // namespace tarnsecure
