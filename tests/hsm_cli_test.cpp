// SPDX-License-Identifier: Apache-2.0
// sign-data and verify-signature with a key held in a (software) HSM, end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "sbv2_fixtures.hpp"
#include "support/hsm_token.hpp"
#include "support/test_support.hpp"
#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure::test {
namespace {

#if defined(TARNSECURE_HSM)

std::string slot_line() {
  return "Session creation successful with HSM slot " + std::to_string(hsm_token().slot) + ".";
}

// The twelve lines of a signing run that reads the public key from the HSM.
std::vector<std::string> session_log(const std::string& label) {
  return {"Trying to establish a session with the HSM...",
          slot_line(),
          "Trying to extract public key from the HSM...",
          "Config option 'label_pubkey' not found, using config option 'label' for public key.",
          "Got public key with label " + label + ".",
          "Connection closed successfully.",
          "Trying to establish a session with the HSM...",
          slot_line(),
          "Got private key metadata with label " + label + ".",
          "Signing payload using the HSM...",
          "Signature generation successful.",
          "Connection closed successfully."};
}

// The lines from the first session's start to the last session's end.
std::vector<std::string> hsm_lines(const std::string& out) {
  const std::vector<std::string> all = lines(out);
  const auto first = std::find(all.begin(), all.end(), "Trying to establish a session with the HSM...");
  const auto last = std::find(all.rbegin(), all.rend(), "Connection closed successfully.");
  if (first == all.end() || last == all.rend()) return {};
  return std::vector<std::string>(first, last.base());
}

// The token's public key as a PEM file, for --keyfile and --pub-key.
std::string public_key_file(const TempDir& dir, const std::string& label) {
  HsmConfig::Values values;
  values.emplace("pkcs11_lib", hsm_token().module);
  values.emplace("slot", std::to_string(hsm_token().slot));
  values.emplace("label", label);
  values.emplace("credentials", hsm_token().pin);
  const HsmConfig config(std::move(values));
  std::vector<InputFile> pem;
  const RunResult result = capture([&] { pem = extract_pubkey_from_hsm(config); });
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string path = dir / (label + ".pem");
  write_file(path, pem.at(0).read_all());
  return path;
}

TEST(HsmCli, SignsWithTheTokenKeyAndTheBlockVerifies) {
  for (const auto& [label, kind] : {std::pair{"rsa3072", "RSA"}, std::pair{"p256", "ECDSA"}, std::pair{"p192", "ECDSA"},
                                    std::pair{"p384", "ECDSA"}}) {
    SCOPED_TRACE(label);
    TempDir dir;
    const std::string config = dir / "hsm.ini";
    write_file(config, hsm_config_text(label));
    write_file(dir / "app.bin", Bytes(1000, 0x3C));
    const RunResult sign = run_cli({"sign-data", "--version", "2", "--hsm", "--hsm-config", config, "--output",
                                    dir / "signed.bin", dir / "app.bin"});
    ASSERT_EQ(sign.status, 0) << sign.err;
    EXPECT_EQ(hsm_lines(sign.out), session_log(label));
    EXPECT_NE(sign.out.find("Padding data contents by 3096 bytes so signature sector aligns at sector boundary."),
              std::string::npos);
    const Bytes signed_image = read_file(dir / "signed.bin");
    ASSERT_EQ(signed_image.size(), 8192u);
    EXPECT_TRUE(
        std::all_of(signed_image.begin() + 1000, signed_image.begin() + 4096, [](auto b) { return b == 0xFF; }));

    // Against the HSM's public key: one session, lines 1 to 6.
    const RunResult verify =
        run_cli({"verify-signature", "--version", "2", "--hsm", "--hsm-config", config, dir / "signed.bin"});
    EXPECT_EQ(verify.status, 0) << verify.err;
    std::vector<std::string> first_session = session_log(label);
    first_session.resize(6);
    EXPECT_EQ(hsm_lines(verify.out), first_session);
    EXPECT_NE(verify.out.find("Signature block 0 verification successful using the supplied key (" + std::string(kind) +
                              ")."),
              std::string::npos);

    // Against the extracted public key as a file, and by the openssl command.
    const std::string pem = public_key_file(dir, label);
    const RunResult by_file = run_cli({"verify-signature", "--version", "2", "--keyfile", pem, dir / "signed.bin"});
    EXPECT_EQ(by_file.status, 0) << by_file.err;
    sbv2::expect_openssl_verifies(sbv2::block_of(signed_image, 0), sbv2::signed_part(signed_image), label, pem);
    const sbv2::KeyKind key_kind = sbv2::key_kind(label);
    if (!key_kind.rsa) {
      EXPECT_EQ(sbv2::block_of(signed_image, 0)[key_kind.hash == "sha384" ? 52 : 36], key_kind.curve_id);
    }
  }
}

// With --json, the session lines stay off standard output with the rest of the log: it holds
// the document alone.
TEST(HsmCli, JsonReportOfAVerificationWithTheHsmKey) {
  TempDir dir;
  write_file(dir / "app.bin", Bytes(5000, 0x17));
  const std::string config = dir / "hsm.ini";
  write_file(config, hsm_config_text_for("slot = " + std::to_string(hsm_token().slot), "p384"));
  const RunResult sign =
      run_cli({"sign-data", "-v", "2", "--hsm", "--hsm-config", config, "-o", dir / "signed.bin", dir / "app.bin"});
  ASSERT_EQ(sign.status, 0) << sign.err;
  const RunResult verify =
      run_cli({"verify-signature", "--json", "-v", "2", "--hsm", "--hsm-config", config, dir / "signed.bin"});
  EXPECT_EQ(verify.status, 0) << verify.err;
  const nlohmann::json document = nlohmann::json::parse(verify.out);
  EXPECT_EQ(document["verified"], true);
  EXPECT_EQ(document["blocks"][0]["result"], "verified");
  EXPECT_EQ(document["blocks"][0]["holds_supplied_key"], true);
}

TEST(HsmCli, TheTokenIsFoundByItsLabel) {
  TempDir dir;
  const Bytes data(4096, 0x42);
  write_file(dir / "app.bin", data);
  const std::string config = dir / "hsm.ini";
  const auto args = [&](const std::string& command) {
    std::vector<std::string> list = {command, "--version", "2", "--hsm", "--hsm-config", config};
    if (command == "sign-data") list.insert(list.end(), {"--output", dir / "signed.bin"});
    list.push_back(dir / (command == "sign-data" ? "app.bin" : "signed.bin"));
    return list;
  };

  write_file(config, hsm_config_text_for("token_label = " + std::string(HSM_TOKEN_LABEL), "p256"));
  const RunResult sign = run_cli(args("sign-data"));
  ASSERT_EQ(sign.status, 0) << sign.err;
  EXPECT_EQ(hsm_lines(sign.out), session_log("p256"));  // the slot is named as with `slot`
  const RunResult verify = run_cli(args("verify-signature"));
  EXPECT_EQ(verify.status, 0) << verify.err;

  struct Case {
    std::string token_label;
    std::string first_line;  // the whole line, or with `slots` its start
    bool slots;              // the line names the slots, whose ids the token provider chose
  };
  const std::vector<Case> cases = {
      {"no-such-token", "No such token found.", false},
      {TWIN_TOKEN_LABEL, "More than one token found with label " + std::string(TWIN_TOKEN_LABEL) + " (slots ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_label);
    write_file(config, hsm_config_text_for("token_label = " + c.token_label, "p256"));
    for (const std::string command : {"sign-data", "verify-signature"}) {
      const RunResult result = run_cli(args(command));
      EXPECT_EQ(result.status, 1);
      const std::vector<std::string> err = lines(result.err);
      ASSERT_EQ(err.size(), 2u) << result.err;
      if (c.slots) {
        EXPECT_TRUE(err[0].starts_with(c.first_line) && err[0].ends_with("); the label must name exactly one."))
            << err[0];
      } else {
        EXPECT_EQ(err[0], c.first_line);
      }
      EXPECT_EQ(err[1], "Session establishment failed.");
    }
  }
  EXPECT_EQ(read_file(dir / "app.bin"), data);
}

TEST(HsmCli, AKeyOnAnotherCurveIsRefusedBeforeItSigns) {
  TempDir dir;
  write_file(dir / "app.bin", Bytes(4096, 0x42));
  const std::string config = dir / "hsm.ini";
  write_file(config, hsm_config_text("p521"));
  const std::string refused =
      "A fatal error occurred: The key \"p521\" in the token \"tarnsecure-test\" is EC secp521r1. Secure Boot V2 "
      "signs with RSA-3072 keys and EC keys on P-192, P-256 and P-384 only.";
  // Reading the public key, and signing when a public-key file is given instead.
  for (const bool with_pub_key : {false, true}) {
    SCOPED_TRACE(with_pub_key);
    std::vector<std::string> args = {"sign-data", "--version", "2", "--hsm", "--hsm-config", config};
    if (with_pub_key) args.insert(args.end(), {"--pub-key", public_key_file(dir, "p256")});
    args.insert(args.end(), {"--output", dir / "signed.bin", dir / "app.bin"});
    const RunResult result = run_cli(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(lines(result.err).back(), refused);
    // The refusal comes before the token signs anything.
    EXPECT_EQ(result.out.find("Signing payload using the HSM..."), std::string::npos);
    EXPECT_EQ(result.out.find("Signature generation successful."), std::string::npos);
    EXPECT_FALSE(exists(dir / "signed.bin"));
  }
  const RunResult verify =
      run_cli({"verify-signature", "--version", "2", "--hsm", "--hsm-config", config, dir / "app.bin"});
  EXPECT_EQ(verify.status, 2);
  EXPECT_EQ(lines(verify.err).back(), refused);
}

TEST(HsmCli, WithAPublicKeyFileOnlyTheSigningSessionRuns) {
  TempDir dir;
  const std::string config = dir / "hsm.ini";
  write_file(config, hsm_config_text("p256"));
  write_file(dir / "app.bin", Bytes(4096, 0x01));
  const RunResult sign = run_cli({"sign-data", "--version", "2", "--hsm", "--hsm-config", config, "--pub-key",
                                  public_key_file(dir, "p256"), "--output", dir / "signed.bin", dir / "app.bin"});
  ASSERT_EQ(sign.status, 0) << sign.err;
  const std::vector<std::string> log = session_log("p256");
  EXPECT_EQ(hsm_lines(sign.out), std::vector<std::string>(log.begin() + 6, log.end()));
  EXPECT_EQ(read_file(dir / "signed.bin").size(), 8192u);
}

// The key's kind is read from the token and refused, naming the token's key, before the HSM is
// asked to sign anything.
TEST(HsmCli, AnRsa2048TokenKeyIsRefusedBeforeItSigns) {
  TempDir dir;
  const std::string config = dir / "hsm.ini";
  write_file(config, hsm_config_text("rsa2048"));
  write_file(dir / "app.bin", Bytes(4096, 0x01));
  const RunResult sign = run_cli({"sign-data", "--version", "2", "--hsm", "--hsm-config", config, "--output",
                                  dir / "signed.bin", dir / "app.bin"});
  EXPECT_EQ(sign.status, 2);
  EXPECT_EQ(sign.out.find("Signing payload using the HSM..."), std::string::npos);
  EXPECT_NE(sign.err.find("A fatal error occurred: The key \"rsa2048\" in the token \"tarnsecure-test\" is RSA-2048."),
            std::string::npos)
      << sign.err;
  EXPECT_FALSE(exists(dir / "signed.bin"));
}

TEST(HsmCli, FailuresAreReportedAndLeaveTheDataAlone) {
  TempDir dir;
  const Bytes data(4096, 0x42);
  write_file(dir / "app.bin", data);
  struct Case {
    std::string name;
    std::string config;  // empty: no --hsm-config
    int status;
    std::vector<std::string> err;
  };
  std::string wrong_pin = hsm_config_text("rsa3072", false);
  wrong_pin += "credentials = 0000\n";
  const std::vector<Case> cases = {
      {"wrong PIN", wrong_pin, 1, {"CKR_PIN_INCORRECT: C_Login", "Session establishment failed."}},
      {"no section",
       "[other]\nslot = 1\n",
       2,
       {"", "A fatal error occurred: Incorrect HSM config file format (section 'hsm_config' is missing)."}},
      {"no slot",
       "[hsm_config]\npkcs11_lib = x\nlabel = y\n",
       2,
       {"",
        "A fatal error occurred: Incorrect HSM config file format (neither key 'slot' nor key 'token_label' is in "
        "section 'hsm_config'; give one of them)."}},
      {"no configuration file",
       "",
       2,
       {"", "A fatal error occurred: Config file is required to generate signature using an external HSM."}},
      {"unknown label",
       hsm_config_text("no-such-label"),
       1,
       {"No such key found.", "Failed to extract the public key."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"sign-data", "--version", "2", "--hsm"};
    if (!c.config.empty()) {
      write_file(dir / "hsm.ini", c.config);
      args.insert(args.end(), {"--hsm-config", dir / "hsm.ini"});
    }
    args.push_back(dir / "app.bin");
    const RunResult result = run_cli(args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(lines(result.err), c.err);
    EXPECT_EQ(read_file(dir / "app.bin"), data);
  }
}

TEST(HsmCli, ThePinIsAskedOnceOnTheTerminalOrReadFromAPipe) {
  const HsmToken& token = hsm_token();
  TempDir dir;
  const std::string config = dir / "hsm.ini";
  write_file(config, hsm_config_text("rsa3072", false));
  write_file(dir / "app.bin", Bytes(100, 0x01));
  const std::vector<std::string> args = {
      "sign-data", "--version", "2", "--hsm", "--hsm-config", config, "--output", dir / "signed.bin", dir / "app.bin"};

  const ChildRun on_terminal =
      run_on_terminal(tarnsecure_exe(args), "Please enter the PIN of your HSM:", token.pin + "\r");
  EXPECT_EQ(on_terminal.status, 0) << on_terminal.output;
  EXPECT_EQ(on_terminal.output.find("Please enter the PIN of your HSM:"),
            on_terminal.output.rfind("Please enter the PIN of your HSM:"));
  EXPECT_EQ(on_terminal.output.find(token.pin), std::string::npos);
  EXPECT_NE(on_terminal.output.find("Signature sector now has 1 signature blocks."), std::string::npos);

  const ChildRun piped = run_without_terminal(tarnsecure_exe(args), token.pin + "\n");
  EXPECT_EQ(piped.status, 0) << piped.output;
  EXPECT_EQ(piped.output.find("Please enter the PIN"), std::string::npos);
  EXPECT_EQ(read_file(dir / "signed.bin").size(), 8192u);
}

#else

const std::string HSM_BUILD_COMMAND = "cmake -S . -B build -DTARNSECURE_HSM=ON && cmake --build build";

TEST(HsmCli, WithoutPkcs11SupportHsmEndsAfterTheConfigFileCheck) {
  TempDir dir;
  write_file(dir / "app.bin", Bytes(4096, 0x01));
  write_file(dir / "hsm.ini", "[hsm_config]\n");
  RunResult result = run_cli({"sign-data", "--version", "2", "--hsm", dir / "app.bin"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("Config file is required to generate signature using an external HSM."), std::string::npos);

  result = run_cli({"sign-data", "--version", "2", "--hsm", "--hsm-config", dir / "hsm.ini", dir / "app.bin"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find(HSM_BUILD_COMMAND), std::string::npos);
  result = run_cli({"verify-signature", "--version", "2", "--hsm", "--hsm-config", dir / "hsm.ini", dir / "app.bin"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find(HSM_BUILD_COMMAND), std::string::npos);
}

#endif

}  // namespace
}  // namespace tarnsecure::test
