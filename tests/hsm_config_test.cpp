// SPDX-License-Identifier: Apache-2.0
// The HSM configuration file and the PIN: the INI rules, the faults and their reasons, and
// the PIN asked on a terminal or piped in.
// The PIN's tests need SoftHSM2's token, made by the test support (tests/support/hsm_token*.cpp),
// and a pseudo-terminal, which POSIX systems alone have.
#if defined(TARNSECURE_HSM)

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include "cli/stream_messages.hpp"
#include "support/hsm_token.hpp"
#include "support/test_support.hpp"
#include "tarn_hsm_sign/hsm.hpp"
#include "tarn_hsm_sign/pkcs11_pin.hpp"
#include "tarntool/errors.hpp"

namespace tarnsecure::test {
namespace {

HsmConfig read_config(std::string_view text) {
  InputFile file = InputFile::in_memory(Bytes(text.begin(), text.end()));
  return read_hsm_config(file);
}

std::map<std::string, std::string> plain(const HsmConfig& config) {
  std::map<std::string, std::string> values;
  for (const auto& [key, value] : config.values()) values.emplace(key, std::string(value.data(), value.size()));
  return values;
}

TEST(HsmConfig, ReadsTheSectionByTheFileRules) {
  const std::string long_path = "/opt/" + std::string(300, 'p') + "/provider.so";
  const std::string text =
      "\xEF\xBB\xBF# comment line\r\n"
      "; another comment = not a key\r\n"
      "[other]\r\n"
      "slot = 99\r\n"
      "\r\n"
      "  [hsm_config]  \r\n"
      "  PKCS11_LIB : " +
      long_path +
      "  \r\n"
      "Slot=0042\r\n"
      "label =  key ;not a comment # nor this  \r\n"
      "\tLabel_PubKey:  a=b:c\r\n"
      "credentials = p;n #x\r\n";
  EXPECT_EQ(plain(read_config(text)), (std::map<std::string, std::string>{
                                          {"pkcs11_lib", long_path},
                                          {"slot", "0042"},
                                          {"label", "key ;not a comment # nor this"},
                                          {"label_pubkey", "a=b:c"},
                                          {"credentials", "p;n #x"},
                                      }));
  // Section and key names are taken whole, however long.
  const std::string long_name(80, 'n');
  EXPECT_EQ(
      plain(read_config("[" + long_name + "a]\n" + long_name + "x = 1\n" + long_name + "y = 2\n[" + long_name + "b]\n" +
                        long_name + "x = 3\n[ hsm_config ]\npkcs11_lib=x\nslot=1\nlabel=k\ncredentials=c\n")),
      (std::map<std::string, std::string>{{"pkcs11_lib", "x"}, {"slot", "1"}, {"label", "k"}, {"credentials", "c"}}));
  // An empty PIN is a PIN; no prompt.
  EXPECT_EQ(plain(read_config("[hsm_config]\npkcs11_lib=x\nslot=1\nlabel=k\ncredentials=\n")).at("credentials"), "");
}

TEST(HsmConfig, FaultsNameTheSectionOrKeyAndNeverAValue) {
  const std::string keys = "pkcs11_lib = SECRET-lib\nslot = 1\nlabel = SECRET-label\ncredentials = SECRET-pin\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[other]\n" + keys, "section 'hsm_config' is missing"},
      {"[HSM_CONFIG]\n" + keys, "section 'hsm_config' is missing"},
      {"", "section 'hsm_config' is missing"},
      {"[hsm_config]\nslot = 1\nlabel = SECRET\ncredentials = SECRET\n",
       "key 'pkcs11_lib' is missing from section 'hsm_config'"},
      {"[hsm_config]\npkcs11_lib = SECRET\ncredentials = SECRET\n",
       "neither key 'slot' nor key 'token_label' is in section 'hsm_config'; give one of them"},
      {"[hsm_config]\n" + keys + "token_label = SECRET\n",
       "keys 'slot' and 'token_label' are both in section 'hsm_config'; give only one of them"},
      {"[hsm_config]\npkcs11_lib = SECRET\ntoken_label =\nlabel = SECRET\ncredentials = SECRET\n",
       "the value of key 'token_label' in section 'hsm_config' is empty"},
      {"[hsm_config]\npkcs11_lib = SECRET\ntoken_label = SECRET" + std::string(27, 'x') +
           "\nlabel = SECRET\ncredentials = SECRET\n",
       "the value of key 'token_label' in section 'hsm_config' is longer than the 32 bytes of a token label"},
      {"[hsm_config]\npkcs11_lib = SECRET\ntoken_label = SECRET\ncredentials = SECRET\n",
       "key 'label' is missing from section 'hsm_config'"},
      {"[hsm_config]\npkcs11_lib = SECRET\nslot = 1\ncredentials = SECRET\n",
       "key 'label' is missing from section 'hsm_config'"},
      {"[hsm_config]\n" + keys + "SLOT = 2\n", "key 'slot' is given twice in section 'hsm_config'"},
      {"[hsm_config]\n" + keys + "CREDENTIALS: SECRET-2\n", "key 'credentials' is given twice in section 'hsm_config'"},
      {"[other]\na = SECRET\nA = SECRET\n[hsm_config]\n" + keys, "key 'a' is given twice in section 'other'"},
      {"[hsm_config]\n" + keys + "[hsm_config]\n", "section 'hsm_config' is given twice"},
      {"slot = SECRET\n[hsm_config]\n" + keys, "key 'slot' on line 1 is outside of any section"},
      {"[hsm_config]\n" + keys + "SECRET-pin-on-its-own\n", "line 6 is not a section header, a key line or a comment"},
      {"[hsm_config\n" + keys, "line 1 is not a section header, a key line or a comment"},
      {"[hsm_config]\n= SECRET\n" + keys, "line 2 has no key name"},
      {"[hsm_config]\n" + std::string(300, 'k') + " = SECRET\n" + keys, "line 2 is too long"},
      {"[hsm_config]\n" + keys + "x = SECRET" + std::string(1, '\0') + "\n", "line 6 holds a NUL byte"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    try {
      read_config(text);
      ADD_FAILURE() << "read without a fault";
    } catch (const HsmConfigError& e) {
      EXPECT_EQ(std::string(e.what()), reason);
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos);
    }
  }
}

