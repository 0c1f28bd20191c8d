// SPDX-License-Identifier: Apache-2.0
// The first chip's flash encryption: AES-256 in 16-byte blocks, each 32-byte unit under the
// flash-encryption key XORed with a tweak of its address. Blocks enter and leave AES with
// their bytes reversed. Encrypting flash contents runs AES decryption and the way back AES
// encryption, as the hardware does.

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__) && !defined(TARNSECURE_PORTABLE_POSIX)
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "common/piece_stream.hpp"
#include "common/tool.hpp"
#include "flash_encryption/flash_encryption.hpp"
#include "keys/keys.hpp"

namespace tarnsecure {
namespace {

constexpr std::size_t BLOCK_SIZE = 16;
constexpr std::size_t UNIT_SIZE = 32;
// Reads and writes in whole units, in buffers that are reused.
constexpr std::size_t CHUNK_SIZE = FILE_PIECE_SIZE;
static_assert(CHUNK_SIZE % UNIT_SIZE == 0);

__extension__ using Uint128 = unsigned __int128;

[[noreturn]] void refuse_beyond_flash(std::uint64_t block_address) {
  throw FatalError("Flash address " + hex_address(block_address) +
                   " lies beyond the 16 MiB flash of VELD: its tweaked-key AES is defined only below address " +
                   hex_address(VELD_FLASH_LIMIT) + ".");
}

// Refuses what the blocks of length bytes at address would meet, in the order in which they
// are read: a whole block at or above the flash limit, then a short last block (when
// decrypting) or a padded last block at or above the limit.
void check_extent(std::uint64_t address, std::uint64_t length, CipherDirection direction) {
  const std::uint64_t whole = length - length % BLOCK_SIZE;
  // The first block at or above the limit, should there be one; address is a multiple of 16.
  const std::uint64_t first_beyond = std::max(address, VELD_FLASH_LIMIT);
  if (whole > 0 && (address >= VELD_FLASH_LIMIT || whole - BLOCK_SIZE >= VELD_FLASH_LIMIT - address)) {
    refuse_beyond_flash(first_beyond);
  }
  if (length % BLOCK_SIZE != 0) {
    if (direction == CipherDirection::decrypt) throw FatalError("Data length is not a multiple of 16 bytes.");
    if (address >= VELD_FLASH_LIMIT || whole >= VELD_FLASH_LIMIT - address) refuse_beyond_flash(first_beyond);
  }
}

std::uint64_t load_be64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  std::memcpy(&value, in, sizeof value);
  return std::endian::native == std::endian::little ? __builtin_bswap64(value) : value;
}

void store_be64(std::uint8_t* out, std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
  std::memcpy(out, &value, sizeof value);
}

// Reverses the bytes of every 16-byte block: two byte-swapped halves, exchanged.
void reverse_blocks(std::uint8_t* data, std::size_t length) {
  for (std::size_t i = 0; i < length; i += BLOCK_SIZE) {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, data + i, 8);
    std::memcpy(&high, data + i + 8, 8);
    low = __builtin_bswap64(low);
    high = __builtin_bswap64(high);
    std::memcpy(data + i, &high, 8);
    std::memcpy(data + i + 8, &low, 8);
  }
}

// Pads a short last block with random bytes; returns the padded length.
std::size_t pad_last_block(std::span<std::uint8_t> buffer, std::size_t length, MessageSink& messages) {
  const std::size_t rest = length % BLOCK_SIZE;
  if (rest == 0) return length;
  const std::size_t pad = BLOCK_SIZE - rest;
  ossl_check(RAND_bytes(buffer.data() + length, static_cast<int>(pad)), "RAND_bytes");
  messages.progress("Note: Padding with " + std::to_string(pad) +
                    " bytes of random data (encrypted data must be multiple of 16 bytes long).");
  return length + pad;
}

std::span<const std::uint8_t, 32> key_bytes(ByteView key) {
  if (key.size() != 32) throw std::invalid_argument("the tweaked-key AES takes a 32-byte key");
  return key.first<32>();
}

