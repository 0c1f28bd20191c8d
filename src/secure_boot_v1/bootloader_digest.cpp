// SPDX-License-Identifier: Apache-2.0
#include "secure_boot_v1/bootloader_digest.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "common/digest.hpp"
#include "common/guard.hpp"
#include "common/image_data.hpp"
#include "common/ossl.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "tarntool/firmware_image.hpp"
#include "tarntool/interrupt.hpp"

namespace tarnsecure {
namespace {

constexpr std::size_t AES_BLOCK = 16;
constexpr std::size_t DIGEST_BLOCK = 128;  // the image is digested in whole 128-byte blocks
constexpr std::size_t APPENDED_DIGEST_MAX_TAIL = 32;
// Whole 128-byte blocks digested at once, with a look at the interrupt key between them.
constexpr std::size_t DIGEST_PIECE = 512 * DIGEST_BLOCK;

// A bootloader is far smaller: the chip loads it into its internal memory.
constexpr ImageSizeLimit BOOTLOADER_SIZE_LIMIT = {std::uint64_t{16} << 20, "16 MiB", "the secure bootloader digest"};

// The image as the engine digests it: an appended digest that stands alone beyond the last
// whole 128-byte block is dropped, and the rest is filled with 0xFF to whole blocks.
void trim_and_fill(Bytes& image, bool append_digest) {
  const std::size_t tail = image.size() % DIGEST_BLOCK;
  if (append_digest && tail <= APPENDED_DIGEST_MAX_TAIL) image.resize(image.size() - tail);
  if (image.size() % DIGEST_BLOCK != 0) image.resize(image.size() + DIGEST_BLOCK - image.size() % DIGEST_BLOCK, 0xFF);
}

// SHA-512 over the AES-256 encryption of every byte-reversed 16-byte block of data, each
// result reversed again and fed as four 4-byte words, each word's bytes reversed. Together:
// the words of the AES output in the order 3, 2, 1, 0, each as AES produced it. The data comes
// in pieces of whole blocks.
class EngineDigest {
 public:
  explicit EngineDigest(ByteView key) : ctx_(ossl_check(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new")) {
    ossl_check(EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr), "EVP_EncryptInit_ex");
    ossl_check(EVP_CIPHER_CTX_set_padding(ctx_.get(), 0), "EVP_CIPHER_CTX_set_padding");
  }

  void update(ByteView data) {
    if (data.size() % AES_BLOCK != 0) throw std::logic_error("the engine digests whole 16-byte blocks");
    Bytes blocks(data.begin(), data.end());
    for (std::size_t i = 0; i < blocks.size(); i += AES_BLOCK) {
      std::reverse(blocks.begin() + static_cast<std::ptrdiff_t>(i),
                   blocks.begin() + static_cast<std::ptrdiff_t>(i + AES_BLOCK));
    }
    Bytes encrypted(blocks.size());
    int length = 0;
    ossl_check(EVP_EncryptUpdate(ctx_.get(), encrypted.data(), &length, blocks.data(), static_cast<int>(blocks.size())),
               "EVP_EncryptUpdate");
    if (static_cast<std::size_t>(length) != blocks.size()) throw_openssl_error("EVP_EncryptUpdate (short output)");
    for (std::size_t i = 0; i < encrypted.size(); i += AES_BLOCK) {
      for (std::size_t word = 0; word < 4; ++word) {
        std::copy_n(encrypted.begin() + static_cast<std::ptrdiff_t>(i + 4 * (3 - word)), 4,
                    blocks.begin() + static_cast<std::ptrdiff_t>(i + 4 * word));
      }
    }
    sha512_.update(blocks);
  }

  Bytes finish() { return sha512_.finish(); }

 private:
  Ossl<EVP_CIPHER_CTX> ctx_;
  Hasher sha512_{EVP_sha512()};
};

// The bootloader image, read in pieces into memory: the firmware-image reader needs all of it.
Bytes read_bootloader(InputFile& image) {
  ImageData data(image, BOOTLOADER_SIZE_LIMIT);
  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(data.size()));
  data.stream(data.size(), [&bytes](ByteView piece) { append(bytes, piece); });
  return bytes;
}

}  // namespace