TEST(HsmConfig, TheTokenIsNamedBySlotOrByLabel) {
  const std::string label32(32, 'T');
  EXPECT_EQ(plain(read_config("[hsm_config]\npkcs11_lib = lib\nToken_Label =  release token \nlabel = k\n"
                              "credentials = 1\n")),
            (std::map<std::string, std::string>{
                {"pkcs11_lib", "lib"}, {"token_label", "release token"}, {"label", "k"}, {"credentials", "1"}}));
  EXPECT_EQ(
      plain(read_config("[hsm_config]\npkcs11_lib = lib\ntoken_label = " + label32 + "\nlabel = k\ncredentials = 1\n"))
          .at("token_label"),
      label32);
}

TEST(HsmConfig, SlotMustBeAWholeDecimalNumber) {
  for (const std::string slot : {"", "12a", "-1", "+7", "0x10", "1 2", "1.0", "٣"}) {
    SCOPED_TRACE(slot);
    try {
      read_config("[hsm_config]\npkcs11_lib = lib\nslot = " + slot + "\nlabel = k\ncredentials = 1\n");
      ADD_FAILURE() << "read without a fault";
    } catch (const HsmConfigError& e) {
      EXPECT_EQ(std::string(e.what()), "the value of key 'slot' in section 'hsm_config' is not a whole decimal number");
    }
  }
  EXPECT_THROW(
      read_config("[hsm_config]\npkcs11_lib = lib\nslot = 99999999999999999999999\nlabel = k\ncredentials = 1\n"),
      HsmConfigError);
  EXPECT_EQ(plain(read_config("[hsm_config]\npkcs11_lib = lib\nslot = 007\nlabel = k\ncredentials = 1\n")).at("slot"),
            "007");
}

#if defined(_WIN32)
// ---- The PIN on the Windows console ----

// The console's mode is shared with the shell that started the program: the prompt turns echo
// and line editing off, and Ctrl-C at the prompt must leave them on again. The test needs a
// console as standard input, which a test run by ctest has not: there it is skipped, and the test
// windows.pin_console runs it again under a pseudo-terminal, which Wine makes a console of.
TEST(HsmPinConsole, InterruptAtThePromptLeavesTheConsoleEchoing) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD before = 0;
  if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &before)) {
    // TARNSECURE_TEST_CONSOLE: the run that gives the test its console.
    if (std::getenv("TARNSECURE_TEST_CONSOLE") != nullptr) FAIL() << "standard input is no console";
    GTEST_SKIP() << "standard input is no console; the test windows.pin_console runs this under a pseudo-terminal";
  }
  ASSERT_TRUE(SetConsoleMode(input, ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT));
  DWORD echoing = 0;
  ASSERT_TRUE(GetConsoleMode(input, &echoing));
  ASSERT_NE(echoing & ENABLE_ECHO_INPUT, 0u);
  // Ctrl-C as the console gives it, once the prompt has turned the echo off: the event goes to
  // every process of the console, here this one alone.
  bool echo_went_off = false;
  std::thread interrupt_key([&] {
    DWORD now = echoing;
    for (int i = 0; i < 6000 && (now & ENABLE_ECHO_INPUT) != 0; ++i) {
      Sleep(10);
      GetConsoleMode(input, &now);
    }
    echo_went_off = (now & ENABLE_ECHO_INPUT) == 0;
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  });
  EXPECT_THROW(read_pin(), tarntool::Interrupted);
  interrupt_key.join();
  EXPECT_TRUE(echo_went_off);
  DWORD after = 0;
  ASSERT_TRUE(GetConsoleMode(input, &after));
  EXPECT_EQ(after, echoing);
  SetConsoleMode(input, before);
}

