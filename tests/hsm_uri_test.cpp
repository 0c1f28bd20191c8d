// SPDX-License-Identifier: Apache-2.0
// Keys named by pkcs11: URIs, on real providers: SoftHSM2 directly and behind p11-kit's proxy
// module, and a TPM 2.0 token (tpm2-pkcs11 on swtpm); list-hsm-keys; the token states.
// The tests below need SoftHSM2's token, made by the test support (tests/support/hsm_token*.cpp).
// On Windows there is SoftHSM2 alone: p11-kit's proxy and the TPM token have no Windows builds.
#if defined(TARNSECURE_HSM)

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "common/key_ref.hpp"
#include "sbv2_fixtures.hpp"
#include "support/hsm_token.hpp"
#include "support/test_support.hpp"

namespace tarnsecure::test {
namespace {

std::string encoded(const std::string& path) {
  std::string text;
  for (const char c : path) {
    text += c == '/' ? std::string("%2F") : c == '\\' ? std::string("%5C") : std::string(1, c);
  }
  return text;
}

#if defined(_WIN32)
constexpr bool POSIX_PEERS = false;
#else
constexpr bool POSIX_PEERS = true;
#endif
const std::string NO_POSIX_PEERS =
    "p11-kit's proxy module and the TPM token (swtpm, tpm2-pkcs11) have no Windows builds";

// A key of the test token by its label, with the PIN in the URI.
std::string softhsm_uri(const std::string& label, bool direct = true) {
  const HsmToken& token = hsm_token();
  std::string uri = "pkcs11:token=" + std::string(HSM_TOKEN_LABEL) + ";object=" + label + "?pin-value=" + token.pin;
  if (direct) uri += "&module-path=" + encoded(token.module);
  return uri;
}

std::string tpm_uri(const std::string& label) {
  const TpmToken& token = tpm_token();
  return "pkcs11:token=" + std::string(TPM_TOKEN_LABEL) + ";object=" + label + "?pin-value=" + token.pin +
         "&module-path=" + encoded(token.module);
}

// Signs app.bin with the keys, checks every block with the openssl command against the public
// key that extract-public-key reads from the token, and verifies the image with each URI.
void sign_and_check(const TempDir& dir, const std::vector<std::string>& keys, const std::vector<std::string>& kinds) {
  std::vector<std::string> args = {"sign-data", "--version", "2", "--keyfile"};
  args.insert(args.end(), keys.begin(), keys.end());
  args.insert(args.end(), {"--output", dir / "signed.bin", dir / "app.bin"});
  const RunResult sign = run_cli(args);
  ASSERT_EQ(sign.status, 0) << sign.out << sign.err;
  const Bytes image = read_file(dir / "signed.bin");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    std::string pem = test_key(kinds[i] + "-pub");
    if (is_pkcs11_uri(keys[i])) {
      pem = dir / ("key" + std::to_string(i) + ".pem");
      const RunResult extract = run_cli({"extract-public-key", "--version", "2", "--keyfile", keys[i], pem});
      ASSERT_EQ(extract.status, 0) << extract.err;
      const RunResult verify =
          run_cli({"verify-signature", "--version", "2", "--keyfile", keys[i], dir / "signed.bin"});
      EXPECT_EQ(verify.status, 0) << verify.err;
    }
    sbv2::expect_openssl_verifies(sbv2::block_of(image, i), sbv2::signed_part(image), kinds[i], pem);
  }
}

TEST(HsmUri, EveryProviderSignsWithTheKeysItCanAndTheBlocksVerify) {
  TempDir dir;
  write_file(dir / "app.bin", Bytes(100000, 0x5A));
  // SoftHSM2 directly: every kind, a PEM key file between two URIs.
  sign_and_check(dir, {softhsm_uri("rsa3072"), test_key("p256"), softhsm_uri("p384")}, {"rsa3072", "p256", "p384"});
  sign_and_check(dir, {softhsm_uri("p192"), softhsm_uri("p256")}, {"p192", "p256"});
  if (!POSIX_PEERS) {
    // Without the proxy, a URI without module-path names no provider, and the message shows the form to use.
    const RunResult result =
        run_cli({"sign-data", "-v", "2", "-k", softhsm_uri("p256", false), "-o", dir / "signed.bin", dir / "app.bin"});
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find("Windows has no p11-kit proxy module to find tokens with"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("module-path=C:%5CWindows%5CSystem32%5CeTPKCS11.dll"), std::string::npos);
    GTEST_SKIP() << "signed through SoftHSM2 directly only: " << NO_POSIX_PEERS;
  }
  // Behind p11-kit's proxy, which finds the token among the registered providers.
  sign_and_check(dir, {softhsm_uri("p256", false), softhsm_uri("rsa3072", false)}, {"p256", "rsa3072"});
  // The TPM token, one key a run: without a resource manager in front of it (the kernel's
  // /dev/tpmrm0 is one), the software TPM holds too few objects for two keys at once.
  sign_and_check(dir, {tpm_uri("p256")}, {"p256"});
  sign_and_check(dir, {tpm_uri("p384")}, {"p384"});
}

TEST(HsmUri, KeysThatAskForThePinForEachSignatureSign) {
  TempDir dir;
  write_file(dir / "app.bin", Bytes(5000, 0x11));
  sign_and_check(dir, {softhsm_uri("always")}, {"p256"});
  if (!POSIX_PEERS) GTEST_SKIP() << "SoftHSM2's key signed; the TPM token's is not tried: " << NO_POSIX_PEERS;
  // tpm2-pkcs11 refuses the context-specific login (CKR_GENERAL_ERROR) and then the signature:
  // the login's failure is what is reported. pkcs11-tool fails on that key the same way.
  const RunResult tpm =
      run_cli({"sign-data", "-v", "2", "-k", tpm_uri("always"), "-o", dir / "signed.bin", dir / "app.bin"});
  EXPECT_EQ(tpm.status, 1);
  std::vector<std::string> err;
  for (const auto& line : lines(tpm.err)) {
    if (!line.starts_with("ERROR:") && !line.starts_with("WARNING:")) err.push_back(line);  // the provider's own
  }
  EXPECT_EQ(err, (std::vector<std::string>{
                     "CKR_GENERAL_ERROR: C_Login on the token \"" + std::string(TPM_TOKEN_LABEL) + "\", CKM_ECDSA",
                     "Payload signing failed."}));
}

TEST(HsmUri, TheTpmTokenSignsWithRsa3072) {
  if (!POSIX_PEERS) GTEST_SKIP() << NO_POSIX_PEERS;
  // Made here, as the TPM takes a while to make it.
  const TpmToken& token = tpm_token();
  shell("pkcs11-tool --module '" + token.tool_module + "' --token-label " + TPM_TOKEN_LABEL + " --login --pin '" +
        token.pin + "' --keypairgen --key-type rsa:3072 --label rsa3072 --id 01 >/dev/null 2>&1");
  TempDir dir;
  write_file(dir / "app.bin", Bytes(4096, 0x11));
  sign_and_check(dir, {tpm_uri("rsa3072")}, {"rsa3072"});
}

TEST(HsmUri, EveryPathAttributeAndBothPinSourcesSelectTheKey) {
  const HsmToken& token = hsm_token();
  TempDir dir;
  write_file(dir / "app.bin", Bytes(4096, 0x22));
  write_file(dir / "pin.txt", token.pin + "\n");
  const std::string serial =
      shell(token.tool_environment + "pkcs11-tool --module '" + token.tool_module +
            "' -L 2>/dev/null | grep -A6 'token label *: " + HSM_TOKEN_LABEL + "' | sed -n 's/ *serial num *: //p'");
  const std::string module = "module-path=" + encoded(token.module);
  const std::vector<std::string> uris = {
      "pkcs11:token=" + std::string(HSM_TOKEN_LABEL) +
          ";manufacturer=SoftHSM%20project;model=SoftHSM%20v2;serial=" + lines(serial).at(0) +
          ";object=p256;id=%03;type=private?" + module + "&pin-source=" + encoded(dir / "pin.txt"),
      "pkcs11:slot-id=" + std::to_string(token.slot) + ";id=%03?" + module +
          "&pin-source=file:" + encoded(dir / "pin.txt"),
      "pkcs11:token=" + std::string(HSM_TOKEN_LABEL) + ";object=p256;type=public?" + module,
      // Slot and library attributes match what the provider says of itself.
      "pkcs11:slot-manufacturer=SoftHSM%20project;library-manufacturer=SoftHSM;library-version=2.6;token=" +
          std::string(HSM_TOKEN_LABEL) + ";object=p256?" + module + "&pin-value=" + token.pin,
  };
  for (std::size_t i = 0; i < uris.size(); ++i) {
    SCOPED_TRACE(uris[i]);
    if (i != 2) {
      sign_and_check(dir, {uris[i]}, {"p256"});
    } else {
      // A public key alone verifies and is digested, with no PIN at all.
      const RunResult digest = run_cli({"digest-sbv2-public-key", "--keyfile", uris[i], "--output", dir / "d.bin"});
      EXPECT_EQ(digest.status, 0) << digest.err;
      EXPECT_EQ(read_file(dir / "d.bin").size(), 32u);
    }
  }
}

TEST(HsmUri, WhatDoesNotMatchOrCannotSignIsNamed) {
  const HsmToken& token = hsm_token();
  TempDir dir;
  const Bytes data(4096, 0x33);
  write_file(dir / "app.bin", data);
  const std::string module = "module-path=" + encoded(token.module);
  struct Case {
    std::string uri;
    int status;
    std::string first_line;  // of standard error
  };
  const std::vector<Case> cases = {
      {"pkcs11:token=no-such-token?" + module, 1, "No token matches token=no-such-token."},
      {"pkcs11:token=" + std::string(TWIN_TOKEN_LABEL) + ";object=x?" + module, 1,
       "More than one token matches token=tarnsecure-twin: "},
      // Without a public object the private ones are looked for, after a login.
      {"pkcs11:token=" + std::string(HSM_TOKEN_LABEL) + ";object=nothing?" + module + "&pin-value=" + token.pin, 1,
       "No key in the token \"tarnsecure-test\" matches object=nothing."},
      {"pkcs11:token=" + std::string(HSM_TOKEN_LABEL) + ";object=twin?" + module, 1,
       "More than one public key in the token \"tarnsecure-test\" matches object=twin (ids 04, 05)"},
      {softhsm_uri("rsa2048"), 2,
       "A fatal error occurred: The key \"rsa2048\" in the token \"tarnsecure-test\" is RSA-2048. Secure Boot V2 signs "
       "with RSA-3072 keys and EC keys on P-192, P-256 and P-384 only."},
      {softhsm_uri("p521"), 2, "A fatal error occurred: The key \"p521\" in the token \"tarnsecure-test\" is EC "},
      {"pkcs11:token=" + std::string(HSM_TOKEN_LABEL) + ";object=p256?" + module + "&pin-value=0000", 1,
       "CKR_PIN_INCORRECT: C_Login on the token \"tarnsecure-test\""},
      {"pkcs11:token=" + std::string(NO_PIN_TOKEN_LABEL) + ";object=x?" + module + "&pin-value=1", 1,
       "The user PIN of the token \"tarnsecure-nopin\" has never been set."},
      {"pkcs11:token=a;type=cert", 2, "A fatal error occurred: The PKCS#11 URI cannot be used: type=cert names no"},
      {"pkcs11:token=a;object=%zz", 2, "A fatal error occurred: The PKCS#11 URI cannot be used: "},
      {"pkcs11:token=a?pin-value=1&pin-source=x", 2,
       "A fatal error occurred: The PKCS#11 URI cannot be used: it gives both pin-source and pin-value."},
      {"pkcs11:object=x?" + module + "&pin-source=" + encoded(dir / "missing"), 1, ""},
      // Every attribute that names a slot or a library has to match; a number too large for a
      // slot id is refused, never wrapped.
      {"pkcs11:slot-description=no-such-slot;object=p256?" + module, 1,
       "No token matches slot-description=no-such-slot."},
      {"pkcs11:slot-manufacturer=nobody;object=p256?" + module, 1, "No token matches slot-manufacturer=nobody."},
      {"pkcs11:library-manufacturer=nobody;object=p256?" + module, 1, "No token matches library-manufacturer=nobody."},
      {"pkcs11:library-description=no-such-library;object=p256?" + module, 1,
       "No token matches library-description=no-such-library."},
      {"pkcs11:library-version=99.1;object=p256?" + module, 1, "No token matches library-version=99.1."},
      {"pkcs11:slot-id=18446744073709551617;object=p256?" + module, 2,
       "A fatal error occurred: The PKCS#11 URI cannot be used: slot-id=18446744073709551617 is not a slot number "
       "(a whole number below " +
           std::to_string(std::numeric_limits<unsigned long>::max()) + ")."},
      {"pkcs11:slot-id=18446744073709551615;object=p256?" + module, 2,
       "A fatal error occurred: The PKCS#11 URI cannot be used: slot-id=18446744073709551615 is not a slot number"},
      {"pkcs11:library-description=SoftHSM;object=p256", 2,
       "A fatal error occurred: The PKCS#11 URI cannot be used: library-description=SoftHSM names a provider "
       "library, which only module-path chooses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const RunResult result = run_cli({"sign-data", "-v", "2", "-k", c.uri, "-o", dir / "signed.bin", dir / "app.bin"});
    EXPECT_EQ(result.status, c.status) << result.err;
    const std::vector<std::string> err = lines(result.err);
    ASSERT_FALSE(err.empty());
    const std::string& first = err.front().empty() && err.size() > 1 ? err[1] : err.front();
    EXPECT_TRUE(first.starts_with(c.first_line)) << first;
    EXPECT_EQ(result.out.find("Signature generation successful."), std::string::npos);
    EXPECT_FALSE(exists(dir / "signed.bin"));
    EXPECT_EQ(result.err.find(token.pin), std::string::npos);
  }
  EXPECT_EQ(read_file(dir / "app.bin"), data);
}

TEST(HsmUri, APrivateKeyWithoutItsPublicObject) {
  TempDir dir;
  write_file(dir / "app.bin", Bytes(4096, 0x44));
  // RSA: the public numbers come from the private object, after a login.
  sign_and_check(dir, {softhsm_uri("private-only-rsa3072")}, {"rsa3072"});
  // EC: SoftHSM2 shows no point on a private key; the message says what to do.
  const RunResult result = run_cli(
      {"sign-data", "-v", "2", "-k", softhsm_uri("private-only-p256"), "-o", dir / "signed.bin", dir / "app.bin"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("Pass its public key with --pub-key."), std::string::npos) << result.err;
}

TEST(HsmUri, TokenStatesHaveMessagesOfTheirOwnAndNoLoginIsTried) {
  const HsmToken& token = hsm_token();
  TempDir dir;
  write_file(dir / "app.bin", Bytes(4096, 0x55));
  const std::string module = "module-path=" + encoded(token.module);
  // The token without a user PIN shows its state.
  const RunResult no_pin = run_cli({"list-hsm-keys", "--pkcs11-lib", token.module});
  EXPECT_EQ(no_pin.status, 0) << no_pin.err;
  EXPECT_NE(no_pin.out.find("state: initialised, user PIN not set"), std::string::npos) << no_pin.out;
  // An uninitialised token, named by its slot.
  const std::string slots =
      shell(token.tool_environment + "pkcs11-tool --module '" + token.tool_module + "' -L 2>/dev/null");
  std::smatch free_slot;
  ASSERT_TRUE(
      std::regex_search(slots, free_slot, std::regex(R"(\(0x([0-9a-f]+)\):[^\n]*\n *token state: *uninitialized)")));
  const std::string slot = std::to_string(std::stoul(free_slot[1].str(), nullptr, 16));
  const RunResult uninitialised =
      run_cli({"sign-data", "-v", "2", "-k", "pkcs11:slot-id=" + slot + ";object=x?" + module, "-o", dir / "signed.bin",
               dir / "app.bin"});
  EXPECT_EQ(uninitialised.status, 1);
  EXPECT_EQ(lines(uninitialised.err),
            (std::vector<std::string>{"The token in slot " + slot +
                                          " is not initialised: it holds no key. Initialise it and make its keys (for "
                                          "example with pkcs11-tool --init-token) before using it.",
                                      "Session establishment failed."}));
}

TEST(HsmUri, VerificationReadsThePublicKeyWithoutLoggingIn) {
  TempDir dir;
  write_file(dir / "app.bin", Bytes(4096, 0x66));
  ASSERT_EQ(
      run_cli({"sign-data", "-v", "2", "-k", softhsm_uri("p256"), "-o", dir / "signed.bin", dir / "app.bin"}).status,
      0);
  // A wrong PIN is never tried: no login is needed.
  std::string config = hsm_config_text("p256", false);
  config += "credentials = 0000\n";
  write_file(dir / "hsm.ini", config);
  // The URI without module-path reaches the token through p11-kit's proxy.
  const std::string uri = "pkcs11:token=" + std::string(HSM_TOKEN_LABEL) + ";object=p256?pin-value=0000";
  const std::string with_module = uri + "&module-path=" + encoded(hsm_token().module);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"verify-signature", "-v", "2", "--hsm", "--hsm-config", dir / "hsm.ini",
                                 dir / "signed.bin"},
        std::vector<std::string>{"verify-signature", "-v", "2", "-k", POSIX_PEERS ? uri : with_module,
                                 dir / "signed.bin"}}) {
    const RunResult verify = run_cli(args);
    EXPECT_EQ(verify.status, 0) << verify.err;
  }
}

