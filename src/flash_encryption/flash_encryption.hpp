// SPDX-License-Identifier: Apache-2.0
#pragma once

// Flash encryption: the key file, the tweaked-key AES-256 of the first chip and the AES-XTS
// of the later chips, in both directions, exactly as the flash-encryption hardware works.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/files.hpp"
#include "common/ossl.hpp"
#include "common/piece_stream.hpp"
#include "flash_encryption/tweaked_aes_aesni.hpp"
#include "flash_encryption/tweaked_aes_armce.hpp"
#include "flash_encryption/tweaked_aes_vaes.hpp"
#include "keys/keys.hpp"
#include "tarnsecure/messages.hpp"

namespace tarnsecure {

// ---- Key file ----

// Writes keylen / 8 random bytes to key_file, which is made readable by its owner only.
// A negative keylen is refused.
void generate_flash_encryption_key(std::int64_t keylen, OutputFile& key_file, MessageSink& messages);

// ---- The two commands ----

// "0x" and lower-case hexadecimal digits, as the messages show addresses.
std::string hex_address(std::uint64_t value);
// Refuses a start address that is not a multiple of 16.
void check_flash_address_alignment(std::uint64_t flash_address);

// ---- Direction and choice of implementation ----

// The way that flash data goes: encrypt turns plaintext into the contents that the chip stores,
// decrypt turns those back into plaintext. The tweaked-key AES runs AES the other way round.
enum class CipherDirection { encrypt, decrypt };

// Which implementation ciphers flash data; every one computes the same bytes.
enum class CipherPath {
  // The fastest one that this processor runs, unless the environment variable
  // TARNSECURE_FORCE_PORTABLE is set to 1.
  fastest,
  // The plain one through OpenSSL's own cipher modes, as a reference and a fallback.
  portable,
};

// ---- One operation over any input and output ----

// The largest FLASH_CRYPT_CONF: the eFuse has four bits.
inline constexpr std::uint64_t MAX_FLASH_CRYPT_CONF = 0xF;
// Why a larger value is refused, as the library and the commands say it.
std::string flash_crypt_conf_refusal(std::uint64_t value);

// What one encryption or decryption of flash contents does.
struct FlashRequest {
  std::uint64_t address = 0;             // where the data lies in flash, a multiple of 16
  std::uint64_t flash_crypt_conf = 0xF;  // the tweaked-key AES only
  bool aes_xts = false;                  // AES-XTS rather than the tweaked-key AES
  CipherDirection direction = CipherDirection::encrypt;
  CipherPath path = CipherPath::fastest;
};

// How the key file of a request is read: each scheme takes its own key lengths.
inline HardwareKeyUse flash_key_use(const FlashRequest& request) {
  return request.aes_xts ? HardwareKeyUse::aes_xts : HardwareKeyUse::tweaked_aes;
}

// Receives the ciphered contents, in order, in pieces.
using FlashSink = PieceSink;

// encrypt-flash-data and decrypt-flash-data: refuses an output that names the key file or the
// input, reads the key file, then runs the operation below into the output, which its caller
// commits.
void cipher_flash_file(const FlashRequest& request, InputFile& keyfile, InputFile& input, OutputFile& output,
                       MessageSink& messages);

// Ciphers the input with a key as load_hardware_key() returns it for the scheme (32 bytes for
// the tweaked-key AES, 32 or 64 for AES-XTS), handing the result to output. Every refusal that
// the input's size allows comes before the first piece; a later one (an input of unknown size)
// comes after pieces that the caller then discards. The file commands and the library both
// run through here. What a person is told (padding, a FLASH_CRYPT_CONF of 0) goes to messages.
void flash_encryption_operation(const FlashRequest& request, ByteView key, InputFile& input, const FlashSink& output,
                                MessageSink& messages);
// The tweaked-key AES, streaming with constant memory. Warns about a FLASH_CRYPT_CONF of 0.
void flash_encryption_operation_tweaked_aes(const FlashRequest& request, ByteView key, InputFile& input,
                                            const FlashSink& output, MessageSink& messages);
// AES-XTS in 128-byte units at the address, streaming in whole units.
void flash_encryption_operation_aes_xts(const FlashRequest& request, ByteView key, InputFile& input,
                                        const FlashSink& output);

// True when TARNSECURE_FORCE_PORTABLE=1 asks every run for the portable path.
bool portable_path_forced();

// ---- Tweaked-key AES of the first chip ----

// Its flash is 16 MiB; no address at or above this exists for it.
inline constexpr std::uint64_t VELD_FLASH_LIMIT = 0x1000000;

// A 256-bit unsigned number in four 64-bit limbs, least significant limb first.
struct U256 {
  std::array<std::uint64_t, 4> limbs{};

