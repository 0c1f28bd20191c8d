// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "tarntool/group.hpp"

namespace tarnsecure {

// The command group "cli": help, the banner, parsing of one command's arguments and the
// call of its function.
class Group : public tarntool::Group {
 public:
  const OptionMap& deprecated_options() const override;

  // Runs the group on an argument list (without the program name) and returns the exit
  // status: 0 after a completed command or help, 2 after a usage error. Errors raised by
  // the command itself pass through.
  int run(const std::vector<std::string>& args) const;
};

// Help text width: 120 columns, or the terminal's width when it is narrower.
std::size_t help_width();

}  // namespace tarnsecure
