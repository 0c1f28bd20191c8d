// SPDX-License-Identifier: Apache-2.0
#include <sys/ioctl.h>
#include <unistd.h>

#include "tarntool/console.hpp"

namespace tarntool {
namespace {

// Answers from the stream's file descriptor alone, without changing the terminal: its window size
// gives the width, and being a terminal counts as showing colour.
int fd_of(StandardStream stream) { return stream == StandardStream::output ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

std::optional<std::size_t> terminal_columns(StandardStream stream) {
  winsize size{};
  // A terminal that does not know its size reports 0 columns, which counts as no width.
  if (ioctl(fd_of(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return static_cast<std::size_t>(size.ws_col);
}

bool terminal_shows_colour(StandardStream stream) { return isatty(fd_of(stream)) == 1; }

}  // namespace tarntool
