// SPDX-License-Identifier: Apache-2.0
#include <benchmark/benchmark.h>

#include "common/digest.hpp"
#include "flash_encryption/flash_encryption.hpp"
#include "secure_boot_v2/signature_block.hpp"

namespace tarnsecure {
namespace {

// Deriving the AES key of one 32-byte unit of the tweaked-key AES.
void tweak_key_per_unit(benchmark::State& state) {
  const U256 key = U256::from_hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  const U256 range = flash_encryption_tweak_range_bits(0xF);
  std::array<std::uint8_t, 32> out{};
  std::uint64_t address = 0;
  for (auto _ : state) {
    flash_encryption_tweak_key(key, address, range, out);
    benchmark::DoNotOptimize(out);
    address = (address + 32) & 0xFFFFFF;
  }
}
BENCHMARK(tweak_key_per_unit);

constexpr std::size_t CHUNK = 64 * 1024;  // as the flash commands read

CipherPath path_of(const benchmark::State& state) {
  return state.range(0) == 0 ? CipherPath::fastest : CipherPath::portable;
}

// The key of the tweaked-key AES benchmarks.
Bytes tweaked_aes_key() {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return key;
}

// 64 KiB at a time through the cipher, at addresses that walk the flash; arg 1 is the direction
// (0 encrypt-flash-data, 1 decrypt-flash-data). The label names the path measured.
// The direction that a benchmark argument names: 0 encrypt-flash-data, 1 decrypt-flash-data.
CipherDirection direction_of(std::int64_t argument) {
  return argument == 1 ? CipherDirection::decrypt : CipherDirection::encrypt;
}

void run_tweaked_aes(benchmark::State& state, TweakedAesCipher& cipher) {
  Bytes data(CHUNK, 0x5A);
  std::uint64_t address = 0;
  for (auto _ : state) {
    cipher.crypt(data, address);
    benchmark::DoNotOptimize(data.data());
    address = (address + CHUNK) % VELD_FLASH_LIMIT;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(CHUNK));
  state.SetLabel(std::string(cipher.path_name()) + (state.range(1) == 1 ? ", decrypt" : ", encrypt"));
}

// 64 KiB through the tweaked-key AES: args (0 fastest, 1 portable), (0 encrypt-flash-data,
// 1 decrypt-flash-data). The label names the path measured.
void tweaked_aes_chunk(benchmark::State& state) {
  const Bytes key = tweaked_aes_key();
  TweakedAesCipher cipher(key, flash_encryption_tweak_range_bits(0xF), direction_of(state.range(1)), path_of(state));
  run_tweaked_aes(state, cipher);
}
BENCHMARK(tweaked_aes_chunk)->ArgsProduct({{0, 1}, {0, 1}});

// The same through each kernel by name: args (1 AES-NI, 2 VAES, 3 ARMv8), (0 encrypt-flash-data,
// 1 decrypt-flash-data). A kernel that this processor does not run is skipped.
void tweaked_aes_kernel_chunk(benchmark::State& state) {
  const auto kernel = static_cast<TweakedAesKernel>(state.range(0));
  if (!tweaked_aes_kernel_runs(kernel)) {
    state.SkipWithError("this processor does not run the kernel");
    return;
  }
  const Bytes key = tweaked_aes_key();
  TweakedAesCipher cipher(key, flash_encryption_tweak_range_bits(0xF), direction_of(state.range(1)), kernel);
  run_tweaked_aes(state, cipher);
}
BENCHMARK(tweaked_aes_kernel_chunk)
    ->ArgsProduct({{static_cast<std::int64_t>(TweakedAesKernel::aesni),
                    static_cast<std::int64_t>(TweakedAesKernel::vaes),
                    static_cast<std::int64_t>(TweakedAesKernel::armce)},
                   {0, 1}});

// 64 KiB through AES-XTS as the flash lays it out: args (0 fastest, 1 portable), key length
// (32 or 64 bytes), (0 encrypt, 1 decrypt).
void xts_chunk(benchmark::State& state) {
  Bytes key(static_cast<std::size_t>(state.range(1)));
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 1);
  XtsFlashCipher cipher(key, direction_of(state.range(2)), path_of(state));
  Bytes data(CHUNK, 0xA5);
  std::uint64_t address = 0;
  for (auto _ : state) {
    cipher.crypt_units(data, address);
    benchmark::DoNotOptimize(data.data());
    address = (address + CHUNK) % (std::uint64_t{1} << 32);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(CHUNK));
  state.SetLabel(std::string(cipher.path_name()) + ", AES-" + std::to_string(key.size() * 4) + "-XTS" +
                 (state.range(2) == 1 ? ", decrypt" : ", encrypt"));
}
BENCHMARK(xts_chunk)->ArgsProduct({{0, 1}, {32, 64}, {0, 1}});

// One 128-byte AES-XTS data unit with its own tweak through OpenSSL's XTS, as the portable
// path ciphers them.
void xts_per_unit(benchmark::State& state) {
  Bytes key(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 1);
  XtsCipher cipher(key, CipherDirection::encrypt);
  std::array<std::uint8_t, XTS_DATA_UNIT_SIZE> unit{};
  std::array<std::uint8_t, 16> tweak{};
  std::uint32_t address = 0;
  for (auto _ : state) {
    put_le32(tweak.data(), address);
    cipher.crypt(unit, tweak);
    benchmark::DoNotOptimize(unit);
    address += XTS_DATA_UNIT_SIZE;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * XTS_DATA_UNIT_SIZE);
}
BENCHMARK(xts_per_unit)->Arg(32)->Arg(64);

// The image digests that signing and verification take.
void image_digest(benchmark::State& state) {
  const Bytes data(1 << 20, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(state.range(0) == 256 ? sha256_digest(data) : sha384_digest(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(image_digest)->Arg(256)->Arg(384);

// Reading the three block positions of a signature sector.
void validate_sector(benchmark::State& state) {
  Bytes image(2 * SECTOR_SIZE, 0xFF);
  for (auto _ : state) {
    for (std::size_t n = 0; n < SIG_BLOCK_MAX_COUNT; ++n) benchmark::DoNotOptimize(validate_signature_block(image, n));
  }
}
BENCHMARK(validate_sector);

}  // namespace
}  // namespace tarnsecure
