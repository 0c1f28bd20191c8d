// SPDX-License-Identifier: Apache-2.0
#include <openssl/err.h>

#include <filesystem>
#include <stdexcept>

#include "common/companion.hpp"
#include "common/digest.hpp"
#include "common/guard.hpp"
#include "common/image_data.hpp"
#include "common/tool.hpp"
#include "keys/ecdsa_signature.hpp"
#include "keys/keys.hpp"
#include "secure_boot_v1/rfc6979.hpp"
#include "secure_boot_v1/secure_boot_v1.hpp"

namespace tarnsecure {
namespace {

// A pre-calculated signature: r then s, big-endian.
constexpr std::size_t V1_RAW_SIGNATURE_SIZE = 2 * V1SignatureTrailer::NUMBER_SIZE;

constexpr std::string_view HSM_NOT_SUPPORTED =
    "Secure Boot V1 does not support signing using an external Hardware Security Module (HSM)";
constexpr std::string_view ONE_SIGNING_KEY = "Secure Boot V1 only supports one signing key.";
constexpr std::string_view NO_SIGNING_KEY =
    "Secure Boot V1 needs one signing key (--keyfile), or a pre-calculated signature (--signature) with its "
    "public key (--pub-key).";
constexpr std::string_view NO_PUBLIC_KEY =
    "Secure Boot V1 needs the public key (--pub-key) that belongs to the pre-calculated signature.";
constexpr std::string_view PRECALCULATED_SIGNATURE_INVALID =
    "Signature verification failed: Invalid Signature\nThe pre-calculated signature has not been signed using the "
    "given public key.";
constexpr std::string_view NO_VERIFICATION_KEY =
    "Secure Boot V1 verification needs the key file (--keyfile) to verify with.";
constexpr std::string_view WRONG_PUBLIC_KEY_CURVE =
    "Public key uses incorrect curve. VELD Secure Boot only supports NIST256p (openssl calls this curve "
    "'prime256v1').";

BignumPtr big_endian_number(ByteView bytes) {
  return BignumPtr(ossl_check(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), "BN_bin2bn"));
}

// ECDSA with SHA-256: true when the DER signature holds for the key over the data whose hash
// is given.
bool ecdsa_sha256_verify(EVP_PKEY* key, ByteView hash, ByteView der) {
  Ossl<EVP_PKEY_CTX> ctx(ossl_check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), "EVP_PKEY_CTX_new_from_pkey"));
  ossl_check(EVP_PKEY_verify_init(ctx.get()), "EVP_PKEY_verify_init");
  ossl_check(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), "EVP_PKEY_CTX_set_signature_md");
  // 1: valid; 0: does not verify; below 0: a signature OpenSSL cannot use (out of range).
  const int result = EVP_PKEY_verify(ctx.get(), der.data(), der.size(), hash.data(), hash.size());
  ERR_clear_error();
  return result == 1;
}

// SHA-256 of the first `length` bytes of the image, read in pieces.
Bytes sha256_of(ImageData& image, std::uint64_t length) {
  Hasher hasher(EVP_sha256());
  image.stream(length, [&hasher](ByteView piece) { hasher.update(piece); });
  return hasher.finish();
}

// Copies the first `length` bytes of the image into the output, and checks that they are still
// the bytes whose hash was signed.
void copy_signed_data(ImageData& image, std::uint64_t length, ByteView hash, ImageOutput& out) {
  Hasher hasher(EVP_sha256());
  image.stream(length, [&](ByteView piece) {
    hasher.update(piece);
    out.write(piece);
  });
  const Bytes copied = hasher.finish();
  if (!std::equal(copied.begin(), copied.end(), hash.begin(), hash.end())) image.changed();
}

void put_number(std::array<std::uint8_t, V1SignatureTrailer::NUMBER_SIZE>& out, const BIGNUM* value) {
  ossl_check(BN_bn2binpad(value, out.data(), static_cast<int>(out.size())), "BN_bn2binpad");
}

// The path made absolute against the current directory and normalised lexically.
std::string absolute_normalised(const std::string& path) {
  std::filesystem::path absolute(path);
  if (absolute.is_relative()) absolute = std::filesystem::current_path() / absolute;
  return normalise_path(absolute.string(), native_path_flavour());
}

}  // namespace

Bytes V1SignatureTrailer::pack() const {
  Bytes out(SIZE);
  put_le32(out.data() + VERSION_OFFSET, version);
  std::copy(r.begin(), r.end(), out.begin() + R_OFFSET);
  std::copy(s.begin(), s.end(), out.begin() + S_OFFSET);
  return out;
}

V1SignatureTrailer V1SignatureTrailer::unpack(ByteView trailer) {
  if (trailer.size() != SIZE) throw std::invalid_argument("a V1 signature trailer is 68 bytes long");
  V1SignatureTrailer result;
  result.version = get_le32(trailer.data() + VERSION_OFFSET);
  std::copy_n(trailer.begin() + R_OFFSET, NUMBER_SIZE, result.r.begin());
  std::copy_n(trailer.begin() + S_OFFSET, NUMBER_SIZE, result.s.begin());
  return result;
}

