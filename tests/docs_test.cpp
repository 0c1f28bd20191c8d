// SPDX-License-Identifier: Apache-2.0
// The manual page and the completions are written from the command table: what they say must
// hold for the program, and no help text may break the roff or shell syntax they are written in.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <sstream>

#include "cli/command.hpp"
#include "cli/help.hpp"
#include "completions.hpp"
#include "manual_page.hpp"
#include "support/test_support.hpp"
#include "tarntool/version.hpp"

namespace tarnsecure {
namespace {

using test::run_cli;
using test::test_key;

// POSIX only, up to the end of the test of file modes: the modes that files are created with.
#if !defined(_WIN32)
const ParamSpec& param_of(const std::string& command_name, const std::string& param_name) {
  // Static because a reference into the table is returned; a table local to the call would be gone
  // by then.
  static const std::vector<CommandSpec> table = command_table();
  for (const auto& command : table) {
    if (command.name != command_name) continue;
    for (const auto* params : {&command.options, &command.arguments}) {
      for (const auto& param : *params) {
        if (param.name == param_name) return param;
      }
    }
  }
  // A misspelt name in a test case ends here with both names in the message.
  throw std::logic_error("no " + param_name + " in " + command_name);
}

// The umask belongs to the whole process, so the destructor puts it back for the tests that
// follow. umask returns the previous mask while setting the new one, which is how old gets its
// value.
struct UmaskScope {
  explicit UmaskScope(mode_t mask) : old(::umask(mask)) {}
  ~UmaskScope() { ::umask(old); }
  mode_t old;
};

TEST(Documentation, FilesAreCreatedWithThePermissionsTheTableStates) {
  // Fixes the result whatever mask the caller has: a file requested with 0666 becomes 0644, while
  // one requested with 0600 is not affected.
  const UmaskScope umask_022(022);
  test::TempDir dir;
  Bytes flash_key(32);
  for (std::size_t i = 0; i < flash_key.size(); ++i) flash_key[i] = static_cast<std::uint8_t>(i);
  test::write_file(dir / "flash.key", flash_key);
  test::write_file(dir / "plain.bin", Bytes(64, 0x22));
  // The remove-signature case reads this signed file, so a failure here has to stop the test.
  ASSERT_EQ(
      run_cli({"sign-data", "-v", "2", "-k", test_key("p256"), "-o", dir / "signed.bin", dir / "plain.bin"}).status, 0);
  struct Case {
    std::string command;
    std::string param;  // the option or argument that names the file
    std::string file;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"generate-signing-key", "keyfile", dir / "new.pem", {"-v", "2", "-s", "ecdsa256", dir / "new.pem"}},
      {"digest-private-key", "digest-file", dir / "d.bin", {"-k", test_key("p256"), dir / "d.bin"}},
      {"generate-flash-encryption-key", "key-file", dir / "f.key", {dir / "f.key"}},
      {"extract-public-key", "public-keyfile", dir / "pub.pem", {"-v", "2", "-k", test_key("p256"), dir / "pub.pem"}},
      {"digest-sbv2-public-key", "--output", dir / "pd.bin", {"-k", test_key("p256"), "-o", dir / "pd.bin"}},
      {"remove-signature",
       "--output",
       dir / "removed.bin",
       {"-v", "2", "--index", "0", "-o", dir / "removed.bin", dir / "signed.bin"}},
      {"encrypt-flash-data",
       "--output",
       dir / "enc.bin",
       {"-x", "-k", dir / "flash.key", "-a", "0x1000", "-o", dir / "enc.bin", dir / "plain.bin"}},
      {"image-digest", "--output", dir / "digest.bin", {"-v", "2", "-o", dir / "digest.bin", dir / "plain.bin"}},
      {"image-digest",
       "--padded-output",
       dir / "padded.bin",
       {"-v", "2", "--padded-output", dir / "padded.bin", dir / "plain.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The expectation comes from the command table and not from the case, so the test fails when
    // the table and the program disagree.
    const WriteMode mode = written_as(param_of(c.command, c.param));
    ASSERT_NE(mode, WriteMode::None);
    std::vector<std::string> args{c.command};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = run_cli(args);
    ASSERT_EQ(result.status, 0) << result.err;
    struct stat info {};
    ASSERT_EQ(::stat(c.file.c_str(), &info), 0);
    // The mask 0777 drops the file type bits from st_mode. Replace stands for ordinary output with
    // 0644; each other mode must leave the file to its owner alone, 0600.
    EXPECT_EQ(info.st_mode & 0777, mode == WriteMode::Replace ? 0644U : 0600U);
    // A new secret may not be overwritten: the same command run a second time has to fail and
    // leave the first file's bytes as they were.
    if (mode == WriteMode::NewSecret) {
      const Bytes before = test::read_file(c.file);
      EXPECT_EQ(run_cli(args).status, 2);
      EXPECT_EQ(test::read_file(c.file), before);
    }
  }
}
#endif

// Every file that a command writes has its entry in the manual's FILES section, and every
// positional argument its description.
TEST(Documentation, EveryWrittenFileAndEveryArgumentIsDescribed) {
  const std::vector<CommandSpec> table = command_table();
  const std::string page = docs::manual_page(table);
  // The search covers only the text from the FILES heading on, so an earlier mention of a command
  // cannot satisfy it. If the heading is absent, find gives npos and substr throws, which fails
  // the test.
  const std::string files = page.substr(page.find(".SH FILES"));
  std::size_t written = 0;
  for (const auto& command : table) {
    // A command that names its replacement is not required to have entries.
    if (!command.replaced_by.empty()) continue;
    for (const auto& argument : command.arguments) EXPECT_FALSE(argument.help.empty()) << command.name;
    for (const auto* params : {&command.options, &command.arguments}) {
      for (const auto& param : *params) {
        // A parameter is checked when the table marks it as written or when its name looks like an
        // output, such as "--padded-output". The name test catches an output that lacks the mark,
        // which the first EXPECT_NE below then reports.
        if (written_as(param) == WriteMode::None && !(param.name == "--output" || param.name.ends_with("-output"))) {
          continue;
        }
        SCOPED_TRACE(command.name + " " + param.name);
        EXPECT_NE(written_as(param), WriteMode::None);
        // The page writes a hyphen as "\-", so names need the same escape before the search:
        // "image-digest" becomes "image\-digest".
        const auto roff = [](const std::string& plain) {
          std::string out;
          for (const char c : plain) out += c == '-' ? std::string("\\-") : std::string(1, c);
          return out;
        };
        // The command is in bold, followed by an option in bold or a positional argument in
        // italics under its display name. For the --output of image-digest this gives
        // \fBimage\-digest\fR \fB\-\-output\fR.
        const std::string entry = "\\fB" + roff(command.name) + "\\fR " +
                                  (param.name.starts_with('-') ? "\\fB" + roff(param.name) + "\\fR"
                                                               : "\\fI" + roff(display_name(param)) + "\\fR");
        // The line end is part of the search, so the entry has to close its line.
        EXPECT_NE(files.find(entry + "\n"), std::string::npos) << entry;
        ++written;
      }
    }
  }
  // Keeps the test from passing when the filters above skip nearly everything.
  EXPECT_GE(written, 10U);
}

TEST(Documentation, ExamplesUseTheirCommandAndItsOptions) {
  for (const auto& command : command_table()) {
    for (const auto& example : command.examples) {
      SCOPED_TRACE(example);
      // Splitting at blanks is enough as long as no example holds a quoted blank. The first two
      // words are the program and the command, the rest options and their values.
      std::istringstream words(example);
      std::string program;
      std::string name;
      words >> program >> name;
      EXPECT_EQ(program, PROGRAM);
      EXPECT_EQ(name, command.name);
      for (std::string word; words >> word;) {
        // Values and file names are skipped. The whole word is compared, so an example written as
        // "--name=value" would fail, and so would a value that starts with "-".
        if (!word.starts_with('-')) continue;
        EXPECT_TRUE(std::any_of(command.options.begin(), command.options.end(), [&](const ParamSpec& o) {
          return o.name == word || o.short_name == word;
        })) << word;
      }
    }
  }
}

// A command whose texts hold what roff and the shells read as syntax.
std::vector<CommandSpec> awkward_table() {
  // At the start of a line, "." and "'" begin a roff request, and a backslash begins an escape.
  // Quotes, "$(x)", "$HOME" and backticks mean something to the shells, brackets and colons to zsh
  // completion specs. "\\n" is a backslash and an n, while "\n" is a real line break that puts a
  // quote at the start of the second line.
  return {{
      .name = "odd-command",
      .help = ".starts like a roff request; has a \\ backslash, 'quotes', \"double quotes\", [brackets]: and $(x)",
      .options = {{.name = "--level",
                   .short_name = "-l",
                   .kind = ValueKind::Choice,
                   .choices = {"low", "high"},
                   .help = "'Level' [of: it] \\n $HOME `x`"},
                  {.name = "--input",
                   .kind = ValueKind::InputBinary,
                   .multiple = true,
                   .help = ".also a request\n'and another"}},
      .arguments = {{.name = "out-file", .kind = ValueKind::Output, .required = true, .help = "\\fBnot bold"}},
      .examples = {"tarnsecure odd-command --level low out.bin"},
  }};
}

TEST(Documentation, AwkwardTextsKeepEachFormatValid) {
  test::TempDir dir;
  const auto table = awkward_table();
  test::write_file(dir / "page.1", docs::manual_page(table));
  test::write_file(dir / "completion.bash", docs::bash_completion(table));
  test::write_file(dir / "_completion", docs::zsh_completion(table));
  // -ww turns on all warnings and -z suppresses the page, so any text that comes back is a
  // complaint from groff.
  EXPECT_EQ(test::shell("groff -man -ww -z " + (dir / "page.1") + " 2>&1"), "");
  // The rendered page, with every run of blanks and line breaks as one space.
  std::string text;
  // The options after -P go to the terminal driver and switch off colour, bold and underlining by
  // overstrike, which would otherwise put control characters between the letters.
  std::istringstream rendered(test::shell("groff -man -Tascii -P-cbou " + (dir / "page.1") + " 2>/dev/null"));
  for (std::string word; rendered >> word;) text += word + " ";
  EXPECT_NE(text.find(".starts like a roff request; has a \\ backslash"), std::string::npos) << text;
  // The help text holds a literal "\fB", which must appear in print and not switch the font.
  EXPECT_NE(text.find("\\fBnot bold"), std::string::npos) << text;
  // With -n a shell reads the script and checks its syntax without running it.
  test::shell("bash -n " + (dir / "completion.bash"));
  test::shell("zsh -n " + (dir / "_completion"));
  // The shells take the texts as texts: nothing in them runs.
  test::shell("cd " + dir.path().string() +
              " && bash -c 'source ./completion.bash; COMP_WORDS=(tarnsecure odd-command " +
              "--level \"\"); COMP_CWORD=3; _tarnsecure; [[ \"${COMPREPLY[*]}\" == \"low high\" ]]'");
}

TEST(Documentation, NamesThatAShellWouldReadAsSyntaxAreRefused) {
  // Help texts may hold any of these characters, but a name with a blank, ";" or "$(", or an empty
  // one, is refused with an exception.
  for (const std::string bad : {"--lev el", "--x;y", "--$(z)", ""}) {
    auto table = awkward_table();
    // Only this name changes in a fresh copy of the table, which both functions accept in the test
    // above, so the exception must be due to the name.
    table[0].options[0].name = bad;
    EXPECT_THROW(docs::bash_completion(table), std::invalid_argument) << bad;
    EXPECT_THROW(docs::zsh_completion(table), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace tarnsecure
