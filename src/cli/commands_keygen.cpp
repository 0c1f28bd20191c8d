// SPDX-License-Identifier: Apache-2.0
#include "api/files_impl.hpp"
#include "cli/commands.hpp"
#include "cli/stream_messages.hpp"
#include "common/tool.hpp"
#include "tarnsecure/api.hpp"

namespace tarnsecure {
namespace {

// Defines three commands for secure boot signing keys: one makes a private key, one extracts the
// public key and one digests a private key. Each handler translates the option texts into the
// enums of the library request and lends it the files. This option is shared by the first two
// commands. Its default of "1" is what lets version_of dereference the text without a test, and
// its choices are the values that version_of tells apart. Like the constants of any file, it is
// ready only after static initialisation, so the factories must run later than that.
const ParamSpec VERSION_OPTION = {
    .name = "--version",
    .short_name = "-v",
    .kind = ValueKind::Choice,
    .default_value = "1",
    .choices = {"1", "2"},
    .help = "Version of the secure boot signing scheme to use.",
};

// Any text other than "1" counts as version 2, which holds as long as the option's choices are
// just "1" and "2". A third choice needs a branch here.
SchemeVersion version_of(const CommandArgs& args) {
  return *args.text("version") == "1" ? SchemeVersion::v1 : SchemeVersion::v2;
}

// A --scheme value, one of the option's choices.
std::optional<Scheme> scheme_of(const std::optional<std::string>& text) {
  // --scheme has no default, so its absence is passed on and generate_signing_key can tell it from
  // a scheme that was chosen.
  if (!text) return std::nullopt;
  if (*text == "ecdsa192") return Scheme::ecdsa192;
  if (*text == "ecdsa256") return Scheme::ecdsa256;
  if (*text == "ecdsa384") return Scheme::ecdsa384;
  // Reached for "rsa3072", the one choice not tested above. A choice added to --scheme without a
  // test here would silently give an RSA key.
  return Scheme::rsa3072;
}

// The key file goes on as a path, not as an opened output, so the operation creates it itself. The
// factory declares it NewSecret: owner-only, and never put in place of an existing file.
void generate_signing_key_cli(CommandArgs& args) {
  generate_signing_key(
      {.version = version_of(args), .scheme = scheme_of(args.text("scheme")), .keyfile = *args.text("keyfile")},
      stream_messages());
}

// The key is fetched with key(), not file(), because --keyfile is declared with key_uri and its
// value arrives as a KeyRef, either a PEM file or a key in a token.
void extract_public_key_cli(CommandArgs& args) {
  extract_public_key({.version = version_of(args),
                      .key = lent_key(*args.key("keyfile")),
                      .public_key = lent_output(*args.output("public-keyfile"))},
                     stream_messages());
}

void digest_private_key_cli(CommandArgs& args) {
  // Any decimal integer gets this far, as the kind Integer checks no range. The default "256"
  // applies when --keylen is not given.
  const std::int64_t keylen = args.integer("keylen");
  // Only the two lengths the chip takes: anything else would be a digest of the wrong size.
  if (keylen != 192 && keylen != 256) {
    throw UsageError("Invalid value for '--keylen': " + std::to_string(keylen) + " is not one of 192, 256.");
  }
  // The check above leaves 192 and 256, so whatever is not 192 means 256 here. By the help text
  // the digest file then holds 24 or 32 bytes.
  digest_private_key({.key = lent_input(*args.file("keyfile")),
                      .length = keylen == 192 ? PrivateKeyDigestLength::bits192 : PrivateKeyDigestLength::bits256,
                      .digest = lent_output(*args.output("digest-file"))},
                     stream_messages());
}

}  // namespace

// With neither option given, the request carries version 1 and no scheme. The choices of --scheme
// must stay in step with scheme_of, which turns them into enum values.
CommandSpec generate_signing_key_command() {
  return {
      .name = "generate-signing-key",
      .help = "Generate a private key for signing secure boot images as per the secure boot version.",
      .options =
          {
              VERSION_OPTION,
              {
                  .name = "--scheme",
                  .short_name = "-s",
                  .kind = ValueKind::Choice,
                  .choices = {"rsa3072", "ecdsa192", "ecdsa256", "ecdsa384"},
                  .help = "Scheme of secure boot signing.",
              },
          },
      .arguments = {{.name = "keyfile",
                     .kind = ValueKind::Path,
                     .required = true,
                     .help = "File for the new private key, in PEM format.",
                     .writes = WriteMode::NewSecret}},
      .function = generate_signing_key_cli,
      .examples = {"tarnsecure generate-signing-key --version 2 --scheme ecdsa256 signing_key.pem",
                   "tarnsecure generate-signing-key --version 2 --scheme rsa3072 signing_key.pem"},
  };
}

// The public key file names no write mode, so it is written as Replace with the usual permissions,
// unlike the private key that generate-signing-key writes.
CommandSpec extract_public_key_command() {
  return {
      .name = "extract-public-key",
      .help = "Extract the public verification key for signatures, save it as a raw binary file.",
      .options =
          {
              VERSION_OPTION,
              {
                  .name = "--keyfile",
                  .short_name = "-k",
                  .kind = ValueKind::InputBinary,
                  .required = true,
                  .help = "Private key file (PEM format) to extract the public verification key from.",
                  .key_uri = true,
              },
          },
      .arguments = {{.name = "public-keyfile",
                     .kind = ValueKind::Output,
                     .required = true,
                     .help = "File for the public key: PEM for version 2, 64 raw bytes for version 1."}},
      .function = extract_public_key_cli,
      .examples = {"tarnsecure extract-public-key --version 2 --keyfile signing_key.pem public_key.pem"},
  };
}

// --keyfile has no key_uri here, so the private key must be a file; the handler reads it with
// file(). The digest is written as Secret, like key material, and is readable by its owner only.
CommandSpec digest_private_key_command() {
  return {
      .name = "digest-private-key",
      .help = "Generate a SHA-256 digest of the private signing key.",
      .options =
          {
              {
                  .name = "--keyfile",
                  .short_name = "-k",
                  .kind = ValueKind::InputBinary,
                  .required = true,
                  .help = "Private key file (PEM format) to generate a digest from.",
              },
              {
                  .name = "--keylen",
                  .short_name = "-l",
                  .kind = ValueKind::Integer,
                  .default_value = "256",
                  .help = "Length of private key digest file to generate (in bits). 3/4 Coding Scheme requires 192 "
                          "bit key.",
              },
          },
      .arguments = {{.name = "digest-file",
                     .kind = ValueKind::Output,
                     .required = true,
                     .help = "File for the digest: keylen/8 bytes.",
                     .writes = WriteMode::Secret}},
      .function = digest_private_key_cli,
      .examples = {"tarnsecure digest-private-key --keyfile v1_key.pem --keylen 256 key_digest.bin"},
  };
}

}  // namespace tarnsecure
