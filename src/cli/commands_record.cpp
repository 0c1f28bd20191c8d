// SPDX-License-Identifier: Apache-2.0
#include "cli/commands.hpp"
#include "cli/records.hpp"
#include "cli/stream_messages.hpp"

namespace tarnsecure {
namespace {

void verify_record_cli(CommandArgs& args) {
  verify_record(*args.file("pub-key"), *args.file("record"), args.file("image"), args.flag("json"), stream_messages());
}

}  // namespace

std::vector<ParamSpec> record_options() {
  return {
      {.name = "--record",
       .kind = ValueKind::Path,
       .help = "Also write a signed record of this run: an in-toto statement (SLSA provenance: the image written, "
               "the input image, the signing keys by public-key digest, the options) in a DSSE envelope. The image "
               "and the record are put in place together: when the record cannot be signed, neither is written.",
       .writes = WriteMode::Replace},
      {.name = "--record-key",
       .kind = ValueKind::InputBinary,
       .help = "Key that signs the record: a PEM private key (RSA-3072, ECDSA P-256 or P-384) or a pkcs11: URI; with "
               "--record-signer-command, the PEM public key of the command's signatures. Keep a key for records "
               "alone, never a firmware signing key.",
       .key_uri = true},
      {.name = "--record-signer-command",
       .kind = ValueKind::Path,
       .help = "Command that signs the record instead of a private key, run as --signer-command runs: it reads the "
               "digest of the envelope's pre-authentication encoding (SHA-384 for a P-384 key, SHA-256 otherwise) on "
               "standard input and writes the signature on standard output (DER for ECDSA, 384 bytes of RSA-PSS "
               "for RSA-3072).",
       .metavar = "COMMAND"},
  };
}

RecordOptions record_options(CommandArgs& args) {
  return {
      .path = args.text("record"), .key = args.key("record-key"), .signer_command = args.text("record-signer-command")};
}

CommandSpec verify_record_command() {
  return {
      .name = "verify-record",
      .help =
          "Verify a signed record of a signing run (an in-toto statement in a DSSE envelope, as sign-data "
          "--record writes it): its signature by the record key, the statement's form and, with an image, that "
          "the image is the record's subject.",
      .options =
          {
              {.name = "--pub-key",
               .kind = ValueKind::InputBinary,
               .required = true,
               .help = "Public key of the record key. Can be private or public key in PEM format."},
              json_option(),
          },
      .arguments = {{.name = "record", .kind = ValueKind::InputBinary, .required = true, .help = "Record to verify."},
                    {.name = "image",
                     .kind = ValueKind::InputBinary,
                     .help = "Image that the record must name as its subject, by SHA-256."}},
      .function = verify_record_cli,
      .examples = {"tarnsecure verify-record --pub-key record_pub.pem signed.bin.intoto signed.bin"},
  };
}

}  // namespace tarnsecure
