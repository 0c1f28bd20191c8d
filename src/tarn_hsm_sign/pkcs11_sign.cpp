#include "tarn_hsm_sign/pkcs11_sign.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include <cstdio>

#include "common/digest.hpp"
#include "common/tool.hpp"
#include "keys/ecdsa_signature.hpp"

namespace tarnsecure {
namespace {

constexpr std::size_t P256_COORDINATE_SIZE = 32;

PkeyPtr public_key_from_params(const char* type, OSSL_PARAM_BLD* builder, const char* what) {
  const Ossl<OSSL_PARAM> params(ossl_check(OSSL_PARAM_BLD_to_param(builder), "OSSL_PARAM_BLD_to_param"));
  const Ossl<EVP_PKEY_CTX> ctx(ossl_check(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), what));
  ossl_check(EVP_PKEY_fromdata_init(ctx.get()), what);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
  return PkeyPtr(key);
}

PkeyPtr rsa_public_key(ByteView modulus, ByteView exponent) {
  const BignumPtr n(ossl_check(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr), "BN_bin2bn"));
  const BignumPtr e(ossl_check(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr), "BN_bin2bn"));
  const Ossl<OSSL_PARAM_BLD> builder(ossl_check(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
  ossl_check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()), "OSSL_PARAM_BLD_push_BN");
  ossl_check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()), "OSSL_PARAM_BLD_push_BN");
  PkeyPtr key = public_key_from_params("RSA", builder.get(), "RSA public key");
  if (!key) throw_openssl_error("EVP_PKEY_fromdata (RSA public key)");
  return key;
}

// r from the first 32 bytes of the raw signature, s from the rest, as a DER SEQUENCE.
Bytes der_ecdsa_signature(ByteView raw) {
  const ByteView r_bytes = raw.first(std::min(raw.size(), P256_COORDINATE_SIZE));
  return ecdsa_der_from_big_endian(r_bytes, raw.subspan(r_bytes.size()));
}

Bytes pem_public_key(EVP_PKEY* key) {
  const Ossl<BIO> bio(ossl_check(BIO_new(BIO_s_mem()), "BIO_new"));
  ossl_check(PEM_write_bio_PUBKEY(bio.get(), key), "PEM_write_bio_PUBKEY");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return Bytes(data, data + size);
}

std::string hex_byte(std::uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%x", byte);
  return text;
}

}  // namespace

CK_MECHANISM SigningMechanism::mechanism() {
  if (type == CKM_RSA_PKCS_PSS) return {type, &pss, sizeof pss};
  return {type, nullptr, 0};
}

std::optional<SigningMechanism> get_mechanism(CK_KEY_TYPE key_type) {
  switch (key_type) {
    case CKK_RSA:
      return SigningMechanism{CKM_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, 32}};
    case CKK_EC:
      return SigningMechanism{CKM_ECDSA, {}};
    default:
      return std::nullopt;
  }
}

PkeyPtr p256_key_from_ec_point(ByteView ec_point) {
  if (ec_point.empty()) throw ValueError("Invalid EC_POINT encoding. The attribute is empty.");
  if (ec_point[0] != 0x04) {
    throw ValueError("Invalid EC_POINT encoding. Wanted type 'octetstring' (0x04), got " + hex_byte(ec_point[0]) + ".");
  }
  if (ec_point.size() < 2 || ec_point[1] >= 0x80) {
    throw ValueError("Invalid EC_POINT encoding. The octet string has no short-form length.");
  }
  const std::size_t length = ec_point[1];
  if (ec_point.size() - 2 < length) {
    throw ValueError("Invalid EC_POINT encoding. The octet string is shorter than its length.");
  }
  const ByteView point = ec_point.subspan(2, length);
  const Ossl<OSSL_PARAM_BLD> builder(ossl_check(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
  ossl_check(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0),
             "OSSL_PARAM_BLD_push_utf8_string");
  ossl_check(OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
             "OSSL_PARAM_BLD_push_octet_string");
  PkeyPtr key = public_key_from_params("EC", builder.get(), "EC public key");
  bool valid = key != nullptr;
  if (valid) {
    const Ossl<EVP_PKEY_CTX> check(ossl_check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), "EC check"));
    valid = EVP_PKEY_public_check(check.get()) == 1;
  }
  if (!valid) {
    openssl_errors();  // the reasons are summed up by the message
    throw ValueError("Invalid EC_POINT encoding. The content is no point on the curve P-256.");
  }
  return key;
}

