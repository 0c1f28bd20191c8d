// SPDX-License-Identifier: Apache-2.0
#include "tarn_hsm_sign/pkcs11_pin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <system_error>

#include "tarn_hsm_sign/hsm.hpp"
#include "tarntool/interrupt.hpp"
#include "tarntool/terminal_posix.hpp"
#include "tarntool/waiting.hpp"

namespace tarnsecure {
namespace {

constexpr std::string_view PROMPT = "Please enter the PIN of your HSM:\n";

std::string error_text(int error) { return std::generic_category().message(error); }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// While the prompt waits, the interrupt key must reach tarntool's handler, so that the read
// returns and the terminal is restored. A process that left the key at its default action
// (a program that calls tarnsecure in-process) gets the handler for that time only.
class InterruptKeyHandler {
 public:
  InterruptKeyHandler() {
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_DFL) {
      previous_ = current;
      tarntool::install_interrupt_handler();
      replaced_ = true;
    }
  }
  InterruptKeyHandler(const InterruptKeyHandler&) = delete;
  InterruptKeyHandler& operator=(const InterruptKeyHandler&) = delete;
  ~InterruptKeyHandler() {
    if (replaced_) ::sigaction(SIGINT, &previous_, nullptr);
  }

 private:
  struct sigaction previous_ {};
  bool replaced_ = false;
};

// Echo off until destroyed; the saved settings come back whatever happens at the prompt.
class EchoOff {
 public:
  explicit EchoOff(int tty) : tty_(tty) {
    if (::tcgetattr(tty_, &saved_) != 0) {
      throw HsmConfigError("the terminal cannot be set up for the PIN prompt: " + error_text(errno));
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    // A termination signal puts the saved settings back before the process ends.
    tarntool::register_terminal_settings(tty_, saved_);
    // TCSAFLUSH drops anything typed before the prompt, which was typed with echo on.
    if (::tcsetattr(tty_, TCSAFLUSH, &quiet) != 0) {
      const int error = errno;
      tarntool::unregister_terminal_settings();
      throw HsmConfigError("the terminal cannot be set up for the PIN prompt: " + error_text(error));
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    ::tcsetattr(tty_, TCSAFLUSH, &saved_);
    tarntool::unregister_terminal_settings();
  }

 private:
  int tty_;
  termios saved_{};
};

void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        tarntool::throw_if_interrupted();
        continue;
      }
      throw HsmConfigError("the PIN prompt cannot be shown: " + error_text(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The interrupt signal held back except while waiting for input, so that a press of the
// interrupt key is never lost between looking at tarntool's flag and starting to wait.
class InterruptWindow {
 public:
  InterruptWindow() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &interrupt, &saved_);
  }
  InterruptWindow(const InterruptWindow&) = delete;
  InterruptWindow& operator=(const InterruptWindow&) = delete;
  ~InterruptWindow() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

  // Waits until fd has input; raises Interrupted when the interrupt key is pressed meanwhile.
  void wait_for_input(int fd) const {
    for (;;) {
      tarntool::throw_if_interrupted();
      pollfd wait{fd, POLLIN, 0};
      // The signal mask as it was, which lets the interrupt signal through, while waiting.
      const int ready = tarntool::wait_ready(&wait, 1, nullptr, saved_);
      if (ready > 0 || (ready < 0 && errno != EINTR)) return;
    }
  }

 private:
  sigset_t saved_{};
};

// One line from the descriptor (see PinLine).
SecretString read_line(int fd, const std::string& source) {
  const InterruptWindow interrupt_window;
  PinLine line(source);
  for (;;) {
    interrupt_window.wait_for_input(fd);
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw HsmConfigError("the PIN cannot be read from " + source + ": " + error_text(errno));
    }
    const bool ended = n == 0 || line.take(c);
    c = 0;
    if (ended) return line.finish();
  }
}

}  // namespace

SecretString read_pin() {
  tarntool::throw_if_interrupted();
  const FileDescriptor tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) return read_line(STDIN_FILENO, "standard input");

  const InterruptKeyHandler interrupt_key;
  SecretString pin;
  {
    const EchoOff echo_off(tty.get());
    write_text(tty.get(), PROMPT);
    pin = read_line(tty.get(), "the terminal");
  }
  // The line end that was typed was not echoed either.
  write_text(tty.get(), "\n");
  return pin;
}

std::string local_path_of_file_uri(std::string path) { return path; }

}  // namespace tarnsecure
