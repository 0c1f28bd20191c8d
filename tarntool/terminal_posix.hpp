// SPDX-License-Identifier: Apache-2.0
#pragma once

// POSIX systems only: terminal settings that a termination signal puts back before the process
// ends, for a prompt that turned the terminal's echo off.

#include <termios.h>

namespace tarntool {

// Terminal settings that a termination signal puts back on the terminal fd: one at a time.
void register_terminal_settings(int fd, const termios& settings) noexcept;
void unregister_terminal_settings() noexcept;

}  // namespace tarntool
