// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <functional>

#include "common/digest.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "secure_boot_v1/secure_boot_v1.hpp"
#include "support/test_support.hpp"

namespace tarnsecure {
namespace {

using test::lines;
using test::read_file;
using test::run_cli;
using test::shell;
using test::TempDir;
using test::test_key;

// Runs the tool's key commands (generate-signing-key, extract-public-key, digest-private-key)
// through run_cli and compares the files and messages they leave with what the openssl command
// shows for the same keys. Tests that write do so in a TempDir of their own. After a successful
// run result_lines strips the banner, and after a refusal fatal_message strips the error prefix,
// so that the texts are compared whole. Some tests also call the key loaders and the V1 signing
// functions directly, to show that the written files can be used.
constexpr const char* BANNER_PREFIX = "tarnsecure v";
constexpr const char* WRONG_CURVE_V1 =
    "Signing key uses incorrect curve. VELD Secure Boot only supports NIST256p (openssl calls this curve "
    "'prime256v1').";

// POSIX only: file modes.
#if !defined(_WIN32)
unsigned permissions(const std::string& path) {
  // Zeroed, because EXPECT_EQ does not stop the function: if stat fails, the result is 0 and not
  // an indeterminate value.
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Drops the file type bits and keeps the mode bits: 0100600 for a regular file becomes 0600.
  return info.st_mode & 07777;
}
#endif

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Single quotes keep the shell from splitting or expanding the path. The path itself must not
// contain a single quote.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

// The lines a run printed after the banner.
std::vector<std::string> result_lines(const test::RunResult& result) {
  auto all = lines(result.out);
  EXPECT_FALSE(all.empty());
  // EXPECT_FALSE above records a failure but carries on, so front() and erase() need this check
  // when nothing was printed.
  if (!all.empty()) {
    EXPECT_TRUE(all.front().starts_with(BANNER_PREFIX)) << all.front();
    all.erase(all.begin());
  }
  return all;
}

// The message without its prefix and final newline. Callers compare it with EXPECT_EQ, so
// additional text on the error stream fails the test too.
std::string fatal_message(const test::RunResult& result) {
  const std::string prefix = "\nA fatal error occurred: ";
  EXPECT_TRUE(result.err.starts_with(prefix)) << result.err;
  // substr throws when the start lies past the end. With the start clamped, an error text shorter
  // than the prefix gives an empty message and an ordinary test failure.
  std::string message = result.err.substr(std::min(prefix.size(), result.err.size()));
  if (message.ends_with('\n')) message.pop_back();
  return message;
}

// The SEC 1 private key octets as the openssl command shows them (always the full 32 bytes on P-256).
Bytes scalar_by_openssl(const std::string& keyfile) {
  // Takes the first OCTET STRING only, which is the scalar in the traditional EC form. In PKCS#8
  // the first one wraps the whole key structure, so the key file must be in the traditional form.
  const std::string hex = shell("openssl asn1parse -in " + quoted(keyfile) +
                                " | sed -n 's/.*OCTET STRING *\\[HEX DUMP\\]://p' | head -n 1");
  Bytes out;
  // Two hex digits make one byte, so "00A1" gives 0x00, 0xA1. Comparing i + 1 with the size keeps
  // an empty result from underflowing and ignores a single digit at the end.
  for (std::size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The SubjectPublicKeyInfo that the openssl command writes for a key file.
Bytes public_pem_by_openssl(const std::string& keyfile, const std::string& out) {
  shell("openssl pkey -in " + quoted(keyfile) + " -pubout -out " + quoted(out));
  return read_file(out);
}

// A P-256 key, made by OpenSSL, for which the test holds: to reach keys whose coordinates or
// scalar have leading zero bytes. Written in the traditional PEM form.
std::string crafted_p256_key(const std::string& path, const std::function<bool(const EVP_PKEY*)>& wanted) {
  // About one key in 256 has a given number shorter than 32 bytes, so this many attempts
  // practically always find one while the loop still ends if the condition can never hold.
  for (int attempt = 0; attempt < 100000; ++attempt) {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key || !wanted(key.get())) continue;
    Ossl<BIO> bio(BIO_new_file(path.c_str(), "w"));
    // No cipher and no pass phrase: the key is written unencrypted, so the commands can read it
    // without asking. The BIO closes the file when the function returns, before the caller uses
    // the path.
    EXPECT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    return path;
  }
  // Records the failure without leaving the test. The path is still returned, but no file was
  // written there.
  ADD_FAILURE() << "no such key found";
  return path;
}

// The length of a key number without its leading zero bytes: a coordinate that begins 00 FF counts
// as 31 bytes, not 32.
int bytes_of(const EVP_PKEY* key, const char* param) {
  // Must start as null, which makes OpenSSL allocate the number. It then belongs to this function.
  BIGNUM* value = nullptr;
  EVP_PKEY_get_bn_param(key, param, &value);
  const int size = BN_num_bytes(value);
  // Wiped as well as freed, since the number may be the private scalar.
  BN_clear_free(value);
  return size;
}

// ---- generate-signing-key ----

struct Generated {
  // Placed between the subcommand and the key file. Either empty or with the version number as its
  // second element, which the choice of loader below relies on.
  std::vector<std::string> options;
  std::string label;      // PEM label of the file
  std::string shown;      // what `openssl pkey -text` must show
  std::string algorithm;  // for the message
};

TEST(KeyGen, WritesEachSchemeAsTraditionalPemThatOpensslAndTheLoadersRead) {
  // The first row shows the defaults, version 1 with P-256, and the row with "-v 2" alone shows
  // that version 2 defaults to RSA 3072.
  const std::vector<Generated> cases = {
      {{}, "EC PRIVATE KEY", "ASN1 OID: prime256v1", "ECDSA NIST256p"},
      {{"--version", "1", "--scheme", "ecdsa256"}, "EC PRIVATE KEY", "ASN1 OID: prime256v1", "ECDSA NIST256p"},
      {{"-v", "2"}, "RSA PRIVATE KEY", "publicExponent: 65537 (0x10001)", "RSA 3072"},
      {{"--version", "2", "--scheme", "ecdsa192"}, "EC PRIVATE KEY", "ASN1 OID: prime192v1", "ECDSA NIST192p"},
      {{"--version", "2", "-s", "ecdsa256"}, "EC PRIVATE KEY", "ASN1 OID: prime256v1", "ECDSA NIST256p"},
      {{"--version", "2", "--scheme", "ecdsa384"}, "EC PRIVATE KEY", "ASN1 OID: secp384r1", "ECDSA NIST384p"},
  };
  TempDir dir;
  int n = 0;
  for (const Generated& generated : cases) {
    // A new name for every case (key1.pem, key2.pem and so on), because the command refuses a key
    // file that already exists.
    const std::string keyfile = dir / ("key" + std::to_string(++n) + ".pem");
    SCOPED_TRACE(keyfile);
    std::vector<std::string> args = {"generate-signing-key"};
    args.insert(args.end(), generated.options.begin(), generated.options.end());
    args.push_back(keyfile);
    const auto result = run_cli(args);
    // ASSERT and not EXPECT, since everything below reads the file this run should have written.
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(
        result_lines(result),
        std::vector<std::string>{generated.algorithm + " private key in PEM format written to \"" + keyfile + "\"."});
#if !defined(_WIN32)
    // The private key may be read and written by its owner only.
    EXPECT_EQ(permissions(keyfile), 0600U);
#endif
    const auto pem = lines(text_of(read_file(keyfile)));
    ASSERT_FALSE(pem.empty());
    EXPECT_EQ(pem.front(), "-----BEGIN " + generated.label + "-----");

    // Read without a pass phrase by the openssl command.
    const std::string shown = shell("openssl pkey -in " + quoted(keyfile) + " -passin pass: -noout -text </dev/null");
    EXPECT_NE(shown.find(generated.shown), std::string::npos) << shown;
    // The PEM label and the exponent do not tell the size of an RSA key, so the bit length is
    // looked up in openssl's text.
    if (generated.label == "RSA PRIVATE KEY") {
      EXPECT_NE(shown.find("Private-Key: (3072 bit, 2 primes)"), std::string::npos) << shown;
    }

    // Read by the loader of its version.
    InputFile file = InputFile::open(keyfile);
    // The empty case must be tested first, as options[1] does not exist there. Otherwise the
    // second element is the version: {"-v", "2"} gives "2" and selects the V2 loader.
    const bool v1 = generated.options.empty() || generated.options[1] == "1";
    EXPECT_NO_THROW(v1 ? load_v1_signing_key(file) : load_sbv2_signing_key(file.read_all()));
  }
}

// POSIX only: file modes and a dangling symbolic link.
#if !defined(_WIN32)
TEST(KeyGen, RefusesToWriteOverAnythingOrAnUnsupportedV1Scheme) {
  TempDir dir;
  const std::string existing = dir / "existing.pem";
  // Both the content and the mode, 0644 against the 0600 of a generated key, would show that the
  // file had been replaced.
  test::write_file(existing, "precious");
  ::chmod(existing.c_str(), 0644);
  const std::string folder = dir / "folder";
  std::filesystem::create_directory(folder);
  // A check that follows links would take this name for a free one, because the link's target does
  // not exist.
  const std::string dangling = dir / "dangling.pem";
  std::filesystem::create_symlink(dir / "nowhere", dangling);
  const std::string fresh = dir / "fresh.pem";

  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  // The first four rows name something that exists. The last three use a free name, so the scheme
  // is the only reason to refuse; the very last gives no version and shows that the default one
  // has the same limit.
  const std::vector<Refusal> refusals = {
      {{existing}, "ERROR: Key file " + existing + " already exists."},
      {{"--version", "2", existing}, "ERROR: Key file " + existing + " already exists."},
      {{folder}, "ERROR: Key file " + folder + " already exists."},
      {{dangling}, "ERROR: Key file " + dangling + " already exists."},
      {{"--version", "1", "--scheme", "rsa3072", fresh}, "ERROR: V1 only supports ECDSA256."},
      {{"--version", "1", "--scheme", "ecdsa192", fresh}, "ERROR: V1 only supports ECDSA256."},
      {{"--scheme", "ecdsa384", fresh}, "ERROR: V1 only supports ECDSA256."},
  };
  for (const Refusal& refusal : refusals) {
    std::vector<std::string> args = {"generate-signing-key"};
    args.insert(args.end(), refusal.args.begin(), refusal.args.end());
    SCOPED_TRACE(args.back() + " " + refusal.message);
    const auto result = run_cli(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(fatal_message(result), refusal.message);
  }
  EXPECT_EQ(text_of(read_file(existing)), "precious");
  EXPECT_EQ(permissions(existing), 0644U);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  EXPECT_FALSE(test::exists(fresh));
  // Nothing else was left behind, not even a temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}
#endif

TEST(KeyGen, KeyFileIsCreatedExclusivelyEvenAfterTheExistenceCheck) {
  // A file that appears between the check and the write is not replaced either.
  TempDir dir;
  const std::string keyfile = dir / "late.pem";
  test::write_file(keyfile, "appeared meanwhile");
  // Called directly, without the command's own existence check, so the file written above plays
  // the part of one that appears after that check. Only an exclusive create can fail here with the
  // old content intact.
  EXPECT_THROW(generate_ecdsa_key_file(EcCurve::P256, keyfile), std::system_error);
  EXPECT_EQ(text_of(read_file(keyfile)), "appeared meanwhile");
}

TEST(KeyGen, KeyFileThatCannotBeCreatedIsAnUnexpectedError) {
  TempDir dir;
  // The parent folder is missing, so the existence check finds nothing and the failure comes from
  // creating the file. That gives status 1 and an "OSError: " text, where refusals give status 2
  // and the fatal error prefix.
  const auto result = run_cli({"generate-signing-key", dir / "no-such-folder/key.pem"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("OSError: ")) << result.err;
}

// ---- extract-public-key ----

TEST(KeyGen, ExtractV1WritesTheRawPointAsOpensslEncodesItAndItVerifiesASignature) {
  TempDir dir;
  // A key whose X or Y coordinate has a leading zero byte, and a key made by the openssl command.
  const std::string short_coordinate = crafted_p256_key(dir / "short.pem", [](const EVP_PKEY* key) {
    // Each coordinate must fill 32 bytes in the raw key. If a leading zero were dropped from X,
    // the file would be 63 bytes long and Y would start one byte early.
    return bytes_of(key, OSSL_PKEY_PARAM_EC_PUB_X) < 32 || bytes_of(key, OSSL_PKEY_PARAM_EC_PUB_Y) < 32;
  });
  for (const std::string& keyfile : {short_coordinate, test_key("p256")}) {
    SCOPED_TRACE(keyfile);
    const std::string raw = dir / "public.bin";
    // Both keys are extracted to the same name, so the result of the first round is removed before
    // the second.
    std::filesystem::remove(raw);
    const auto result = run_cli({"extract-public-key", "--keyfile", keyfile, raw});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result_lines(result),
              std::vector<std::string>{"\"" + keyfile + "\" public key extracted to \"" + raw + "\"."});
    // The uncompressed point ends the DER SubjectPublicKeyInfo: 0x04, X, Y.
    shell("openssl pkey -in " + quoted(keyfile) + " -pubout -outform DER -out " + quoted(dir / "spki.der"));
    const Bytes spki = read_file(dir / "spki.der");
    // Guards the subtraction below, which would wrap around on a shorter file.
    ASSERT_GE(spki.size(), 65U);
    EXPECT_EQ(spki[spki.size() - 65], 0x04);
    // The raw key is X followed by Y, 64 bytes, without the 0x04 marker in front of them.
    EXPECT_EQ(read_file(raw), Bytes(spki.end() - 64, spki.end()));

    // The raw key verifies a V1 signature made with the private key.
    const std::string data = dir / "data.bin";
    // Written anew in each round, because the signing call below changes this file: it is opened
    // again under the same name to be verified.
    test::write_file(data, "firmware image");
    InputFile key = InputFile::open(keyfile);
    InputFile datafile = InputFile::open(data);
    sign_secure_boot_v1({&key}, std::nullopt, false, {}, {}, datafile);
    InputFile raw_key = InputFile::open(raw);
    InputFile signed_data = InputFile::open(data);
    EXPECT_NO_THROW(verify_signature_v1(&raw_key, signed_data));
  }
}

TEST(KeyGen, ExtractV2WritesTheSubjectPublicKeyInfoOpensslWrites) {
  TempDir dir;
  for (const char* name : {"rsa3072", "p192", "p256", "p384"}) {
    SCOPED_TRACE(name);
    const std::string out = dir / (std::string(name) + ".pub.pem");
    const auto result = run_cli({"extract-public-key", "-v", "2", "-k", test_key(name), out});
    ASSERT_EQ(result.status, 0) << result.err;
    // Compared byte for byte, so the PEM label, the line breaks and the final newline must match
    // openssl's as well.
    EXPECT_EQ(read_file(out), public_pem_by_openssl(test_key(name), dir / "expected.pem"));
    // Read back as the same public key through the V2 loader.
    InputFile written = InputFile::open(out);
    InputFile original = InputFile::open(test_key(name));
    // EVP_PKEY_eq returns 1 for equal keys but negative values for keys it cannot compare, so the
    // result is compared with 1 and not taken as a truth value. Both temporary keys live until the
    // whole expression has been evaluated.
    EXPECT_EQ(EVP_PKEY_eq(read_sbv2_public_key(written).get(), read_sbv2_public_key(original).get()), 1);
  }
}

TEST(KeyGen, ExtractRefusalsWriteNothing) {
  TempDir dir;
  const std::string out = dir / "out.bin";
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {{"--keyfile", test_key("p384"), out}, WRONG_CURVE_V1},
      {{"--keyfile", test_key("rsa3072"), out},
       "Incorrect ECDSA private key specified. Please check algorithm and/or format."},
      {{"--version", "2", "--keyfile", test_key("rsa2048"), out},
       "Key file has length 2048 bits. Secure boot v2 only supports RSA-3072."},
      {{"--version", "2", "--keyfile", test_key("p256"), test_key("p256")},
       "The input \"" + test_key("p256") + "\" and output \"" + test_key("p256") + "\" should not be the same!"},
  };
  // Taken before the loop, since the last refusal names this shared test key as its own output and
  // other tests need it unchanged.
  const Bytes key_before = read_file(test_key("p256"));
  for (const Refusal& refusal : refusals) {
    std::vector<std::string> args = {"extract-public-key"};
    args.insert(args.end(), refusal.args.begin(), refusal.args.end());
    SCOPED_TRACE(refusal.message);
    const auto result = run_cli(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(fatal_message(result), refusal.message);
    EXPECT_FALSE(test::exists(out));
  }
  EXPECT_EQ(read_file(test_key("p256")), key_before);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// ---- digest-private-key ----

TEST(KeyGen, DigestIsTheSha256OfThe32ByteScalarEvenWithLeadingZeros) {
  TempDir dir;
  // A scalar this small has at most 31 significant bytes. Hashing it without the leading zero
  // would give another digest, which a random key would reveal only about once in 256 times.
  const std::string small_scalar = crafted_p256_key(
      dir / "small.pem", [](const EVP_PKEY* key) { return bytes_of(key, OSSL_PKEY_PARAM_PRIV_KEY) < 32; });
  for (const std::string& keyfile : {small_scalar, test_key("p256")}) {
    SCOPED_TRACE(keyfile);
    const Bytes scalar = scalar_by_openssl(keyfile);
    // Also catches openssl output that could not be parsed, before scalar[0] is read.
    ASSERT_EQ(scalar.size(), 32U);
    if (keyfile == small_scalar) {
      EXPECT_EQ(scalar[0], 0);  // below 2^248
    }
    // The scalar comes from the openssl command, so this value does not depend on how the tool
    // reads the private key.
    const Bytes expected = sha256_digest(scalar);

    const std::string full = dir / "digest256.bin";
    auto result = run_cli({"digest-private-key", "--keyfile", keyfile, full});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result_lines(result), std::vector<std::string>{"SHA-256 digest of private key \"" + keyfile +
                                                             "\" written to \"" + full + "\"."});
    EXPECT_EQ(read_file(full), expected);
#if !defined(_WIN32)
    EXPECT_EQ(permissions(full), 0600U);
#endif

    const std::string cut = dir / "digest192.bin";
    result = run_cli({"digest-private-key", "-k", keyfile, "-l", "192", cut});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result_lines(result), std::vector<std::string>{"SHA-256 digest of private key \"" + keyfile +
                                                             "\" (truncated to 192 bits) written to \"" + cut + "\"."});
    // 192 bits are 24 bytes, and it is the front of the digest that is kept.
    EXPECT_EQ(read_file(cut), Bytes(expected.begin(), expected.begin() + 24));
#if !defined(_WIN32)
    EXPECT_EQ(permissions(cut), 0600U);
#endif
  }
}

TEST(KeyGen, DigestRefusesOtherLengthsAndKeysAndWritesNothing) {
  TempDir dir;
  const std::string out = dir / "digest.bin";
  // "-256" begins with a dash and must still be taken as the value of --keylen and not as an
  // option.
  for (const char* length : {"128", "0", "-256", "512", "255"}) {
    SCOPED_TRACE(length);
    const auto result = run_cli({"digest-private-key", "--keyfile", test_key("p256"), "--keylen", length, out});
    EXPECT_EQ(result.status, 2);
    // A bad option value is reported in one line without the fatal error prefix, so fatal_message
    // does not fit here.
    const auto err = lines(result.err);
    ASSERT_EQ(err.size(), 1U) << result.err;
    EXPECT_EQ(err[0], std::string("Error: Invalid value for '--keylen': ") + length +
                          " is not one of 192, 256. (see \"tarnsecure digest-private-key --help\")");
  }
  struct Refusal {
    std::string keyfile;
    std::string output;
    std::string message;
  };
  // The p256-pub row has the right curve but no private part. The last row names the key file as
  // its own output.
  const std::vector<Refusal> refusals = {
      {test_key("p384"), out, WRONG_CURVE_V1},
      {test_key("p256-pub"), out, "Incorrect ECDSA private key specified. Please check algorithm and/or format."},
      {test_key("p256"), test_key("p256"),
       "The input \"" + test_key("p256") + "\" and output \"" + test_key("p256") + "\" should not be the same!"},
  };
  const Bytes key_before = read_file(test_key("p256"));
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.message);
    const auto result = run_cli({"digest-private-key", "-k", refusal.keyfile, refusal.output});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(fatal_message(result), refusal.message);
  }
  EXPECT_EQ(read_file(test_key("p256")), key_before);
  // Covers both loops: none of the refused lengths or keys left a digest behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(KeyGen, RawScalarIsAsLongAsTheCurve) {
  // (key size + 7) / 8 bytes on every curve the loader takes.
  for (const auto& [name, size] : {std::pair{"p192", 24U}, std::pair{"p256", 32U}, std::pair{"p384", 48U}}) {
    InputFile file = InputFile::open(test_key(name));
    // The loaded key is a temporary that lives until the end of this statement, long enough for
    // its bytes to be extracted. For P-384 the size is (384 + 7) / 8 = 48.
    const SecretBytes raw = get_ecdsa_signing_key_raw_bytes(load_ecdsa_signing_key(file).get());
    EXPECT_EQ(raw.size(), size) << name;
  }
}

}  // namespace
}  // namespace tarnsecure
