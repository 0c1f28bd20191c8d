// SPDX-License-Identifier: Apache-2.0
// The later chips' flash encryption: XTS-AES in 128-byte data units whose tweak is the unit's
// flash address. Each unit enters and leaves XTS with its 128 bytes reversed.

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "common/piece_stream.hpp"
#include "common/tool.hpp"
#include "flash_encryption/aes_xts_aesni.hpp"
#include "flash_encryption/flash_encryption.hpp"
#include "keys/keys.hpp"

namespace tarnsecure {
namespace {

// Reads and writes in whole units, in buffers that are reused.
constexpr std::size_t CHUNK_SIZE = FILE_PIECE_SIZE;
static_assert(CHUNK_SIZE % XTS_DATA_UNIT_SIZE == 0);

constexpr std::size_t BLOCK_SIZE = 16;
constexpr std::size_t BLOCKS_PER_UNIT = XTS_DATA_UNIT_SIZE / BLOCK_SIZE;
// Units of one batch of the fast path: their blocks (64 KiB) and encrypted tweaks (8 KiB)
// stay in the processor's caches from one pass to the next.
constexpr std::size_t BATCH_UNITS = 512;

// An XTS block as a 128-bit little-endian number in two halves: the form in which tweaks
// are multiplied.
struct Block128 {
  std::uint64_t low;
  std::uint64_t high;

  friend Block128 operator^(Block128 a, Block128 b) { return {a.low ^ b.low, a.high ^ b.high}; }
};

std::uint64_t load_le64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  std::memcpy(&value, in, sizeof value);
  return std::endian::native == std::endian::little ? value : __builtin_bswap64(value);
}

void store_le64(std::uint8_t* out, std::uint64_t value) {
  if constexpr (std::endian::native != std::endian::little) value = __builtin_bswap64(value);
  std::memcpy(out, &value, sizeof value);
}

Block128 load_block(const std::uint8_t* in) { return {load_le64(in), load_le64(in + 8)}; }

void store_block(std::uint8_t* out, Block128 block) {
  store_le64(out, block.low);
  store_le64(out + 8, block.high);
}

// The 16 bytes in reverse order: byte i of the result is byte 15 - i of the block.
Block128 byte_reversed(Block128 block) { return {__builtin_bswap64(block.high), __builtin_bswap64(block.low)}; }

// The tweak of the next block of a data unit: this one times x in GF(2^128) modulo
// x^128 + x^7 + x^2 + x + 1 (IEEE Std 1619).
Block128 times_x(Block128 tweak) {
  const std::uint64_t carry = tweak.high >> 63;
  return {(tweak.low << 1) ^ (carry * 0x87), (tweak.high << 1) | (tweak.low >> 63)};
}

// XTS sees a unit in reverse byte order, so its block j is the unit's block 7 - j with its
// bytes reversed. Blocks stay where they are (ECB does not mind their order), and block j's
// tweak is the unit's tweak times x^j.

// Before the data key: each block byte-reversed, then XORed with its tweak.
void enter_unit(std::uint8_t* unit, Block128 tweak) {
  for (std::size_t j = 0; j < BLOCKS_PER_UNIT; ++j) {
    std::uint8_t* block = unit + (BLOCKS_PER_UNIT - 1 - j) * BLOCK_SIZE;
    store_block(block, byte_reversed(load_block(block)) ^ tweak);
    tweak = times_x(tweak);
  }
}

// After the data key: each block XORed with its tweak, then byte-reversed back.
void leave_unit(std::uint8_t* unit, Block128 tweak) {
  for (std::size_t j = 0; j < BLOCKS_PER_UNIT; ++j) {
    std::uint8_t* block = unit + (BLOCKS_PER_UNIT - 1 - j) * BLOCK_SIZE;
    store_block(block, byte_reversed(load_block(block) ^ tweak));
    tweak = times_x(tweak);
  }
}

// AES-ECB without padding, in place, on whole blocks.
void ecb_in_place(EVP_CIPHER_CTX* ctx, std::span<std::uint8_t> blocks) {
  int out_length = 0;
  ossl_check(EVP_CipherUpdate(ctx, blocks.data(), &out_length, blocks.data(), static_cast<int>(blocks.size())),
             "EVP_CipherUpdate (ECB)");
  if (static_cast<std::size_t>(out_length) != blocks.size()) throw_openssl_error("EVP_CipherUpdate (short output)");
}

Ossl<EVP_CIPHER_CTX> ecb_context(const EVP_CIPHER* cipher, const std::uint8_t* key, bool encrypt) {
  Ossl<EVP_CIPHER_CTX> ctx(ossl_check(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new"));
  ossl_check(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, nullptr, encrypt ? 1 : 0), "EVP_CipherInit_ex (ECB)");
  ossl_check(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), "EVP_CIPHER_CTX_set_padding");
  return ctx;
}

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

// The one judge of an AES-XTS key on every path. A key of another length than 32 or 64 bytes
// is a caller's fault (std::invalid_argument); a key that the cipher library refuses is refused
// in its words (FatalError). With a context, sets it up with the key in that direction. Without
// one, as on the kernels' path, which leaves the library unloaded, the library is asked only
// about a key whose two halves are equal: those are the only bytes it looks at, and whether it
// takes them depends on the direction and on its configuration (at least encryption is refused).
void judge_key(ByteView key, CipherDirection direction, EVP_CIPHER_CTX* ctx = nullptr) {
  if (key.size() != 32 && key.size() != 64) throw std::invalid_argument("AES-XTS takes a 32- or 64-byte key");
  const std::size_t half = key.size() / 2;
  const bool equal_halves = CRYPTO_memcmp(key.data(), key.data() + half, half) == 0;
  Ossl<EVP_CIPHER_CTX> judge;
  if (ctx == nullptr) {
    if (!equal_halves) return;
    judge.reset(ossl_check(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new"));
    ctx = judge.get();
  }
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_128_xts() : EVP_aes_256_xts();
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, direction == CipherDirection::decrypt ? 0 : 1) !=
      1) {
    throw FatalError("The cipher library refused the " + std::to_string(half * 8) + "-bit AES-XTS key" +
                     (equal_halves ? ", whose two halves are equal" : "") + " (" + openssl_errors() + ").");
  }
}

}  // namespace