  // From 64 hexadecimal digits, most significant first.
  static constexpr U256 from_hex(std::string_view digits);
  // From 32 bytes, most significant first, and back.
  static U256 from_bytes(std::span<const std::uint8_t, 32> bytes);
  void to_bytes(std::span<std::uint8_t, 32> out) const;

  // Bit i counted from the least significant end.
  constexpr bool bit(unsigned i) const { return ((limbs[i / 64] >> (i % 64)) & 1U) != 0; }
  constexpr void set_bit(unsigned i) { limbs[i / 64] |= std::uint64_t{1} << (i % 64); }

  friend constexpr bool operator==(const U256&, const U256&) = default;
  friend constexpr U256 operator&(U256 a, const U256& b) {
    for (std::size_t i = 0; i < 4; ++i) a.limbs[i] &= b.limbs[i];
    return a;
  }
  friend constexpr U256 operator|(U256 a, const U256& b) {
    for (std::size_t i = 0; i < 4; ++i) a.limbs[i] |= b.limbs[i];
    return a;
  }
  friend constexpr U256 operator^(U256 a, const U256& b) {
    for (std::size_t i = 0; i < 4; ++i) a.limbs[i] ^= b.limbs[i];
    return a;
  }
  constexpr U256 operator~() const { return {{~limbs[0], ~limbs[1], ~limbs[2], ~limbs[3]}}; }
  // The product modulo 2^256.
  U256 times(std::uint64_t factor) const;
};

constexpr U256 U256::from_hex(std::string_view digits) {
  U256 value;
  if (digits.size() != 64) throw std::invalid_argument("U256::from_hex needs 64 digits");
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = digits[i];
    const std::uint64_t nibble = c >= '0' && c <= '9'   ? static_cast<std::uint64_t>(c - '0')
                                 : c >= 'a' && c <= 'f' ? static_cast<std::uint64_t>(c - 'a' + 10)
                                                        : throw std::invalid_argument("not a hex digit");
    const std::size_t bit = 4 * (63 - i);
    value.limbs[bit / 64] |= nibble << (bit % 64);
  }
  return value;
}

// The key bits that each of FLASH_CRYPT_CONF bits 0 to 3 lets the address tweak.
inline constexpr std::array<U256, 4> TWEAK_RANGE_MASKS = {
    U256::from_hex("ffffffffffffffffe00000000000000000000000000000000000000000000000"),
    U256::from_hex("00000000000000001ffffffffffffffff0000000000000000000000000000000"),
    U256::from_hex("000000000000000000000000000000000fffffffffffffffe000000000000000"),
    U256::from_hex("0000000000000000000000000000000000000000000000001fffffffffffffff"),
};

// The tweak is ((mul1 * unit) | ((mul2 * unit) & mul2_mask)) & tweak range, unit being the
// number of the 32-byte unit. mul1 places most runs of address bits; mul2 places the short
// run of each group, whose copy in mul1 * unit lands outside mul2_mask. mul1_mask, the
// complement of mul2_mask, is implied by the tweak range below 2^24 and not applied.
inline constexpr U256 TWEAK_MUL1 = U256::from_hex("0000200004000080000004000080001000000200004000080000040000800010");
inline constexpr U256 TWEAK_MUL2 = U256::from_hex("0000000000000000200000000000000010000000000000002000000000000001");
inline constexpr U256 TWEAK_MUL2_MASK =
    U256::from_hex("000000000000007fe00000000000000ff000000000000007e00000000000000f");
