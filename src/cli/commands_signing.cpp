// SPDX-License-Identifier: Apache-2.0
#include <optional>
#include <string>
#include <vector>

#include "api/files_impl.hpp"
#include "cli/commands.hpp"
#include "cli/json_report.hpp"
#include "cli/records.hpp"
#include "cli/secure_boot.hpp"
#include "cli/stream_messages.hpp"
#include "cli/verification.hpp"
#include "common/guard.hpp"
#include "common/key_ref.hpp"
#include "common/tool.hpp"
#include "tarnsecure/api.hpp"

namespace tarnsecure {
namespace {

// Turns the options into one verification call, in either of two report forms. The flag --json
// chooses only the form: the scheme version and the check of the key options are settled before
// the branch, so both forms accept and refuse the same combinations.
void verify_signature_cli(CommandArgs& args) {
  const SchemeVersion version = scheme_version(*args.text("version"));
  // Runs before the data file is handed over, so a key option that does not fit the version or the
  // other key options is reported ahead of any result about the image.
  check_verification_key_options(version, args.flag("hsm"), args.key("keyfile"), args.texts("key-digest"));
  if (args.flag("json")) {
    // Both calls take the same seven arguments in the same order; an argument added to one has to
    // be added to the other, or --json would verify under different conditions.
    verify_signature_json(version, args.flag("hsm"), args.file("hsm-config"), args.key("keyfile"),
                          args.texts("key-digest"), *args.file("datafile"), args.flag("skip-padding"));
  } else {
    verify_signature(version, args.flag("hsm"), args.file("hsm-config"), args.key("keyfile"), args.texts("key-digest"),
                     *args.file("datafile"), args.flag("skip-padding"));
  }
}

// Computes the digest for a signer outside the tool. The padding options shape the bytes that are
// digested, so they have to agree with those given to sign-data afterwards: a signature made over
// a digest with padding does not fit data signed with --skip-padding.
void image_digest_cli(CommandArgs& args) {
  // The hash is dereferenced without a test because image_digest_command gives --hash a default,
  // sha256. The two outputs are independent of each other: the padded data and the raw digest can
  // be asked for separately or together.
  image_digest(
      {.image = lent_input(*args.file("datafile")),
       .algorithm = digest_algorithm(*args.text("hash")),
       .options = {.append_signatures = args.flag("append-signatures"), .skip_padding = args.flag("skip-padding")},
       .padded_image = output_if_given(args.text("padded-output")),
       .digest = output_if_given(args.text("output"))},
      stream_messages());
}

// Shared by sign-data and verify-signature, the two commands here that take either scheme. It is
// built during static initialization, so the functions that read it must not be called from
// another source file's static initializers.
const std::vector<std::string> VERSIONS = {"1", "2"};

// The files among the options of sign-data that its source of signatures leaves unused: the
// request does not carry them, yet neither the image nor the record may overwrite one.
std::vector<const InputFile*> unused_inputs(const std::vector<KeyRef>& keyfile, bool hsm, const InputFile* hsm_config,
                                            const std::vector<InputFile>& pub_key,
                                            const std::vector<InputFile>& signature,
                                            const std::vector<std::string>& signer_command) {
  // Mirrors the order in signing_keys, where key files come last: they sign only when there is no
  // HSM, no signer command and no signature file. A new source of signatures has to be added in
  // both places, or the files it leaves unused would go unchecked.
  const bool by_keyfile = !hsm && signer_command.empty() && signature.empty();
  // Holds pointers into the caller's vectors, so those must neither be resized nor destroyed while
  // the result is in use.
  std::vector<const InputFile*> inputs;
  // Key files are the one source that takes no public keys; the other three carry pub_key in the
  // request and leave keyfile out. So one of the two lists is unused in each case. With --hsm,
  // --keyfile a.pem, --pub-key p.pem and --signature s.bin, the result holds a.pem and s.bin.
  if (by_keyfile) {
    for (const auto& file : pub_key) inputs.push_back(&file);
  } else {
    for (const auto& key : keyfile) {
      // A key named by a URI has no file that an output could overwrite, so file() is asked only
      // of the others.
      if (!key.is_uri()) inputs.push_back(&key.file());
    }
  }
  // With the HSM, signing_keys looks only at whether signature files were given and does not pass
  // them on. Without it they are either the source in use or, beside a signer command, already
  // refused.
  if (hsm) {
    for (const auto& file : signature) inputs.push_back(&file);
  }
  // A configuration file given without --hsm has no effect on signing, but it is still a file of
  // the user's that must survive the run.
  if (!hsm && hsm_config != nullptr) inputs.push_back(hsm_config);
  return inputs;
}

// A file without a name gives an empty string instead of being skipped, so the list keeps one
// entry per file and positions in the public-key and signature lists still correspond.
std::vector<std::string> names_of(const std::vector<InputFile>& files) {
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file.has_name() ? file.name() : "");
  return names;
}

// The options of sign-data as its record states them.
std::vector<RecordParameter> signing_parameters(SchemeVersion version, const std::vector<KeyRef>& keyfile,
                                                const std::optional<std::string>& output, bool append_signatures,
                                                bool hsm, const std::vector<InputFile>& pub_key,
                                                const std::vector<InputFile>& signature, const InputFile& datafile,
                                                bool skip_padding, const std::vector<std::string>& signer_command) {
  std::vector<std::string> key_files;
  // A key URI is recorded as its text and a key file as its name, in the order of the command
  // line; the key itself does not enter the record.
  for (const auto& key : keyfile) key_files.push_back(key.is_uri() ? key.uri() : key.file().name());
  // States the options as given, not as used: public keys passed beside --keyfile are listed
  // although signing ignores them, and flags that are off appear as false. Without --output the
  // data file's name stands for the output too, since it is the file replaced.
  return {
      {"version", version_text(version)},
      {"keyfile", key_files},
      {"appendSignatures", append_signatures},
      {"skipPadding", skip_padding},
      {"hsm", hsm},
      {"pubKey", names_of(pub_key)},
      {"signature", names_of(signature)},
      // The commands themselves may carry credentials: the record tells only that they signed.
      {"signerCommand", !signer_command.empty()},
      {"input", datafile.name()},
      {"output", output.value_or(datafile.name())},
  };
}

// Keeps the order of the files, which matters because public keys are paired by position with
// signatures or signer commands. An empty list gives an empty list.
std::vector<Input> lent_inputs(std::vector<InputFile>& files) {
  std::vector<Input> inputs;
  for (auto& file : files) inputs.push_back(lent_input(file));
  return inputs;
}

// The one source of signatures among the options, looked for in the order in which sign-data
// has always consulted them: the HSM, signer commands, pre-calculated signatures, then the key
// files. The parsing refuses signer commands beside any other source.
SigningKeys signing_keys(std::vector<KeyRef>& keyfile, bool hsm, InputFile* hsm_config, std::vector<InputFile>& pub_key,
                         std::vector<InputFile>& signature, const std::vector<std::string>& signer_command) {
  // Tested first, so --hsm wins over signature files and key files given beside it. The signature
  // files then serve only as a switch: their presence sets sector_aligned, and their contents are
  // not passed on.
  if (hsm) {
    return HsmConfigSigning{
        .config = hsm_config != nullptr ? std::optional<Input>(lent_input(*hsm_config)) : std::nullopt,
        .public_keys = lent_inputs(pub_key),
        .sector_aligned = !signature.empty()};
  }
  // check_signer_command_options has already refused the other sources beside a signer command, so
  // the place of this test decides nothing for sign-data; a caller that skipped that check would
  // have signature files and key files silently ignored here.
  if (!signer_command.empty()) {
    return SignerCommands{.public_keys = lent_inputs(pub_key), .commands = signer_command};
  }
  // Signature files win over key files: with both --signature and --keyfile, the keys are left out
  // of the request, and unused_inputs returns those that are files.
  if (!signature.empty()) {
    return PreCalculatedSignatures{.public_keys = lent_inputs(pub_key), .signatures = lent_inputs(signature)};
  }
  // Also reached when no source was given at all. The list is then empty and is returned as it is;
  // nothing in this function refuses it.
  std::vector<KeySource> keys;
  // No test for a URI is needed here, unlike in unused_inputs: the same conversion takes key files
  // and key URIs.
  for (auto& key : keyfile) keys.push_back(key_input(lent_key(key)));
  return keys;
}

// Refuses, as usage errors, --signer-command beside --signature, --hsm or --keyfile, or with
// version 1.
void check_signer_command_options(SchemeVersion version, const std::vector<KeyRef>& keyfile, bool hsm,
                                  const std::vector<InputFile>& signature,
                                  const std::vector<std::string>& signer_command) {
  // The rules below concern signer commands alone. Without this return, an ordinary run with
  // --keyfile or with version 1 would be refused.
  if (signer_command.empty()) return;
  // The first conflict found is the one reported: a signer command beside both --signature and
  // --hsm gets only this message.
  if (!signature.empty()) {
    throw UsageError(
        "--signer-command and --signature are alternatives: a signature comes from a command or from a file.");
  }
  // Only the flag conflicts. An --hsm-config without --hsm passes this check, and unused_inputs
  // then lists its file among those to protect.
  if (hsm) {
    throw UsageError("--signer-command and --hsm are alternatives: sign with a command or with the HSM.");
  }
  if (!keyfile.empty()) {
    throw UsageError("--signer-command and --keyfile are alternatives: sign with a command or with a key.");
  }
  // Comes last, so a conflict between sources is reported before the version is.
  if (version != SchemeVersion::v2) throw UsageError("--signer-command is only applicable for Secure Boot V2.");
}

// sign-data: signs with the scheme of --version through the library's signing call. Without an
// output the data file itself is replaced by the signed image. --record: a signed record of the
// run, written beside the image and put in place with it.
void sign_data(CommandArgs& args) {
  const SchemeVersion version = scheme_version(*args.text("version"));
  // The key, public-key and signature lists are taken by reference because their files are lent to
  // the request and pointed to by unused_inputs; copies would be different objects from the ones
  // that args holds.
  std::vector<KeyRef>& keyfile = args.keys("keyfile");
  const std::optional<std::string> output = args.text("output");
  const bool append_signatures = args.flag("append-signatures");
  const bool skip_padding = args.flag("skip-padding");
  const bool hsm = args.flag("hsm");
  // Null when --hsm-config was not given; signing_keys and unused_inputs both test for it.
  InputFile* hsm_config = args.file("hsm-config");
  std::vector<InputFile>& pub_key = args.files("pub-key");
  std::vector<InputFile>& signature = args.files("signature");
  const std::vector<std::string> signer_command = args.texts("signer-command");
  InputFile& datafile = *args.file("datafile");
  // With the arguments, record_options reads the values given; without them, as in
  // sign_data_command, it returns the declarations of the same options.
  const RecordOptions record = record_options(args);

  // Has to come before signing_keys and unused_inputs, which rely on a signer command standing
  // alone: both choose by order and would otherwise drop the second source without a message.
  check_signer_command_options(version, keyfile, hsm, signature, signer_command);
  check_record_options(record);
  // Covers the files that the request does not mention, which the signing call therefore cannot
  // compare with its outputs. For example, --keyfile k.pem --pub-key p.pem --output p.pem signs
  // with k.pem, and only this loop sees that p.pem is also an input.
  for (const InputFile* input : unused_inputs(keyfile, hsm, hsm_config, pub_key, signature, signer_command)) {
    // Without --output the signed image replaces the data file, so that is the file to compare
    // with.
    check_output_is_not_input(input, output ? FileRef(*output) : FileRef(datafile));
    // The record is a second file that the run writes, so each unused input is compared with it as
    // well.
    check_output_is_not_input(input, record.path);
  }
  // The members are evaluated in the order written, so signing_keys lends the files before
  // signing_parameters reads their names: lending a file must leave its name readable.
  sign({.version = version,
        .image = lent_input(datafile),
        .output = output_if_given(output),
        .keys = signing_keys(keyfile, hsm, hsm_config, pub_key, signature, signer_command),
        .options = {.append_signatures = append_signatures, .skip_padding = skip_padding},
        .record = record_of_call(record, "sign-data",
                                 signing_parameters(version, keyfile, output, append_signatures, hsm, pub_key,
                                                    signature, datafile, skip_padding, signer_command))},
       stream_messages());
}

}  // namespace