TEST(HsmUri, ListHsmKeysShowsEachKeyWithAUriThatSigns) {
  const HsmToken& token = hsm_token();
  TempDir dir;
  write_file(dir / "app.bin", Bytes(4096, 0x77));
  const RunResult text = run_cli({"list-hsm-keys", "--pkcs11-lib", token.module});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("token \"" + std::string(HSM_TOKEN_LABEL) + "\""), std::string::npos);
  EXPECT_NE(text.out.find("key \"rsa2048\", id 02: RSA-2048"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("not usable (Secure Boot V2 takes RSA keys of 3072 bits only)"), std::string::npos);

  write_file(dir / "pin.txt", token.pin);
  const RunResult json =
      run_cli({"list-hsm-keys", "--login", "--json",
               "pkcs11:token=" + std::string(HSM_TOKEN_LABEL) + "?module-path=" + encoded(token.module) +
                   "&pin-source=" + encoded(dir / "pin.txt")});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json document = nlohmann::json::parse(json.out);
  EXPECT_EQ(document["schema"], 1);
  EXPECT_EQ(document["module"], token.module);
  ASSERT_EQ(document["tokens"].size(), 1u);
  const nlohmann::json& listed = document["tokens"][0];
  EXPECT_EQ(listed["label"], HSM_TOKEN_LABEL);
  EXPECT_EQ(listed["login_required"], true);
  std::map<std::string, nlohmann::json> keys;
  for (const auto& key : listed["keys"]) keys[key["label"]] = key;
  EXPECT_EQ(keys.at("always")["always_authenticate"], true);
  EXPECT_EQ(keys.at("private-only-rsa3072")["public_object"], false);
  EXPECT_EQ(keys.at("p521")["usable"], false);
  for (const std::string label : {"rsa3072", "p256", "p384", "always", "private-only-rsa3072"}) {
    SCOPED_TRACE(label);
    const nlohmann::json& key = keys.at(label);
    EXPECT_EQ(key["usable"], true);
    // The URI signs (with the PIN added), and its digest is that of the key.
    const std::string uri = key["uri"].get<std::string>() + "&pin-value=" + token.pin;
    sign_and_check(dir, {uri}, {label == "private-only-rsa3072" ? "rsa3072" : label == "always" ? "p256" : label});
    ASSERT_EQ(run_cli({"digest-sbv2-public-key", "-k", uri, "-o", dir / "digest.bin"}).status, 0);
    EXPECT_EQ(to_hex(read_file(dir / "digest.bin")), key["public_key_digest"]);
  }
}

}  // namespace
}  // namespace tarnsecure::test

#endif