#else
// ---- The PIN, asked in a child process that has a terminal of its own, or none ----

constexpr int CONFIG_FAULT = 10;
constexpr int INTERRUPTED = 20;

// What a sign-data run does with the configuration: read it, then two sessions.
int read_config_and_sign(const std::string& text) {
  try {
    const HsmConfig config = read_config(text);
    extract_pubkey_from_hsm(config, stream_messages());
    generate_signature_using_hsm(config, Bytes{1, 2, 3}, stream_messages());
    return 0;
  } catch (const HsmConfigError& e) {
    std::cout << "fault: " << e.what() << std::endl;
    return CONFIG_FAULT;
  } catch (const tarntool::Interrupted&) {
    termios settings{};
    ::tcgetattr(STDIN_FILENO, &settings);
    struct sigaction action {};
    ::sigaction(SIGINT, nullptr, &action);
    if ((settings.c_lflag & ECHO) == 0) return INTERRUPTED + 1;  // echo left off
    if (action.sa_handler != SIG_DFL) return INTERRUPTED + 2;    // handler left behind
    return INTERRUPTED;
  } catch (const Error& e) {
    // As the command line reports it.
    for (const std::string& line : e.lines()) std::cerr << line << '\n';
    return e.exit_status();
  }
}

constexpr std::string_view PROMPT = "Please enter the PIN of your HSM:";

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(HsmPin, PromptOnTheTerminalIsShownOnceWithoutEchoAndServesBothSessions) {
  const HsmToken& token = hsm_token();
  const std::string text = hsm_config_text("p256", false);
  const ChildRun run =
      run_on_terminal([&] { return read_config_and_sign(text); }, std::string(PROMPT), token.pin + "\r");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(occurrences(run.output, PROMPT), 1u) << run.output;
  EXPECT_EQ(run.output.find(token.pin), std::string::npos) << run.output;
  EXPECT_EQ(occurrences(run.output, "Session creation successful with HSM slot"), 2u) << run.output;
  EXPECT_EQ(occurrences(run.output, "Signature generation successful."), 1u) << run.output;
}

TEST(HsmPin, InterruptAtThePromptRestoresTheTerminal) {
  const std::string text = hsm_config_text("p256", false);
  const ChildRun run = run_on_terminal([&] { return read_config_and_sign(text); }, std::string(PROMPT), "12\x03");
  EXPECT_EQ(run.status, INTERRUPTED) << run.output;
  EXPECT_EQ(run.output.find("Trying to establish"), std::string::npos);
}

TEST(HsmPin, FaultyFileOrEndOfInputOnTheTerminalAsksNoFurther) {
  // A file without the section is refused before any prompt.
  ChildRun run = run_on_terminal([] { return read_config_and_sign("[other]\nslot = 1\n"); }, std::string(PROMPT), "");
  EXPECT_EQ(run.status, CONFIG_FAULT);
  EXPECT_EQ(run.output.find(PROMPT), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("fault: section 'hsm_config' is missing"), std::string::npos) << run.output;

  // End of input (Ctrl-D) instead of a PIN.
  const std::string text = hsm_config_text("p256", false);
  run = run_on_terminal([&] { return read_config_and_sign(text); }, std::string(PROMPT), "\x04");
  EXPECT_EQ(run.status, CONFIG_FAULT) << run.output;
  EXPECT_NE(run.output.find("fault: no PIN was given on the terminal"), std::string::npos) << run.output;
}

TEST(HsmPin, WithoutATerminalThePinIsOneLineOfStandardInput) {
  const HsmToken& token = hsm_token();
  const std::string text = hsm_config_text("rsa3072", false);
  struct Case {
    std::string input;
    int status;
    std::string shown;  // part of the output
  };
  const std::vector<Case> cases = {
      {token.pin + "\n", 0, "Signature generation successful."},
      {token.pin + "\r\nsecond line\n", 0, "Signature generation successful."},
      {token.pin, 0, "Signature generation successful."},  // no line end
      {"", CONFIG_FAULT, "fault: no PIN was given on standard input"},
      {"wrong\n", 1, "CKR_PIN_INCORRECT: "},
      {std::string(2000, 'x'), CONFIG_FAULT,
       "fault: the line given as PIN on standard input is longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    const ChildRun run = run_without_terminal([&] { return read_config_and_sign(text); }, c.input);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.shown), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(PROMPT), std::string::npos);
    EXPECT_EQ(run.output.find(token.pin), std::string::npos);
  }
}

#endif

}  // namespace
}  // namespace tarnsecure::test

#endif
