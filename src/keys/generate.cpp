// SPDX-License-Identifier: Apache-2.0
// Key generation, public-key extraction and the private-key digest.

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "common/files.hpp"
#include "common/guard.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"

namespace tarnsecure {
namespace {

// The message in generate_signing_key spells out 3072 as text, so a new size must be changed there
// as well.
constexpr int RSA_KEY_BITS = 3072;
constexpr unsigned long RSA_PUBLIC_EXPONENT = 65537;

// These names go to OpenSSL to choose the group, while those of curve_message_name only appear in
// messages. Other has no group: it throws here.
const char* group_name(EcCurve curve) {
  switch (curve) {
    case EcCurve::P192:
      return "P-192";
    case EcCurve::P256:
      return "P-256";
    case EcCurve::P384:
      return "P-384";
    case EcCurve::Other:
      break;
  }
  throw std::logic_error("keys are generated on P-192, P-256 and P-384 only");
}

const char* curve_message_name(EcCurve curve) {
  switch (curve) {
    case EcCurve::P192:
      return "NIST192p";
    case EcCurve::P256:
      return "NIST256p";
    case EcCurve::P384:
      return "NIST384p";
    case EcCurve::Other:
      break;
  }
  throw std::logic_error("keys are generated on P-192, P-256 and P-384 only");
}

PkeyPtr generate_ec_key(EcCurve curve) {
  Ossl<EVP_PKEY_CTX> ctx(ossl_check(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), "EVP_PKEY_CTX_new_from_name"));
  ossl_check(EVP_PKEY_keygen_init(ctx.get()), "EVP_PKEY_keygen_init");
  ossl_check(EVP_PKEY_CTX_set_group_name(ctx.get(), group_name(curve)), "EVP_PKEY_CTX_set_group_name");
  // With a null pointer, EVP_PKEY_generate allocates the key, and the returned holder owns it.
  EVP_PKEY* key = nullptr;
  ossl_check(EVP_PKEY_generate(ctx.get(), &key), "EVP_PKEY_generate");
  return PkeyPtr(key);
}

PkeyPtr generate_rsa_key() {
  Ossl<EVP_PKEY_CTX> ctx(ossl_check(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), "EVP_PKEY_CTX_new_from_name"));
  ossl_check(EVP_PKEY_keygen_init(ctx.get()), "EVP_PKEY_keygen_init");
  ossl_check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), RSA_KEY_BITS), "EVP_PKEY_CTX_set_rsa_keygen_bits");
  BignumPtr exponent(ossl_check(BN_new(), "BN_new"));
  ossl_check(BN_set_word(exponent.get(), RSA_PUBLIC_EXPONENT), "BN_set_word");
  // The set1 call stores its own copy of the exponent, so the local holder still frees this one.
  ossl_check(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()), "EVP_PKEY_CTX_set1_rsa_keygen_pubexp");
  EVP_PKEY* key = nullptr;
  ossl_check(EVP_PKEY_generate(ctx.get(), &key), "EVP_PKEY_generate");
  return PkeyPtr(key);
}

// Returns a view into the BIO's own memory, not a copy. It is valid only while the BIO lives and
// is not written to, so callers copy the bytes before their BIO goes out of scope.
ByteView bio_contents(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // A null pointer is accepted with length 0, as an empty BIO may have no buffer, and gives an
  // empty view.
  if (length < 0 || (length > 0 && data == nullptr)) throw_openssl_error("BIO_get_mem_data");
  return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)};
}

