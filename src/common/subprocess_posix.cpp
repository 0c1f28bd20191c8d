// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#if defined(__linux__) && !defined(TARNSECURE_PORTABLE_POSIX)
#define TARNSECURE_LINUX_CALLS 1
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/subprocess.hpp"
#include "tarntool/errors.hpp"
#include "tarntool/interrupt.hpp"
#include "tarntool/waiting.hpp"

extern char** environ;

namespace tarnsecure {
namespace {

using Clock = std::chrono::steady_clock;

// How long the command's processes have to end once asked to, before they are killed.
constexpr auto GRACE = std::chrono::seconds(2);
// Where the system gives no pidfd to wait on, how often the wait looks whether the command's
// own process has ended: while something it started may hold its standard output open, and
// between its closing its output and its end.
constexpr auto LOOK_WHILE_READING = std::chrono::milliseconds(100);
constexpr auto LOOK_AFTER_OUTPUT = std::chrono::milliseconds(5);
// Between two looks whether ended processes are gone.
constexpr auto PAUSE = std::chrono::milliseconds(10);
constexpr std::size_t PIECE = 64 * 1024;

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void reset(int fd) noexcept {
    close();
    fd_ = fd;
  }
  void close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Both ends are closed on exec: the command gets only the ends that are made its standard
// input and output.
struct Pipe {
  Pipe() {
    int fds[2];
    if (tarntool::make_pipe(fds) != 0) throw_errno("Cannot create a pipe for the command");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  Fd read_end;
  Fd write_end;
};

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw_errno("Cannot set up a pipe for the command");
}

// The signals that the wait answers are held back except while it waits, so that none comes
// unseen between a look at their flags and the wait. SIGPIPE is held back for the whole run:
// a command that does not read its input makes the write fail with EPIPE, which is no fault;
// the signal that comes with it is taken away afterwards.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&held, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &held, &saved_);
    pipe_was_pending_ = pipe_pending();
    waiting_ = saved_;
    sigaddset(&waiting_, SIGPIPE);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  ~SignalsHeld() {
    if (!pipe_was_pending_ && pipe_pending()) tarntool::take_pending_signal(SIGPIPE);
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }

  // The mask the program had: the command's own.
  const sigset_t& original() const { return saved_; }
  // The mask while waiting: the signals that the wait answers come through.
  const sigset_t& waiting() const { return waiting_; }

 private:
  static bool pipe_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  }

  sigset_t saved_{};
  sigset_t waiting_{};
  bool pipe_was_pending_ = false;
};

// A program started with SIGCHLD ignored has its children reaped by the system, and could not
// learn how the command ended: while it lives, the signal has its default action.
class ChildStatusKept {
 public:
  ChildStatusKept() {
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != SIG_IGN) {
      return;
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    restore_ = ::sigaction(SIGCHLD, &default_action, &saved_) == 0;
  }
  ChildStatusKept(const ChildStatusKept&) = delete;
  ChildStatusKept& operator=(const ChildStatusKept&) = delete;
  ~ChildStatusKept() {
    if (restore_) ::sigaction(SIGCHLD, &saved_, nullptr);
  }

 private:
  struct sigaction saved_ {};
  bool restore_ = false;
};

