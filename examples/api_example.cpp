// SPDX-License-Identifier: Apache-2.0
// The typed library interface, all in memory: makes a signing key, signs an image, inspects and
// verifies it; encrypts the signed image for two devices, each with its own flash key; and signs
// with an external signer, here a callback that signs the digest with OpenSSL, as a program
// whose key lives elsewhere (a signing service, a smart card) would.
// Usage: api_example

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <tarnsecure/api.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>

namespace {

std::string hex(tarnsecure::ByteView bytes) {
  std::string text;
  char digits[3];
  for (const std::uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

tarnsecure::Bytes random_bytes(std::size_t count) {
  tarnsecure::Bytes bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) throw std::runtime_error("RAND_bytes failed");
  return bytes;
}

// Signs a digest with a PEM private key held by this program: ECDSA, DER-encoded, one of the
// forms that the external signer may return.
tarnsecure::Bytes sign_digest_with_openssl(const tarnsecure::Bytes& private_key_pem, tarnsecure::ByteView digest) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())), BIO_free);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) throw std::runtime_error("cannot read the private key");
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
  std::size_t length = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  tarnsecure::Bytes signature(length);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  signature.resize(length);
  return signature;
}

int run() {
  // An image as a build would make it; a real one comes from the firmware's build.
  tarnsecure::Bytes image(20000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);

  // A key, an image signed with it, inspected and verified.
  const tarnsecure::Bytes key = tarnsecure::generate_signing_key_v2(tarnsecure::Scheme::ecdsa256);
  const tarnsecure::Bytes signed_image = tarnsecure::sign_image_v2(image, {tarnsecure::pem_key(key)});
  std::cout << "Signed " << image.size() << " bytes into " << signed_image.size() << " bytes; public key digest "
            << hex(tarnsecure::public_key_digest_v2(key)) << '\n';
  for (const auto& block : tarnsecure::inspect_image_v2(signed_image).blocks) {
    std::cout << "  block " << block.index << ": "
              << (!block.valid                               ? "empty"
                  : block.kind == tarnsecure::BlockKind::rsa ? "RSA"
                                                             : "ECDSA")
              << (block.valid ? ", key digest " + hex(*block.public_key_digest) : std::string()) << '\n';
  }
  if (!tarnsecure::verify_image_v2(signed_image, key).verified) throw std::runtime_error("the image does not verify");
  std::cout << "The signed image verifies with its key.\n";

  // The same signed image for two devices, each with its own AES-XTS flash key.
  constexpr std::uint64_t APP_ADDRESS = 0x10000;
  for (int device = 1; device <= 2; ++device) {
    const tarnsecure::Bytes flash_key = random_bytes(32);
    const tarnsecure::Bytes flash =
        tarnsecure::encrypt_flash(signed_image, flash_key, APP_ADDRESS, tarnsecure::FlashScheme::aes_xts);
    if (tarnsecure::decrypt_flash(flash, flash_key, APP_ADDRESS, tarnsecure::FlashScheme::aes_xts) != signed_image) {
      throw std::runtime_error("the flash contents do not decrypt");
    }
    std::cout << "Device " << device << ": " << flash.size() << " bytes of flash contents, starting "
              << hex(tarnsecure::ByteView(flash).first(8)) << '\n';
  }

  // An external signer: the library hands over the digest and checks what comes back.
  const tarnsecure::Bytes signer_key = tarnsecure::generate_signing_key_v2(tarnsecure::Scheme::ecdsa384);
  const auto signer = [&signer_key](tarnsecure::ByteView digest, tarnsecure::DigestAlgorithm algorithm) {
    std::cout << "The external signer signs a "
              << (algorithm == tarnsecure::DigestAlgorithm::sha384 ? "SHA-384" : "SHA-256") << " digest.\n";
    return sign_digest_with_openssl(signer_key, digest);
  };
  // Its public key is all the library needs (a private key PEM serves as well, for its public half).
  const tarnsecure::Bytes both = tarnsecure::sign_image_v2(
      signed_image, {tarnsecure::external_signer(signer_key, signer)}, {.append_signatures = true});
  if (!tarnsecure::verify_image_v2(both, signer_key).verified || !tarnsecure::verify_image_v2(both, key).verified) {
    throw std::runtime_error("the image with two blocks does not verify");
  }
  std::cout << "The image now holds two blocks, each verifying with its key.\n";

  // Failures are tarnsecure::Error, with the command line's message and a code.
  try {
    tarnsecure::encrypt_flash(image, tarnsecure::Bytes(20, 0), APP_ADDRESS);
  } catch (const tarnsecure::Error& e) {
    std::cout << "A 20-byte flash key is refused (" << tarnsecure::to_string(e.code()) << "): " << e.what() << '\n';
  }
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::cerr << "api_example: " << e.what() << '\n';
    return 1;
  }
}
