// SPDX-License-Identifier: Apache-2.0
// Writes the manual page and the shell completions of tarnsecure from its command table.
// Usage: tarnsecure-docs MANUAL BASH_COMPLETION ZSH_COMPLETION

#include <exception>
#include <iostream>
#include <string_view>

#include "cli/command.hpp"
#include "common/files.hpp"
#include "completions.hpp"
#include "manual_page.hpp"

namespace {

void write_text(const char* path, std::string_view text) { tarnsecure::write_file(path, tarnsecure::as_bytes(text)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "Usage: tarnsecure-docs MANUAL BASH_COMPLETION ZSH_COMPLETION\n";
    return 2;
  }
  try {
    const auto commands = tarnsecure::command_table();
    write_text(argv[1], tarnsecure::docs::manual_page(commands));
    write_text(argv[2], tarnsecure::docs::bash_completion(commands));
    write_text(argv[3], tarnsecure::docs::zsh_completion(commands));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tarnsecure-docs: " << e.what() << '\n';
    return 1;
  }
}