// While it lives, the program adopts the processes that the command leaves without a parent
// (Linux: a child subreaper), so that it can reap them itself once they have ended instead of
// waiting for the system's init to do so: only then is a process group seen to be gone.
// Elsewhere the system's init reaps them, and the group is seen gone once it has.
class AdoptingOrphans {
 public:
  AdoptingOrphans() {
#if defined(TARNSECURE_LINUX_CALLS)
    ::prctl(PR_GET_CHILD_SUBREAPER, &was_);
    if (was_ == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  }
  AdoptingOrphans(const AdoptingOrphans&) = delete;
  AdoptingOrphans& operator=(const AdoptingOrphans&) = delete;
  ~AdoptingOrphans() {
#if defined(TARNSECURE_LINUX_CALLS)
    if (was_ == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
#endif
  }

 private:
  int was_ = 0;
};

// The command's own process, leader of a process group of its own. Whatever happens to the
// wait, nothing of the group is left running once the object goes.
class CommandGroup {
 public:
  explicit CommandGroup(pid_t leader) : leader_(leader) {
#if defined(TARNSECURE_LINUX_CALLS) && defined(SYS_pidfd_open)
    ended_fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, leader, 0)));
#endif
  }
  CommandGroup(const CommandGroup&) = delete;
  CommandGroup& operator=(const CommandGroup&) = delete;
  ~CommandGroup() {
    if (!reaped_) end();
  }

  // Readable once the leader has ended, where the system can tell (a pidfd); -1 otherwise.
  int ended_fd() const { return ended_fd_.get(); }

  // Whether the leader has ended. Reaps it, and every ended member of the group that the
  // program adopted. The leader's unreaped end keeps the group's id from being given to another
  // process, so the group is only signalled while the leader is unreaped or members are left.
  bool leader_ended() {
    while (true) {
      int status = 0;
      const pid_t pid = ::waitpid(-leader_, &status, WNOHANG);
      if (pid < 0 && errno == ECHILD && !reaped_) {
        // Reaped by someone else: how it ended is not known, and it is not waited for.
        reaped_ = true;
        break;
      }
      if (pid <= 0) break;
      if (pid == leader_) {
        reaped_ = true;
        status_ = status;
      }
    }
    return reaped_;
  }

  int wait_status() const { return status_; }

  // Ends the whole group: asks every member to end (SIGTERM, and SIGCONT for a stopped one),
  // and kills what is left after the grace.
  void end() noexcept {
    ::kill(-leader_, SIGTERM);
    ::kill(-leader_, SIGCONT);
    if (gone_within(GRACE)) return;
    ::kill(-leader_, SIGKILL);
    gone_within(GRACE);
  }

  // Once the leader has ended: ends whatever it left running in its group.
  void end_the_rest() noexcept {
    leader_ended();
    if (!group_empty()) end();
  }

 private:
  // Members that another user owns answer EPERM: they are there too.
  bool group_empty() const { return ::kill(-leader_, 0) != 0 && errno == ESRCH; }

  bool gone_within(Clock::duration grace) {
    const auto deadline = Clock::now() + grace;
    while (true) {
      if (leader_ended() && group_empty()) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(PAUSE);
    }
  }

  pid_t leader_;
  Fd ended_fd_;
  bool reaped_ = false;
  int status_ = 0;
};

// The program's environment, with the command's variables in place of any of the same name.
std::vector<std::string> command_environment(const ShellCommand& command) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(command.environment.begin(), command.environment.end(),
                                      [&name](const auto& variable) { return variable.first == name; });
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : command.environment) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

struct SpawnSettings {
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
};

// Starts /bin/sh -c COMMAND in a new process group, with the program's signal mask, the pipes as
// its standard input and output, and standard error and every other inherited open file as the
// program's.
pid_t start(const ShellCommand& command, int input, int output, const sigset_t& mask) {
  SpawnSettings settings;
  int error = posix_spawn_file_actions_adddup2(&settings.actions, input, STDIN_FILENO);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&settings.actions, output, STDOUT_FILENO);
  if (error == 0)
    error = posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  if (error == 0) error = posix_spawnattr_setpgroup(&settings.attributes, 0);
  if (error == 0) error = posix_spawnattr_setsigmask(&settings.attributes, &mask);
  if (error != 0) throw std::system_error(error, std::generic_category(), "Cannot set up the command");
  std::vector<std::string> arguments{"sh", "-c", command.command};
  std::vector<std::string> environment = command_environment(command);
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);
  pid_t pid = -1;
  error = posix_spawn(&pid, "/bin/sh", &settings.actions, &settings.attributes, argv.data(), envp.data());
  if (error != 0) throw ShellStartError("/bin/sh: " + std::string(std::strerror(error)));
  // The child makes its group itself, but only a posix_spawn that returns after the child has
  // gone on to exec (vfork, or a system call of its own) guarantees that it has done so by now.
  // One that forks (qemu-user emulates vfork so) returns at once, and a wait for the group
  // would find no such group and take the command for ended. Made here as well, as shells do;
  // once the child has gone on to exec, the call fails harmlessly: the group is made already.
  ::setpgid(pid, pid);
  return pid;
}