// The options that take several values are the ones sign_data reads as lists: --keyfile through
// args.keys, as it also accepts a URI, --pub-key and --signature through args.files, and
// --signer-command through args.texts. The table is held in a variable rather than returned at
// once so that the record options can be added.
CommandSpec sign_data_command() {
  CommandSpec spec = {
      .name = "sign-data",
      .help = "Sign a data file for use with secure boot.",
      .options =
          {
              scheme_version_option(VERSIONS),
              {.name = "--keyfile",
               .short_name = "-k",
               .kind = ValueKind::InputBinary,
               .multiple = true,
               .help = "Private key file for signing. Key is in PEM format.",
               .key_uri = true},
              {.name = "--output",
               .short_name = "-o",
               .kind = ValueKind::Path,
               .help = "Output file for signed digest image. Default is to sign the input file.",
               .writes = WriteMode::Replace},
              {.name = "--append-signatures",
               .short_name = "-a",
               .kind = ValueKind::Flag,
               .help = "Append signature block(s) to already signed image. Not valid for VELD and VELD-Q."},
              {.name = "--hsm",
               .kind = ValueKind::Flag,
               .help = "Use an external Hardware Security Module to generate signature using PKCS#11 interface."},
              {.name = "--hsm-config",
               .kind = ValueKind::InputText,
               .help = "Config file for the external Hardware Security Module to be used to generate signature."},
              {.name = "--pub-key",
               .kind = ValueKind::InputBinary,
               .multiple = true,
               .help = "Public key files corresponding to the private key used to generate the pre-calculated "
                       "signatures. Keys should be in PEM format."},
              {.name = "--signature",
               .kind = ValueKind::InputBinary,
               .multiple = true,
               .help = "Pre-calculated signatures. Signatures generated using external private keys e.g. keys "
                       "stored in HSM."},
              {.name = "--signer-command",
               .kind = ValueKind::Path,
               .repeated = true,
               .help = "Command that signs, instead of a --signature file, run by the system's shell (/bin/sh -c; "
                       "cmd.exe /c on Windows) once for its --pub-key (paired in order, like --signature files; up "
                       "to three). It reads the raw digest on standard input and writes the signature on standard "
                       "output, in the form of a --signature "
                       "file; its environment also holds TARNSECURE_DIGEST_ALGORITHM (sha256 or sha384), "
                       "TARNSECURE_DIGEST_HEX, TARNSECURE_DIGEST_FILE (the raw digest in a temporary file), "
                       "TARNSECURE_KEY_KIND (rsa3072, ecdsa192, ecdsa256 or ecdsa384) and TARNSECURE_PUB_KEY. A "
                       "command that fails writes nothing (only applicable for Secure Boot V2).",
               .metavar = "COMMAND"},
              {.name = "--skip-padding",
               .kind = ValueKind::Flag,
               .help = "Skip sector size padding for alignment. Data file will not be padded to sector boundary "
                       "(only applicable for Secure Boot V2)."},
          },
      .arguments = {{.name = "datafile",
                     .kind = ValueKind::InputBinary,
                     .required = true,
                     .help = "Image to sign; it is replaced by the signed image when --output is not given."}},
      .function = sign_data,
      .examples = {"tarnsecure sign-data --version 2 --keyfile key1.pem key2.pem --output signed.bin app.bin",
                   "tarnsecure sign-data --version 2 --append-signatures --keyfile key3.pem --output signed3.bin "
                   "signed.bin",
                   "tarnsecure sign-data --version 2 --keyfile 'pkcs11:token=release;object=signing-key' --output "
                   "signed.bin app.bin",
                   "tarnsecure sign-data --version 2 --hsm --hsm-config hsm.ini --output signed.bin app.bin",
                   "tarnsecure sign-data --version 2 --signer-command ./sign-digest.sh --pub-key release_pub.pem "
                   "--output signed.bin app.bin",
                   "tarnsecure sign-data --version 1 --keyfile v1_key.pem --output signed.bin app.bin",
                   "tarnsecure sign-data --version 2 --keyfile key1.pem --output signed.bin --record signed.bin.intoto "
                   "--record-key record_key.pem app.bin"},
  };
  // After the documented options, which keep their order.
  const std::vector<ParamSpec> records = record_options();
  spec.options.insert(spec.options.end(), records.begin(), records.end());
  return spec;
}

