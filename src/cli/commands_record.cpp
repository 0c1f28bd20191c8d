// SPDX-License-Identifier: Apache-2.0
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "api/files_impl.hpp"
#include "cli/commands.hpp"
#include "cli/records.hpp"
#include "cli/stream_messages.hpp"
#include "common/bytes.hpp"
#include "tarnsecure/api.hpp"

namespace tarnsecure {
namespace {

using Json = nlohmann::ordered_json;

// Verifies a signed record and reports the outcome as messages and, on request, as one JSON
// document; it also supplies the record options of the commands that write an image. The handler
// runs the check, lets render add what was established, and keeps any failure until the document
// is written. Only then does it throw, so a failed check still yields a full report. The two
// record_options overloads belong together: one describes the options and the other reads their
// values by the same names.
Json subjects_json(const std::vector<RecordSubject>& subjects) {
  Json list = Json::array();
  for (const auto& subject : subjects) {
    Json entry = {{"name", subject.name}, {"sha256", subject.sha256}};
    if (!subject.sha512.empty()) entry["sha512"] = subject.sha512;
    list.push_back(std::move(entry));
  }
  return list;
}

// The lines of what verified, and the statement's fields in the document, as far as the check
// went.
void render(const RecordVerification& checked, const InputFile* image, Json& document, MessageSink& messages) {
  // A statement is there once the signature verified.
  if (checked.statement.empty()) return;
  document["keyid"] = checked.keyid;
  document["predicateType"] = checked.predicate_type;
  document["subjects"] = subjects_json(checked.subjects);
  // Parsed so that the statement appears as nested JSON, not as one quoted string.
  document["statement"] = Json::parse(checked.statement);
  messages.progress("Record signature is valid (keyid " + checked.keyid + ").");
  for (const auto& subject : checked.subjects) {
    messages.progress("Subject \"" + subject.name + "\", sha256 " + subject.sha256 + ".");
  }
  // The image part needs both an image on the command line and a digest from the check; without
  // either the document has no "image" entry.
  if (image == nullptr || !checked.image_sha256) return;
  document["image"] = {{"file", image->name()}, {"sha256", to_hex(*checked.image_sha256)}};
  // Written as false when the image was hashed but matches no subject, so a reader can tell a
  // mismatch from an image that was not checked.
  document["image"]["subject"] = checked.image_subject.has_value();
  if (checked.image_subject) {
    messages.progress("The image \"" + image->name() + "\" is the record's subject \"" + checked.image_subject->name +
                      "\".");
  }
}

// verify-record: the record's lines and, with --json, the statement's fields as one JSON document
// on standard output, written whether the record verifies or not.
void verify_record_cli(CommandArgs& args) {
  InputFile& record_file = *args.file("record");
  InputFile* image = args.file("image");
  MessageSink& messages = stream_messages();
  // Filled before the check, so that even a record that fails at once is named in the document.
  // The JSON type keeps the order of insertion, so these two fields come first.
  Json document = {{"schema", 1}, {"record", record_file.name()}};
  std::optional<Error> failure;
  try {
    const RecordVerification checked =
        verify_record({.record = lent_input(record_file),
                       .public_key = lent_input(*args.file("pub-key")),
                       .image = image != nullptr ? std::optional<Input>(lent_input(*image)) : std::nullopt});
    // Rendered before the verdict is looked at: a record with a valid signature but the wrong
    // image still shows its key and subjects.
    render(checked, image, document, messages);
    // A check can fail in two ways, by returning with verified unset or by throwing an Error. Both
    // end up in failure, from which the verdict, the error text and the final throw are taken.
    if (!checked.verified) failure = Error(ErrorCode::verification_failed, checked.message);
  } catch (const Error& e) {
    failure = e;
  }
  document["verified"] = !failure;
  if (failure) document["error"] = failure->what();
  if (args.flag("json")) {
    // The replace handler puts a substitute character for bytes that are not valid UTF-8, which a
    // file name may contain; the library's default would throw instead and lose the report.
    std::cout << document.dump(2, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
  }
  // Thrown last, after the document is flushed, so the caller still learns that the command
  // failed.
  if (failure) throw *failure;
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

// Options that were not given stay absent: an empty optional for the two texts and null for the
// key. The key is owned by args, which must outlive the result. Combinations of the three are not
// checked here.
RecordOptions record_options(CommandArgs& args) {
  return {
      .path = args.text("record"), .key = args.key("record-key"), .signer_command = args.text("record-signer-command")};
}

// The image is not marked required: without it the signature and the form of the statement are
// checked, but no file is compared with the subjects.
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
