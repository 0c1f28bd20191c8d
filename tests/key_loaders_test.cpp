// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <functional>
#include <map>

#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "support/test_support.hpp"

namespace tarnsecure {
namespace {

using test::shell;
using test::test_key;

constexpr const char* WRONG_CURVE_V1 =
    "Signing key uses incorrect curve. VELD Secure Boot only supports NIST256p (openssl calls this curve "
    "'prime256v1').";
constexpr const char* WRONG_CURVE_V2 =
    "Key file uses incorrect curve. Secure Boot V2 + ECDSA only supports NIST192p, NIST256p, NIST384p (aka "
    "prime192v1 / secp192r1, prime256v1 / secp256r1, secp384r1).";
constexpr const char* OTHER_CURVE = "Supports NIST192p, NIST256p and NIST384p keys only.";
constexpr const char* NOT_ECDSA_PRIVATE =
    "Incorrect ECDSA private key specified. Please check algorithm and/or format.";
constexpr const char* NOT_ECDSA_PUBLIC = "Incorrect ECDSA public key specified. Please check algorithm and/or format.";
constexpr const char* NO_MARKER =
    "Verification key does not appear to be an RSA Private or Public key in PEM format. Unsupported.";
constexpr const char* UNSUPPORTED_SIGNING = "Unsupported signing key for Secure Boot V2.";
constexpr const char* UNSUPPORTED_PUBLIC = "Unsupported public key for Secure Boot V2.";
constexpr const char* RSA_2048 = "Key file has length 2048 bits. Secure boot v2 only supports RSA-3072.";
constexpr const char* RSA_4096 = "Key file has length 4096 bits. Secure boot v2 only supports RSA-3072.";
const std::string DAMAGED_PUBLIC(DAMAGED_PUBLIC_KEY);
// Refusals that are not a FatalError of a fixed text.
constexpr const char* PASS_PHRASE = "protected by a pass phrase";
constexpr const char* NOT_DESERIALIZED = "Could not deserialize key data.";

enum class Loader { EcdsaAny, V1Signing, V1Verifying, V2Signing, V2Public, V2Get };

const char* loader_name(Loader loader) {
  switch (loader) {
    case Loader::EcdsaAny:
      return "load_ecdsa_signing_key";
    case Loader::V1Signing:
      return "load_v1_signing_key";
    case Loader::V1Verifying:
      return "load_v1_public_key";
    case Loader::V2Signing:
      return "load_sbv2_signing_key";
    case Loader::V2Public:
      return "load_sbv2_public_key";
    case Loader::V2Get:
      return "read_sbv2_public_key";
  }
  return "";
}

PkeyPtr load(Loader loader, const std::string& path) {
  InputFile file = InputFile::open(path);
  switch (loader) {
    case Loader::EcdsaAny:
      return load_ecdsa_signing_key(file);
    case Loader::V1Signing:
      return load_v1_signing_key(file);
    case Loader::V1Verifying:
      return load_v1_public_key(file);
    case Loader::V2Signing:
      return load_sbv2_signing_key(file.read_all());
    case Loader::V2Public:
      return load_sbv2_public_key(file.read_all());
    case Loader::V2Get:
      return read_sbv2_public_key(file);
  }
  return nullptr;
}

// A PEM file with its body cut after the first line: the marker is there, the key is not.
std::string damaged(const std::string& pem) {
  const auto all = test::lines(pem);
  return all.front() + "\n" + all.at(1) + "\n" + all.back() + "\n";
}

// Key files in the forms the openssl command writes, made on demand by name:
//   "p256", "rsa3072-pub", ...   the shared test keys (traditional private, SubjectPublicKeyInfo)
//   "pkcs8:<key>"                the private key as unencrypted PKCS#8
//   "enc-pkcs8:<key>"            PKCS#8 encrypted with a pass phrase
//   "enc-trad:<key>"             traditional form encrypted with a pass phrase
//   "rsapub:<key>"               the PKCS#1 public key (RSA PUBLIC KEY)
//   "params:p256"                a new P-256 key preceded by its EC PARAMETERS block
//   "both:<private>+<public>"    a private key block followed by a public key block
//   "damaged:<key>"              the key's PEM with its body cut short
//   "empty"                      an empty file
class KeyFiles {
 public:
  std::string path(const std::string& id) {
    if (auto found = made_.find(id); found != made_.end()) return found->second;
    const std::string file = dir_ / ("key" + std::to_string(++files_) + ".pem");
    const auto colon = id.find(':');
    const std::string kind = colon == std::string::npos ? "" : id.substr(0, colon);
    const std::string base = colon == std::string::npos ? id : id.substr(colon + 1);
    if (id == "empty") {
      test::write_file(file, std::string_view{});
    } else if (kind.empty()) {
      return made_.emplace(id, test_key(id)).first->second;
    } else if (kind == "pkcs8") {
      shell("openssl pkey -in '" + path(base) + "' -out '" + file + "'");
    } else if (kind == "enc-pkcs8") {
      shell("openssl pkey -in '" + path(base) + "' -aes256 -passout pass:secret -out '" + file + "'");
    } else if (kind == "enc-trad") {
      const std::string tool = base.starts_with("rsa") ? "rsa -traditional" : "ec";
      shell("openssl " + tool + " -in '" + path(base) + "' -aes256 -passout pass:secret -out '" + file +
            "' 2>/dev/null");
    } else if (kind == "rsapub") {
      shell("openssl rsa -in '" + path(base) + "' -RSAPublicKey_out -out '" + file + "' 2>/dev/null");
    } else if (kind == "params") {
      shell("openssl ecparam -name prime256v1 -genkey -out '" + file + "'");
    } else if (kind == "both") {
      const auto plus = base.find('+');
      shell("cat '" + path(base.substr(0, plus)) + "' '" + path(base.substr(plus + 1)) + "' > '" + file + "'");
    } else if (kind == "damaged") {
      const Bytes pem = test::read_file(path(base));
      test::write_file(file, damaged(std::string(pem.begin(), pem.end())));
    } else {
      throw std::invalid_argument("unknown key form " + id);
    }
    return made_.emplace(id, file).first->second;
  }