// Unlike in sign-data, --keyfile takes a single key here, hence args.key in verify_signature_cli,
// while --key-digest takes several values and is read with args.texts. No record options are
// added, so the table is returned directly.
CommandSpec verify_signature_command() {
  return {
      .name = "verify-signature",
      .help = "Verify a data file previously signed by \"sign_data\" using the public key.",
      .options =
          {
              scheme_version_option(VERSIONS, "Version of the secure boot scheme to use."),
              {.name = "--hsm",
               .kind = ValueKind::Flag,
               .help = "Use an external Hardware Security Module to verify signature using PKCS#11 interface."},
              {.name = "--hsm-config",
               .kind = ValueKind::InputText,
               .help = "Config file for the external Hardware Security Module to be used to verify signature."},
              {.name = "--keyfile",
               .short_name = "-k",
               .kind = ValueKind::InputBinary,
               .help = "Public key file for verification. Can be private or public key in PEM format.",
               .key_uri = true},
              {.name = "--key-digest",
               .kind = ValueKind::Path,
               .multiple = true,
               .help = "Instead of --keyfile, verify as a chip does with the public-key digests it holds (up to "
                       "three): each 64 hexadecimal digits or a 32-byte file as digest-sbv2-public-key writes it. "
                       "The image passes when a block holds a public key with a listed digest and its signature "
                       "verifies with that key (only applicable for Secure Boot V2).",
               .metavar = "HEX_OR_FILE..."},
              {.name = "--skip-padding",
               .kind = ValueKind::Flag,
               .help = "Skip sector size alignment check. Use when verifying files signed with --skip-padding (only "
                       "applicable for Secure Boot V2)."},
              json_option(),
          },
      .arguments =
          {{.name = "datafile", .kind = ValueKind::InputBinary, .required = true, .help = "Signed image to verify."}},
      .function = verify_signature_cli,
      .examples = {"tarnsecure verify-signature --version 2 --keyfile key1.pem signed.bin",
                   "tarnsecure verify-signature --version 2 --key-digest key1_digest.bin key2_digest.bin signed.bin"},
  };
}