std::uint64_t sign_secure_boot_v1(const std::vector<InputFile*>& keyfile, const std::optional<std::string>& output,
                                  bool hsm, const std::vector<InputFile*>& pub_key,
                                  const std::vector<InputFile*>& signatures, InputFile& datafile, MessageSink& messages,
                                  CompanionOutput* companion) {
  // The data is read in pieces whenever it is needed: once to hash it, once to copy it.
  ImageData data(datafile);
  if (hsm) throw FatalError(std::string(HSM_NOT_SUPPORTED));

  BignumPtr r;
  BignumPtr s;
  PkeyPtr verifying_key;
  PkeyPtr private_key;
  const bool precalculated = !signatures.empty();
  if (precalculated) {
    // The key files, if any, are not used.
    messages.progress("Pre-calculated signatures found...");
    if (pub_key.size() > 1) throw FatalError(std::string(ONE_SIGNING_KEY));
    if (pub_key.empty()) throw FatalError(std::string(NO_PUBLIC_KEY));
    // r is the first 32 bytes, s the last 32; only the first signature file is read. Any other
    // length is no raw signature of this scheme, and a longer s would not fit the trailer.
    InputFile& signature_file = *signatures.front();
    const Bytes raw = signature_file.read_small();
    if (raw.size() != V1_RAW_SIGNATURE_SIZE) {
      throw FatalError("The pre-calculated signature \"" + signature_file.name() + "\" holds " +
                       std::to_string(raw.size()) + " bytes; a Secure Boot V1 signature is " +
                       std::to_string(V1_RAW_SIGNATURE_SIZE) + " bytes, r and s of 32 bytes each.");
    }
    r = big_endian_number(ByteView(raw).first(V1SignatureTrailer::NUMBER_SIZE));
    s = big_endian_number(ByteView(raw).subspan(V1SignatureTrailer::NUMBER_SIZE));
    verifying_key = load_v1_public_key(*pub_key.front());
  } else {
    if (keyfile.size() > 1) throw FatalError(std::string(ONE_SIGNING_KEY));
    if (keyfile.empty()) throw FatalError(std::string(NO_SIGNING_KEY));
    private_key = load_v1_signing_key(*keyfile.front());
  }
  const Bytes hash = sha256_of(data, data.size());
  if (private_key) {
    EcdsaSignature signature = ecdsa_sign_deterministic_sha256_hash(private_key.get(), hash);
    r = std::move(signature.r);
    s = std::move(signature.s);
    verifying_key = public_half(private_key.get());
  }

  // Nothing is written unless the signature verifies.
  if (!ecdsa_sha256_verify(verifying_key.get(), hash, ecdsa_der_signature(r.get(), s.get()))) {
    if (precalculated) throw FatalError(std::string(PRECALCULATED_SIGNATURE_INVALID));
    throw std::runtime_error("The signature just made does not verify against its own public key.");
  }
  V1SignatureTrailer trailer;
  put_number(trailer.r, r.get());
  put_number(trailer.s, s.get());

  // Without an output, or with an output that names the data file in another way, the data file
  // itself gets the trailer. Either way the new file replaces the old one only once complete.
  const bool in_place =
      !output || (datafile.has_name() && absolute_normalised(*output) == absolute_normalised(datafile.name()));
  if (in_place && !datafile.has_name()) throw std::logic_error("an anonymous data file cannot be signed in place");
  // Signed in place, the data file is replaced: the signed image must be on the disk by then.
  OutputFile file(in_place ? datafile.name() : *output, {.durable = in_place});
  ImageOutput out(file, companion);
  copy_signed_data(data, data.size(), hash, out);
  out.write(trailer.pack());
  out.add_signing_key(sbv2_public_key_digest(verifying_key.get()));
  if (in_place) datafile.close();
  out.commit();
  messages.progress("Signed " + std::to_string(data.size()) + " bytes of data from \"" + datafile.name() + "\".");
  return data.size();
}

void verify_signature_v1(InputFile* keyfile, InputFile& datafile, MessageSink& messages) {
  if (keyfile == nullptr) throw FatalError(std::string(NO_VERIFICATION_KEY));
  PkeyPtr key = load_v1_verification_key(*keyfile);
  if (EVP_PKEY_is_a(key.get(), "EC") != 1) throw FatalError(std::string(V1_UNSUPPORTED_VERIFICATION_KEY));
  if (ec_curve(key.get()) != EcCurve::P256) throw FatalError(std::string(WRONG_PUBLIC_KEY_CURVE));

  // The data is read in pieces as it is hashed; only the trailer is held.
  ImageData image(datafile);
  if (image.size() < V1SignatureTrailer::SIZE) {
    throw FatalError("Data file has " + std::to_string(image.size()) + " bytes, too few to hold a Secure Boot V1 " +
                     "signature of " + std::to_string(V1SignatureTrailer::SIZE) + " bytes.");
  }
  const std::uint64_t length = image.size() - V1SignatureTrailer::SIZE;
  const V1SignatureTrailer trailer = V1SignatureTrailer::unpack(image.tail(V1SignatureTrailer::SIZE));
  if (trailer.version != V1SignatureTrailer::VERSION) {
    throw FatalError("Signature block has version " + std::to_string(trailer.version) +
                     ". This version of tarnsecure only supports version 0.");
  }
  messages.progress("Verifying " + std::to_string(length) + " bytes of data...");
  if (!ecdsa_sha256_verify(key.get(), sha256_of(image, length), ecdsa_der_from_big_endian(trailer.r, trailer.s))) {
    throw VerificationError("Signature is not valid.");
  }
  messages.progress("Signature is valid.");
}

}  // namespace tarnsecure
