// SPDX-License-Identifier: Apache-2.0
#include "cli/group.hpp"

#include "cli/command.hpp"
#include "cli/dispatch.hpp"

namespace tarnsecure {

// Maps the underscore spellings of three options to their dashed names, and hands a run to
// dispatch() together with this group and a newly built command table.
const Group::OptionMap& Group::deprecated_options() const {
  static const OptionMap DEPRECATED_OPTIONS = {
      {"--aes_xts", "--aes-xts"},
      {"--flash_crypt_conf", "--flash-crypt-conf"},
      {"--append_signatures", "--append-signatures"},
  };
  return DEPRECATED_OPTIONS;
}

int Group::run(const std::vector<std::string>& args) const { return dispatch(*this, command_table(), args); }

}  // namespace tarnsecure
