// SPDX-License-Identifier: Apache-2.0
#include "tarn_hsm_sign/pkcs11_sign.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <array>
#include <cstdio>
#include <functional>

#include "common/digest.hpp"
#include "common/tool.hpp"
#include "keys/ecdsa_signature.hpp"

namespace tarnsecure {
namespace {

// Reads public keys out of a PKCS#11 token and has the token sign, turning the results into forms
// OpenSSL understands: PEM for keys, DER for ECDSA signatures. The extract and generate functions
// at the end each open a session, find the key, do the work and close the session, and hand back
// one in-memory file. Both ways of signing meet in one routine, which picks the mechanism from the
// key type and the digest from the curve. The table of supported curves ties together the
// identifiers used by the token, by OpenSSL and in messages.
struct SupportedCurve {
  int nid;
  EcCurve curve;
  const char* group_name;  // OpenSSL's name of the group
  const char* name;        // the name in messages
};

// Both lookups, by EcCurve and by OpenSSL's NID, go through this table. The error texts in
// ec_curve_from_params spell out the same three curves, so a new row needs those changed too.
constexpr std::array SUPPORTED_CURVES = {
    SupportedCurve{NID_X9_62_prime192v1, EcCurve::P192, SN_X9_62_prime192v1, "P-192"},
    SupportedCurve{NID_X9_62_prime256v1, EcCurve::P256, SN_X9_62_prime256v1, "P-256"},
    SupportedCurve{NID_secp384r1, EcCurve::P384, SN_secp384r1, "P-384"},
};

// The reference points into the constant table and stays valid for the whole run. The exception is
// for an EcCurve value without a row, which a curve obtained from ec_curve_from_params cannot be.
const SupportedCurve& supported_curve(EcCurve curve) {
  for (const auto& supported : SUPPORTED_CURVES) {
    if (supported.curve == curve) return supported;
  }
  throw std::invalid_argument("not a curve of Secure Boot V2");
}

// The object identifier of the named curve that CKA_EC_PARAMS holds; null when it holds
// something else (explicit parameters, a curve name as text).
Ossl<ASN1_OBJECT> ec_params_oid(ByteView ec_params) {
  const unsigned char* in = ec_params.data();
  Ossl<ASN1_OBJECT> oid(d2i_ASN1_OBJECT(nullptr, &in, static_cast<long>(ec_params.size())));
  // The decoder moves the pointer past what it read. It must land exactly on the end, so an
  // identifier followed by further bytes is refused as well.
  if (!oid || in != ec_params.data() + ec_params.size()) {
    openssl_errors();  // the reason is given by the caller's message
    return nullptr;
  }
  return oid;
}

// OpenSSL's short name of a curve it knows, the dotted form of any other identifier.
std::string curve_name(const ASN1_OBJECT* oid) {
  const int nid = OBJ_obj2nid(oid);
  // A key on secp256k1, for example, is reported by that name; an identifier unknown to OpenSSL
  // comes out as dotted numbers, which the last argument of OBJ_obj2txt asks for.
  if (nid != NID_undef) return OBJ_nid2sn(nid);
  std::array<char, 128> dotted{};
  OBJ_obj2txt(dotted.data(), static_cast<int>(dotted.size()), oid, 1);
  return dotted.data();
}

// Returns null only when EVP_PKEY_fromdata refuses the key material, so that each caller can word
// that failure itself: the RSA path raises the OpenSSL error, the EC path a ValueError about the
// point.
PkeyPtr public_key_from_params(const char* type, OSSL_PARAM_BLD* builder, const char* what) {
  // The builder keeps pointers to the big numbers and octet strings pushed into it until this
  // conversion, so the callers' values have to be alive up to here.
  const Ossl<OSSL_PARAM> params(ossl_check(OSSL_PARAM_BLD_to_param(builder), "OSSL_PARAM_BLD_to_param"));
  const Ossl<EVP_PKEY_CTX> ctx(ossl_check(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), what));
  ossl_check(EVP_PKEY_fromdata_init(ctx.get()), what);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
  // EVP_PKEY_fromdata hands over a new key, and the smart pointer takes ownership of it.
  return PkeyPtr(key);
}

PkeyPtr rsa_public_key(ByteView modulus, ByteView exponent) {
  // Both values are read as unsigned big-endian numbers, so leading zero bytes in the token's
  // attributes make no difference.
  const BignumPtr n(ossl_check(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr), "BN_bin2bn"));
  const BignumPtr e(ossl_check(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr), "BN_bin2bn"));
  const Ossl<OSSL_PARAM_BLD> builder(ossl_check(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
  ossl_check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()), "OSSL_PARAM_BLD_push_BN");
  ossl_check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()), "OSSL_PARAM_BLD_push_BN");
  PkeyPtr key = public_key_from_params("RSA", builder.get(), "RSA public key");
  if (!key) throw_openssl_error("EVP_PKEY_fromdata (RSA public key)");
  return key;
}

