// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "cli/help.hpp"
#include "tarntool/group.hpp"

namespace tarnsecure {

// The command group "cli": the option names it still takes under their former spelling, and
// the run of one command line (see dispatch()).
class Group : public tarntool::Group {
 public:
  const OptionMap& deprecated_options() const override;

  // Runs the group on an argument list (without the program name) and returns the exit
  // status: 0 after a completed command or help, 2 after a usage error. Errors raised by
  // the command itself pass through.
  int run(const std::vector<std::string>& args) const;
};

}  // namespace tarnsecure