XtsCipher::XtsCipher(ByteView key, CipherDirection direction)
    : ctx_(ossl_check(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new")) {
  judge_key(key, direction, ctx_.get());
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

XtsFlashCipher::XtsFlashCipher(ByteView key, CipherDirection direction, CipherPath path) : direction_(direction) {
  const bool decrypt = direction == CipherDirection::decrypt;
  const bool fast = path == CipherPath::fastest && !portable_path_forced();
  if (!fast) {
    per_unit_.emplace(key, direction);  // which judges the key as it takes it
    return;
  }
  // Neither fast path ciphers through an XTS context; the key is judged as on the portable
  // path, and the cipher library is loaded for that only when it may refuse the key. The
  // kernel needs nothing else of the library, whose first cipher costs a run several
  // milliseconds (its configuration file, its providers) before any byte moves.
  judge_key(key, direction);
  // The kernels need the instructions of the tweaked-key AES kernels, which are built alike.
  if (aesni::xts_kernel_built() && tweaked_aes_kernel_available()) {
    round_keys_.resize(aesni::XTS_ROUND_KEYS_SIZE);
    rounds_ = aesni::xts_expand_keys(key.data(), key.size(), decrypt, round_keys_.data());
    vaes_ = aesni::xts_vaes_kernel_built() && tweaked_aes_kernel_runs(TweakedAesKernel::vaes);
    return;
  }
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  const std::size_t half = key.size() / 2;
  data_ecb_ = ecb_context(cipher, key.data(), !decrypt);
  tweak_ecb_ = ecb_context(cipher, key.data() + half, true);  // tweaks are encrypted either way
  tweaks_.resize(BATCH_UNITS * BLOCK_SIZE);
}

std::string_view XtsFlashCipher::path_name() const {
  if (rounds_ > 0) return vaes_ ? "VAES units" : "AES-NI units";
  return uses_batches() ? "ECB batches" : "portable: OpenSSL XTS per unit";
}

void XtsFlashCipher::crypt_units(std::span<std::uint8_t> units, std::uint64_t unit_address) {
  if (units.size() % XTS_DATA_UNIT_SIZE != 0 || unit_address % XTS_DATA_UNIT_SIZE != 0 ||
      !fits_address_space(unit_address, units.size())) {
    throw std::invalid_argument("XtsFlashCipher::crypt_units: whole units below the 32-bit limit expected");
  }
  if (rounds_ > 0) {
    const auto crypt = vaes_ ? aesni::xts_crypt_units_vaes : aesni::xts_crypt_units;
    crypt(units.data(), units.size() / XTS_DATA_UNIT_SIZE, static_cast<std::uint32_t>(unit_address), round_keys_.data(),
          rounds_, direction_ == CipherDirection::decrypt);
    return;
  }
  if (uses_batches()) {
    for (std::size_t pos = 0; pos < units.size(); pos += BATCH_UNITS * XTS_DATA_UNIT_SIZE) {
      const std::size_t length = std::min(units.size() - pos, BATCH_UNITS * XTS_DATA_UNIT_SIZE);
      crypt_batch(units.subspan(pos, length), unit_address + pos);
    }
    return;
  }
  std::array<std::uint8_t, 16> tweak{};
  for (std::size_t pos = 0; pos < units.size(); pos += XTS_DATA_UNIT_SIZE) {
    const std::span<std::uint8_t> unit = units.subspan(pos, XTS_DATA_UNIT_SIZE);
    put_le32(tweak.data(), static_cast<std::uint32_t>(unit_address + pos));
    reverse_unit(unit);
    per_unit_->crypt(unit, tweak);
    reverse_unit(unit);
  }
}

void XtsFlashCipher::crypt_batch(std::span<std::uint8_t> units, std::uint64_t unit_address) {
  const std::size_t count = units.size() / XTS_DATA_UNIT_SIZE;
  const std::span<std::uint8_t> tweaks = std::span(tweaks_).first(count * BLOCK_SIZE);
  // Each unit's tweak: its address as a 128-bit little-endian number, encrypted.
  std::fill(tweaks.begin(), tweaks.end(), 0);
  for (std::size_t i = 0; i < count; ++i) {
    put_le32(tweaks.data() + i * BLOCK_SIZE, static_cast<std::uint32_t>(unit_address + i * XTS_DATA_UNIT_SIZE));
  }
  ecb_in_place(tweak_ecb_.get(), tweaks);
  for (std::size_t i = 0; i < count; ++i) {
    enter_unit(units.data() + i * XTS_DATA_UNIT_SIZE, load_block(tweaks.data() + i * BLOCK_SIZE));
  }
  ecb_in_place(data_ecb_.get(), units);
  for (std::size_t i = 0; i < count; ++i) {
    leave_unit(units.data() + i * XTS_DATA_UNIT_SIZE, load_block(tweaks.data() + i * BLOCK_SIZE));
  }
}

void flash_encryption_operation_aes_xts(const FlashRequest& request, ByteView key, InputFile& input,
                                        const FlashSink& output) {
  const std::uint64_t flash_address = request.address;
  check_flash_address_alignment(flash_address);
  // The size is looked at once, by the stream, which keeps to it: a file that grows or shrinks
  // after that look is refused as changed, whenever the change comes. When the size is known
  // every test passes before anything is written; otherwise the same tests run as the data
  // streams, and what was written is discarded on a failure. A named file that tells a size of
  // zero is refused at once, as any empty input is.
  StreamInput source(input);
  std::optional<std::uint64_t> size = source.size();
  if (!size && input.remaining() == std::uint64_t{0}) size = 0;
  if (size) check_input_length(flash_address, *size);
  // One cipher for each thread that ciphers: a cipher keeps state of its own.
  const std::size_t transformers = stream_transformers();
  std::vector<std::optional<XtsFlashCipher>> ciphers(transformers);
  for (auto& cipher : ciphers) cipher.emplace(key, request.direction, request.path);

  // The data is ciphered as if pad_left zero bytes stood before it and enough zero bytes
  // after it to fill the last unit; the pads never reach the output. Each piece holds whole
  // units; the first one starts with the left pad.
  const std::size_t pad_left = flash_address % XTS_DATA_UNIT_SIZE;
  std::uint64_t unit_address = flash_address - pad_left;
  std::uint64_t total = 0;
  std::size_t lead = pad_left;  // zero bytes ahead of the data in the next piece
  PieceStages stages;
  stages.input = &source;
  stages.read_anywhere = true;  // it only hands out parts of the input and checks its length
  stages.read = [&](StreamPiece& piece) {
    const std::size_t length = source.take(piece, lead, CHUNK_SIZE - lead);
    if (length == 0) return false;
    total += length;
    if (!size && !fits_address_space(flash_address, total)) {
      refuse_beyond_address_space(data_end(flash_address, total));
    }
    const std::size_t end = lead + length;
    const std::size_t padded = (end + XTS_DATA_UNIT_SIZE - 1) / XTS_DATA_UNIT_SIZE * XTS_DATA_UNIT_SIZE;
    std::fill(piece.buffer.begin(), piece.buffer.begin() + static_cast<std::ptrdiff_t>(lead), 0);
    std::fill(piece.buffer.begin() + static_cast<std::ptrdiff_t>(end),
              piece.buffer.begin() + static_cast<std::ptrdiff_t>(padded), 0);
    piece.work_begin = 0;
    piece.work_end = padded;
    piece.address = unit_address;
    piece.out_begin = lead;
    piece.out_end = end;
    piece.last = end < CHUNK_SIZE;
    unit_address += padded;
    lead = 0;
    return true;
  };
  stages.transform = [&](StreamPiece& piece, std::size_t transformer) {
    ciphers[transformer]->crypt_units(piece.buffer.subspan(piece.work_begin, piece.work_end - piece.work_begin),
                                      piece.address);
  };
  stream_pieces(output, CHUNK_SIZE, stages, transformers);
  if (!size) check_input_length(flash_address, total);
  if (size && total != *size) {
    throw FatalError("Length of input data (" + std::to_string(*size) + ") should match the output data (" +
                     std::to_string(total) + ").");
  }
}

}  // namespace tarnsecure
