// SPDX-License-Identifier: Apache-2.0
// Keys, key digests and the Secure Boot V1 bootloader digest, as requests: the command line and
// programs alike come through here.

#include <memory>
#include <stdexcept>
#include <variant>

#include "api/files_impl.hpp"
#include "common/errors.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "secure_boot_v1/bootloader_digest.hpp"
#include "tarn_hsm_sign/hsm.hpp"
#include "tarnsecure/api.hpp"

namespace tarnsecure {
namespace {

// RSA has no curve, so rsa3072 maps to Other; the ECDSA schemes map to the curve of their size. A
// value outside the enumerators falls out of the switch and throws.
EcCurve curve_of(Scheme scheme) {
  switch (scheme) {
    case Scheme::rsa3072:
      return EcCurve::Other;
    case Scheme::ecdsa192:
      return EcCurve::P192;
    case Scheme::ecdsa256:
      return EcCurve::P256;
    case Scheme::ecdsa384:
      return EcCurve::P384;
  }
  throw std::invalid_argument("unknown signing scheme");
}

// The scheme of a new key: V1 keys are ECDSA P-256 keys, V2 keys RSA-3072 unless chosen.
Scheme new_key_scheme(const GenerateSigningKeyRequest& request) {
  // By case: v1 with no scheme or with ecdsa256 gives ecdsa256, v1 with rsa3072 throws, v2 with no
  // scheme gives rsa3072, and v2 with ecdsa384 keeps it.
  if (request.version == SchemeVersion::v1) {
    if (request.scheme && *request.scheme != Scheme::ecdsa256) throw FatalError("ERROR: V1 only supports ECDSA256.");
    return Scheme::ecdsa256;
  }
  return request.scheme.value_or(Scheme::rsa3072);
}

// The public key of a key that a token holds; the session ends with this call.
PkeyPtr token_public_key(const std::string& uri, MessageSink& messages) {
  const std::unique_ptr<TokenKey> key = find_token_key(uri, messages);
  // key is destroyed on return, so the caller gets a duplicate that it owns and that outlives the
  // token key.
  return PkeyPtr(EVP_PKEY_dup(key->public_key()));
}

}  // namespace

// The scheme goes back in the result because request.scheme may be empty: the caller learns which
// default was taken.
GeneratedSigningKey generate_signing_key(const GenerateSigningKeyRequest& request, MessageSink& messages) {
  return as_typed_errors([&] {
    // An existing file is refused before the scheme is looked at, as the command has it.
    refuse_existing_key_file(request.keyfile);
    const Scheme scheme = new_key_scheme(request);
    generate_signing_key(curve_of(scheme), request.keyfile, messages);
    return GeneratedSigningKey{.scheme = scheme};
  });
}

Bytes generate_signing_key_v2(Scheme scheme) {
  return as_typed_errors([&] {
    // The temporary key object lives to the end of this statement, so the pointer from get() holds
    // while the PEM is made.
    const SecretBytes pem = private_key_pem(generate_signing_key_object(curve_of(scheme)).get());
    return Bytes(pem.begin(), pem.end());
  });
}

ExtractedPublicKey extract_public_key(const ExtractPublicKeyRequest& request, MessageSink& messages) {
  return as_typed_errors([&] {
    OutputFile& output = request.public_key.impl().file();
    if (const auto* token = std::get_if<TokenUri>(&request.key)) {
      // Checked before the token is looked up, so a wrong version fails without opening a session.
      if (request.version != SchemeVersion::v2) {
        throw FatalError("A pkcs11: URI names a Secure Boot V2 key: use --version 2.");
      }
      // The PEM is complete before the first write, so a token failure leaves the output
      // unwritten.
      ExtractedPublicKey result{.public_key = public_key_pem(token_public_key(token->uri, messages).get())};
      output.write(result.public_key);
      // Commits the OutputFile itself, lent or owned, unlike Impl::commit(); the progress line
      // follows, so that it is sent only once the commit has succeeded.
      output.commit();
      messages.progress("The token key's public key extracted to \"" + output.name() + "\".");
      return result;
    }
    const PublicKeyForm form = request.version == SchemeVersion::v1 ? PublicKeyForm::v1_raw : PublicKeyForm::v2_pem;
    return ExtractedPublicKey{
        .public_key = extract_public_key(form, std::get<Input>(request.key).impl().file(), output, messages)};
  });
}

PublicKeyDigest digest_public_key(const PublicKeyDigestRequest& request, MessageSink& messages) {
  return as_typed_errors([&] {
    OutputFile& output = request.digest.impl().file();
    if (const auto* token = std::get_if<TokenUri>(&request.key)) {
      // The key is found and hashed before the progress line, so a token that fails is not
      // announced as being written.
      PublicKeyDigest result{.digest = sbv2_public_key_digest(token_public_key(token->uri, messages).get())};
      messages.progress("Writing the public key digest of the token key to \"" + output.name() + "\".");
      output.write(result.digest);
      output.commit();
      return result;
    }
    return PublicKeyDigest{.digest =
                               digest_sbv2_public_key(std::get<Input>(request.key).impl().file(), output, messages)};
  });
}

Bytes public_key_digest_v2(ByteView public_key_pem) {
  return as_typed_errors([&] { return sbv2_public_key_digest(parse_sbv2_public_key(public_key_pem).get()); });
}

void digest_private_key(const PrivateKeyDigestRequest& request, MessageSink& messages) {
  as_typed_errors([&] {
    // bits192 gives 192 and any other value gives 256.
    const std::int64_t bits = request.length == PrivateKeyDigestLength::bits192 ? 192 : 256;
    digest_private_key(request.key.impl().file(), bits, request.digest.impl().file(), messages);
  });
}

BootloaderDigest digest_secure_bootloader(const BootloaderDigestRequest& request, MessageSink& messages) {
  return as_typed_errors([&] {
    // A null iv stands for a request without one. Otherwise the pointer refers to the file behind
    // request.iv, which the request keeps for the whole call.
    InputFile* iv = request.iv ? &request.iv->impl().file() : nullptr;
    return BootloaderDigest{.output = digest_secure_bootloader(request.key.impl().file(), request.output, iv,
                                                               request.image.impl().file(), messages)};
  });
}

}  // namespace tarnsecure
