// SPDX-License-Identifier: Apache-2.0
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "keys/pem.hpp"

namespace tarnsecure {
namespace {

constexpr std::string_view WRONG_CURVE_V1 =
    "Signing key uses incorrect curve. VELD Secure Boot only supports NIST256p (openssl calls this curve "
    "'prime256v1').";
constexpr std::string_view WRONG_CURVE_V2 =
    "Key file uses incorrect curve. Secure Boot V2 + ECDSA only supports NIST192p, NIST256p, NIST384p (aka "
    "prime192v1 / secp192r1, prime256v1 / secp256r1, secp384r1).";

bool is_ec(const EVP_PKEY* key) { return EVP_PKEY_is_a(key, "EC") == 1; }
bool is_rsa(const EVP_PKEY* key) { return EVP_PKEY_is_a(key, "RSA") == 1; }

// The V2 rules shared by private and public keys.
PkeyPtr check_sbv2_key(PkeyPtr key, std::string_view unsupported) {
  if (is_rsa(key.get())) {
    const int bits = EVP_PKEY_get_bits(key.get());
    if (bits != 3072) {
      throw KeyError("Key file has length " + std::to_string(bits) + " bits. Secure boot v2 only supports RSA-3072.");
    }
    return key;
  }
  if (is_ec(key.get())) {
    if (ec_curve(key.get()) == EcCurve::Other) throw KeyError(std::string(WRONG_CURVE_V2));
    return key;
  }
  throw KeyError(std::string(unsupported));
}

// A private key whose private part does not belong to its public part (a damaged key file)
// would sign what its public key never verifies.
PkeyPtr check_key_pair(PkeyPtr key) {
  const Ossl<EVP_PKEY_CTX> ctx(
      ossl_check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), "EVP_PKEY_CTX_new_from_pkey"));
  const bool pair = EVP_PKEY_pairwise_check(ctx.get()) == 1;
  openssl_errors();  // the reason is given by the message
  if (!pair) {
    throw KeyError(
        "The private key does not belong to the public key that the key file holds; the key file may be damaged.");
  }
  return key;
}

}  // namespace

PkeyPtr public_half(const EVP_PKEY* private_key) {
  // Serialising the public part and reading it back yields a key without private material.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(private_key, &der);
  if (length <= 0) throw_openssl_error("i2d_PUBKEY");
  const unsigned char* cursor = der;
  PkeyPtr key(d2i_PUBKEY(nullptr, &cursor, length));
  OPENSSL_free(der);
  if (!key) throw_openssl_error("d2i_PUBKEY");
  return key;
}

EcCurve ec_curve(const EVP_PKEY* key) {
  if (!is_ec(key)) return EcCurve::Other;
  char name[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1) {
    return EcCurve::Other;
  }
  const std::string_view group(name, length);
  if (group == "prime192v1" || group == "secp192r1" || group == "P-192") return EcCurve::P192;
  if (group == "prime256v1" || group == "secp256r1" || group == "P-256") return EcCurve::P256;
  if (group == "secp384r1" || group == "P-384") return EcCurve::P384;
  return EcCurve::Other;
}

int curve_bits(EcCurve curve) {
  switch (curve) {
    case EcCurve::P192:
      return 192;
    case EcCurve::P256:
      return 256;
    case EcCurve::P384:
      return 384;
    case EcCurve::Other:
      break;
  }
  return 0;
}

PkeyPtr load_ecdsa_signing_key(InputFile& keyfile) {
  const SecretBytes text = keyfile.read_small_secret();
  PemKey pem = read_private_key_pem(text);
  if (pem.status == PemStatus::PassphraseProtected) throw_passphrase_protected();
  // A key of another algorithm is no ECDSA private key either.
  if (pem.status != PemStatus::Ok || !is_ec(pem.key.get())) {
    throw KeyError("Incorrect ECDSA private key specified. Please check algorithm and/or format.");
  }
  if (ec_curve(pem.key.get()) == EcCurve::Other) {
    throw KeyError("Supports NIST192p, NIST256p and NIST384p keys only.");
  }
  return check_key_pair(std::move(pem.key));
}