inline constexpr U256 TWEAK_MUL1_MASK =
    U256::from_hex("ffffffffffffff801ffffffffffffff00ffffffffffffff81ffffffffffffff0");

// Entry k: the flash-address bit that flips key bit k (key bit 0 = top bit of key byte 0).
// Each FLASH_CRYPT_CONF group of key bits is three runs flipped by address bits 23 down to 5
// and a shorter run flipped by address bits n down to 5.
inline constexpr std::array<std::uint8_t, 256> _FLASH_ENCRYPTION_TWEAK_PATTERN = [] {
  std::array<std::uint8_t, 256> pattern{};
  struct Group {
    std::size_t first_key_bit;
    std::uint8_t short_run_top;
  };
  constexpr Group GROUPS[] = {{0, 14}, {67, 12}, {132, 10}, {195, 8}};
  for (const Group& group : GROUPS) {
    std::size_t k = group.first_key_bit;
    for (int run = 0; run < 3; ++run) {
      for (int address_bit = 23; address_bit >= 5; --address_bit) pattern[k++] = static_cast<std::uint8_t>(address_bit);
    }
    for (int address_bit = group.short_run_top; address_bit >= 5; --address_bit) {
      pattern[k++] = static_cast<std::uint8_t>(address_bit);
    }
  }
  return pattern;
}();

// The tweak range of a FLASH_CRYPT_CONF value: the OR of the masks of its bits 0 to 3.
U256 flash_encryption_tweak_range_bits(std::uint64_t flash_crypt_config = 0xF);

// The tweak of the 32-byte unit that holds flash address offset, by multiplication.
U256 flash_encryption_tweak(std::uint64_t offset, const U256& tweak_range);

// The AES-256 key (32 bytes, most significant first) of the unit that holds offset.
void flash_encryption_tweak_key(const U256& key, std::uint64_t offset, const U256& tweak_range,
                                std::span<std::uint8_t, 32> out);

// True when this build holds the AES-NI kernel and this processor runs it.
bool tweaked_aes_kernel_available();

// The kernels of the tweaked-key AES, the x86 ones slowest first, then the ARM one; none is the
// portable path.
enum class TweakedAesKernel { none, aesni, vaes, armce };
// Whether this build holds the kernel and this processor (and its operating system, for the
// 256-bit registers) runs it; none always runs.
bool tweaked_aes_kernel_runs(TweakedAesKernel kernel);
// The fastest kernel that runs here: VAES, else AES-NI, else none.
TweakedAesKernel tweaked_aes_fastest_kernel();

// The tweaked-key AES of one key, tweak range and direction, over whole blocks: every
// byte-reversed block under the key of its unit, through AES-256 decryption to encrypt and
// AES-256 encryption to decrypt. The fast path is the fastest kernel that runs here; the portable one re-keys
// one OpenSSL context at every unit.
class TweakedAesCipher {
 public:
  // key: the 32 bytes of the key loader.
  TweakedAesCipher(ByteView key, const U256& tweak_range, CipherDirection direction,
                   CipherPath path = CipherPath::fastest);
  // With the given kernel, which must run here (none: the portable path), whatever the
  // environment says: for comparing the kernels.
  TweakedAesCipher(ByteView key, const U256& tweak_range, CipherDirection direction, TweakedAesKernel kernel);
  TweakedAesCipher(const TweakedAesCipher&) = delete;
  TweakedAesCipher& operator=(const TweakedAesCipher&) = delete;
  ~TweakedAesCipher();

  // Ciphers whole 16-byte blocks in place. The first lies at block_address, a multiple of
  // 16; the last below VELD_FLASH_LIMIT.
  void crypt(std::span<std::uint8_t> blocks, std::uint64_t block_address);
  bool uses_kernel() const { return kernel_ != TweakedAesKernel::none; }
  TweakedAesKernel kernel() const { return kernel_; }
  // The implementation in use, as benchmarks name it.
  std::string_view path_name() const;

