// SPDX-License-Identifier: Apache-2.0
#include "api/files_impl.hpp"
#include "cli/commands.hpp"
#include "cli/json_report.hpp"
#include "cli/stream_messages.hpp"
#include "cli/verification.hpp"
#include "tarnsecure/api.hpp"

namespace tarnsecure {
namespace {

// The number of digests is checked before the two report forms part, so text and JSON refuse the
// same command lines.
void signature_info_v2_cli(CommandArgs& args) {
  check_key_digest_count(args.texts("key-digest"));
  if (args.flag("json")) {
    // The JSON form receives the digests as typed, while the text form below converts them with
    // key_digests first.
    signature_info_v2_json(*args.file("datafile"), args.texts("key-digest"));
  } else {
    // Without --key-digest the list of texts is empty, and the conversion is still called on it.
    inspect({.image = lent_input(*args.file("datafile")), .key_digests = key_digests(args.texts("key-digest"))},
            stream_messages());
  }
}

}  // namespace

// --key-digest takes several values, hence args.texts in signature_info_v2_cli; the data file is
// required, hence its dereference there without a test.
CommandSpec signature_info_v2_command() {
  return {
      .name = "signature-info-v2",
      .help = "Reads the signature block and provides the signature block information.",
      .options = {{.name = "--key-digest",
                   .kind = ValueKind::Path,
                   .multiple = true,
                   .help = "Public-key digests that a chip holds (up to three), each 64 hexadecimal digits or a "
                           "32-byte file as digest-sbv2-public-key writes it: each valid block tells whether its "
                           "public-key digest is listed.",
                   .metavar = "HEX_OR_FILE..."},
                  json_option()},
      .arguments = {{.name = "datafile",
                     .kind = ValueKind::InputBinary,
                     .required = true,
                     .help = "Signed image, or its signature sector alone."}},
      .function = signature_info_v2_cli,
      .examples = {"tarnsecure signature-info-v2 signed.bin"},
  };
}

}  // namespace tarnsecure