PkeyPtr load_v1_signing_key(InputFile& keyfile) {
  PkeyPtr key = load_ecdsa_signing_key(keyfile);
  if (ec_curve(key.get()) != EcCurve::P256) throw KeyError(std::string(WRONG_CURVE_V1));
  return key;
}

PkeyPtr load_v1_public_key(InputFile& keyfile) {
  // A private key given here by mistake is refused, and its text is wiped all the same.
  const SecretBytes text = keyfile.read_small_secret();
  PemKey pem = read_public_key_pem(text);
  if (pem.status != PemStatus::Ok || !is_ec(pem.key.get())) {
    throw KeyError("Incorrect ECDSA public key specified. Please check algorithm and/or format.");
  }
  if (ec_curve(pem.key.get()) != EcCurve::P256) throw KeyError(std::string(WRONG_CURVE_V1));
  return std::move(pem.key);
}

namespace {

PkeyPtr load_sbv2_private_key(ByteView keydata) {
  PemKey pem = read_private_key_pem(keydata);
  if (pem.status == PemStatus::PassphraseProtected) throw_passphrase_protected();
  if (pem.status != PemStatus::Ok) throw_not_deserialized();
  return check_sbv2_key(std::move(pem.key), "Unsupported signing key for Secure Boot V2.");
}

bool holds_private_key(ByteView text) {
  return contains(text, "-BEGIN RSA PRIVATE KEY") || contains(text, "-BEGIN EC PRIVATE KEY") ||
         contains(text, "-BEGIN PRIVATE KEY");
}

}  // namespace

PkeyPtr load_sbv2_signing_key(ByteView keydata) { return check_key_pair(load_sbv2_private_key(keydata)); }

PkeyPtr load_sbv2_public_key(ByteView keydata) {
  PemKey pem = read_public_key_pem(keydata);
  if (pem.status != PemStatus::Ok) throw KeyError(std::string(DAMAGED_PUBLIC_KEY));
  return check_sbv2_key(std::move(pem.key), "Unsupported public key for Secure Boot V2.");
}

PkeyPtr read_sbv2_public_key(InputFile& keyfile, KeyPairCheck check) {
  return parse_sbv2_public_key(keyfile.read_small_secret(), check);
}

PkeyPtr parse_sbv2_public_key(ByteView text, KeyPairCheck check) {
  if (holds_private_key(text)) {
    PkeyPtr key = load_sbv2_private_key(text);
    if (check == KeyPairCheck::check) key = check_key_pair(std::move(key));
    return public_half(key.get());
  }
  if (contains(text, "-BEGIN PUBLIC KEY")) return load_sbv2_public_key(text);
  throw KeyError("Verification key does not appear to be an RSA Private or Public key in PEM format. Unsupported.");
}

PkeyPtr load_v1_verification_key(InputFile& keyfile) {
  const SecretBytes text = keyfile.read_small_secret();
  // Every command that signs takes a P-256 key in either form, so verification does too.
  if (contains(text, "-BEGIN EC PRIVATE KEY") || contains(text, "-BEGIN PRIVATE KEY")) {
    PemKey pem = read_private_key_pem(text);
    if (pem.status == PemStatus::PassphraseProtected) throw_passphrase_protected();
    if (pem.status != PemStatus::Ok) throw_not_deserialized();
    return public_half(pem.key.get());
  }
  if (contains(text, "-BEGIN PUBLIC KEY")) {
    PemKey pem = read_public_key_pem(text);
    if (pem.status != PemStatus::Ok) throw KeyError(std::string(DAMAGED_PUBLIC_KEY));
    return std::move(pem.key);
  }
  if (text.size() == V1_RAW_PUBLIC_KEY_SIZE) return load_v1_raw_public_key(text);
  throw KeyError(std::string(V1_UNSUPPORTED_VERIFICATION_KEY));
}

}  // namespace tarnsecure
