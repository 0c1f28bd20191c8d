// SPDX-License-Identifier: Apache-2.0
// The typed library interface: each function hands its request to the same operations that the
// commands run, quietly, and turns whatever fails into an Error in one place.

#include "tarnsecure/api.hpp"

#include <new>
#include <system_error>

#include "common/companion.hpp"
#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/guard.hpp"
#include "common/tool.hpp"
#include "flash_encryption/flash_encryption.hpp"
#include "keys/keys.hpp"
#include "tarn_hsm_sign/hsm.hpp"
#include "tarntool/interrupt.hpp"

namespace tarnsecure {

namespace {

// The lines that the failure logged, as the command line shows them, one text.
std::string logged_failure(const log::ThreadCapture& capture, int status) {
  std::string text;
  for (const std::string& line : capture.errors()) {
    const std::size_t start = line.find_first_not_of('\n');
    if (start == std::string::npos) continue;
    if (!text.empty()) text += '\n';
    text += line.substr(start);
  }
  return text.empty() ? "The operation ended with status " + std::to_string(status) + "." : text;
}

// Every failure of the operations below, as the Error of its cause; called from a catch block.
[[noreturn]] void rethrow_as_error(const log::ThreadCapture& capture) {
  try {
    throw;
  } catch (const ExitRequest& e) {
    // Only the token layer ends a run this way, after logging why.
    throw Error(ErrorCode::hsm_failure, logged_failure(capture, e.status()));
  } catch (...) {
    throw error_of(std::current_exception());
  }
}

// Runs one operation with what it logs kept from the process's streams.
template <class Operation>
auto quietly(Operation&& operation) -> decltype(operation()) {
  const log::ThreadCapture capture;
  try {
    return operation();
  } catch (...) {
    rethrow_as_error(capture);
  }
}

InputFile memory_input(ByteView data) { return InputFile::in_memory(Bytes(data.begin(), data.end())); }

FlashRequest flash_request(std::uint64_t address, FlashScheme scheme, std::uint64_t flash_crypt_conf, bool decrypt) {
  return {.address = address,
          .flash_crypt_conf = flash_crypt_conf,
          .aes_xts = scheme == FlashScheme::aes_xts,
          .decrypt = decrypt};
}

Bytes flash_in_memory(ByteView data, ByteView key, const FlashRequest& request) {
  return quietly([&] {
    const SecretBytes loaded = load_hardware_key(key, true, request.aes_xts);
    InputFile input = memory_input(data);
    Bytes out;
    out.reserve(data.size() + 16);
    flash_encryption_operation(request, loaded, input, {.write = [&out](ByteView piece) { append(out, piece); }});
    return out;
  });
}

void flash_file(const std::string& input_path, const std::string& output_path, ByteView key,
                const FlashRequest& request) {
  quietly([&] {
    InputFile input = InputFile::open(input_path);
    check_output_is_not_input(input, output_path);
    const SecretBytes loaded = load_hardware_key(key, true, request.aes_xts);
    OutputFile output(output_path);
    flash_encryption_operation(request, loaded, input, file_sink(output));
    output.commit();
  });
}

// The scheme's name, as generate-signing-key --scheme takes it.
std::string_view scheme_name(Scheme scheme) {
  switch (scheme) {
    case Scheme::rsa3072:
      return "rsa3072";
    case Scheme::ecdsa192:
      return "ecdsa192";
    case Scheme::ecdsa256:
      return "ecdsa256";
    case Scheme::ecdsa384:
      return "ecdsa384";
  }
  return {};
}

}  // namespace

Bytes public_key_digest_v2(ByteView public_key_pem) {
  return quietly([&] { return sbv2_public_key_digest(parse_sbv2_public_key(public_key_pem).get()); });
}

Bytes generate_signing_key_v2(Scheme scheme) {
  return quietly([&] {
    const std::optional<EcCurve> curve = sbv2_scheme_curve(scheme_name(scheme));
    if (!curve) throw Error(ErrorCode::bad_input, "Unknown signing scheme.");
    const SecretBytes pem = private_key_pem(generate_signing_key_object(*curve).get());
    return Bytes(pem.begin(), pem.end());
  });
}

Bytes encrypt_flash(ByteView data, ByteView key, std::uint64_t address, FlashScheme scheme,
                    std::uint64_t flash_crypt_conf) {
  return flash_in_memory(data, key, flash_request(address, scheme, flash_crypt_conf, false));
}

Bytes decrypt_flash(ByteView data, ByteView key, std::uint64_t address, FlashScheme scheme,
                    std::uint64_t flash_crypt_conf) {
  return flash_in_memory(data, key, flash_request(address, scheme, flash_crypt_conf, true));
}

void encrypt_flash_file(const std::string& input_path, const std::string& output_path, ByteView key,
                        std::uint64_t address, FlashScheme scheme, std::uint64_t flash_crypt_conf) {
  flash_file(input_path, output_path, key, flash_request(address, scheme, flash_crypt_conf, false));
}

void decrypt_flash_file(const std::string& input_path, const std::string& output_path, ByteView key,
                        std::uint64_t address, FlashScheme scheme, std::uint64_t flash_crypt_conf) {
  flash_file(input_path, output_path, key, flash_request(address, scheme, flash_crypt_conf, true));
}

void handle_interrupts() { tarntool::install_interrupt_handler(); }

}  // namespace tarnsecure
