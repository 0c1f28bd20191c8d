// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <optional>

#include "cli/command.hpp"
#include "cli/group.hpp"
#include "cli/parse.hpp"
#include "common/guard.hpp"
#include "support/hsm_token.hpp"
#include "support/test_support.hpp"
#include "tarnsecure/tarnsecure.hpp"
#include "tarntool/errors.hpp"
#include "tarntool/group.hpp"
#include "tarntool/interrupt.hpp"
#include "tarntool/version.hpp"

namespace tarnsecure {
namespace {

using tarntool::FatalError;
using test::run_cli;

// Checks the command line from its parts up to whole runs. The first tests call single functions
// directly: the guard against writing over an input, integer parsing, renaming of old option
// spellings, the command parser and an option that takes many values. The tests named Main then
// run complete commands, in the process or as the built program, and look at exit status and both
// output streams. A direct call reports a failure as an exception, a run reports it as status 2
// with text on standard error. Tests that need files create them in a TempDir of their own, so
// none relies on another's.
struct GuardCase {
  const char* input;
  const char* output;
  PathFlavour flavour;
  // Also decides the second check: true means check_output_is_not_input must throw, false means it
  // must not.
  bool same;
};

// Paths are compared as text: "a/c/../b" equals "a/b" though nothing creates a/c, and
// "/tmp/data.bin" differs from "data.bin" whatever the current directory is. A leading ".." counts
// in "../x" but vanishes in "/../x", as nothing lies above the root. The flavour is an argument,
// so the Windows rules on case, slashes and drives can be tested on any platform.
TEST(OutputGuard, NormalisesLexicallyPerPlatform) {
  const GuardCase cases[] = {
      {"data.bin", "./data.bin", PathFlavour::Posix, true},
      {"dir/../data.bin", "data.bin", PathFlavour::Posix, true},
      {"a//b///c", "a/b/c/", PathFlavour::Posix, true},
      {"/x/./y", "/x/y", PathFlavour::Posix, true},
      {"/../x", "/x", PathFlavour::Posix, true},
      {"../x", "x", PathFlavour::Posix, false},
      {"DATA.BIN", "data.bin", PathFlavour::Posix, false},
      {"/tmp/data.bin", "data.bin", PathFlavour::Posix, false},
      {"a/b", "a/c/../b", PathFlavour::Posix, true},
      {"DATA.BIN", "data.bin", PathFlavour::Windows, true},
      {"C:/Dir/File.bin", "c:\\dir\\file.bin", PathFlavour::Windows, true},
      {"dir\\..\\data.bin", "data.bin", PathFlavour::Windows, true},
      {"c:data.bin", "d:data.bin", PathFlavour::Windows, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " vs " + c.output);
    EXPECT_EQ(same_file(c.input, c.output, c.flavour), c.same);
    if (c.same) {
      // EXPECT_THROW would not look at the message, which has to quote both paths as they were
      // given, not in their normalised form.
      try {
        check_output_is_not_input(c.input, c.output, c.flavour);
        ADD_FAILURE() << "not refused";
      } catch (const FatalError& e) {
        EXPECT_EQ(e.what(),
                  "The input \"" + std::string(c.input) + "\" and output \"" + c.output + "\" should not be the same!");
      }
    } else {
      EXPECT_NO_THROW(check_output_is_not_input(c.input, c.output, c.flavour));
    }
  }
}

TEST(OutputGuard, AbsentSidesAndAnonymousFiles) {
  // A null pointer or an empty optional stands for a side that was not given, which leaves nothing
  // to compare.
  EXPECT_NO_THROW(check_output_is_not_input(nullptr, nullptr));
  EXPECT_NO_THROW(check_output_is_not_input("a.bin", std::optional<std::string>{}));
  // Both hold the same bytes, yet only the same object on both sides is refused: for files without
  // a path, identity decides and not content.
  const InputFile memory = InputFile::in_memory({1, 2, 3});
  const InputFile other = InputFile::in_memory({1, 2, 3});
  EXPECT_THROW(check_output_is_not_input(&memory, &memory), FatalError);
  EXPECT_NO_THROW(check_output_is_not_input(&memory, &other));
  EXPECT_NO_THROW(check_output_is_not_input(&memory, "a.bin"));
}

TEST(AnyIntType, AcceptsNotationsAndRefusesTheRest) {
  // The prefix sets the base, so "0o17" is 1*8+7 = 15 and "0b101" is 4+1 = 5. The last entry is
  // the largest value that 64 bits hold.
  const std::pair<const char*, std::uint64_t> good[] = {
      {"0", 0},     {"15", 15},      {"0x1000", 0x1000}, {"0XfF", 0xFF}, {"0o17", 15},
      {"0b101", 5}, {"1_000", 1000}, {"+7", 7},          {"0x0", 0},     {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& [text, value] : good) EXPECT_EQ(tarntool::AnyIntType::convert(text, "--address"), value) << text;
  // Refused are a prefix without digits, a digit outside the base, a sign below zero and a leading
  // underscore. 18446744073709551616 is one above the maximum and must fail rather than wrap round
  // to 0.
  for (const char* text : {"", "x", "0x", "12ab", "0x1g", "-1", "-0x10", "1.5", "_1", "18446744073709551616", "0b2"}) {
    try {
      tarntool::AnyIntType::convert(text, "--address");
      ADD_FAILURE() << "accepted " << text;
    } catch (const tarntool::UsageError& e) {
      EXPECT_NE(std::string(e.what()).find("'--address'"), std::string::npos) << e.what();
    }
  }
}

TEST(Group, RewritesDeprecatedOptionNames) {
  const Group group;
  // Only the name is rewritten and the text from "=" on is kept. Words after "--" are no longer
  // options, so the second "--aes_xts" stays as typed.
  EXPECT_EQ(
      group.with_current_option_names({"--aes_xts", "--flash_crypt_conf=3", "--append_signatures", "--", "--aes_xts"}),
      (std::vector<std::string>{"--aes-xts", "--flash-crypt-conf=3", "--append-signatures", "--", "--aes_xts"}));
  // A name has to match as a whole: "--aes_xtsy" merely begins with an old name and is left alone.
  // The word after "-k" is rewritten even though it stands where that option's value would be.
  EXPECT_EQ(group.with_current_option_names({"--aes_xtsy", "-k", "--aes_xts"}),
            (std::vector<std::string>{"--aes_xtsy", "-k", "--aes-xts"}));
}

// The parser turns a command's words into the values its function takes, asks for its help, or
// refuses them with the message that follows "Error: " on standard error.
TEST(ParseCommand, GivesValuesHelpOrTheRefusal) {
  test::TempDir dir;
  // Five bytes, which is the size that the last check of the loop expects to read back.
  test::write_file(dir / "app.bin", "image");
  const CommandSpec command{
      .name = "try",
      .help = "A command to parse.",
      .options = {{.name = "--count", .short_name = "-n", .kind = ValueKind::Integer, .default_value = "3"},
                  {.name = "--version", .short_name = "-v", .kind = ValueKind::Choice, .choices = {"1", "2"}},
                  {.name = "--quiet", .kind = ValueKind::Flag}},
      .arguments = {{.name = "datafile", .kind = ValueKind::InputBinary, .required = true}},
      .function = [](CommandArgs&) {},
  };
  // The defaults describe a run with nothing but the image, so each case lists only what differs
  // from it.
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // empty when the words parse
    bool help = false;
    // Has to agree with the default_value "3" of --count above.
    std::int64_t count = 3;
    std::string version;
    bool quiet = false;
  };
  const std::string image = dir / "app.bin";
  // A repeated option keeps its last value, so "--count 1 --count 5" gives 5. A refusal names the
  // long option even when the short one was typed: "-n seven" is reported for '--count'.
  const std::vector<Case> cases = {
      {.args = {image}},
      {.args = {"-n", "+7", "-v", "2", "--quiet", image}, .count = 7, .version = "2", .quiet = true},
      {.args = {"--count", "1", "--count", "5", image}, .count = 5},
      {.args = {"--help"}, .help = true},
      {.args = {image, "-h"}, .help = true},
      {.args = {"-n", "seven", image}, .refusal = "Invalid value for '--count': 'seven' is not a valid integer."},
      {.args = {"-v", "3", image}, .refusal = "--version: 3 not in {1,2}"},
      {.args = {}, .refusal = "Missing argument 'DATAFILE'."},
      {.args = {dir / "missing.bin"},
       .refusal = "Invalid value for 'DATAFILE': '" + (dir / "missing.bin") + "': No such file or directory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // One try block serves both outcomes. Words that parse although a refusal was expected fail
    // the comparison with "", and an unexpected refusal fails in the handler, where c.refusal is
    // empty.
    try {
      ParsedCommand parsed = parse_command(command, c.args);
      EXPECT_EQ(c.refusal, "");
      EXPECT_EQ(parsed.help, c.help);
      // Help is given even when the required DATAFILE is absent, so the values are not looked at
      // in that case.
      if (parsed.help) continue;
      EXPECT_EQ(parsed.values.integer("count"), c.count);
      EXPECT_EQ(parsed.values.text("version").value_or(""), c.version);
      EXPECT_EQ(parsed.values.flag("quiet"), c.quiet);
      // ASSERT ends the test here, because the next line dereferences the pointer.
      ASSERT_NE(parsed.values.file("datafile"), nullptr);
      EXPECT_EQ(parsed.values.file("datafile")->read_all().size(), 5U);
    } catch (const tarntool::UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
  }
}

TEST(OptionEatAll, LastValueGoesToAMissingPositional) {
  const auto parse = [](std::vector<std::string> args) {
    CLI::App app;
    std::vector<std::string> ignored;
    auto* keys = tarntool::OptionEatAll::apply(app.add_option("-k,--keyfile"));
    app.add_flag("--hsm");
    auto* data = app.add_option("datafile");
    // CLI11 takes a vector of words in reverse order, as it removes them from the back.
    std::reverse(args.begin(), args.end());
    app.parse(args);
    std::vector<std::string> values = keys->results();
    std::string datafile = data->count() ? data->results().front() : "";
    // Needed when -k has taken every word up to the end and left none for datafile. The last key
    // value then moves from the list to datafile.
    if (datafile.empty()) datafile = tarntool::OptionEatAll::take_trailing_value(app, values, keys).value_or("");
    return std::make_pair(values, datafile);
  };
  using Result = std::pair<std::vector<std::string>, std::string>;
  // -k first collects a, b and data; the last of them is then given to the missing datafile.
  EXPECT_EQ(parse({"-k", "a", "b", "data"}), (Result{{"a", "b"}, "data"}));
  EXPECT_EQ(parse({"-k", "a", "-k", "b", "data"}), (Result{{"a", "b"}, "data"}));
  EXPECT_EQ(parse({"data", "-k", "a", "b"}), (Result{{"a", "b"}, "data"}));
  // The words end with a flag and not with a value of -k, so "b" remains a key and datafile stays
  // empty.
  EXPECT_EQ(parse({"-k", "a", "b", "--hsm"}), (Result{{"a", "b"}, ""}));
  // "--" ends the values of -k, so the parser itself assigns "data" to the positional.
  EXPECT_EQ(parse({"-k", "a", "b", "--", "data"}), (Result{{"a", "b"}, "data"}));
}

TEST(Main, HelpAndUsageErrors) {
  // The first element spells out its type, which lets the bare braces of the other two become
  // vectors as well.
  for (const auto& args : {std::vector<std::string>{}, {"-h"}, {"--help"}}) {
    const auto result = run_cli(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("tarnsecure v"), std::string::npos);
    EXPECT_NE(result.out.find("VELD Secure Boot & Flash Encryption tool"), std::string::npos);
    EXPECT_NE(result.out.find("signature-info-v2"), std::string::npos);
    EXPECT_EQ(result.err, "");
    for (const auto& line : test::lines(result.out)) EXPECT_LE(line.size(), 120U) << line;
  }
  EXPECT_EQ(tarnsecure::main({}), 0);

  struct UsageCase {
    std::vector<std::string> args;
    // Text that the error line must contain, so that the user learns which word was wrong or
    // missing.
    const char* names;
  };
  const UsageCase usage_errors[] = {
      {{"no-such-command"}, "no-such-command"},
      {{"signature-info-v2"}, "DATAFILE"},
      {{"signature-info-v2", "/no/such/file"}, "/no/such/file"},
      {{"signature-info-v2", "--bogus", "x"}, "--bogus"},
  };
  for (const auto& c : usage_errors) {
    const auto result = run_cli(c.args);
    EXPECT_EQ(result.status, 2);
    const auto err = test::lines(result.err);
    // A usage error is a single line; the ASSERT also protects the read of err[0] below.
    ASSERT_EQ(err.size(), 1U) << result.err;
    EXPECT_NE(err[0].find(c.names), std::string::npos) << err[0];
    // The parser has reported it; the callable entry gives its status and throws nothing.
    EXPECT_EQ(test::capture([&] { EXPECT_EQ(tarnsecure::main(c.args), 2); }).status, 0);
  }
}

// A flag takes no value: "--aes-xts=false" would otherwise act as "--aes-xts". Every flag of the
// command table, also by its short name and by a deprecated name, is refused with its name, and
// the command does not run.
TEST(Main, FlagsTakeNoValue) {
  test::TempDir dir;
  test::write_file(dir / "data.bin", std::string(4096, 'x'));
  test::write_file(dir / "key.bin", std::string(32, 'k'));
  struct Case {
    std::vector<std::string> args;
    std::string flag;
  };
  std::vector<Case> cases;
  // Cases are built from the command table, so a flag added to it later is covered without a
  // change here.
  for (const auto& command : command_table()) {
    for (const auto& option : command.options) {
      if (option.kind != ValueKind::Flag) continue;
      for (const std::string value : {"false", "0", "true", ""}) {
        cases.push_back(
            {{command.name, option.name + "=" + value, "-k", dir / "key.bin", dir / "data.bin"}, option.name});
      }
      // The short form is refused as well, but the message names the long option.
      if (!option.short_name.empty()) {
        cases.push_back(
            {{command.name, option.short_name + "=1", "-k", dir / "key.bin", dir / "data.bin"}, option.name});
      }
    }
  }
  // The old spelling must be reported under its current name. This case also names an output file,
  // whose absence is checked in the loop.
  cases.push_back({{"encrypt-flash-data", "--aes_xts=false", "-k", dir / "key.bin", "-a", "0", "-o", dir / "out.bin",
                    dir / "data.bin"},
                   "--aes-xts"});
  // Without a lower bound, a table that yields no flags would let the loop pass with almost
  // nothing tested.
  ASSERT_GE(cases.size(), 30U);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto result = run_cli(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("Option '" + c.flag + "' is a flag and takes no value: '"), std::string::npos)
        << result.err;
    EXPECT_EQ(test::read_file(dir / "data.bin").size(), 4096U);
    EXPECT_FALSE(test::exists(dir / "out.bin"));
  }
}

TEST(Main, VersionOfTheProgramAndVersionOptionsOfCommands) {
  // The same line is expected from the in-process run and from the program, which ties both to one
  // version.
  const std::string line = "tarnsecure " + std::string(tarntool::version()) + "\n";
  const auto in_process = run_cli({"--version"});
  EXPECT_EQ(in_process.status, 0);
  EXPECT_EQ(in_process.out, line);
  EXPECT_EQ(in_process.err, "");
  const auto program = test::run_exe({"--version"});
  EXPECT_EQ(program.status, 0);
  EXPECT_EQ(program.out, line);
  EXPECT_EQ(program.err, "");
  EXPECT_NE(run_cli({"--help"}).out.find("--version"), std::string::npos);
  // After a command, --version is that command's option, with its choices.
  const auto command_option = run_cli({"sign-data", "--version", "3", "x.bin"});
  // Had the program's own --version taken the word, the status would be 0.
  EXPECT_EQ(command_option.status, 2);
  EXPECT_NE(command_option.err.find("--version"), std::string::npos) << command_option.err;
}

TEST(Main, CommandHelpShowsBannerAndUsage) {
  const auto result = run_cli({"signature-info-v2", "--help"});
  EXPECT_EQ(result.status, 0);
  const auto out = test::lines(result.out);
  ASSERT_GE(out.size(), 3U);
  EXPECT_EQ(out[0], "tarnsecure v" + std::string(tarntool::version()));
  EXPECT_EQ(out[1], "Usage: tarnsecure signature-info-v2 [OPTIONS] DATAFILE");
}

TEST(Main, FatalErrorReachesTheCallerAndBecomesStatusTwo) {
  test::TempDir dir;
  // 100 is not a multiple of 4096, which is what the message complains about.
  test::write_file(dir / "short.bin", std::string(100, 'x'));
  const auto result = run_cli({"signature-info-v2", dir / "short.bin"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err,
            "\nA fatal error occurred: Invalid datafile. Data size should be non-zero & a multiple of 4096.\n");
  // The callable entry prints none of it: the Error carries those lines and that status.
  std::optional<Error> thrown;
  // The exception is caught inside the captured function, so the captured text is exactly what
  // main printed before it threw.
  EXPECT_EQ(test::capture([&] {
              try {
                (void)tarnsecure::main({"signature-info-v2", dir / "short.bin"});
              } catch (const Error& e) {
                thrown = e;
              }
            }).err,
            "");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->code(), ErrorCode::bad_input);
  EXPECT_EQ(thrown->exit_status(), 2);
  // Joined with line ends, lines() must equal the standard error of the full run, including its
  // leading empty line.
  std::string lines;
  for (const std::string& line : thrown->lines()) lines += line + "\n";
  EXPECT_EQ(lines, result.err);
}

// POSIX only: SIGINT, in a process of its own.
#if !defined(_WIN32)
// A command that never waits for anything gets no chance to notice the interrupt key while it
// works; the run must still end as an interrupted one, not as a success.
TEST(Main, InterruptDuringACommandEndsWithStatusTwo) {
  test::TempDir dir;
  // Whole 4096-byte data passes the size check, and without an interrupt this command reports an
  // absent signature and ends with 0. Status 2 below can therefore only come from the signal.
  test::write_file(dir / "unsigned.bin", std::string(4096, '\xff'));
  const std::string path = dir / "unsigned.bin";
  const test::ChildRun run = test::run_without_terminal(
      [&] {
        // Must come before the raise, as the default action of SIGINT would end the process before
        // run is reached.
        tarntool::install_interrupt_handler();
        std::raise(SIGINT);
        return tarnsecure::run({"signature-info-v2", path});
      },
      "");
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_NE(run.output.find("KeyboardInterrupt: Run cancelled by user.\n"), std::string::npos) << run.output;
}
#endif

}  // namespace
}  // namespace tarnsecure