enum class ReadState { More, Wait, End, Exceeded };

// Reads what the pipe holds now, never more than one byte past the limit in all.
ReadState read_some(Fd& output, Bytes& taken, std::size_t limit) {
  std::uint8_t piece[PIECE];
  const std::size_t room = limit + 1 - taken.size();
  const ssize_t n = ::read(output.get(), piece, std::min(sizeof piece, room));
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReadState::Wait;
    throw_errno("Cannot read the output of the command");
  }
  if (n == 0) {
    output.close();
    return ReadState::End;
  }
  taken.insert(taken.end(), piece, piece + n);
  return taken.size() > limit ? ReadState::Exceeded : ReadState::More;
}

// Writes what the pipe takes now; closes it when everything is written, or when the command
// has closed its end.
void feed_some(Fd& input, ByteView data, std::size_t& fed) {
  const ssize_t n = ::write(input.get(), data.data() + fed, data.size() - fed);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    input.close();  // EPIPE: the command does not read its input, which is its own affair
    return;
  }
  fed += static_cast<std::size_t>(n);
  if (fed == data.size()) input.close();
}

timespec as_timespec(Clock::duration duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(duration - seconds);
  return {static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

}  // namespace

ShellCommandResult run_shell_command(const ShellCommand& command) {
  tarntool::throw_if_interrupted();
  // Constructed in this order, so that a termination signal that was held back is recorded,
  // not acted on, when the mask is put back.
  tarntool::TerminationDeferred termination;
  const SignalsHeld signals;
  const ChildStatusKept child_status;
  const AdoptingOrphans adopting;
  Pipe input;
  Pipe output;
  CommandGroup group(start(command, input.read_end.get(), output.write_end.get(), signals.original()));
  input.read_end.close();
  output.write_end.close();
  Fd& to_command = input.write_end;
  Fd& from_command = output.read_end;
  set_nonblocking(to_command.get());
  set_nonblocking(from_command.get());
  if (command.input.empty()) to_command.close();

  ShellCommandResult result;
  std::size_t fed = 0;
  while (true) {
    if (tarntool::interrupted()) {
      group.end();
      throw tarntool::Interrupted();
    }
    if (termination.pending() != 0) {
      group.end();
      termination.end_process();
    }
    if (group.leader_ended()) {
      // What it wrote before it ended; a process it started may hold the pipe open still.
      ReadState state = ReadState::More;
      while (from_command.is_open() && state == ReadState::More) {
        state = read_some(from_command, result.output, command.output_limit);
      }
      result.output_exceeded = state == ReadState::Exceeded;
      break;
    }
    pollfd fds[3];
    nfds_t count = 0;
    if (group.ended_fd() >= 0) fds[count++] = {group.ended_fd(), POLLIN, 0};
    if (to_command.is_open()) fds[count++] = {to_command.get(), POLLOUT, 0};
    if (from_command.is_open()) fds[count++] = {from_command.get(), POLLIN, 0};
    // Without a pidfd, the end of the leader is looked for now and then.
    const timespec timeout = as_timespec(from_command.is_open() ? LOOK_WHILE_READING : LOOK_AFTER_OUTPUT);
    const int ready = tarntool::wait_ready(fds, count, group.ended_fd() >= 0 ? nullptr : &timeout, signals.waiting());
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw_errno("Cannot wait for the command");
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0 || fds[i].fd == group.ended_fd()) continue;
      if (fds[i].fd == to_command.get()) {
        feed_some(to_command, command.input, fed);
      } else if (read_some(from_command, result.output, command.output_limit) == ReadState::Exceeded) {
        group.end();
        result.output_exceeded = true;
        return result;
      }
    }
  }
  group.end_the_rest();
  const int status = group.wait_status();
  result.signalled = WIFSIGNALED(status);
  result.status = result.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
  return result;
}

}  // namespace tarnsecure