 private:
  void crypt_portable(std::span<std::uint8_t> blocks, std::uint64_t block_address);
  // Creates the portable path's context, or re-keys it in place, for the unit of block_address.
  void key_context_for(std::uint64_t block_address);

  // Whether the blocks go through AES encryption: the way from flash contents to plaintext.
  bool runs_aes_encryption() const { return direction_ == CipherDirection::decrypt; }

  CipherDirection direction_;
  TweakedAesKernel kernel_;
  U256 key_number_;
  U256 tweak_range_;
  aesni::TweakedKeyMaterial material_{};     // the kernel's
  Ossl<EVP_CIPHER_CTX> ctx_;                 // the portable path's, from its first block on
  SecretBytes block_key_ = SecretBytes(32);  // and the key of its current unit,
  std::uint64_t keyed_unit_ = 0;             // whose number this is
};

// ---- AES-XTS of the later chips ----

inline constexpr std::size_t XTS_DATA_UNIT_SIZE = 128;
// Every data unit's address must fit in 32 bits.
inline constexpr std::uint64_t XTS_ADDRESS_LIMIT = std::uint64_t{1} << 32;

// XTS-AES of IEEE 1619 through OpenSSL: AES-128-XTS for a 32-byte key, AES-256-XTS for a
// 64-byte one (data key first, tweak key second). One context serves every data unit.
class XtsCipher {
 public:
  // A key the cipher library refuses (two equal halves) raises FatalError.
  XtsCipher(ByteView key, CipherDirection direction);
  // Ciphers one data unit of at least 16 bytes in place with its 16-byte tweak.
  void crypt(std::span<std::uint8_t> data_unit, std::span<const std::uint8_t, 16> tweak);

 private:
  Ossl<EVP_CIPHER_CTX> ctx_;
};

// AES-XTS over whole data units as the flash lays them out: every 128-byte unit reversed,
// ciphered with its address as the tweak, reversed back. Where the processor has AES-NI, the
// fast path is a kernel that does all of a unit in one pass over its bytes (on 256-bit
// registers where the processor has VAES). Elsewhere it works in batches of units: one ECB call
// encrypts all their tweaks under the tweak key, one ECB call ciphers all their blocks under the
// data key between two XOR passes that apply each block's multiple of its unit's tweak and the
// byte reversal. The portable path gives each unit to XtsCipher.
class XtsFlashCipher {
 public:
  // A key the cipher library refuses raises FatalError, on either path.
  XtsFlashCipher(ByteView key, CipherDirection direction, CipherPath path = CipherPath::fastest);

  // Ciphers whole units in place; the first lies at unit_address, a multiple of 128, and
  // every unit's address fits in 32 bits.
  void crypt_units(std::span<std::uint8_t> units, std::uint64_t unit_address);
  // Whether a fast path is in use: the kernel or the ECB batches.
  bool uses_batches() const { return rounds_ > 0 || static_cast<bool>(data_ecb_); }
  // The implementation in use, as benchmarks name it.
  std::string_view path_name() const;

 private:
  void crypt_batch(std::span<std::uint8_t> units, std::uint64_t unit_address);

  std::optional<XtsCipher> per_unit_;  // the portable path's
  Ossl<EVP_CIPHER_CTX> data_ecb_;      // the fast path's, under the first half of the key
  Ossl<EVP_CIPHER_CTX> tweak_ecb_;     // and under the second half
  SecretBytes tweaks_;                 // the encrypted tweaks of one batch
  SecretBytes round_keys_;             // the kernel's, when it is in use
  int rounds_ = 0;                     // 0 unless the kernel is in use
  bool vaes_ = false;                  // the kernel's VAES twin, where the processor runs it
  CipherDirection direction_;
};

}  // namespace tarnsecure