std::string default_digest_output_name(std::string_view image_name, PathFlavour flavour) {
  // The last component starts after the last separator; on Windows "\\" and "/" both are one,
  // and "C:name" names a file in drive C's current folder.
  const std::string_view separators = flavour == PathFlavour::Windows ? "\\/:" : "/";
  const std::size_t separator = image_name.find_last_of(separators);
  const std::size_t component = separator == std::string_view::npos ? 0 : separator + 1;
  std::string_view stem = image_name;
  const std::size_t dot = image_name.find_last_of('.');
  if (dot != std::string_view::npos && dot > component) {
    // An extension needs a character other than a dot before it in the last component:
    // ".profile" and "..x" have none.
    const std::string_view before = image_name.substr(component, dot - component);
    if (before.find_first_not_of('.') != std::string_view::npos) stem = image_name.substr(0, dot);
  }
  return std::string(stem) + "-digest-0x0000.bin";
}

std::string digest_secure_bootloader(InputFile& keyfile, const std::optional<std::string>& output, InputFile* iv_file,
                                     InputFile& image, MessageSink& messages) {
  check_output_is_not_input(keyfile, output);
  check_output_is_not_input(image, output);
  check_output_is_not_input(iv_file, output);
  const std::string output_path = output ? *output : default_digest_output_name(image.name());
  if (!output) {
    // The formed name must not replace the key or the IV file either.
    check_output_is_not_input(keyfile, output_path);
    check_output_is_not_input(iv_file, output_path);
  }

  Bytes iv(BOOTLOADER_IV_SIZE);
  if (iv_file != nullptr) {
    messages.warning("--iv argument is for TESTING PURPOSES ONLY");
    // The first 128 bytes are the IV; a file far larger than any IV is refused all the same.
    const Bytes content = iv_file->read_small();
    if (content.size() < BOOTLOADER_IV_SIZE) {
      throw FatalError("The IV file \"" + iv_file->name() + "\" holds " + std::to_string(content.size()) +
                       " bytes, but " + std::to_string(BOOTLOADER_IV_SIZE) + " are needed.");
    }
    std::copy_n(content.begin(), BOOTLOADER_IV_SIZE, iv.begin());
  } else {
    ossl_check(RAND_bytes(iv.data(), static_cast<int>(iv.size())), "RAND_bytes");
  }

  Bytes image_data = read_bootloader(image);
  const tarntool::VELDFirmwareImage parsed(image_data);
  trim_and_fill(image_data, parsed.append_digest);

  const SecretBytes key = read_hardware_key(keyfile, HardwareKeyUse::bootloader_digest, messages);
  if (key.size() != 32) {
    throw FatalError("A " + std::to_string(key.size() * 8) +
                     "-bit key cannot be used for the secure bootloader digest, which needs an AES-256 key: "
                     "use a key file of 16, 24 or 32 bytes.");
  }

  EngineDigest engine(key);
  engine.update(iv);
  for (std::size_t done = 0; done < image_data.size(); done += DIGEST_PIECE) {
    tarntool::throw_if_interrupted();
    engine.update(ByteView(image_data).subspan(done, std::min(DIGEST_PIECE, image_data.size() - done)));
  }
  const Bytes digest = engine.finish();

  Bytes header = iv;
  for (std::size_t i = 0; i < digest.size(); i += 4) {
    header.insert(header.end(), digest.rend() - static_cast<std::ptrdiff_t>(i + 4),
                  digest.rend() - static_cast<std::ptrdiff_t>(i));
  }
  header.resize(BOOTLOADER_IMAGE_OFFSET, 0xFF);
  OutputFile out(output_path);
  out.write(header);
  out.write(image_data);
  out.commit();
  messages.progress("Digest + image written to \"" + output_path + "\"");
  return output_path;
}

}  // namespace tarnsecure