// The instructions that the kernels need, as this processor and its operating system offer
// them. Asked once per process, and only by the commands that cipher: under a hypervisor each
// CPUID traps, at some ten microseconds apiece, which start-up should not pay.
struct CpuKernels {
  bool aesni = false;  // AES-NI, SSSE3 and SSE4.1
  bool vaes = false;   // and VAES and AVX2, with the 256-bit registers saved by the system
  bool armce = false;  // the ARMv8 AES instructions
};

CpuKernels ask_processor() {
  CpuKernels found;
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  const unsigned max_leaf = eax;
  if (max_leaf < 1) return found;
  __cpuid(1, eax, ebx, ecx, edx);
  found.aesni = (ecx & bit_AES) != 0 && (ecx & bit_SSSE3) != 0 && (ecx & bit_SSE4_1) != 0;
  // XGETBV exists where OSXSAVE is set: the system must save the SSE and AVX state (XCR0 bits
  // 1 and 2) across task switches, or the upper halves of the registers are lost.
  bool avx_state = false;
  if ((ecx & bit_OSXSAVE) != 0 && (ecx & bit_AVX) != 0) {
    unsigned xcr0 = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    avx_state = (xcr0 & 0x6U) == 0x6U;
  }
  if (found.aesni && avx_state && max_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    found.vaes = (ebx & bit_AVX2) != 0 && (ecx & bit_VAES) != 0;
  }
#elif defined(__aarch64__) && defined(__linux__) && !defined(TARNSECURE_PORTABLE_POSIX)
  // User space cannot read ARM's feature registers itself: the kernel says what it found.
  found.armce = (::getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#elif defined(__aarch64__) && defined(__APPLE__)
  // Every 64-bit ARM processor of Apple's has them.
  found.armce = true;
#endif
  return found;
}

const CpuKernels& cpu_kernels() {
  static const CpuKernels kernels = ask_processor();
  return kernels;
}

}  // namespace

U256 U256::from_bytes(std::span<const std::uint8_t, 32> bytes) {
  U256 value;
  for (std::size_t i = 0; i < 4; ++i) value.limbs[3 - i] = load_be64(bytes.data() + 8 * i);
  return value;
}

void U256::to_bytes(std::span<std::uint8_t, 32> out) const {
  for (std::size_t i = 0; i < 4; ++i) store_be64(out.data() + 8 * i, limbs[3 - i]);
}

U256 U256::times(std::uint64_t factor) const {
  U256 product;
  Uint128 carry = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const Uint128 partial = static_cast<Uint128>(limbs[i]) * factor + carry;
    product.limbs[i] = static_cast<std::uint64_t>(partial);
    carry = partial >> 64;
  }
  return product;
}

U256 flash_encryption_tweak_range_bits(std::uint64_t flash_crypt_config) {
  U256 range;
  for (std::size_t bit = 0; bit < TWEAK_RANGE_MASKS.size(); ++bit) {
    if (((flash_crypt_config >> bit) & 1U) != 0) range = range | TWEAK_RANGE_MASKS[bit];
  }
  return range;
}

U256 flash_encryption_tweak(std::uint64_t offset, const U256& tweak_range) {
  const std::uint64_t unit = offset >> 5;  // address bits 0 to 4 never take part
  return (TWEAK_MUL1.times(unit) | (TWEAK_MUL2.times(unit) & TWEAK_MUL2_MASK)) & tweak_range;
}

namespace {

// Every unit number below the flash limit has UNIT_NUMBER_BITS bits.
static_assert((std::uint64_t{UNIT_SIZE} << aesni::UNIT_NUMBER_BITS) == VELD_FLASH_LIMIT);

// The kernel's key material: the key, and the key bits that each unit-number bit flips. Below
// the flash limit the tweak is the OR of the tweaks of the address's single bits, and those
// flip disjoint key bits, so it is their XOR as well.
void fill_kernel_material(const U256& key, const U256& tweak_range, aesni::TweakedKeyMaterial& material) {
  key.to_bytes(material.key);
  for (unsigned bit = 0; bit < aesni::UNIT_NUMBER_BITS; ++bit) {
    flash_encryption_tweak(std::uint64_t{UNIT_SIZE} << bit, tweak_range).to_bytes(material.flips[bit]);
  }
}

}  // namespace

void flash_encryption_tweak_key(const U256& key, std::uint64_t offset, const U256& tweak_range,
                                std::span<std::uint8_t, 32> out) {
  // Straight into the caller's buffer, which holds the secret.
  (key ^ flash_encryption_tweak(offset, tweak_range)).to_bytes(out);
}