// Offers only version 2, and image_digest_cli does not read the value: the option serves to refuse
// other versions. The default of --hash must stay, because image_digest_cli dereferences the value
// without a test.
CommandSpec image_digest_command() {
  return {
      .name = "image-digest",
      .help = "Compute the digest that an external signer signs, of the data padded as sign-data pads it.",
      .options =
          {
              scheme_version_option({"2"}),
              {.name = "--hash",
               .kind = ValueKind::Choice,
               .default_value = "sha256",
               .choices = {"sha256", "sha384"},
               .help = "Digest to compute: sha384 for P-384 keys, sha256 for all others."},
              {.name = "--append-signatures",
               .short_name = "-a",
               .kind = ValueKind::Flag,
               .help = "The data file is a signed image that is to receive another signature block: the digest "
                       "leaves out its signature sector."},
              {.name = "--skip-padding",
               .kind = ValueKind::Flag,
               .help = "Skip sector size padding for alignment. Data file will not be padded to sector boundary."},
              {.name = "--padded-output",
               .kind = ValueKind::Path,
               .help = "Output file for the padded data, which sign-data then signs with the pre-calculated "
                       "signature.",
               .writes = WriteMode::Replace},
              {.name = "--output",
               .short_name = "-o",
               .kind = ValueKind::Path,
               .help = "Output file for the raw digest. Default is to print it in hexadecimal.",
               .writes = WriteMode::Replace},
          },
      .arguments = {{.name = "datafile",
                     .kind = ValueKind::InputBinary,
                     .required = true,
                     .help = "Image to digest, as sign-data will be given it; it is not changed."}},
      .function = image_digest_cli,
  };
}

}  // namespace tarnsecure
