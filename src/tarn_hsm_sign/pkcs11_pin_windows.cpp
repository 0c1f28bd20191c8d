// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <cctype>
#include <string>
#include <string_view>

#include "tarn_hsm_sign/hsm.hpp"
#include "tarn_hsm_sign/pkcs11_pin.hpp"
#include "tarntool/interrupt.hpp"
#include "tarntool/wide_text.hpp"

// The PIN prompt on the Windows console. The console is read key by key, with its own echo and
// line editing off, so that nothing typed is shown and Ctrl-C is seen between two keys: the
// console's line reading would otherwise return at Ctrl-C in ways that differ between
// Windows versions. The console's mode is shared with the shell that started the program, so
// it is put back on every way out of the prompt.

namespace tarnsecure {
namespace {

constexpr std::string_view PROMPT = "Please enter the PIN of your HSM:\r\n";
// How often the wait for a key looks whether Ctrl-C was pressed.
constexpr DWORD INTERRUPT_POLL_MS = 100;

std::string error_text() { return tarntool::windows_error_text(GetLastError()); }

// Ctrl-C and Ctrl-Break at the prompt only record the interruption, whatever handler the
// process has (a program that embeds the library may have none): the prompt then ends, the
// console's mode comes back, and the interruption is raised. Handlers run last added first.
BOOL WINAPI record_interrupt_key(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  tarntool::record_interrupt();
  return TRUE;
}

class InterruptKeyRecorded {
 public:
  InterruptKeyRecorded() : added_(SetConsoleCtrlHandler(record_interrupt_key, TRUE) != 0) {}
  InterruptKeyRecorded(const InterruptKeyRecorded&) = delete;
  InterruptKeyRecorded& operator=(const InterruptKeyRecorded&) = delete;
  ~InterruptKeyRecorded() {
    if (added_) SetConsoleCtrlHandler(record_interrupt_key, FALSE);
  }

 private:
  bool added_;
};

// Echo and line editing off until destroyed; Ctrl-C stays a signal, not a key.
class EchoOff {
 public:
  explicit EchoOff(HANDLE console) : console_(console) {
    if (!GetConsoleMode(console_, &saved_)) {
      throw HsmConfigError("the console cannot be set up for the PIN prompt: " + error_text());
    }
    const DWORD quiet = (saved_ & ~(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)) | ENABLE_PROCESSED_INPUT;
    if (!SetConsoleMode(console_, quiet)) {
      throw HsmConfigError("the console cannot be set up for the PIN prompt: " + error_text());
    }
    // Keys typed before the prompt were typed with echo on.
    FlushConsoleInputBuffer(console_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() { SetConsoleMode(console_, saved_); }

 private:
  HANDLE console_;
  DWORD saved_ = 0;
};

void write_console(HANDLE console, std::string_view text) {
  const std::wstring wide = tarntool::widen(text);
  DWORD written = 0;
  if (!WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) {
    throw HsmConfigError("the PIN prompt cannot be shown: " + error_text());
  }
}

// The wide characters of the PIN, wiped when they go.
class WipedWide {
 public:
  WipedWide() { text_.reserve(MAX_PIN_SIZE); }
  WipedWide(const WipedWide&) = delete;
  WipedWide& operator=(const WipedWide&) = delete;
  ~WipedWide() { SecureZeroMemory(text_.data(), text_.capacity() * sizeof(wchar_t)); }
  std::wstring& text() { return text_; }

 private:
  std::wstring text_;
};

// One line from the console's keys: Enter ends it, Backspace takes back the last character.
SecretString read_console_line(HANDLE console) {
  WipedWide line;
  for (;;) {
    tarntool::throw_if_interrupted();
    const DWORD waited = WaitForSingleObject(console, INTERRUPT_POLL_MS);
    if (waited == WAIT_TIMEOUT) continue;
    if (waited != WAIT_OBJECT_0) throw HsmConfigError("the PIN cannot be read from the console: " + error_text());
    INPUT_RECORD records[16];
    DWORD count = 0;
    if (!ReadConsoleInputW(console, records, 16, &count)) {
      throw HsmConfigError("the PIN cannot be read from the console: " + error_text());
    }
    for (DWORD i = 0; i < count; ++i) {
      const INPUT_RECORD& record = records[i];
      if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
      const wchar_t c = record.Event.KeyEvent.uChar.UnicodeChar;
      for (WORD repeat = 0; repeat < record.Event.KeyEvent.wRepeatCount; ++repeat) {
        if (c == L'\r' || c == L'\n') {
          SecureZeroMemory(records, sizeof records);
          std::string narrow = tarntool::narrow(line.text());
          SecretString pin(narrow);
          // The narrow copy holds the PIN too.
          SecureZeroMemory(narrow.data(), narrow.size());
          return pin;
        }
        if (c == L'\b') {
          if (!line.text().empty()) line.text().pop_back();
        } else if (c != 0) {
          if (line.text().size() == MAX_PIN_SIZE) {
            throw HsmConfigError("the PIN typed is longer than " + std::to_string(MAX_PIN_SIZE) + " characters");
          }
          line.text().push_back(c);
        }
      }
    }
    SecureZeroMemory(records, sizeof records);
  }
}

// One line from standard input (see PinLine).
SecretString read_input_line(HANDLE input) {
  PinLine line("standard input");
  for (;;) {
    tarntool::throw_if_interrupted();
    char c = 0;
    DWORD got = 0;
    if (!ReadFile(input, &c, 1, &got, nullptr)) {
      if (GetLastError() != ERROR_BROKEN_PIPE) {
        throw HsmConfigError("the PIN cannot be read from standard input: " + error_text());
      }
      got = 0;
    }
    const bool ended = got == 0 || line.take(c);
    c = 0;
    if (ended) return line.finish();
  }
}

}  // namespace

// The prompt goes to the console when standard input is the console. A standard input that is
// a file or a pipe (a build pipeline) gives the PIN as one line, without a prompt.
SecretString read_pin() {
  tarntool::throw_if_interrupted();
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) throw HsmConfigError("no PIN was given on standard input");
  DWORD mode = 0;
  if (!GetConsoleMode(input, &mode)) return read_input_line(input);

  const HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (output == INVALID_HANDLE_VALUE) {
    throw HsmConfigError("the PIN prompt cannot be shown: " + error_text());
  }
  struct Closed {
    HANDLE handle;
    ~Closed() { CloseHandle(handle); }
  } const closed{output};

  const InterruptKeyRecorded interrupt_key;
  SecretString pin;
  {
    const EchoOff echo_off(input);
    write_console(output, PROMPT);
    pin = read_console_line(input);
  }
  // The line end that was typed was not echoed either.
  write_console(output, "\r\n");
  return pin;
}

// The slash before a drive letter belongs to the URI, not to the path.
std::string local_path_of_file_uri(std::string path) {
  if (path.size() >= 3 && path[0] == '/' && std::isalpha(static_cast<unsigned char>(path[1])) != 0 && path[2] == ':') {
    path.erase(0, 1);
  }
  return path;
}

}  // namespace tarnsecure