bool tweaked_aes_kernel_available() { return aesni::kernel_built() && cpu_kernels().aesni; }

bool tweaked_aes_kernel_runs(TweakedAesKernel kernel) {
  switch (kernel) {
    case TweakedAesKernel::none:
      return true;
    case TweakedAesKernel::aesni:
      return tweaked_aes_kernel_available();
    case TweakedAesKernel::vaes:
      return vaes::kernel_built() && cpu_kernels().vaes;
    case TweakedAesKernel::armce:
      return armce::kernel_built() && cpu_kernels().armce;
  }
  return false;
}

TweakedAesKernel tweaked_aes_fastest_kernel() {
  for (const TweakedAesKernel kernel : {TweakedAesKernel::vaes, TweakedAesKernel::aesni, TweakedAesKernel::armce}) {
    if (tweaked_aes_kernel_runs(kernel)) return kernel;
  }
  return TweakedAesKernel::none;
}

TweakedAesCipher::TweakedAesCipher(ByteView key, const U256& tweak_range, CipherDirection direction, CipherPath path)
    : TweakedAesCipher(key, tweak_range, direction,
                       path == CipherPath::fastest && !portable_path_forced() ? tweaked_aes_fastest_kernel()
                                                                              : TweakedAesKernel::none) {}

TweakedAesCipher::TweakedAesCipher(ByteView key, const U256& tweak_range, CipherDirection direction,
                                   TweakedAesKernel kernel)
    : direction_(direction), kernel_(kernel), key_number_(U256::from_bytes(key_bytes(key))), tweak_range_(tweak_range) {
  if (!tweaked_aes_kernel_runs(kernel_)) throw std::invalid_argument("TweakedAesCipher: that kernel does not run here");
  if (kernel_ != TweakedAesKernel::none) fill_kernel_material(key_number_, tweak_range_, material_);
}

TweakedAesCipher::~TweakedAesCipher() {
  OPENSSL_cleanse(&key_number_, sizeof key_number_);
  OPENSSL_cleanse(&material_, sizeof material_);
}

std::string_view TweakedAesCipher::path_name() const {
  switch (kernel_) {
    case TweakedAesKernel::vaes:
      return "VAES kernel";
    case TweakedAesKernel::aesni:
      return "AES-NI kernel";
    case TweakedAesKernel::armce:
      return "ARMv8 Crypto Extensions kernel";
    case TweakedAesKernel::none:
      break;
  }
  return "portable: OpenSSL re-keyed per unit";
}

void TweakedAesCipher::crypt(std::span<std::uint8_t> blocks, std::uint64_t block_address) {
  // The kernel's unit keys hold only for addresses inside the flash.
  if (blocks.size() % BLOCK_SIZE != 0 || block_address % BLOCK_SIZE != 0 || block_address > VELD_FLASH_LIMIT ||
      blocks.size() > VELD_FLASH_LIMIT - block_address) {
    throw std::invalid_argument("TweakedAesCipher::crypt: whole blocks inside the flash expected");
  }
  switch (kernel_) {
    case TweakedAesKernel::vaes:
      vaes::tweaked_aes_crypt(blocks.data(), blocks.size(), block_address, material_, runs_aes_encryption());
      return;
    case TweakedAesKernel::aesni:
      aesni::tweaked_aes_crypt(blocks.data(), blocks.size(), block_address, material_, runs_aes_encryption());
      return;
    case TweakedAesKernel::armce:
      armce::tweaked_aes_crypt(blocks.data(), blocks.size(), block_address, material_, runs_aes_encryption());
      return;
    case TweakedAesKernel::none:
      break;
  }
  crypt_portable(blocks, block_address);
}