// The raw signature is r then s, each of the same width: split at half its length, as a DER
// SEQUENCE.
Bytes der_ecdsa_signature(ByteView raw) {
  // On P-256 the 64 raw bytes split into r, the first 32, and s, the last 32. An odd length would
  // give halves of different width; sign_with_key refuses that before it calls here.
  const ByteView r_bytes = raw.first(raw.size() / 2);
  return ecdsa_der_from_big_endian(r_bytes, raw.subspan(r_bytes.size()));
}

Bytes pem_public_key(EVP_PKEY* key) {
  const Ossl<BIO> bio(ossl_check(BIO_new(BIO_s_mem()), "BIO_new"));
  ossl_check(PEM_write_bio_PUBKEY(bio.get(), key), "PEM_write_bio_PUBKEY");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The pointer leads into the BIO's own buffer, which goes away with the BIO, so the text is
  // copied out before returning.
  return Bytes(data, data + size);
}

std::string hex_byte(std::uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%x", byte);
  return text;
}

}  // namespace

EcCurve ec_curve_from_params(ByteView ec_params) {
  const Ossl<ASN1_OBJECT> oid = ec_params_oid(ec_params);
  if (!oid) {
    throw FatalError(
        "The EC key in the HSM does not name its curve by an object identifier (CKA_EC_PARAMS). Secure Boot V2 "
        "signs with EC keys on P-192, P-256 and P-384 only.");
  }
  // The comparison uses OpenSSL's number for the identifier. A curve unknown to OpenSSL gets
  // NID_undef, which no row of the table has, and ends in the error below.
  const int nid = OBJ_obj2nid(oid.get());
  for (const auto& supported : SUPPORTED_CURVES) {
    if (supported.nid == nid) return supported.curve;
  }
  throw FatalError("The EC key in the HSM is on the curve " + curve_name(oid.get()) +
                   ". Secure Boot V2 signs with EC keys on P-192, P-256 and P-384 only.");
}

// The result points at the pss member of this object, so the object must stay where it is until
// C_SignInit has read the mechanism. ECDSA takes no parameters, hence the null pointer and zero
// length.
CK_MECHANISM SigningMechanism::mechanism() {
  if (type == CKM_RSA_PKCS_PSS) return {type, &pss, sizeof pss};
  return {type, nullptr, 0};
}

std::optional<SigningMechanism> get_mechanism(CK_KEY_TYPE key_type) {
  switch (key_type) {
    case CKK_RSA:
      // This mechanism signs a finished digest, and the hash named in its parameters must be the
      // one that made the digest. It is fixed to SHA-256, which is why an RSA key never gets a
      // SHA-384 digest in sign_with_key.
      return SigningMechanism{CKM_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, 32}};
    case CKK_EC:
      return SigningMechanism{CKM_ECDSA, {}};
    default:
      return std::nullopt;
  }
}

