// The later chips' flash encryption: XTS-AES in 128-byte data units whose tweak is the unit's
// flash address. Each unit enters and leaves XTS with its 128 bytes reversed.

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "common/tool.hpp"
#include "flash_encryption/flash_encryption.hpp"
#include "keys/keys.hpp"
#include "tarntool/interrupt.hpp"

namespace tarnsecure {
namespace {

// Large reads and writes, in whole units, with a fixed buffer.
constexpr std::size_t CHUNK_SIZE = 64 * 1024;
static_assert(CHUNK_SIZE % XTS_DATA_UNIT_SIZE == 0);

// Reverses the 128 bytes of a unit: its sixteen 8-byte words in reverse order, each swapped.
void reverse_unit(std::span<std::uint8_t> unit) {
  constexpr std::size_t WORDS = XTS_DATA_UNIT_SIZE / 8;
  for (std::size_t i = 0; i < WORDS / 2; ++i) {
    std::uint64_t front = 0;
    std::uint64_t back = 0;
    std::memcpy(&front, unit.data() + 8 * i, 8);
    std::memcpy(&back, unit.data() + 8 * (WORDS - 1 - i), 8);
    front = __builtin_bswap64(front);
    back = __builtin_bswap64(back);
    std::memcpy(unit.data() + 8 * i, &back, 8);
    std::memcpy(unit.data() + 8 * (WORDS - 1 - i), &front, 8);
  }
}

[[noreturn]] void refuse_beyond_address_space(std::uint64_t data_end) {
  throw FatalError("The data reaches flash address " + hex_address(data_end) +
                   ", but the address of every AES-XTS data unit must fit in 32 bits (below " +
                   hex_address(XTS_ADDRESS_LIMIT) + ").");
}

// True when every unit of length bytes at address starts below the 32-bit limit.
bool fits_address_space(std::uint64_t address, std::uint64_t length) {
  return address <= XTS_ADDRESS_LIMIT && length <= XTS_ADDRESS_LIMIT - address;
}

// The end address of the data for the message; saturates instead of wrapping.
std::uint64_t data_end(std::uint64_t address, std::uint64_t length) {
  return length > UINT64_MAX - address ? UINT64_MAX : address + length;
}

// The tests that depend only on the address and the input's length, in the order in which
// their messages take precedence.
void check_input_length(std::uint64_t address, std::uint64_t length) {
  if (length % 16 != 0) {
    throw FatalError("Input data length (" + std::to_string(length) + ") must be a multiple of 16.");
  }
  if (length == 0) throw FatalError("Input data must be longer than 0.");
  if (!fits_address_space(address, length)) refuse_beyond_address_space(data_end(address, length));
}

}  // namespace

XtsCipher::XtsCipher(ByteView key, bool decrypt) : ctx_(ossl_check(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new")) {
  const EVP_CIPHER* cipher = nullptr;
  if (key.size() == 32) cipher = EVP_aes_128_xts();
  if (key.size() == 64) cipher = EVP_aes_256_xts();
  if (cipher == nullptr) throw std::invalid_argument("AES-XTS takes a 32- or 64-byte key");
  if (EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, key.data(), nullptr, decrypt ? 0 : 1) != 1) {
    // OpenSSL refuses a key whose two halves are equal, at least for encryption.
    const std::size_t half = key.size() / 2;
    const bool equal_halves = CRYPTO_memcmp(key.data(), key.data() + half, half) == 0;
    throw FatalError("The cipher library refused the " + std::to_string(half * 8) + "-bit AES-XTS key" +
                     (equal_halves ? ", whose two halves are equal" : "") + " (" + openssl_errors() + ").");
  }
}

void XtsCipher::crypt(std::span<std::uint8_t> data_unit, std::span<const std::uint8_t, 16> tweak) {
  // Only the tweak changes from unit to unit: no cipher, no key, the context's own direction.
  ossl_check(EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, tweak.data(), -1), "EVP_CipherInit_ex (tweak)");
  int out_length = 0;
  ossl_check(
      EVP_CipherUpdate(ctx_.get(), data_unit.data(), &out_length, data_unit.data(), static_cast<int>(data_unit.size())),
      "EVP_CipherUpdate");
  if (static_cast<std::size_t>(out_length) != data_unit.size()) throw_openssl_error("EVP_CipherUpdate (short output)");
}

void _flash_encryption_operation_aes_xts(OutputFile& output_file, InputFile& input_file, std::uint64_t flash_address,
                                         InputFile& keyfile, bool do_decrypt) {
  const SecretBytes key = _load_hardware_key(keyfile, true, true);
  _check_flash_address_alignment(flash_address);
  // When the size is known every test passes before anything is written; otherwise the
  // same tests run as the data streams, and what was written is discarded on a failure.
  const std::optional<std::uint64_t> size = input_file.remaining();
  if (size) check_input_length(flash_address, *size);
  XtsCipher cipher(key, do_decrypt);

  // The data is ciphered as if pad_left zero bytes stood before it and enough zero bytes
  // after it to fill the last unit; the pads never reach the output.
  const std::size_t pad_left = flash_address % XTS_DATA_UNIT_SIZE;
  std::uint64_t unit_address = flash_address - pad_left;
  std::uint64_t total = 0;
  std::array<std::uint8_t, 16> tweak{};
  Bytes buffer(CHUNK_SIZE);
  std::size_t lead = pad_left;  // zero bytes ahead of the data in this chunk
  while (true) {
    tarntool::throw_if_interrupted();
    const std::size_t length = input_file.read(std::span(buffer).subspan(lead, CHUNK_SIZE - lead));
    if (length == 0) break;
    total += length;
    if (!size && !fits_address_space(flash_address, total)) {
      refuse_beyond_address_space(data_end(flash_address, total));
    }
    const std::size_t end = lead + length;
    const std::size_t padded = (end + XTS_DATA_UNIT_SIZE - 1) / XTS_DATA_UNIT_SIZE * XTS_DATA_UNIT_SIZE;
    std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(lead), 0);
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(end), buffer.begin() + static_cast<std::ptrdiff_t>(padded),
              0);
    for (std::size_t pos = 0; pos < padded; pos += XTS_DATA_UNIT_SIZE) {
      const std::span<std::uint8_t> unit = std::span(buffer).subspan(pos, XTS_DATA_UNIT_SIZE);
      put_le32(tweak.data(), static_cast<std::uint32_t>(unit_address));
      reverse_unit(unit);
      cipher.crypt(unit, tweak);
      reverse_unit(unit);
      unit_address += XTS_DATA_UNIT_SIZE;
    }
    output_file.write(std::span(buffer).subspan(lead, length));
    if (end < CHUNK_SIZE) break;
    lead = 0;
  }
  if (!size) check_input_length(flash_address, total);
  if (size && total != *size) {
    throw FatalError("Length of input data (" + std::to_string(*size) + ") should match the output data (" +
                     std::to_string(total) + ").");
  }
}

}  // namespace tarnsecure