void TweakedAesCipher::crypt_portable(std::span<std::uint8_t> blocks, std::uint64_t block_address) {
  reverse_blocks(blocks.data(), blocks.size());
  for (std::size_t pos = 0; pos < blocks.size();) {
    // Up to the end of the current 32-byte unit: its blocks share one key.
    const std::size_t piece = std::min<std::size_t>(blocks.size() - pos, UNIT_SIZE - block_address % UNIT_SIZE);
    // A new unit, or a call that does not continue where the last one ended.
    if (!ctx_ || block_address / UNIT_SIZE != keyed_unit_) key_context_for(block_address);
    int out_length = 0;
    ossl_check(
        EVP_CipherUpdate(ctx_.get(), blocks.data() + pos, &out_length, blocks.data() + pos, static_cast<int>(piece)),
        "EVP_CipherUpdate");
    if (static_cast<std::size_t>(out_length) != piece) throw_openssl_error("EVP_CipherUpdate (short output)");
    pos += piece;
    block_address += piece;
  }
  reverse_blocks(blocks.data(), blocks.size());
}

void TweakedAesCipher::key_context_for(std::uint64_t block_address) {
  const std::span<std::uint8_t, 32> block_key(block_key_.data(), 32);
  flash_encryption_tweak_key(key_number_, block_address, tweak_range_, block_key);
  keyed_unit_ = block_address / UNIT_SIZE;
  if (ctx_) {
    // Only the key changes: no cipher, no IV, the context's own direction.
    ossl_check(EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, block_key.data(), nullptr, -1),
               "EVP_CipherInit_ex (re-keying)");
    return;
  }
  ctx_.reset(ossl_check(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new"));
  ossl_check(EVP_CipherInit_ex(ctx_.get(), EVP_aes_256_ecb(), nullptr, block_key.data(), nullptr,
                               runs_aes_encryption() ? 1 : 0),
             "EVP_CipherInit_ex");
  // Padding off through the implementation's own parameter: it keeps it across re-keying,
  // whereas EVP_CIPHER_CTX_set_padding is applied again at every re-key, a quarter of the
  // cost of a unit. Should an implementation hold a block back anyway, the output length
  // check of crypt_portable stops the run.
  unsigned int padding = 0;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_PADDING, &padding),
                               OSSL_PARAM_construct_end()};
  ossl_check(EVP_CIPHER_CTX_set_params(ctx_.get(), params), "EVP_CIPHER_CTX_set_params (padding)");
}

void flash_encryption_operation_tweaked_aes(const FlashRequest& request, ByteView key, InputFile& input,
                                            const FlashSink& output, MessageSink& messages) {
  const std::uint64_t flash_address = request.address;
  check_flash_address_alignment(flash_address);
  if (request.flash_crypt_conf == 0) messages.warning("Setting FLASH_CRYPT_CONF to zero is not recommended.");
  // When the size is known, every refusal comes before anything is written.
  const std::optional<std::uint64_t> size = input.remaining();
  if (size) check_extent(flash_address, *size, request.direction);
  // Nothing to cipher would give no output at all, which a caller could take for an empty
  // result: refused as AES-XTS refuses it.
  if (size && *size == 0) throw FatalError("Input data must be longer than 0.");

  // One cipher for each thread that ciphers: the portable path's context is its own.
  const std::size_t transformers = stream_transformers();
  std::vector<std::optional<TweakedAesCipher>> ciphers(transformers);
  for (auto& cipher : ciphers)
    cipher.emplace(key, flash_encryption_tweak_range_bits(request.flash_crypt_conf), request.direction, request.path);
  std::uint64_t block_address = flash_address;
  StreamInput source(input);
  PieceStages stages;
  stages.input = &source;
  stages.read = [&](StreamPiece& piece) {
    std::size_t length = source.take(piece, 0, CHUNK_SIZE);
    if (length == 0) return false;
    piece.last = length < CHUNK_SIZE;
    // Inputs of unknown size meet their limits here; what was written so far is discarded.
    check_extent(block_address, length, request.direction);
    length = pad_last_block(piece.buffer, length, messages);
    piece.work_begin = piece.out_begin = 0;
    piece.work_end = piece.out_end = length;
    piece.address = block_address;
    block_address += length;
    return true;
  };
  stages.transform = [&](StreamPiece& piece, std::size_t transformer) {
    ciphers[transformer]->crypt(piece.buffer.subspan(piece.work_begin, piece.work_end - piece.work_begin),
                                piece.address);
  };
  // Room to pad a short last block.
  stream_pieces(output, CHUNK_SIZE + BLOCK_SIZE, stages, transformers);
  if (!size && block_address == flash_address) throw FatalError("Input data must be longer than 0.");
}

}  // namespace tarnsecure