PkeyPtr get_pubkey(const Pkcs11Session& session, const HsmConfig& config) {
  log::print("Trying to extract public key from the HSM...");
  std::string label;
  if (config.find("label_pubkey") != nullptr) {
    label = config_value(config, "label_pubkey");
  } else {
    log::print("Config option 'label_pubkey' not found, using config option 'label' for public key.");
    label = config_value(config, "label");
  }
  PkeyPtr key;
  try {
    const CK_OBJECT_HANDLE object = find_key(session, CKO_PUBLIC_KEY, label, "public key");
    switch (get_key_type(session, object)) {
      case CKK_RSA: {
        const Bytes exponent = get_attribute(session, object, CKA_PUBLIC_EXPONENT);
        const Bytes modulus = get_attribute(session, object, CKA_MODULUS);
        key = rsa_public_key(modulus, exponent);
        break;
      }
      case CKK_EC:
        key = p256_key_from_ec_point(get_attribute(session, object, CKA_EC_POINT));
        break;
      default:
        log::error("Incorrect public key algorithm.");
        throw ExitRequest(1);
    }
  } catch (const Pkcs11Error& e) {
    handle_exceptions(e);
    log::error("Failed to extract the public key.");
    throw ExitRequest(1);
  }
  log::print("Got public key with label " + label + ".");
  return key;
}

Bytes sign_payload(const Pkcs11Session& session, CK_OBJECT_HANDLE private_key, ByteView payload) {
  log::print("Signing payload using the HSM...");
  std::string info;
  CK_KEY_TYPE key_type = 0;
  Bytes signature;
  try {
    key_type = get_key_type(session, private_key);
    std::optional<SigningMechanism> mechanism = get_mechanism(key_type);
    if (!mechanism) {
      log::error("Invalid signing key mechanism.");
      throw ExitRequest(1);
    }
    info = pkcs11_mechanism_name(mechanism->type);
    const Bytes digest = _sha256_digest(payload);
    CK_MECHANISM ck_mechanism = mechanism->mechanism();
    pkcs11_check(session.api->sign_init(session.handle, &ck_mechanism, private_key));
    CK_ULONG size = 0;
    pkcs11_check(
        session.api->sign(session.handle, digest.data(), static_cast<CK_ULONG>(digest.size()), nullptr, &size));
    signature.resize(size);
    pkcs11_check(session.api->sign(session.handle, digest.data(), static_cast<CK_ULONG>(digest.size()),
                                   signature.data(), &size));
    signature.resize(std::min<std::size_t>(size, signature.size()));
  } catch (const Pkcs11Error& e) {
    handle_exceptions(e, info);
    log::error("Payload signing failed.");
    throw ExitRequest(1);
  }
  if (!signature.empty()) log::print("Signature generation successful.");
  if (key_type == CKK_EC) {
    if (signature.empty()) {
      // There is no r and s to encode; an RSA signature goes on and fails its verification.
      log::error("The HSM returned an empty signature.");
      log::error("Payload signing failed.");
      throw ExitRequest(1);
    }
    signature = der_ecdsa_signature(signature);
  }
  return signature;
}

std::vector<InputFile> extract_pubkey_from_hsm(const HsmConfig& config) {
  const Pkcs11Session session = establish_session(config);
  const PkeyPtr key = get_pubkey(session, config);
  close_connection(session);
  std::vector<InputFile> files;
  files.push_back(InputFile::in_memory(pem_public_key(key.get())));
  return files;
}

std::vector<InputFile> generate_signature_using_hsm(const HsmConfig& config, ByteView contents) {
  const Pkcs11Session session = establish_session(config);
  const CK_OBJECT_HANDLE private_key = get_privkey_info(session, config);
  Bytes signature = sign_payload(session, private_key, contents);
  close_connection(session);
  std::vector<InputFile> files;
  files.push_back(InputFile::in_memory(std::move(signature)));
  return files;
}

}  // namespace tarnsecure
