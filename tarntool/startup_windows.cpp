// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "tarntool/startup.hpp"
#include "tarntool/wide_text.hpp"

namespace tarntool {

void prepare_process() {
  // A crash shows no dialog box that would keep the process, and its memory, waiting.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // Texts are UTF-8; a console shows them as such. The streams are binary, so that a line ends
  // as on POSIX systems and a JSON report or a key read from standard output has the same bytes.
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::string_view started_as(std::string_view invoked_as) {
  const auto separator = invoked_as.find_last_of("/\\");
  std::string_view base = separator == std::string_view::npos ? invoked_as : invoked_as.substr(separator + 1);
  constexpr std::string_view EXTENSION = ".exe";
  if (base.size() > EXTENSION.size()) {
    const std::string_view extension = base.substr(base.size() - EXTENSION.size());
    const bool is_exe = std::equal(extension.begin(), extension.end(), EXTENSION.begin(),
                                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    if (is_exe) base.remove_suffix(EXTENSION.size());
  }
  return base;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  const std::unique_ptr<LPWSTR, decltype(&LocalFree)> wide(CommandLineToArgvW(GetCommandLineW(), &count), &LocalFree);
  // A command line that cannot be split (no memory) leaves the C runtime's reading of it.
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(narrow(wide.get()[i]));
  return arguments;
}

}  // namespace tarntool
