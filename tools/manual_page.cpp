// SPDX-License-Identifier: Apache-2.0
#include "manual_page.hpp"

#include <sstream>
#include <string_view>

#include "cli/group.hpp"
#include "cli/help.hpp"
#include "tarntool/group.hpp"
#include "tarntool/version.hpp"

namespace tarnsecure::docs {
namespace {

// Text for one roff text line: backslashes printed as such, a help text's line breaks taken as
// spaces (it is one paragraph), and the line never taken for a request. Every minus sign stays
// one, so that options and command lines copied from the page work.
std::string text(std::string_view plain) {
  std::string out;
  for (const char c : plain) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  // A dot or apostrophe opens a request only at the start of a line, so one check on the finished
  // text is enough. \& has no width: ".bin file" becomes "\&.bin file".
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

// Escapes its argument itself, so callers pass plain text: "--hsm" gives \fB\-\-hsm\fR, while text
// escaped beforehand would show its backslashes. \fR goes back to roman, not to the font before,
// so a bold or italic piece must not be put inside another.
std::string bold(std::string_view plain) { return "\\fB" + text(plain) + "\\fR"; }
std::string italic(std::string_view plain) { return "\\fI" + text(plain) + "\\fR"; }

// Returns plain text, which the entry writers pass through text(). They test for WriteMode::None
// first, since the empty string it yields would leave a blank line in the page.
std::string write_mode_text(WriteMode mode) {
  switch (mode) {
    case WriteMode::Replace:
      return "Written to a temporary file beside the target and renamed into place when complete; a new file gets "
             "the usual permissions (0666 less the umask), a file it replaces keeps its own.";
    case WriteMode::Secret:
      return "Created readable and writable by its owner only (mode 0600), through a temporary file beside the "
             "target that is renamed into place when complete.";
    case WriteMode::NewSecret:
      return "Created readable and writable by its owner only (mode 0600); a file that already exists is never "
             "replaced.";
    case WriteMode::None:
      break;
  }
  return {};
}

// The short form of write_mode_text for the list in files_section, which puts "Mode " before it
// and a full stop after it. Both switches state the same permissions and must change together.
std::string short_mode(WriteMode mode) {
  switch (mode) {
    case WriteMode::Replace:
      return "0666 less the umask; a replaced file keeps its mode";
    case WriteMode::Secret:
      return "0600";
    case WriteMode::NewSecret:
      return "0600, never replaces a file";
    case WriteMode::None:
      break;
  }
  return {};
}

// Writes one .TP entry: the first line after the request is the tag, the lines after it are the
// indented body. Everything up to the first line break after the tag therefore has to stay on one
// output line.
void option_entry(std::ostream& out, const ParamSpec& option) {
  out << ".TP\n";
  out << bold(option.short_name.empty() ? option.name : option.short_name);
  if (!option.short_name.empty()) out << ", " << bold(option.name);
  if (option.kind != ValueKind::Flag) out << ' ' << italic(metavar(option));
  out << '\n' << text(option.help) << '\n';
  if (option.kind == ValueKind::Choice) {
    std::string choices;
    for (const auto& choice : option.choices) choices += (choices.empty() ? "" : ", ") + bold(choice);
    out << "One of " << choices << ".\n";
  }
  if (option.kind == ValueKind::AnyInt) out << "Decimal, or hexadecimal with the prefix 0x.\n";
  // substr(1) drops the first character of the note, here and in the two lines below, so each
  // constant must begin with one that can go. An empty constant would make substr throw
  // std::out_of_range.
  if (option.key_uri) out << text(std::string(KEY_URI_NOTE).substr(1)) << '\n';
  if (option.multiple) out << text(std::string(tarntool::OptionEatAll::HELP_NOTE).substr(1)) << '\n';
  if (option.repeated) out << text(std::string(REPEATED_NOTE).substr(1)) << '\n';
  if (option.default_value) out << "Default: " << bold(*option.default_value) << ".\n";
  if (option.required) out << "Required.\n";
  if (written_as(option) != WriteMode::None) out << text(write_mode_text(written_as(option))) << '\n';
}

// Shorter than option_entry: choices, defaults and the notes on repetition or key URIs are not
// printed for an argument. The marks are reversed as well: options say when they are required,
// arguments when they are optional.
void argument_entry(std::ostream& out, const ParamSpec& argument) {
  out << ".TP\n" << italic(display_name(argument)) << '\n';
  out << text(argument.help.empty() ? "Required argument." : argument.help) << '\n';
  if (!argument.required) out << "Optional.\n";
  if (written_as(argument) != WriteMode::None) out << text(write_mode_text(written_as(argument))) << '\n';
}

// .nf keeps each example on its own line instead of filling them into a paragraph. Both .nf and
// .RS stay in force until undone, so .fi and .RE must close the block here, or the text after it
// would be set unfilled and indented.
void example_block(std::ostream& out, const std::vector<std::string>& lines) {
  out << ".PP\n.RS 4\n.nf\n";
  for (const auto& line : lines) out << text(line) << '\n';
  out << ".fi\n.RE\n";
}

void command_section(std::ostream& out, const CommandSpec& command, const Group& group) {
  out << ".SS " << text(command.name) << (command.replaced_by.empty() ? "" : " (deprecated)") << '\n';
  out << bold(std::string(PROGRAM) + " " + command.name) << " [" << italic("OPTIONS") << "]";
  for (const auto& argument : command.arguments) {
    if (argument.required) {
      out << ' ' << italic(display_name(argument));
    } else {
      out << " [" << italic(display_name(argument)) << ']';
    }
  }
  // The leading line break ends the synopsis line, because .PP is a request only at the start of a
  // line.
  out << "\n.PP\n" << text(command.help) << '\n';
  if (!command.replaced_by.empty()) {
    out << ".PP\nDeprecated: use " << bold(command.replaced_by) << " instead, which does the same.\n";
  }
  for (const auto& option : command.options) option_entry(out, option);
  for (const auto& argument : command.arguments) argument_entry(out, argument);
  // The pairs belong to the whole group, not to one command, so each is printed only where the
  // command has the new option; the same pair can appear under several commands.
  for (const auto& [old_name, new_name] : group.deprecated_options()) {
    for (const auto& option : command.options) {
      if (option.name == new_name) out << ".PP\n" << bold(old_name) << " is accepted as " << bold(new_name) << ".\n";
    }
  }
  if (!command.examples.empty()) {
    out << ".PP\nExample" << (command.examples.size() > 1 ? "s" : "") << ":\n";
    example_block(out, command.examples);
  }
}

// Writes fixed prose and then a list derived from the table. A new output file thus appears in the
// list by itself, while limits such as 4 GiB or 16 MiB are literals to keep in step by hand. The
// prose does not pass through text(), so fonts and minus signs in it are written as roff escapes.
void files_section(std::ostream& out, const std::vector<CommandSpec>& commands) {
  out << ".SH FILES\n"
         "No file is kept between runs. Besides the files named on the command line, a run reads only OpenSSL's "
         "configuration and, with --hsm, the PKCS#11 provider library that the HSM configuration names. Every file a "
         "command writes comes into being only when it is complete: the content goes to a temporary file in the "
         "target's folder, which is put into place at the end, so that a failed or interrupted run leaves no "
         "partial file and never damages the file it was about to replace. On Linux that file has no name until "
         "then, where the file system allows, so that not even a crash or SIGKILL leaves it behind. An output that is "
         "not a regular file "
         "(a terminal, a pipe, a device, also /dev/stdout) is written directly, except a key file or a private-key "
         "digest, which is written to a regular file only. When an output is standard output, the banner and the "
         "result lines are not printed there. A command refuses an output that names one of its inputs, and two "
         "outputs of one run that would be one file.\n"
         ".PP\nData files are read in pieces: images up to 4 GiB, a bootloader for digest\\-secure\\-bootloader up "
         "to 16 MiB; a larger one is refused. A data file that cannot be read twice (a pipe, a device) is first "
         "copied, up to that limit, into an anonymous temporary file in TMPDIR, or /tmp, which is gone when the run "
         "ends. Key, signature, public-key, IV and HSM configuration files are read up to 1 MiB.\n"
         ".PP\nWith \\fB\\-\\-signer\\-command\\fR, the digest is written for the command to a file in TMPDIR, or "
         "/tmp, readable and writable by its owner only, which is removed once the command has ended; the "
         "command's standard output is read up to 1 MiB.\n"
         ".PP\nThe files written, with the permissions of a new file:\n";
  for (const auto& command : commands) {
    // A replaced command does the same as its successor, so its files would be listed twice.
    if (!command.replaced_by.empty()) continue;
    for (const auto* params : {&command.options, &command.arguments}) {
      for (const auto& param : *params) {
        const WriteMode mode = written_as(param);
        if (mode == WriteMode::None) continue;
        // The leading dash tells an option from an argument: --output is set in bold, an argument
        // in italics under its display name. With WriteMode::Secret the body reads "Mode 0600."
        out << ".TP\n"
            << bold(command.name) << ' '
            << (param.name.starts_with('-') ? bold(param.name) : italic(display_name(param))) << '\n'
            << "Mode " << text(short_mode(mode)) << ".\n";
      }
    }
  }
}

// Must run first: the man macros expect .TH before the first section heading. The values placed in
// .TH are not escaped, so version must hold no double quote, which would end its field.
void header_sections(std::ostringstream& out, const std::string& version) {
  out << ".\\\" Generated from the command table of tarnsecure; changes belong in the table.\n";
  // The third field, the date, is empty, so the page does not change with the day it is generated
  // on.
  out << ".TH TARNSECURE 1 \"\" \"" << PROGRAM << ' ' << version << "\" \"User Commands\"\n";

  // Turns hyphenation off, so that a long command or variable name is not split with a hyphen that
  // is not part of it.
  out << ".nh\n";
  out << ".SH NAME\n" << PROGRAM << " \\- VELD Secure Boot & Flash Encryption tool\n";

  // .br puts each of the three forms on a line of its own; without it they would be filled into
  // one paragraph.
  out << ".SH SYNOPSIS\n"
      << bold(std::string(PROGRAM)) << ' ' << italic("COMMAND") << " [" << italic("OPTIONS") << "] ["
      << italic("ARGUMENTS") << "]\n.br\n"
      << bold(std::string(PROGRAM)) << " [" << bold("--version") << " | " << bold("-h") << " | " << bold("--help")
      << "]\n.br\n"
      << bold(std::string(PROGRAM)) << ' ' << italic("COMMAND") << ' ' << bold("--help") << '\n';

  // The supported schemes are prose here, not read from the table, so a new one has to be added by
  // hand. The version in the banner line goes through bold(), which escapes it.
  out << ".SH DESCRIPTION\n"
      << bold(std::string(PROGRAM))
      << " prepares firmware for the secure-boot and flash-encryption features of the VELD family of "
         "microcontrollers. It signs images for Secure Boot V2 with one to three keys (RSA-3072 with PSS, or ECDSA "
         "on P-192, P-256 or P-384), from private-key files, from pre-calculated signatures, from a command that "
         "signs the digest, or with a key held in a hardware security module reached over PKCS#11; verifies and "
         "reports signed images; signs and "
         "verifies for Secure Boot V1 and computes the secure bootloader digest; generates signing keys and "
         "extracts and digests them; and encrypts and decrypts flash contents as the chips' hardware does.\n"
         ".PP\nEach run does one command. Every run that reaches a command first prints the banner line "
      << bold(std::string(PROGRAM) + " v" + version)
      << ". Results and progress go to standard output; warnings and errors go to standard error.\n";
}

// The INI keys are listed by hand. Each entry is a tag passed to bold() and a body that begins
// after the line break at the start of its literal; without that break the body would become part
// of the tag.
void hsm_section(std::ostringstream& out) {
  out << ".SH HSM CONFIGURATION\n"
         "With "
      << bold("--hsm") << ", " << bold("sign-data") << " and " << bold("verify-signature")
      << " use a key held in a PKCS#11 token, described by the INI file given with " << bold("--hsm-config")
      << ". Its section " << bold("[hsm_config]") << " holds:\n"
      << ".TP\n"
      << bold("pkcs11_lib") << "\nThe PKCS#11 provider library to load.\n"
      << ".TP\n"
      << bold("slot") << "\nThe slot id of the token; or, instead of it:\n"
      << ".TP\n"
      << bold("token_label")
      << "\nThe label of the token, looked for among the slots that hold a token; exactly one must carry it.\n"
      << ".TP\n"
      << bold("label") << "\nThe label of the private key.\n"
      << ".TP\n"
      << bold("label_pubkey") << "\nThe label of the public key; the private key's label when absent.\n"
      << ".TP\n"
      << bold("credentials")
      << "\nThe token's PIN. When absent it is asked for on the terminal, or read from standard input when there "
         "is no terminal. A file that holds it should be readable by its owner only.\n";
}

// The dots of "..." mean nothing special in the middle of a line; a line break put just before
// them would turn them into a request.
void exit_status_section(std::ostringstream& out) {
  out << ".SH EXIT STATUS\n"
         ".TP\n"
      << bold("0") << "\nSuccess, also after help or the version was shown.\n"
      << ".TP\n"
      << bold("1") << "\nA failure of the HSM or of its PKCS#11 provider, or an unexpected error.\n"
      << ".TP\n"
      << bold("2")
      << "\nAn expected failure, reported as \"A fatal error occurred: ...\"; a usage error; or an interruption "
         "by the user.\n";
}

// Two ways of escaping meet here: names given to bold() are plain, as in --signer-command, while
// the surrounding literals go straight to the stream and need \- written out, as in sign\-data.
void environment_section(std::ostringstream& out) {
  out << ".SH ENVIRONMENT\n"
         ".TP\n"
      << bold("NO_COLOR")
      << "\nWhen set and not empty, warnings and errors are never coloured. Without it they are coloured only "
         "when standard error is a terminal.\n"
         ".TP\n"
      << bold("OPENSSL_CONF") << ", " << bold("OPENSSL_MODULES")
      << "\nRead by the OpenSSL library as usual: the configuration it loads and where it finds its providers.\n"
         ".TP\n"
      << bold("SOURCE_DATE_EPOCH")
      << "\nThe time that a signed record of a run (--record) states, in seconds since 1970, instead of the clock: "
         "the same run on the same inputs then gives the same statement.\n"
         ".TP\n"
      << bold("TARNSECURE_FORCE_PORTABLE")
      << "\nWhen 1, flash encryption and decryption take their portable paths instead of the processor-specific "
         "ones; the output is the same.\n"
         ".TP\n"
      << bold("TARNSECURE_NAMED_STAGING")
      << "\nWhen 1, outputs are staged under a name (.NAME.tmp-XXXXXX beside the target) from the first write, as "
         "on file systems without unnamed files, instead of without a name.\n"
         ".TP\n"
      << bold("TMPDIR")
      << "\nThe folder of the anonymous temporary copy of a data file that cannot be read twice, and of the "
         "digest file of a signer command; /tmp when unset.\n"
         ".TP\n"
      << bold("TARNSECURE_DIGEST_ALGORITHM") << ", " << bold("TARNSECURE_DIGEST_HEX") << ", "
      << bold("TARNSECURE_DIGEST_FILE") << ", " << bold("TARNSECURE_KEY_KIND") << ", " << bold("TARNSECURE_PUB_KEY")
      << "\nSet by sign\\-data for a signer command (" << bold("--signer-command")
      << "), besides the program's own environment: the digest's algorithm (sha256 or sha384), the digest in "
         "lower\\-case hexadecimal, the file that holds the raw digest, the kind of the public key (rsa3072, "
         "ecdsa192, ecdsa256 or ecdsa384) and the public\\-key file as given.\n"
         ".PP\nThe PKCS#11 provider named in the HSM configuration may read variables of its own.\n";
}

void examples_section(std::ostringstream& out) {
  out << ".SH EXAMPLES\n"
         "Make a key, sign an image with it, check the signed image and show its signature sector:\n";
  // A chain: key.pem from the first command signs app.bin, and signed.bin from the second is what
  // the last two read. The lines are plain text, which example_block escapes, and they are not
  // checked against the table.
  example_block(out, {"tarnsecure generate-signing-key --version 2 --scheme ecdsa256 key.pem",
                      "tarnsecure sign-data --version 2 --keyfile key.pem --output signed.bin app.bin",
                      "tarnsecure verify-signature --version 2 --keyfile key.pem signed.bin",
                      "tarnsecure signature-info-v2 signed.bin"});
  out << ".PP\nWrite the digest of the public key that the chip is to trust:\n";
  example_block(out, {"tarnsecure digest-sbv2-public-key --keyfile key.pem --output key_digest.bin"});
}

}  // namespace

// Fills one stream section by section; a .SH ends the section before it, so the order of the calls
// is the order of the page. The text is returned only at the end, so an exception from any step
// leaves the caller no partial page.
std::string manual_page(const std::vector<CommandSpec>& commands) {
  const Group group;
  const std::string version(tarntool::version());
  std::ostringstream out;
  header_sections(out, version);
  out << ".SH OPTIONS\n";
  for (const auto& option : group_options()) option_entry(out, option);
  out << ".PP\n" << bold("-h") << " and " << bold("--help") << " after a command's name show that command's help.\n";
  out << ".SH COMMANDS\n";
  // Deprecated commands are included here, marked in their headings; files_section leaves them
  // out.
  for (const auto& command : commands) command_section(out, command, group);
  hsm_section(out);
  exit_status_section(out);
  environment_section(out);
  files_section(out, commands);
  examples_section(out);
  out << ".SH SEE ALSO\n" << bold("openssl") << "(1)\n";
  return out.str();
}

}  // namespace tarnsecure::docs