// Takes the DER wrapper off by hand and lets OpenSSL judge the point inside. An uncompressed P-256
// point arrives as 0x04, 0x41 and 65 bytes: the tag, the length, and then the point, which itself
// starts with 0x04.
PkeyPtr ec_key_from_ec_point(ByteView ec_point, EcCurve curve) {
  const SupportedCurve& on = supported_curve(curve);
  if (ec_point.empty()) throw ValueError("Invalid EC_POINT encoding. The attribute is empty.");
  if (ec_point[0] != 0x04) {
    throw ValueError("Invalid EC_POINT encoding. Wanted type 'octetstring' (0x04), got " + hex_byte(ec_point[0]) + ".");
  }
  // One length byte below 0x80 is enough for the supported curves: the longest uncompressed point,
  // on P-384, has 97 bytes (0x61). The size test comes first so that the second byte exists before
  // it is read.
  if (ec_point.size() < 2 || ec_point[1] >= 0x80) {
    throw ValueError("Invalid EC_POINT encoding. The octet string has no short-form length.");
  }
  const std::size_t length = ec_point[1];
  // Checked before the subspan below, which requires that many bytes to be present.
  if (ec_point.size() - 2 < length) {
    throw ValueError("Invalid EC_POINT encoding. The octet string is shorter than its length.");
  }
  const ByteView point = ec_point.subspan(2, length);
  const Ossl<OSSL_PARAM_BLD> builder(ossl_check(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
  ossl_check(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, on.group_name, 0),
             "OSSL_PARAM_BLD_push_utf8_string");
  ossl_check(OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
             "OSSL_PARAM_BLD_push_octet_string");
  PkeyPtr key = public_key_from_params("EC", builder.get(), "EC public key");
  bool valid = key != nullptr;
  if (valid) {
    // The import and the public check are both needed for a yes: the first has to accept the
    // encoding, the second confirms that the key is a valid one for the curve. A null key skips
    // the check, which needs a key to work on.
    const Ossl<EVP_PKEY_CTX> check(ossl_check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), "EC check"));
    valid = EVP_PKEY_public_check(check.get()) == 1;
  }
  if (!valid) {
    openssl_errors();  // the reasons are summed up by the message
    throw ValueError("Invalid EC_POINT encoding. The content is no point on the curve " + std::string(on.name) + ".");
  }
  return key;
}

// Only PKCS#11 failures are turned into an exit here. A ValueError about the point or a FatalError
// about the curve passes through to the caller with its own message.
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
      case CKK_EC: {
        // The curve is settled before the point is read, because the point can only be decoded on
        // a known curve; an unsupported curve ends the run at this step.
        const EcCurve curve = ec_curve_from_params(get_attribute(session, object, CKA_EC_PARAMS));
        key = ec_key_from_ec_point(get_attribute(session, object, CKA_EC_POINT), curve);
        break;
      }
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