  // The SubjectPublicKeyInfo file of the same key.
  std::string public_of(const std::string& id) {
    std::string base = id.substr(id.find(':') + 1);
    if (id.starts_with("both:")) base = base.substr(0, base.find('+'));
    if (base.ends_with("-pub")) base.resize(base.size() - 4);
    if (!id.starts_with("params:")) return test_key(base + "-pub");
    const std::string file = dir_ / ("key" + std::to_string(++files_) + "-pub.pem");
    shell("openssl pkey -in '" + path(id) + "' -pubout -out '" + file + "'");
    return file;
  }

 private:
  test::TempDir dir_;
  std::map<std::string, std::string> made_;
  int files_ = 0;
};

KeyFiles& key_files() {
  static KeyFiles files;
  return files;
}

bool has_private_part(const EVP_PKEY* key) {
  BIGNUM* value = nullptr;
  const char* name = EVP_PKEY_is_a(key, "RSA") ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY;
  const bool found = EVP_PKEY_get_bn_param(key, name, &value) == 1;
  BN_clear_free(value);
  return found;
}

struct Refusal {
  Loader loader;
  std::string key;
  std::string message;  // the exact text of a FatalError, or a part of the text of the other refusals
};

TEST(KeyLoader, RefusalsCarryTheirMessages) {
  const std::vector<Refusal> refusals = {
      // RSA modulus sizes other than 3072
      {Loader::V2Signing, "rsa2048", RSA_2048},
      {Loader::V2Signing, "rsa4096", RSA_4096},
      {Loader::V2Public, "rsa2048-pub", RSA_2048},
      {Loader::V2Get, "rsa2048", RSA_2048},
      {Loader::V2Get, "rsa4096-pub", RSA_4096},
      // Curves the chip does not have
      {Loader::V2Signing, "p521", WRONG_CURVE_V2},
      {Loader::V2Signing, "secp256k1", WRONG_CURVE_V2},
      {Loader::V2Public, "p521-pub", WRONG_CURVE_V2},
      {Loader::V2Get, "secp256k1-pub", WRONG_CURVE_V2},
      {Loader::V2Get, "pkcs8:p521", WRONG_CURVE_V2},
      {Loader::EcdsaAny, "p521", OTHER_CURVE},
      {Loader::V1Signing, "p521", OTHER_CURVE},
      {Loader::V1Signing, "secp256k1", OTHER_CURVE},
      // Secure Boot V1 takes P-256 only
      {Loader::V1Signing, "p384", WRONG_CURVE_V1},
      {Loader::V1Signing, "p192", WRONG_CURVE_V1},
      {Loader::V1Verifying, "p384-pub", WRONG_CURVE_V1},
      {Loader::V1Verifying, "secp256k1-pub", WRONG_CURVE_V1},
      // Other algorithms
      {Loader::V2Signing, "ed25519", UNSUPPORTED_SIGNING},
      {Loader::V2Get, "ed25519", UNSUPPORTED_SIGNING},
      {Loader::V2Public, "ed25519-pub", UNSUPPORTED_PUBLIC},
      {Loader::V2Get, "ed25519-pub", UNSUPPORTED_PUBLIC},
      {Loader::V1Signing, "ed25519", NOT_ECDSA_PRIVATE},
      {Loader::V1Signing, "rsa3072", NOT_ECDSA_PRIVATE},
      {Loader::V1Verifying, "rsa3072-pub", NOT_ECDSA_PUBLIC},
      // Empty file
      {Loader::V2Get, "empty", NO_MARKER},
      {Loader::V1Signing, "empty", NOT_ECDSA_PRIVATE},
      {Loader::EcdsaAny, "empty", NOT_ECDSA_PRIVATE},
      {Loader::V1Verifying, "empty", NOT_ECDSA_PUBLIC},
      {Loader::V2Signing, "empty", NOT_DESERIALIZED},
      {Loader::V2Public, "empty", DAMAGED_PUBLIC},
      // A damaged body behind each marker
      {Loader::V2Get, "damaged:rsa3072", NOT_DESERIALIZED},
      {Loader::V2Get, "damaged:p256", NOT_DESERIALIZED},
      {Loader::V2Get, "damaged:pkcs8:p256", NOT_DESERIALIZED},
      {Loader::V2Get, "damaged:p256-pub", DAMAGED_PUBLIC},
      {Loader::V1Signing, "damaged:p256", NOT_ECDSA_PRIVATE},
      {Loader::V1Verifying, "damaged:p256-pub", NOT_ECDSA_PUBLIC},
      // No marker of the four: PKCS#1 public key, encrypted PKCS#8
      {Loader::V2Get, "rsapub:rsa3072", NO_MARKER},
      {Loader::V1Verifying, "rsapub:rsa3072", NOT_ECDSA_PUBLIC},
      {Loader::V2Get, "enc-pkcs8:p256", NO_MARKER},
      // Keys under a pass phrase are refused, never prompted for
      {Loader::V1Signing, "enc-pkcs8:p256", PASS_PHRASE},
      {Loader::V1Signing, "enc-trad:p256", PASS_PHRASE},
      {Loader::V2Signing, "enc-pkcs8:rsa3072", PASS_PHRASE},
      {Loader::V2Get, "enc-trad:rsa3072", PASS_PHRASE},
      // The other half of the pair
      {Loader::V1Signing, "p256-pub", NOT_ECDSA_PRIVATE},
      {Loader::V1Verifying, "p256", NOT_ECDSA_PUBLIC},
      {Loader::V2Signing, "p256-pub", NOT_DESERIALIZED},
      {Loader::V2Public, "p256", DAMAGED_PUBLIC},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(std::string(loader_name(refusal.loader)) + " with " + refusal.key);
    const std::string path = key_files().path(refusal.key);
    try {
      load(refusal.loader, path);
      ADD_FAILURE() << "the key was accepted";
    } catch (const FatalError& e) {
      if (refusal.message == PASS_PHRASE) {
        EXPECT_NE(std::string(e.what()).find(PASS_PHRASE), std::string::npos) << e.what();
      } else {
        EXPECT_EQ(e.what(), refusal.message);
      }
    } catch (const ValueError& e) {
      // Reported at the top as an unexpected error, with the note about the key reader.
      EXPECT_EQ(refusal.message, NOT_DESERIALIZED) << e.what();
      EXPECT_NE(std::string(e.what()).find(NOT_DESERIALIZED), std::string::npos) << e.what();
    }
  }
}

struct Acceptance {
  Loader loader;
  std::string key;
};

TEST(KeyLoader, AcceptsEveryFormTheOpensslCommandWrites) {
  const std::vector<Acceptance> acceptances = {
      {Loader::V2Signing, "rsa3072"},
      {Loader::V2Signing, "pkcs8:rsa3072"},
      {Loader::V2Signing, "p192"},
      {Loader::V2Signing, "p256"},
      {Loader::V2Signing, "pkcs8:p384"},
      {Loader::V2Public, "rsa3072-pub"},
      {Loader::V2Public, "p192-pub"},
      {Loader::V2Public, "p256-pub"},
      {Loader::V2Public, "p384-pub"},
      {Loader::V2Get, "rsa3072"},
      {Loader::V2Get, "pkcs8:rsa3072"},
      {Loader::V2Get, "rsa3072-pub"},
      {Loader::V2Get, "p384"},
      {Loader::V2Get, "pkcs8:p192"},
      {Loader::V2Get, "p256-pub"},
      {Loader::EcdsaAny, "p192"},
      {Loader::EcdsaAny, "pkcs8:p384"},
      {Loader::V1Signing, "p256"},
      {Loader::V1Signing, "pkcs8:p256"},
      {Loader::V1Signing, "params:p256"},
      {Loader::V1Verifying, "p256-pub"},
      // A private key block wins over a public key block in the same file, whatever key that holds.
      {Loader::V2Get, "both:p256+p384-pub"},
  };
  for (const Acceptance& acceptance : acceptances) {
    SCOPED_TRACE(std::string(loader_name(acceptance.loader)) + " with " + acceptance.key);
    PkeyPtr key;
    try {
      key = load(acceptance.loader, key_files().path(acceptance.key));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "refused: " << e.what();
      continue;
    }
    ASSERT_TRUE(key);
    InputFile public_file = InputFile::open(key_files().public_of(acceptance.key));
    const PkeyPtr expected = load_sbv2_public_key(public_file.read_all());
    EXPECT_EQ(EVP_PKEY_eq(key.get(), expected.get()), 1) << "not the key of the file";
    const bool private_loader = acceptance.loader == Loader::EcdsaAny || acceptance.loader == Loader::V1Signing ||
                                acceptance.loader == Loader::V2Signing;
    EXPECT_EQ(has_private_part(key.get()), private_loader);
  }
}

TEST(KeyLoader, UnreadableKeyTextEndsWithStatusOneAndTheNote) {
  // Through the program's failure reporting: the reader's failure is no FatalError.
  test::TempDir dir;
  const std::string out = dir / "public.pem";
  const auto result =
      test::run_cli({"extract-public-key", "--version", "2", "--keyfile", key_files().path("damaged:pkcs8:p256"), out});
  EXPECT_EQ(result.status, 1);
  const auto err = test::lines(result.err);
  ASSERT_EQ(err.size(), 2U) << result.err;
  EXPECT_EQ(err[0],
            "Note: This error originates from the cryptography module. It is likely not a problem with tarnsecure, "
            "please make sure you are using a compatible OpenSSL backend.");
  EXPECT_TRUE(err[1].starts_with("ValueError: Could not deserialize key data.")) << err[1];
  EXPECT_FALSE(test::exists(out));
}

// A public-key file whose PEM text is damaged or cut short is bad input, as a file with no key
// at all is: status 2 and a message that says what is wrong with it, from every command that
// reads a public key.
TEST(KeyLoader, DamagedPublicKeyIsBadInputLikeGarbage) {
  test::TempDir dir;
  test::write_file(dir / "data.bin", Bytes(8192, 0xFF));
  test::shell("head -n 2 '" + key_files().path("p256-pub") + "' > '" + (dir / "truncated.pem") + "'");
  test::write_file(dir / "garbage.pem", std::string_view("no key here\n"));
  struct Case {
    std::string key;
    std::vector<std::string> command;  // the key file follows
    std::string message;
  };
  const std::string damaged = key_files().path("damaged:p256-pub");
  const std::vector<Case> cases = {
      {dir / "truncated.pem", {"verify-signature", "-v", "2", "-k"}, DAMAGED_PUBLIC},
      {damaged, {"verify-signature", "-v", "2", "-k"}, DAMAGED_PUBLIC},
      {dir / "truncated.pem", {"verify-signature", "-v", "1", "-k"}, DAMAGED_PUBLIC},
      {dir / "truncated.pem", {"digest-sbv2-public-key", "-o", dir / "digest.bin", "-k"}, DAMAGED_PUBLIC},
      {dir / "garbage.pem", {"verify-signature", "-v", "2", "-k"}, NO_MARKER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.front() + " " + c.command.at(2) + " " + c.key);
    std::vector<std::string> args = c.command;
    args.push_back(c.key);
    if (c.command.front() == "verify-signature") args.push_back(dir / "data.bin");
    const auto result = test::run_cli(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("A fatal error occurred: " + c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Note:"), std::string::npos) << result.err;
  }
  EXPECT_FALSE(test::exists(dir / "digest.bin"));
}

TEST(KeyLoader, PassPhraseProtectedKeyIsRefusedWithoutPrompting) {
  // The real program, with a pass phrase waiting on its standard input that it must not read.
  test::TempDir dir;
  const std::string out = dir / "public.bin";
  const auto result =
      test::run_exe({"extract-public-key", "--keyfile", key_files().path("enc-trad:p256"), out}, "secret\n");
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find(PASS_PHRASE), std::string::npos) << result.err;
  EXPECT_FALSE(test::exists(out));
}

}  // namespace
}  // namespace tarnsecure
