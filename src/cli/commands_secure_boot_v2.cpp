#include "cli/commands.hpp"
#include "secure_boot_v2/signature_block.hpp"

namespace tarnsecure {
namespace {

void signature_info_v2_cli(CommandArgs& args) { signature_info_v2(*args.file("datafile")); }

}  // namespace

CommandSpec signature_info_v2_command() {
  return {
      .name = "signature-info-v2",
      .help = "Reads the signature block and provides the signature block information.",
      .options = {},
      .arguments = {{.name = "datafile", .kind = ValueKind::InputBinary, .required = true}},
      .function = signature_info_v2_cli,
  };
}

}  // namespace tarnsecure