namespace {

// Signs the digest that digest_of makes for the key's hash kind (true: SHA-384).
Bytes sign_with_key(const Pkcs11Session& session, CK_OBJECT_HANDLE private_key,
                    const std::function<Bytes(bool sha384)>& digest_of) {
  log::print("Signing payload using the HSM...");
  std::string info;
  // Declared outside the try block because the encoding step after it still needs the key type and
  // the signature.
  CK_KEY_TYPE key_type = 0;
  Bytes signature;
  try {
    key_type = get_key_type(session, private_key);
    std::optional<SigningMechanism> mechanism = get_mechanism(key_type);
    if (!mechanism) {
      log::error("Invalid signing key mechanism.");
      throw ExitRequest(1);
    }
    // The curve decides the digest, and a key on a curve the chip cannot check is refused
    // before it signs anything.
    const bool sha384 =
        key_type == CKK_EC && ec_curve_from_params(get_attribute(session, private_key, CKA_EC_PARAMS)) == EcCurve::P384;
    info = pkcs11_mechanism_name(mechanism->type);
    // The digest is made only after the key type and curve have been accepted, since the curve
    // decides which hash is used.
    const Bytes digest = digest_of(sha384);
    // Points into the mechanism object above, which therefore has to stay alive and unchanged
    // until sign_init returns.
    CK_MECHANISM ck_mechanism = mechanism->mechanism();
    pkcs11_check(session.api->sign_init(session.handle, &ck_mechanism, private_key));
    // The first C_Sign has a null buffer and only asks for the length. It leaves the signing
    // operation active, so the second call needs no new C_SignInit.
    CK_ULONG size = 0;
    pkcs11_check(
        session.api->sign(session.handle, digest.data(), static_cast<CK_ULONG>(digest.size()), nullptr, &size));
    signature.resize(size);
    pkcs11_check(session.api->sign(session.handle, digest.data(), static_cast<CK_ULONG>(digest.size()),
                                   signature.data(), &size));
    // The length given first may be an upper bound. The second call reports the real one, and
    // bytes beyond it would spoil the split into r and s.
    signature.resize(std::min<std::size_t>(size, signature.size()));
  } catch (const Pkcs11Error& e) {
    handle_exceptions(e, info);
    log::error("Payload signing failed.");
    throw ExitRequest(1);
  }
  if (!signature.empty()) log::print("Signature generation successful.");
  if (key_type == CKK_EC) {
    if (signature.empty() || signature.size() % 2 != 0) {
      // There is no r and s to encode; an RSA signature goes on and fails its verification.
      log::error(signature.empty() ? "The HSM returned an empty signature."
                                   : "The HSM returned an ECDSA signature of odd length (" +
                                         std::to_string(signature.size()) + " bytes), which is not r and s.");
      log::error("Payload signing failed.");
      throw ExitRequest(1);
    }
    // Only ECDSA signatures are re-encoded; an RSA signature is returned just as the token made
    // it.
    signature = der_ecdsa_signature(signature);
  }
  return signature;
}

}  // namespace

Bytes sign_payload(const Pkcs11Session& session, CK_OBJECT_HANDLE private_key, ByteView payload) {
  // The lambda holds a view, not a copy. That is enough because it is called before sign_with_key
  // returns, while the payload is still there.
  return sign_with_key(session, private_key,
                       [payload](bool sha384) { return sha384 ? _sha384_digest(payload) : _sha256_digest(payload); });
}

// The hash kind is ignored because the digest already exists. The caller answers for its length:
// 48 bytes for an EC key on P-384, 32 bytes for the other keys.
Bytes sign_digest(const Pkcs11Session& session, CK_OBJECT_HANDLE private_key, ByteView digest) {
  return sign_with_key(session, private_key, [digest](bool) { return Bytes(digest.begin(), digest.end()); });
}

std::vector<InputFile> extract_pubkey_from_hsm(const HsmConfig& config) {
  const Pkcs11Session session = establish_session(config);
  const PkeyPtr key = get_pubkey(session, config);
  // The key is an OpenSSL object by now and no longer depends on the token, so the session can end
  // before the PEM text is written.
  close_connection(session);
  std::vector<InputFile> files;
  files.push_back(InputFile::in_memory(pem_public_key(key.get())));
  return files;
}

std::vector<InputFile> generate_signature_using_hsm(const HsmConfig& config, ByteView contents) {
  const Pkcs11Session session = establish_session(config);
  // The private key handle belongs to the open session, so it is looked up and used between
  // establishing and closing it.
  const CK_OBJECT_HANDLE private_key = get_privkey_info(session, config);
  Bytes signature = sign_payload(session, private_key, contents);
  close_connection(session);
  std::vector<InputFile> files;
  files.push_back(InputFile::in_memory(std::move(signature)));
  return files;
}

std::vector<InputFile> generate_signature_over_digest_using_hsm(const HsmConfig& config, ByteView digest) {
  const Pkcs11Session session = establish_session(config);
  const CK_OBJECT_HANDLE private_key = get_privkey_info(session, config);
  // Differs from generate_signature_using_hsm in this step only: the input goes to the token as it
  // is, without being hashed here.
  Bytes signature = sign_digest(session, private_key, digest);
  close_connection(session);
  std::vector<InputFile> files;
  files.push_back(InputFile::in_memory(std::move(signature)));
  return files;
}

}  // namespace tarnsecure
