// SPDX-License-Identifier: Apache-2.0
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/files_impl.hpp"
#include "cli/commands.hpp"
#include "cli/records.hpp"
#include "cli/secure_boot.hpp"
#include "cli/stream_messages.hpp"
#include "common/tool.hpp"
#include "tarnsecure/api.hpp"

namespace tarnsecure {
namespace {

// Refuses, as a usage error, a selection that does not name the blocks in exactly one way.
void check_block_selection(const std::optional<std::int64_t>& index, const InputFile* pub_key,
                           const std::optional<std::string>& key_digest) {
  // Each presence test gives a bool, which int{} widens so that the three can be added. For
  // example, --index with --pub-key gives 1 + 1 + 0 = 2 and no selector at all gives 0; both
  // differ from 1 and are refused. Presence is counted, not value, so --index 0 counts as given.
  const int ways = int{index.has_value()} + int{pub_key != nullptr} + int{key_digest.has_value()};
  if (ways != 1) {
    // When the command runs through dispatch, this is caught there, printed with a pointer to the
    // command's --help, and ends the run with status 2.
    throw UsageError("Name the signature blocks to remove with exactly one of --index, --pub-key and --key-digest.");
  }
}

// Reads every option first, then runs both checks, and only then builds the request, so a refused
// combination ends the run before the library is called.
void remove_signature_cli(CommandArgs& args) {
  const std::optional<std::int64_t> index = args.integer_if_given("index");
  // Null means that --pub-key was not given; the count of selectors, the record and the request
  // below all test for that.
  InputFile* pub_key = args.file("pub-key");
  const std::optional<std::string> key_digest = args.text("key-digest");
  const std::optional<std::string> output = args.text("output");
  // Dereferenced without a test because remove_signature_command declares datafile as required.
  InputFile& datafile = *args.file("datafile");
  const RecordOptions record = record_options(args);
  check_block_selection(index, pub_key, key_digest);
  check_record_options(record);
  // The one version that the option allows.
  std::vector<RecordParameter> parameters = {{"version", *args.text("version")}};
  // After check_block_selection exactly one of these three conditions holds, so the record states
  // the version, a single selector, the input and the output.
  if (index) parameters.push_back({"index", std::to_string(*index)});
  if (pub_key != nullptr) parameters.push_back({"pubKey", pub_key->name()});
  if (key_digest) parameters.push_back({"keyDigest", *key_digest});
  parameters.push_back({"input", datafile.name()});
  // Without --output the data file itself is replaced, so the record then names the same file as
  // input and as output.
  parameters.push_back({"output", output.value_or(datafile.name())});
  // Just one of .index, .public_key and .key_digest is set here. The explicit std::optional<Input>
  // gives both arms of the conditional a common type, which an Input and std::nullopt alone do not
  // have. The parameters are moved into the record, so the vector must not be read after this
  // call.
  remove_signature({.image = lent_input(datafile),
                    .output = output_if_given(output),
                    .index = index,
                    .public_key = pub_key != nullptr ? std::optional<Input>(lent_input(*pub_key)) : std::nullopt,
                    .key_digest = key_digest,
                    .record = record_of_call(record, "remove-signature", std::move(parameters))},
                   stream_messages());
}

}  // namespace

// The option names here, without their dashes, are the keys that remove_signature_cli asks for,
// and the kind decides the reader: --pub-key is an input file read with args.file, --key-digest
// and --output are paths read with args.text. Change a name or a kind in both places.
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
  // Kept in a local because insert needs begin and end of the same vector; two calls of
  // record_options() would give iterators into two different ones.
  const std::vector<ParamSpec> records = record_options();
  spec.options.insert(spec.options.end(), records.begin(), records.end());
  return spec;
}

}  // namespace tarnsecure
