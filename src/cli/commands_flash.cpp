// SPDX-License-Identifier: Apache-2.0
#include "api/files_impl.hpp"
#include "cli/commands.hpp"
#include "cli/stream_messages.hpp"
#include "common/tool.hpp"
#include "tarnsecure/api.hpp"

namespace tarnsecure {
namespace {

// Connects four flash commands to the library operations that do the work: the digest of a
// bootloader image, the generation of a flash key, and the encryption and decryption of flash
// data. Each factory at the end describes one command and names the handler that runs it. The
// handler looks its values up in CommandArgs by name without dashes, so a name changed in a
// factory must change in its handler too. Values that the option kinds let through but the
// operation cannot take are refused with UsageError before the operation is called. Encryption and
// decryption share one handler, which is told the direction.
void digest_secure_bootloader_cli(CommandArgs& args) {
  // Null when --iv was not given, so it is tested before it is dereferenced. The key file and the
  // image are declared required and are dereferenced directly.
  InputFile* iv = args.file("iv");
  // The output goes on as an optional path, not as an opened file, so that the operation can tell
  // a missing --output and choose the name itself. By the help text, bootloader.bin then gives
  // bootloader-digest-0x0000.bin.
  digest_secure_bootloader({.key = lent_input(*args.file("keyfile")),
                            .image = lent_input(*args.file("image")),
                            .iv = iv != nullptr ? std::optional<Input>(lent_input(*iv)) : std::nullopt,
                            .output = args.text("output")},
                           stream_messages());
}

// Turns the bit count of --keylen into a FlashKeyLength. Without the option the default "256"
// gives bits256, which by the help text means a key file of 32 bytes.
void generate_flash_encryption_key_cli(CommandArgs& args) {
  const std::int64_t keylen = args.integer("keylen");
  // Only the lengths a key file can have: any other would give a file no command accepts.
  if (keylen != 128 && keylen != 192 && keylen != 256 && keylen != 512) {
    // Thrown before the output is looked up, so a refused length such as 255 leaves no key file
    // behind.
    throw UsageError("Invalid value for '--keylen': " + std::to_string(keylen) + " is not one of 128, 192, 256, 512.");
  }
  // The last branch tests nothing: it stands for 512 because the check above let no other value
  // through. A length added to that check needs its own branch here, or it would give a 512-bit
  // key.
  const FlashKeyLength length = keylen == 128   ? FlashKeyLength::bits128
                                : keylen == 192 ? FlashKeyLength::bits192
                                : keylen == 256 ? FlashKeyLength::bits256
                                                : FlashKeyLength::bits512;
  // The output file is lent, not handed over: it is created on its first write and stays with
  // args, whose commit_outputs() puts it in place after the command completes.
  generate_flash_encryption_key({.length = length, .key = lent_output(*args.output("key-file"))}, stream_messages());
}

// Refused as a bad value whatever the scheme: with --aes-xts it is not used, but a value that
// no chip can hold is a mistake all the same.
std::uint64_t flash_crypt_conf(const CommandArgs& args) {
  const std::uint64_t value = args.any_int("flash-crypt-conf");
  // The rule for valid values lives in flash_crypt_conf_refusal_of, which returns the reason as
  // text, or nothing for a value it accepts. Here the reason just gets the option's name put
  // before it.
  if (const auto refusal = flash_crypt_conf_refusal_of(value)) {
    throw UsageError("Invalid value for '--flash-crypt-conf': " + *refusal);
  }
  return value;
}

// The parameter data is the name of the positional argument, not its content. It must match the
// name in the command's factory, "encrypted-file" or "plaintext-file", because the file is looked
// up by it.
void cipher_flash_data_cli(CommandArgs& args, FlashDirection direction, const std::string& data) {
  // The members are initialised in the order written, and the whole request is built before the
  // call. A bad --flash-crypt-conf therefore throws while the output is still unwritten, with
  // --aes-xts or without.
  cipher_flash_data({.direction = direction,
                     .key = lent_input(*args.file("keyfile")),
                     .data = lent_input(*args.file(data)),
                     .output = lent_output(*args.output("output")),
                     .address = args.any_int("address"),
                     .scheme = args.flag("aes-xts") ? FlashScheme::aes_xts : FlashScheme::tweaked_aes,
                     .flash_crypt_conf = flash_crypt_conf(args)},
                    stream_messages());
}

void decrypt_flash_data_cli(CommandArgs& args) {
  cipher_flash_data_cli(args, FlashDirection::decrypt, "encrypted-file");
}

void encrypt_flash_data_cli(CommandArgs& args) {
  cipher_flash_data_cli(args, FlashDirection::encrypt, "plaintext-file");
}

// Copied into both the encrypt and the decrypt command, so that they share one default: the text
// "15", the same number as 0xF. The constant is built during static initialisation, so the
// factories must not be called from another file's static initialiser.
const ParamSpec FLASH_CRYPT_CONF = {
    .name = "--flash-crypt-conf",
    .kind = ValueKind::AnyInt,
    .default_value = "15",
    .help = "Override FLASH_CRYPT_CONF eFuse value (default is 0xF) (applicable only for VELD).",
};

// Has no key_uri, so a value is opened as a file even when it starts with "pkcs11:", and the
// handlers fetch it with file(), not key().
const ParamSpec FLASH_KEYFILE = {
    .name = "--keyfile",
    .short_name = "-k",
    .kind = ValueKind::InputBinary,
    .required = true,
    .help = "File with flash encryption key.",
};

}  // namespace

// --output is a Path, so the front end does not open it; writes = Replace records how the
// operation writes the file. Neither --output nor --iv is required, and the handler passes on the
// absence of either.
CommandSpec digest_secure_bootloader_command() {
  return {
      .name = "digest-secure-bootloader",
      .help =
          "Take a bootloader binary image and a secure boot key, and output a combined digest+binary suitable "
          "for flashing along with the precalculated secure boot key.",
      .options = {{.name = "--keyfile",
                   .short_name = "-k",
                   .kind = ValueKind::InputBinary,
                   .required = true,
                   .help = "256 bit key for secure boot digest."},
                  {.name = "--output",
                   .short_name = "-o",
                   .kind = ValueKind::Path,
                   .help = "Output file for signed digest image.",
                   .writes = WriteMode::Replace},
                  {.name = "--iv",
                   .kind = ValueKind::InputBinary,
                   .help = "128 byte IV file. Supply a file for testing purposes only, if not supplied an IV will be "
                           "randomly generated."}},
      .arguments = {{.name = "image",
                     .kind = ValueKind::InputBinary,
                     .required = true,
                     .help = "Bootloader image to digest. Without --output the result is written to the image's "
                             "name without its extension, followed by \"-digest-0x0000.bin\"."}},
      .function = digest_secure_bootloader_cli,
      .examples = {"tarnsecure digest-secure-bootloader --keyfile secure_boot_key.bin bootloader.bin"},
  };
}

// WriteMode::Secret makes the front end create the new key file readable and writable by its owner
// only. The kind Integer checks no range, so the handler has to test --keylen.
CommandSpec generate_flash_encryption_key_command() {
  return {
      .name = "generate-flash-encryption-key",
      .help = "Generate a development-use flash encryption key with random data.",
      .options = {{.name = "--keylen",
                   .short_name = "-l",
                   .kind = ValueKind::Integer,
                   .default_value = "256",
                   .help = "Length of private key digest file to generate (in bits). 3/4 Coding Scheme requires 192 "
                           "bit key."}},
      .arguments = {{.name = "key-file",
                     .kind = ValueKind::Output,
                     .required = true,
                     .help = "File for the new key: keylen/8 random bytes.",
                     .writes = WriteMode::Secret}},
      .function = generate_flash_encryption_key_cli,
      .examples = {"tarnsecure generate-flash-encryption-key --keylen 256 flash_key.bin"},
  };
}

// --address has no default and must be given, since the flash cipher depends on the address. Being
// an AnyInt it can be typed as 0x10000, which is 65536. --output names no write mode and is
// therefore written as Replace.
CommandSpec decrypt_flash_data_command() {
  return {
      .name = "decrypt-flash-data",
      .help = "Decrypt some data read from encrypted flash (using known key).",
      .options = {FLASH_KEYFILE,
                  {.name = "--output",
                   .short_name = "-o",
                   .kind = ValueKind::Output,
                   .required = true,
                   .help = "Output file for plaintext data."},
                  {.name = "--address",
                   .short_name = "-a",
                   .kind = ValueKind::AnyInt,
                   .required = true,
                   .help = "Address offset in flash that file was read from."},
                  FLASH_CRYPT_CONF,
                  {.name = "--aes-xts",
                   .short_name = "-x",
                   .kind = ValueKind::Flag,
                   .help = "Decrypt data using AES-XTS (not applicable for VELD)."}},
      .arguments = {{.name = "encrypted-file",
                     .kind = ValueKind::InputBinary,
                     .required = true,
                     .help = "Data as read from encrypted flash."}},
      .function = decrypt_flash_data_cli,
      .examples = {"tarnsecure decrypt-flash-data --aes-xts --keyfile flash_key.bin --address 0x10000 --output "
                   "app.bin enc.bin"},
  };
}

// Mirrors decrypt-flash-data. The two examples undo each other: this one turns app.bin into
// enc.bin at 0x10000, and the other turns it back with the same key, address and scheme.
CommandSpec encrypt_flash_data_command() {
  return {
      .name = "encrypt-flash-data",
      .help = "Encrypt some data suitable for encrypted flash (using known key).",
      .options = {FLASH_KEYFILE,
                  {.name = "--output",
                   .short_name = "-o",
                   .kind = ValueKind::Output,
                   .required = true,
                   .help = "Output file for encrypted data."},
                  {.name = "--address",
                   .short_name = "-a",
                   .kind = ValueKind::AnyInt,
                   .required = true,
                   .help = "Address offset in flash where file will be flashed."},
                  FLASH_CRYPT_CONF,
                  {.name = "--aes-xts",
                   .short_name = "-x",
                   .kind = ValueKind::Flag,
                   .help = "Encrypt data using AES-XTS (not applicable for VELD)."}},
      .arguments = {{.name = "plaintext-file",
                     .kind = ValueKind::InputBinary,
                     .required = true,
                     .help = "Data to encrypt for the given flash address."}},
      .function = encrypt_flash_data_cli,
      .examples = {"tarnsecure encrypt-flash-data --aes-xts --keyfile flash_key.bin --address 0x10000 --output "
                   "enc.bin app.bin"},
  };
}

}  // namespace tarnsecure
