// SPDX-License-Identifier: Apache-2.0
// The runner of shell commands: input and output at the same time, a command that does not read
// its input, the environment, the output limit, and nothing of the command left running.

#include <gtest/gtest.h>

#include <csignal>

#include "common/subprocess.hpp"
#include "support/test_support.hpp"

namespace tarnsecure::test {
namespace {

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A command that writes more than a pipe holds before it reads anything, fed more than a pipe
// holds: both directions at once, or the run would never end.
TEST(Subprocess, WritingBeforeReadingDoesNotBlock) {
  const ShellCommandResult result = run_shell_command(
      {.command = "head -c 300000 /dev/zero; wc -c", .input = Bytes(1 << 20, 0x41), .output_limit = 400000});
  EXPECT_FALSE(result.signalled);
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.output_exceeded);
  ASSERT_GT(result.output.size(), 300000U);
  EXPECT_EQ(Bytes(result.output.begin(), result.output.begin() + 300000), Bytes(300000, 0));
  EXPECT_EQ(text_of(Bytes(result.output.begin() + 300000, result.output.end())), "1048576\n");
}

// Its input closed at once: the write fails with EPIPE, which ends nothing.
TEST(Subprocess, ACommandNeedNotReadItsInput) {
  const ShellCommandResult result =
      run_shell_command({.command = "exec 0<&-; echo done", .input = Bytes(1 << 20, 0x41), .output_limit = 100});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(text_of(result.output), "done\n");
}

TEST(Subprocess, StatusSignalAndOutputLimit) {
  const ShellCommandResult failed = run_shell_command({.command = "exit 7", .output_limit = 10});
  EXPECT_FALSE(failed.signalled);
  EXPECT_EQ(failed.status, 7);
  const ShellCommandResult killed = run_shell_command({.command = "kill -USR1 $$", .output_limit = 10});
  EXPECT_TRUE(killed.signalled);
  EXPECT_EQ(killed.status, SIGUSR1);
  const ShellCommandResult exact = run_shell_command({.command = "head -c 100 /dev/zero", .output_limit = 100});
  EXPECT_FALSE(exact.output_exceeded);
  EXPECT_EQ(exact.output.size(), 100U);
  const ShellCommandResult over = run_shell_command({.command = "head -c 101 /dev/zero", .output_limit = 100});
  EXPECT_TRUE(over.output_exceeded);
}

// A caller that ignores SIGCHLD would have its children reaped by the system: the command's
// status is still known.
TEST(Subprocess, StatusKnownWhenTheCallerIgnoresChildSignals) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  const ShellCommandResult result = run_shell_command({.command = "echo out; exit 5", .output_limit = 10});
  struct sigaction after {};
  ::sigaction(SIGCHLD, &saved, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(text_of(result.output), "out\n");
}

// The command's variables come on top of the caller's environment and replace those of the
// same name.
TEST(Subprocess, EnvironmentOfTheCommand) {
  const ScopedEnv kept("TARNSECURE_TEST_KEPT", "kept");
  const ScopedEnv replaced("TARNSECURE_TEST_REPLACED", "old");
  const ShellCommandResult result = run_shell_command(
      {.command = "printf '%s %s %s' \"$TARNSECURE_TEST_KEPT\" \"$TARNSECURE_TEST_REPLACED\" \"$TARNSECURE_TEST_NEW\"; "
                  "test \"$(env | grep -c '^TARNSECURE_TEST_REPLACED=')\" = 1",
       .environment = {{"TARNSECURE_TEST_REPLACED", "new"}, {"TARNSECURE_TEST_NEW", "added"}},
       .output_limit = 100});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(text_of(result.output), "kept new added");
}

// What the command started in its process group is ended once the command has ended, also when
// it holds the command's standard output open; its output so far is kept.
TEST(Subprocess, WhatTheCommandLeavesIsEnded) {
  const ShellCommandResult result = run_shell_command({.command = "sleep 300 & echo $!", .output_limit = 100});
  EXPECT_EQ(result.status, 0);
  const std::string pid = lines(text_of(result.output)).at(0);
  EXPECT_TRUE(process_ended(pid)) << pid;
}

}  // namespace
}  // namespace tarnsecure::test
