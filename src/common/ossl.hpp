// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>

namespace tarnsecure {

// One deleter for every OpenSSL object the program holds.
struct OsslDeleter {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_MAC* p) const noexcept { EVP_MAC_free(p); }
  void operator()(EVP_MAC_CTX* p) const noexcept { EVP_MAC_CTX_free(p); }
  void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
  void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
  void operator()(BN_MONT_CTX* p) const noexcept { BN_MONT_CTX_free(p); }
  void operator()(BIO* p) const noexcept { BIO_free_all(p); }
  void operator()(EC_GROUP* p) const noexcept { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const noexcept { EC_POINT_clear_free(p); }
  void operator()(ECDSA_SIG* p) const noexcept { ECDSA_SIG_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
  void operator()(ASN1_OBJECT* p) const noexcept { ASN1_OBJECT_free(p); }
};

template <class T>
using Ossl = std::unique_ptr<T, OsslDeleter>;

using PkeyPtr = Ossl<EVP_PKEY>;
using BignumPtr = Ossl<BIGNUM>;

// The texts of OpenSSL's error queue, which is emptied.
std::string openssl_errors();

// Raises an internal error naming the failed OpenSSL call and the queued reasons.
[[noreturn]] void throw_openssl_error(const std::string& what);

// Checks the result of an OpenSSL call that returns 1 (or a positive value) on success.
inline void ossl_check(int result, const char* what) {
  if (result <= 0) throw_openssl_error(what);
}

template <class T>
T* ossl_check(T* result, const char* what) {
  if (result == nullptr) throw_openssl_error(what);
  return result;
}

}  // namespace tarnsecure
