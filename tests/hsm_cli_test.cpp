// sign-data and verify-signature with a key held in a (software) HSM, end to end.
#include <gtest/gtest.h>

#include <algorithm>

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
  for (const auto& [label, kind] : {std::pair{"rsa3072", "RSA"}, std::pair{"p256", "ECDSA"}}) {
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

    // Against the extracted public key as a file.
    const RunResult by_file =
        run_cli({"verify-signature", "--version", "2", "--keyfile", public_key_file(dir, label), dir / "signed.bin"});
    EXPECT_EQ(by_file.status, 0) << by_file.err;
  }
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

TEST(HsmCli, AnRsa2048TokenKeySignsAndIsThenRefused) {
  TempDir dir;
  const std::string config = dir / "hsm.ini";
  write_file(config, hsm_config_text("rsa2048"));
  write_file(dir / "app.bin", Bytes(4096, 0x01));
  const RunResult sign = run_cli({"sign-data", "--version", "2", "--hsm", "--hsm-config", config, "--output",
                                  dir / "signed.bin", dir / "app.bin"});
  EXPECT_EQ(sign.status, 2);
  EXPECT_EQ(hsm_lines(sign.out), session_log("rsa2048"));
  EXPECT_NE(
      sign.err.find("A fatal error occurred: Key file has length 2048 bits. Secure boot v2 only supports RSA-3072."),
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
      {"wrong PIN", wrong_pin, 1, {"CKR_PIN_INCORRECT: ", "Session establishment failed."}},
      {"no section",
       "[other]\nslot = 1\n",
       2,
       {"", "A fatal error occurred: Incorrect HSM config file format (section 'hsm_config' is missing)."}},
      {"no slot",
       "[hsm_config]\npkcs11_lib = x\nlabel = y\n",
       2,
       {"",
        "A fatal error occurred: Incorrect HSM config file format (key 'slot' is missing from section "
        "'hsm_config')."}},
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
