// SPDX-License-Identifier: Apache-2.0
#include "cli/commands.hpp"
#include "cli/json_report.hpp"
#include "secure_boot_v2/signature_block.hpp"

namespace tarnsecure {
namespace {

void signature_info_v2_cli(CommandArgs& args) {
  if (args.flag("json")) {
    signature_info_v2_json(*args.file("datafile"));
  } else {
    signature_info_v2(*args.file("datafile"));
  }
}

}  // namespace

CommandSpec signature_info_v2_command() {
  return {
      .name = "signature-info-v2",
      .help = "Reads the signature block and provides the signature block information.",
      .options = {json_option()},
      .arguments = {{.name = "datafile",
                     .kind = ValueKind::InputBinary,
                     .required = true,
                     .help = "Signed image, or its signature sector alone."}},
      .function = signature_info_v2_cli,
      .examples = {"tarnsecure signature-info-v2 signed.bin"},
  };
}

}  // namespace tarnsecure
