// SPDX-License-Identifier: Apache-2.0
#include "api/files_impl.hpp"
#include "cli/commands.hpp"
#include "cli/stream_messages.hpp"
#include "tarnsecure/api.hpp"

namespace tarnsecure {
namespace {

// Writes the digest of a public key to a file, under two command names that share one handler and
// one option list. The handler takes the key as a KeyRef and gives the output as a path,
// dereferencing both untested because the options are required.
void digest_sbv2_public_key_cli(CommandArgs& args) {
  digest_public_key({.key = lent_key(*args.key("keyfile")), .digest = Output::path(*args.text("output"))},
                    stream_messages());
}

void digest_rsa_public_key(CommandArgs& args) { digest_sbv2_public_key_cli(args); }

// Both commands must offer the same options, since one handler reads them. Dropping key_uri here
// would break its call of key().
std::vector<ParamSpec> public_key_digest_options() {
  return {
      {.name = "--keyfile",
       .short_name = "-k",
       .kind = ValueKind::InputBinary,
       .required = true,
       .help = "Public key file for verification. Can be private or public key in PEM format.",
       .key_uri = true},
      {.name = "--output",
       .short_name = "-o",
       .kind = ValueKind::Path,
       .required = true,
       .help = "Output file for the digest.",
       .writes = WriteMode::Replace},
  };
}

}  // namespace

// The deprecated name: replaced_by points to the command to use instead, and there are no examples
// for the manual.
CommandSpec digest_rsa_public_key_command() {
  return {
      .name = "digest-rsa-public-key",
      .help = "Generate an SHA-256 digest of the RSA public key.",
      .options = public_key_digest_options(),
      .arguments = {},
      .function = digest_rsa_public_key,
      .replaced_by = "digest-sbv2-public-key",
  };
}

CommandSpec digest_sbv2_public_key_command() {
  return {
      .name = "digest-sbv2-public-key",
      .help = "Generate an SHA-256 digest of the public key.",
      .options = public_key_digest_options(),
      .arguments = {},
      .function = digest_sbv2_public_key_cli,
      .examples = {"tarnsecure digest-sbv2-public-key --keyfile public_key.pem --output key_digest.bin"},
  };
}

}  // namespace tarnsecure
