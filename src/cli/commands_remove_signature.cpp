// SPDX-License-Identifier: Apache-2.0
#include "cli/commands.hpp"
#include "cli/secure_boot.hpp"

namespace tarnsecure {
namespace {

void remove_signature_cli(CommandArgs& args) {
  remove_signature(scheme_version(*args.text("version")), args.integer_if_given("index"), args.file("pub-key"),
                   args.text("key-digest"), args.text("output"), *args.file("datafile"), record_options(args));
}

}  // namespace

CommandSpec remove_signature_command() {
  CommandSpec spec = {
      .name = "remove-signature",
      .help =
          "Remove signature blocks from a Secure Boot V2 signed image: the block at an index, or every block "
          "that holds a public key. The blocks after a removed one move up; removing the last block leaves the "
          "padded data that was signed. Rotate a key by removing its block, then appending a new one with "
          "sign-data --append-signatures.",
      .options =
          {
              scheme_version_option({"2"}),
              {.name = "--index",
               .kind = ValueKind::Integer,
               .help = "Position of the signature block to remove: 0, 1 or 2."},
              {.name = "--pub-key",
               .kind = ValueKind::InputBinary,
               .help = "Remove every signature block that holds this public key. Can be private or public key in "
                       "PEM format."},
              {.name = "--key-digest",
               .kind = ValueKind::Path,
               .help = "Remove every signature block whose public key has this digest: 64 hexadecimal digits, or a "
                       "32-byte file as digest-sbv2-public-key writes it.",
               .metavar = "HEX_OR_FILE"},
              {.name = "--output",
               .short_name = "-o",
               .kind = ValueKind::Path,
               .help = "Output file for the image without the removed blocks. Default is to replace the input file.",
               .writes = WriteMode::Replace},
          },
      .arguments = {{.name = "datafile",
                     .kind = ValueKind::InputBinary,
                     .required = true,
                     .help = "Signed image; it is replaced by the image without the removed blocks when --output is "
                             "not given."}},
      .function = remove_signature_cli,
      .examples = {"tarnsecure remove-signature --version 2 --index 1 --output two_keys.bin signed.bin",
                   "tarnsecure remove-signature --version 2 --pub-key revoked_pub.pem signed.bin",
                   "tarnsecure remove-signature --version 2 --key-digest revoked_digest.bin signed.bin"},
  };
  const std::vector<ParamSpec> records = record_options();
  spec.options.insert(spec.options.end(), records.begin(), records.end());
  return spec;
}

}  // namespace tarnsecure
