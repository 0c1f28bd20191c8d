// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The log facility: results and progress on standard output, cautions and failures on
// standard error. Colour is used only on a terminal and never when NO_COLOR is set.
namespace tarntool::log {

void print(std::string_view text);
void warning(std::string_view text);
void error(std::string_view text);

// While one of these lives, print() writes nothing: for a run whose standard output carries one
// document for programs. Warnings and errors still go to standard error.
class PrintSilenced {
 public:
  PrintSilenced();
  ~PrintSilenced();
  PrintSilenced(const PrintSilenced&) = delete;
  PrintSilenced& operator=(const PrintSilenced&) = delete;
};

}  // namespace tarntool::log