// Writes a private key, as private_key_pem() gives it, to a new file that only its owner can
// read. Nothing that exists at the path is replaced.
void write_private_key_pem(const EVP_PKEY* key, const std::string& path) {
  const SecretBytes pem = private_key_pem(key);
  OutputFile out(path, {.secret = true, .exclusive = true, .durable = true});
  out.write(pem);
  out.commit();
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

SecretBytes private_key_pem(const EVP_PKEY* key) {
  // A secure memory BIO wipes the PEM text when it is freed.
  Ossl<BIO> bio(ossl_check(BIO_new(BIO_s_secmem()), "BIO_new"));
  // The traditional form names the key type in its PEM header instead of using PKCS#8. With no
  // cipher and no passphrase the text is not encrypted, so the callers must protect it.
  ossl_check(PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
             "PEM_write_bio_PrivateKey_traditional");
  const ByteView pem = bio_contents(bio.get());
  return SecretBytes(pem.begin(), pem.end());
}

// Other does not mean an unknown curve here: it asks for an RSA key.
PkeyPtr generate_signing_key_object(EcCurve curve) {
  return curve == EcCurve::Other ? generate_rsa_key() : generate_ec_key(curve);
}

void generate_ecdsa_key_file(EcCurve curve, const std::string& keyfile) {
  const PkeyPtr key = generate_ec_key(curve);
  write_private_key_pem(key.get(), keyfile);
}

// An early answer, before time is spent on making a key. It does not reserve the path: a file that
// appears afterwards is caught by the exclusive open in write_private_key_pem.
void refuse_existing_key_file(const std::string& keyfile) {
  if (path_taken(keyfile)) throw FatalError("ERROR: Key file " + keyfile + " already exists.");
}

void generate_signing_key(EcCurve curve, const std::string& keyfile, MessageSink& messages) {
  refuse_existing_key_file(keyfile);
  // The RSA branch returns early because curve_message_name throws for Other.
  if (curve == EcCurve::Other) {
    const PkeyPtr key = generate_signing_key_object(EcCurve::Other);
    write_private_key_pem(key.get(), keyfile);
    messages.progress("RSA 3072 private key in PEM format written to " + quoted(keyfile) + ".");
    return;
  }
  generate_ecdsa_key_file(curve, keyfile);
  messages.progress(std::string("ECDSA ") + curve_message_name(curve) + " private key in PEM format written to " +
                    quoted(keyfile) + ".");
}

// A public key needs no wiping, so a plain memory BIO serves here, unlike in private_key_pem.
Bytes public_key_pem(const EVP_PKEY* key) {
  Ossl<BIO> bio(ossl_check(BIO_new(BIO_s_mem()), "BIO_new"));
  ossl_check(PEM_write_bio_PUBKEY(bio.get(), key), "PEM_write_bio_PUBKEY");
  const ByteView pem = bio_contents(bio.get());
  return Bytes(pem.begin(), pem.end());
}

// The content is complete before anything is written, so a key that fails to load stops the work
// before the output's write and commit.
Bytes extract_public_key(PublicKeyForm form, InputFile& keyfile, OutputFile& public_keyfile, MessageSink& messages) {
  check_output_is_not_input(keyfile, public_keyfile);
  Bytes content;
  switch (form) {
    case PublicKeyForm::v1_raw:
      content = v1_raw_public_key(load_v1_signing_key(keyfile).get());
      break;
    case PublicKeyForm::v2_pem: {
      // The private key's text stays in a secret buffer for the length of this block; only the
      // public half reaches the content.
      const SecretBytes text = keyfile.read_small_secret();
      content = public_key_pem(load_sbv2_signing_key(text).get());
      break;
    }
  }
  public_keyfile.write(content);
  public_keyfile.commit();
  messages.progress(quoted(keyfile.name()) + " public key extracted to " + quoted(public_keyfile.name()) + ".");
  return content;
}

// Gives the private scalar big-endian, padded to the full width of the key. A small scalar keeps
// its leading zero bytes, so the length depends on the curve and not on the value.
SecretBytes get_ecdsa_signing_key_raw_bytes(const EVP_PKEY* private_key) {
  BIGNUM* scalar_out = nullptr;
  ossl_check(EVP_PKEY_get_bn_param(private_key, OSSL_PKEY_PARAM_PRIV_KEY, &scalar_out), "EVP_PKEY_get_bn_param");
  const BignumPtr scalar(scalar_out);
  const int bits = EVP_PKEY_get_bits(private_key);
  if (bits <= 0) throw_openssl_error("EVP_PKEY_get_bits");
  // Rounds up to whole bytes: 256 bits give 32 bytes, and 521 bits give 66.
  SecretBytes raw(static_cast<std::size_t>((bits + 7) / 8));
  ossl_check(BN_bn2binpad(scalar.get(), raw.data(), static_cast<int>(raw.size())), "BN_bn2binpad");
  return raw;
}

// Hashes the raw scalar, not the key file's text, so the same key gives the same digest however
// its file is laid out.
void digest_private_key(InputFile& keyfile, std::int64_t keylen, OutputFile& digest_file, MessageSink& messages) {
  check_output_is_not_input(keyfile, digest_file);
  if (keylen != 192 && keylen != 256) throw std::invalid_argument("the private key digest is 192 or 256 bits long");
  const PkeyPtr key = load_v1_signing_key(keyfile);
  const SecretBytes scalar = get_ecdsa_signing_key_raw_bytes(key.get());
  // EVP_Digest writes all 32 bytes of SHA-256, so the buffer must have that size even for a
  // 192-bit result. It is cut afterwards: 192 bits keep the first 24 bytes.
  SecretBytes digest(32);
  ossl_check(EVP_Digest(scalar.data(), scalar.size(), digest.data(), nullptr, EVP_sha256(), nullptr), "EVP_Digest");
  digest.resize(static_cast<std::size_t>(keylen / 8));
  // The digest is secret as well, so the output is marked before the first byte is written to it.
  digest_file.mark_secret();
  digest_file.write(digest);
  digest_file.commit();
  messages.progress("SHA-256 digest of private key " + quoted(keyfile.name()) +
                    (keylen == 192 ? " (truncated to 192 bits)" : "") + " written to " + quoted(digest_file.name()) +
                    ".");
}

}  // namespace tarnsecure
