// SPDX-License-Identifier: Apache-2.0
// Flash encryption and its keys, as requests: the command line and programs alike come through
// here.

#include "api/files_impl.hpp"
#include "common/errors.hpp"
#include "common/guard.hpp"
#include "flash_encryption/flash_encryption.hpp"
#include "keys/keys.hpp"
#include "tarnsecure/api.hpp"

namespace tarnsecure {
namespace {

// Turns the library's enums into the fields of FlashRequest. A scheme other than aes_xts gives
// aes_xts = false, and a direction other than decrypt means encrypt; address and flash_crypt_conf
// pass through unchecked here.
FlashRequest flash_request(std::uint64_t address, FlashScheme scheme, std::uint64_t flash_crypt_conf,
                           FlashDirection direction) {
  return {.address = address,
          .flash_crypt_conf = flash_crypt_conf,
          .aes_xts = scheme == FlashScheme::aes_xts,
          .direction = direction == FlashDirection::decrypt ? CipherDirection::decrypt : CipherDirection::encrypt};
}

// Both in-memory directions end here, told apart by request.direction. The operation hands its
// output over in pieces, and the sink appends each to out in the order it comes.
Bytes flash_in_memory(ByteView data, ByteView key, const FlashRequest& request) {
  return as_typed_errors([&] {
    const SecretBytes loaded = load_hardware_key(key, flash_key_use(request), silent_messages());
    InputFile input = InputFile::in_memory(Bytes(data.begin(), data.end()));
    Bytes out;
    // Capacity, not size: out starts empty, and append() still grows it past this if more is
    // written.
    out.reserve(data.size() + 16);
    flash_encryption_operation(request, loaded, input, {.write = [&out](ByteView piece) { append(out, piece); }},
                               silent_messages());
    return out;
  });
}

// The order matters: the input is opened, the output path compared with it and the key loaded
// before the OutputFile is made, so a clashing path or a refused key stops the call before the
// output is touched.
void flash_file(const std::string& input_path, const std::string& output_path, ByteView key,
                const FlashRequest& request) {
  as_typed_errors([&] {
    InputFile input = InputFile::open(input_path);
    check_output_is_not_input(input, output_path);
    const SecretBytes loaded = load_hardware_key(key, flash_key_use(request), silent_messages());
    OutputFile output(output_path);
    flash_encryption_operation(request, loaded, input, file_sink(output), silent_messages());
    // Reached only when the whole operation succeeded; a throw above leaves the output
    // uncommitted.
    output.commit();
  });
}

std::int64_t bits_of(FlashKeyLength length) {
  switch (length) {
    case FlashKeyLength::bits128:
      return 128;
    case FlashKeyLength::bits192:
      return 192;
    case FlashKeyLength::bits256:
      return 256;
    case FlashKeyLength::bits512:
      return 512;
  }
  // A value cast in from outside the enumerators lands here instead of yielding a length; the
  // caller's as_typed_errors takes the exception.
  throw std::invalid_argument("unknown flash encryption key length");
}

}  // namespace

Bytes encrypt_flash(ByteView data, ByteView key, std::uint64_t address, FlashScheme scheme,
                    std::uint64_t flash_crypt_conf) {
  return flash_in_memory(data, key, flash_request(address, scheme, flash_crypt_conf, FlashDirection::encrypt));
}

Bytes decrypt_flash(ByteView data, ByteView key, std::uint64_t address, FlashScheme scheme,
                    std::uint64_t flash_crypt_conf) {
  return flash_in_memory(data, key, flash_request(address, scheme, flash_crypt_conf, FlashDirection::decrypt));
}

void encrypt_flash_file(const std::string& input_path, const std::string& output_path, ByteView key,
                        std::uint64_t address, FlashScheme scheme, std::uint64_t flash_crypt_conf) {
  flash_file(input_path, output_path, key, flash_request(address, scheme, flash_crypt_conf, FlashDirection::encrypt));
}

void decrypt_flash_file(const std::string& input_path, const std::string& output_path, ByteView key,
                        std::uint64_t address, FlashScheme scheme, std::uint64_t flash_crypt_conf) {
  flash_file(input_path, output_path, key, flash_request(address, scheme, flash_crypt_conf, FlashDirection::decrypt));
}

// No value means accepted. The bound is inclusive: MAX_FLASH_CRYPT_CONF itself passes and one more
// is refused.
std::optional<std::string> flash_crypt_conf_refusal_of(std::uint64_t flash_crypt_conf) {
  if (flash_crypt_conf <= MAX_FLASH_CRYPT_CONF) return std::nullopt;
  return flash_crypt_conf_refusal(flash_crypt_conf);
}

void cipher_flash_data(const FlashDataRequest& request, MessageSink& messages) {
  as_typed_errors([&] {
    const FlashRequest flash =
        flash_request(request.address, request.scheme, request.flash_crypt_conf, request.direction);
    cipher_flash_file(flash, request.key.impl().file(), request.data.impl().file(), request.output.impl().file(),
                      messages);
    // Commits through the Impl, so an output that the library owns is put in place here, while a
    // lent one is left to its lender.
    request.output.impl().commit();
  });
}

void generate_flash_encryption_key(const FlashKeyRequest& request, MessageSink& messages) {
  as_typed_errors([&] {
    // The argument types select the overload that takes a bit count, not this function again;
    // bits192, for example, is passed as 192.
    generate_flash_encryption_key(bits_of(request.length), request.key.impl().file(), messages);
    request.key.impl().commit();
  });
}

}  // namespace tarnsecure
