// SPDX-License-Identifier: Apache-2.0
// sign-data and verify-signature with a key held in a (software) HSM, end to end.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <algorithm>
#include <csignal>
#include <map>
#include <nlohmann/json.hpp>

#include "cli/stream_messages.hpp"
#include "sbv2_fixtures.hpp"
#include "support/hsm_token.hpp"
#include "support/test_support.hpp"
#include "tarn_hsm_sign/hsm.hpp"

namespace tarnsecure::test {
namespace {

// The tests below need SoftHSM2's token, made by the test support (tests/support/hsm_token*.cpp).
#if defined(TARNSECURE_HSM)

std::string slot_line() {
  // The slot number is read from the token at run time, so the expected text follows whichever
  // slot hsm_token() reports.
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
  // The log lines before the first session and after the last one are dropped, but everything in
  // between is kept. A line printed between two sessions therefore also shows up in the comparison
  // with session_log().
  const std::vector<std::string> all = lines(out);
  const auto first = std::find(all.begin(), all.end(), "Trying to establish a session with the HSM...");
  // The search from the back finds the last closing line, and base() of a reverse iterator points
  // one past its element, so the copied range includes that line. With the start at index 2 and
  // the last close at index 13, base() is index 14 and the result has 12 lines.
  const auto last = std::find(all.rbegin(), all.rend(), "Connection closed successfully.");
  // Without both markers there is no range to copy. The empty list then fails the caller's
  // comparison and shows that no complete session was logged.
  if (first == all.end() || last == all.rend()) return {};
  return std::vector<std::string>(first, last.base());
}

// The token's public key as a PEM file, for --keyfile and --pub-key.
std::string public_key_file(const TempDir& dir, const std::string& label) {
  // The configuration is built in memory from the token's own values, and the key is extracted by
  // a direct library call instead of a command line. The tests that check a log thus keep this
  // session out of the output they look at.
  HsmConfig::Values values;
  values.emplace("pkcs11_lib", hsm_token().module);
  values.emplace("slot", std::to_string(hsm_token().slot));
  values.emplace("label", label);
  values.emplace("credentials", hsm_token().pin);
  const HsmConfig config(std::move(values));
  // Declared outside the lambda and filled by reference, because capture() hands back the status
  // and the output of the call, not its result.
  std::vector<InputFile> pem;
  const RunResult result = capture([&] { pem = extract_pubkey_from_hsm(config, stream_messages()); });
  // A fatal ASSERT cannot be used in a function that returns a value. If the extraction failed and
  // left the list empty, at(0) below throws instead of reading past its end.
  EXPECT_EQ(result.status, 0) << result.err;
  // The file is named after the label, so keys with different labels can share one directory
  // without overwriting each other.
  const std::string path = dir / (label + ".pem");
  write_file(path, pem.at(0).read_all());
  return path;
}

// Takes each supported kind of key through the full round: sign a 1000-byte image, verify it
// against the key in the token, then against the extracted public key, and last with openssl. The
// second value of each pair is the word that the verification message uses for the key.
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
    // The image has 1000 bytes and the next sector boundary is at 4096, so 4096 - 1000 = 3096
    // bytes are filled in.
    EXPECT_NE(sign.out.find("Padding data contents by 3096 bytes so signature sector aligns at sector boundary."),
              std::string::npos);
    const Bytes signed_image = read_file(dir / "signed.bin");
    // 4096 bytes of padded data and a signature sector of 4096 bytes make 8192. The check is fatal
    // because the lines below read the image by offset.
    ASSERT_EQ(signed_image.size(), 8192u);
    // Covers offsets 1000 to 4095, which is exactly the padding: it must be 0xFF, and the
    // signature sector starts right behind it.
    EXPECT_TRUE(
        std::all_of(signed_image.begin() + 1000, signed_image.begin() + 4096, [](auto b) { return b == 0xFF; }));

    // Against the HSM's public key: one session, lines 1 to 6.
    const RunResult verify =
        run_cli({"verify-signature", "--version", "2", "--hsm", "--hsm-config", config, dir / "signed.bin"});
    EXPECT_EQ(verify.status, 0) << verify.err;
    // Verifying needs only the public key, so the expected log is cut down to the session that
    // extracts it. A second session in the output would fail the comparison.
    std::vector<std::string> first_session = session_log(label);
    first_session.resize(6);
    EXPECT_EQ(hsm_lines(verify.out), first_session);
    EXPECT_NE(verify.out.find("Signature block 0 verification successful using the supplied key (" + std::string(kind) +
                              ")."),
              std::string::npos);

    // Against the extracted public key as a file, and by the openssl command.
    const std::string pem = public_key_file(dir, label);
    // No --hsm option here: the signature must hold without the token, with nothing but the PEM
    // file.
    const RunResult by_file = run_cli({"verify-signature", "--version", "2", "--keyfile", pem, dir / "signed.bin"});
    EXPECT_EQ(by_file.status, 0) << by_file.err;
    sbv2::expect_openssl_verifies(sbv2::block_of(signed_image, 0), sbv2::signed_part(signed_image), label, pem);
    const sbv2::KeyKind key_kind = sbv2::key_kind(label);
    // Only ECDSA blocks carry a curve id. It lies behind the digest, so its offset depends on the
    // hash: 48 bytes of SHA-384 instead of 32 bytes of SHA-256 move it by 16, from 36 to 52.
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
  // The whole of standard output is parsed, and parse() throws on anything besides a single JSON
  // value, so one stray log line is enough to fail the test.
  const nlohmann::json document = nlohmann::json::parse(verify.out);
  EXPECT_EQ(document["verified"], true);
  EXPECT_EQ(document["blocks"][0]["result"], "verified");
  EXPECT_EQ(document["blocks"][0]["holds_supplied_key"], true);
}

// Signs and verifies once with a label that names one token, then rewrites the same configuration
// file with a label that fits no token and with one that fits several. Both commands must refuse
// those with the same two lines.
TEST(HsmCli, TheTokenIsFoundByItsLabel) {
  TempDir dir;
  const Bytes data(4096, 0x42);
  write_file(dir / "app.bin", data);
  const std::string config = dir / "hsm.ini";
  // The configuration path stays the same in every call and only the file's content changes
  // between runs. sign-data reads app.bin and writes signed.bin, while verify-signature reads
  // signed.bin, so the successful signing has to come first.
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
      // Fatal, because both lines are read by index below. It also makes sure that nothing else is
      // reported.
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

// The key's curve is refused on both ways into signing. Without --pub-key the refusal comes while
// the public key is read from the token. With it that step falls away, so the signing session has
// to check the token's key itself.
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
    // The file holds the public key of p256, a supported curve, so the refusal can only be about
    // the p521 key in the token.
    if (with_pub_key) args.insert(args.end(), {"--pub-key", public_key_file(dir, "p256")});
    args.insert(args.end(), {"--output", dir / "signed.bin", dir / "app.bin"});
    const RunResult result = run_cli(args);
    EXPECT_EQ(result.status, 2);
    // Only the last line is compared, since other lines may come before the fatal error.
    EXPECT_EQ(lines(result.err).back(), refused);
    // The refusal comes before the token signs anything.
    EXPECT_EQ(result.out.find("Signing payload using the HSM..."), std::string::npos);
    EXPECT_EQ(result.out.find("Signature generation successful."), std::string::npos);
    EXPECT_FALSE(exists(dir / "signed.bin"));
  }
  // app.bin was never signed, yet the expected error is the one about the key. The key is
  // therefore judged before a missing signature block is reported.
  const RunResult verify =
      run_cli({"verify-signature", "--version", "2", "--hsm", "--hsm-config", config, dir / "app.bin"});
  EXPECT_EQ(verify.status, 2);
  EXPECT_EQ(lines(verify.err).back(), refused);
}

// The public key comes from the file, so the session that would extract it is not opened.
TEST(HsmCli, WithAPublicKeyFileOnlyTheSigningSessionRuns) {
  TempDir dir;
  const std::string config = dir / "hsm.ini";
  write_file(config, hsm_config_text("p256"));
  write_file(dir / "app.bin", Bytes(4096, 0x01));
  // public_key_file() opens a session of its own, but its output is captured separately and does
  // not reach sign.out.
  const RunResult sign = run_cli({"sign-data", "--version", "2", "--hsm", "--hsm-config", config, "--pub-key",
                                  public_key_file(dir, "p256"), "--output", dir / "signed.bin", dir / "app.bin"});
  ASSERT_EQ(sign.status, 0) << sign.err;
  const std::vector<std::string> log = session_log("p256");
  // Skips the first six lines of the full log and expects the remaining six, which are the signing
  // session.
  EXPECT_EQ(hsm_lines(sign.out), std::vector<std::string>(log.begin() + 6, log.end()));
  // The data already fills one sector, so nothing is padded: 4096 bytes of data and 4096 of
  // signature sector.
  EXPECT_EQ(read_file(dir / "signed.bin").size(), 8192u);
}

// --signature files beside --hsm are replaced by the token's signature, but the data must still
// be sector aligned as for them; without them the data is padded for the token.
TEST(HsmCli, SignatureFilesBesideTheHsmStillAskForAlignedData) {
  // Runs the same command on the same 100 bytes twice, with and without --signature. Only that
  // option decides whether the unaligned data is refused or padded.
  TempDir dir;
  const std::string config = dir / "hsm.ini";
  write_file(config, hsm_config_text("p256"));
  const Bytes data(100, 0x01);
  write_file(dir / "app.bin", data);
  write_file(dir / "sig.bin", Bytes(64, 0x02));
  const std::string pub_key = public_key_file(dir, "p256");
  const RunResult refused =
      run_cli({"sign-data", "--version", "2", "--hsm", "--hsm-config", config, "--pub-key", pub_key, "--signature",
               dir / "sig.bin", "--output", dir / "signed.bin", dir / "app.bin"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(lines(refused.err).back(),
            "A fatal error occurred: Secure Boot V2 requires the signature block to start from a 4KB aligned sector "
            "but the datafile supplied is not sector aligned.");
  EXPECT_FALSE(exists(dir / "signed.bin"));
  EXPECT_EQ(read_file(dir / "app.bin"), data);

  // Without --signature the 100 bytes are padded by 3996 to 4096, and the signature sector brings
  // the file to 8192.
  const RunResult padded = run_cli({"sign-data", "--version", "2", "--hsm", "--hsm-config", config, "--pub-key",
                                    pub_key, "--output", dir / "signed.bin", dir / "app.bin"});
  ASSERT_EQ(padded.status, 0) << padded.err;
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

// Each case gives the whole of standard error, so an extra or missing line fails it. A session or
// a key lookup that fails ends with status 1, while a missing or malformed configuration ends with
// status 2 and an empty line before the message.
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
  // The text is made without credentials, so that the wrong PIN appended here is the only one in
  // the file.
  std::string wrong_pin = hsm_config_text("rsa3072", false);
  wrong_pin += "credentials = 0000\n";
  const std::vector<Case> cases = {
      {"wrong PIN",
       wrong_pin,
       1,
       {"CKR_PIN_INCORRECT: C_Login on the token \"" + std::string(HSM_TOKEN_LABEL) + "\"",
        "Session establishment failed."}},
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
    // hsm.ini may still be there from an earlier case, but without the option the command is not
    // told of it, which is what the case without a configuration file needs.
    if (!c.config.empty()) {
      write_file(dir / "hsm.ini", c.config);
      args.insert(args.end(), {"--hsm-config", dir / "hsm.ini"});
    }
    args.push_back(dir / "app.bin");
    const RunResult result = run_cli(args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(lines(result.err), c.err);
    // No --output is given, so app.bin is the only data file that the command knows of. Its bytes
    // must be unchanged after every failure.
    EXPECT_EQ(read_file(dir / "app.bin"), data);
  }
}

// The configuration leaves out the PIN, so the program has to get it from its input. Signing opens
// two sessions, one for the public key and one for the signature, and the PIN typed for the first
// must also serve the second.
TEST(HsmCli, ThePinIsAskedOnceOnTheTerminalOrReadFromAPipe) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs a terminal of its own: Wine gives a program started without a display no console to type on";
#else
  const HsmToken& token = hsm_token();
  TempDir dir;
  const std::string config = dir / "hsm.ini";
  write_file(config, hsm_config_text("rsa3072", false));
  write_file(dir / "app.bin", Bytes(100, 0x01));
  const std::vector<std::string> args = {
      "sign-data", "--version", "2", "--hsm", "--hsm-config", config, "--output", dir / "signed.bin", dir / "app.bin"};

  // The answer ends with a carriage return, which is what the Enter key sends on a terminal. The
  // piped run below ends it with a newline instead.
  const ChildRun on_terminal =
      run_on_terminal(tarnsecure_exe(args), "Please enter the PIN of your HSM:", token.pin + "\r");
  EXPECT_EQ(on_terminal.status, 0) << on_terminal.output;
  // The first and the last position of the prompt are the same, so it is not shown a second time
  // for the second session.
  EXPECT_EQ(on_terminal.output.find("Please enter the PIN of your HSM:"),
            on_terminal.output.rfind("Please enter the PIN of your HSM:"));
  // The typed PIN must not be echoed, neither by the terminal nor in a log line.
  EXPECT_EQ(on_terminal.output.find(token.pin), std::string::npos);
  EXPECT_NE(on_terminal.output.find("Signature sector now has 1 signature blocks."), std::string::npos);

  const ChildRun piped = run_without_terminal(tarnsecure_exe(args), token.pin + "\n");
  EXPECT_EQ(piped.status, 0) << piped.output;
  // Input from a pipe is read without a prompt, so a script gets no question in its output.
  EXPECT_EQ(piped.output.find("Please enter the PIN"), std::string::npos);
  EXPECT_EQ(read_file(dir / "signed.bin").size(), 8192u);
#endif
}

#if defined(TEST_PROVIDER)
// ---- The tests' own provider (tests/provider): token states that SoftHSM2 cannot be brought into ----

// Its two tokens: "alpha" (PIN 1111) in slot 1 and "beta" (PIN 2222) in slot 2.
std::string provider_uri(const std::string& path, const std::string& query = {}) {
  // Encodes each slash of the library's path, so that /a/b.so becomes %2Fa%2Fb.so, and appends the
  // query behind it. For example, token=alpha with pin-value=1111 gives
  // pkcs11:token=alpha?module-path=...&pin-value=1111. An empty path gives a URI that names no
  // token.
  std::string module;
  for (const char c : std::string(TEST_PROVIDER)) module += c == '/' ? std::string("%2F") : std::string(1, c);
  return "pkcs11:" + path + "?module-path=" + module + (query.empty() ? "" : "&" + query);
}

std::string text_of(const std::string& path) {
  const Bytes content = read_file(path);
  return std::string(content.begin(), content.end());
}

// Looks a token up by its label, so the tests do not depend on the order of the listing. A missing
// token is recorded as a failure and gives a null value, as a function with a result cannot use a
// fatal assertion.
nlohmann::json token_of(const nlohmann::json& document, const std::string& label) {
  for (const auto& token : document["tokens"]) {
    if (token["label"] == label) return token;
  }
  ADD_FAILURE() << "no token " << label;
  return {};
}

// A PIN may go only to the token it was given for, since each wrong try can bring a token closer
// to being locked. The provider logs each login as the token's label and the PIN, which shows what
// it was really given, whatever the program reports.
TEST(HsmCli, ListingLogsInOnlyWhereThePinBelongsAndNeverOnTheFinalTry) {
  TempDir dir;
  const ScopedEnv log("TARNSECURE_TEST_PROVIDER_LOG", (dir / "logins").c_str());
  write_file(dir / "beta.ini", "[hsm_config]\npkcs11_lib = " + std::string(TEST_PROVIDER) +
                                   "\nslot = 2\nlabel = signer\ncredentials = 2222\n");
  struct Case {
    std::string name;
    std::string provider;             // TARNSECURE_TEST_PROVIDER
    std::vector<std::string> source;  // what is listed
    int status;
    std::string logins;  // what the provider was given
    // The tokens to look up in the report and whether each must be logged in. A token left out
    // here is not checked.
    std::map<std::string, bool> logged_in;
    std::string err;  // a part of standard error
  };
  // A URI that names only the library does not say whose PIN it carries, so it is treated like one
  // that names no token. The failed logins differ as well: a wrong PIN ends the run with status 1,
  // but a locked token is still listed, without its private objects, and the status stays 0.
  const std::vector<Case> cases = {
      {"a URI that names no token",
       "",
       {provider_uri("", "pin-value=1111")},
       0,
       "",
       {{"alpha", false}, {"beta", false}},
       "Warning: the URI names no token, and a PIN belongs to one"},
      {"a URI that names the library only",
       "",
       {provider_uri("library-manufacturer=tarnsecure%20tests", "pin-value=1111")},
       0,
       "",
       {{"alpha", false}, {"beta", false}},
       "Warning: the URI names no token"},
      {"a URI that names its token",
       "",
       {provider_uri("token=alpha", "pin-value=1111")},
       0,
       "alpha 1111\n",
       {{"alpha", true}},
       ""},
      {"a configuration file",
       "",
       {"--hsm-config", dir / "beta.ini"},
       0,
       "beta 2222\n",
       {{"alpha", false}, {"beta", true}},
       ""},
      {"the final try",
       "final-try=alpha",
       {provider_uri("token=alpha", "pin-value=1111")},
       0,
       "",
       {{"alpha", false}},
       "Warning: the token \"alpha\" takes one more try: a wrong PIN now locks it"},
      {"a wrong PIN",
       "",
       {provider_uri("token=alpha", "pin-value=0000")},
       1,
       "alpha 0000\n",
       {},
       "CKR_PIN_INCORRECT: C_Login on the token \"alpha\"\nFailed to list the keys of the HSM."},
      {"a TPM in lockout",
       "pin-locked=alpha",
       {provider_uri("token=alpha", "pin-value=1111")},
       0,
       "alpha 1111\n",
       {{"alpha", false}},
       "C_Login returned CKR_PIN_LOCKED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv setting("TARNSECURE_TEST_PROVIDER", c.provider.c_str());
    // The log is reset before each run, so the comparison below covers the logins of this case
    // alone.
    write_file(dir / "logins", "");
    std::vector<std::string> args = {"list-hsm-keys", "--login", "--json"};
    args.insert(args.end(), c.source.begin(), c.source.end());
    const RunResult result = run_cli(args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(text_of(dir / "logins"), c.logins);
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    const nlohmann::json document = nlohmann::json::parse(result.out);
    // A failed run still writes a document, but it carries an error and there are no tokens to
    // check in it.
    if (c.status != 0) {
      EXPECT_TRUE(document.contains("error"));
      continue;
    }
    for (const auto& [label, logged_in] : c.logged_in) {
      const nlohmann::json token = token_of(document, label);
      EXPECT_EQ(token["token_logged_in"], logged_in) << label;
      // The two fields must agree: a token without a login says why in not_logged_in, and a token
      // with one has null there.
      EXPECT_EQ(token["not_logged_in"].is_null(), logged_in) << label;
      // The private object is seen after a login only.
      EXPECT_EQ(token["keys"].at(0)["private_object"], logged_in) << label;
    }
    if (c.provider == "pin-locked=alpha") {
      EXPECT_EQ(token_of(document, "alpha")["pin_locked"], true);
    }
    if (c.provider == "final-try=alpha") {
      EXPECT_EQ(token_of(document, "alpha")["pin_final_try"], true);
    }
  }
}

TEST(HsmCli, ListingNamesKeysThatNoUriCanTellApartAndKnowsItsLimits) {
  const std::string alpha = provider_uri("token=alpha", "pin-value=1111");
  {
    // Two pairs with the same label and id, and one without an id under the same label.
    const ScopedEnv setting("TARNSECURE_TEST_PROVIDER", "duplicates");
    const RunResult result = run_cli({"list-hsm-keys", "--login", "--json", alpha});
    ASSERT_EQ(result.status, 0) << result.err;
    const nlohmann::json keys = token_of(nlohmann::json::parse(result.out), "alpha")["keys"];
    ASSERT_EQ(keys.size(), 3u);
    for (const auto& key : keys) {
      EXPECT_TRUE(key["uri"].is_null()) << key;
      EXPECT_EQ(key["private_object"], true);
      EXPECT_EQ(key["public_object"], true);
    }
    // The pair without an id is listed first, and the 2 others are the pairs with id 01. The
    // advice differs for those, because they already have an id and it is the same for both.
    EXPECT_EQ(keys[0]["uri_note"],
              "the key has no id, and 2 other key pairs in the token have its label; give it an id or a label of its "
              "own to name it in a URI");
    EXPECT_EQ(keys[1]["uri_note"],
              "2 key pairs in the token have this label and id; give each its own id or label to name it in a URI");
    // Signing with that label: the message does not suggest an id that cannot help.
    TempDir dir;
    write_file(dir / "app.bin", Bytes(4096, 0x01));
    // The URI selects by label only and so matches all three keys. The usual way out would be to
    // add an id, but 01 fits two keys and the third has none.
    const RunResult sign =
        run_cli({"sign-data", "-v", "2", "-k", provider_uri("token=alpha;object=signer", "pin-value=1111"), "-o",
                 dir / "signed.bin", dir / "app.bin"});
    EXPECT_EQ(sign.status, 1);
    EXPECT_EQ(lines(sign.err).at(0),
              "More than one public key in the token \"alpha\" matches object=signer (ids 01, 01, none); no URI can "
              "tell these keys apart: give each of them an id or a label of its own in the token.");
    const RunResult text = run_cli({"list-hsm-keys", "--login", alpha});
    EXPECT_NE(text.out.find("    uri: none (2 key pairs in the token have this label and id;"), std::string::npos)
        << text.out;
  }
  {
    // Far more keys than a token usually holds are all listed.
    const ScopedEnv setting("TARNSECURE_TEST_PROVIDER", "keys=1100");
    const RunResult result = run_cli({"list-hsm-keys", "--json", alpha});
    ASSERT_EQ(result.status, 0) << result.err;
    const nlohmann::json token = token_of(nlohmann::json::parse(result.out), "alpha");
    // The 1100 keys of the setting and one more. Together with listing_stopped being false, this
    // shows that the listing was not cut short.
    EXPECT_EQ(token["keys"].size(), 1101u);
    EXPECT_EQ(token["listing_stopped"], false);
  }
  {
    // A label of 4 GiB is refused before anything is allocated for it; where a CK_ULONG has 32 bits
    // (Windows), the largest size it holds (its largest value says "unavailable").
    const std::string size = sizeof(unsigned long) == 4 ? "4294967294" : "4294967296";
    const ScopedEnv setting("TARNSECURE_TEST_PROVIDER", ("label-size=" + size).c_str());
    const RunResult result = run_cli({"list-hsm-keys", alpha});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(lines(result.err),
              (std::vector<std::string>{"The provider gives the CKA_LABEL of an object as " + size +
                                            " bytes; no attribute this program reads is longer than 65536 bytes, and "
                                            "none is read.",
                                        "Failed to list the keys of the HSM."}));
  }
}

// A caller that asked for --json must be able to parse standard output even when the listing
// fails, whichever step fails.
TEST(HsmCli, ListingFailuresWriteTheErrorDocument) {
  TempDir dir;
  write_file(dir / "not-a-library.so", "text\n");
  // The cases fail at successive steps: loading the library, which is missing or not a library;
  // parsing the URI, where %zz is not a hex escape and pin-value and pin-source exclude each
  // other; reading the PIN from a missing file; and logging in with a wrong PIN.
  const std::vector<std::vector<std::string>> cases = {
      {"--pkcs11-lib", dir / "missing.so"},
      {"--pkcs11-lib", dir / "not-a-library.so"},
      {"pkcs11:token=a;object=%zz"},
      {"pkcs11:token=a?pin-value=1&pin-source=x"},
      {provider_uri("token=alpha", "pin-source=" + dir / "missing")},
      {provider_uri("token=alpha", "pin-value=0000")},
  };
  for (const auto& source : cases) {
    SCOPED_TRACE(source.back());
    std::vector<std::string> args = {"list-hsm-keys", "--login", "--json"};
    args.insert(args.end(), source.begin(), source.end());
    const RunResult result = run_cli(args);
    EXPECT_NE(result.status, 0);
    const nlohmann::json document = nlohmann::json::parse(result.out);
    EXPECT_EQ(document["schema"], 1);
    EXPECT_FALSE(document["error"].get<std::string>().empty());
  }
}

// The provider blocks in C_Sign and does not return by itself, so the interrupt has to end the run
// while the call is still pending.
TEST(HsmCli, TheInterruptKeyEndsARunThatTheProviderHolds) {
  TempDir dir;
  // The provider's log goes into a directory of its own, so that the check at the end finds only
  // what the run itself left beside the input.
  TempDir elsewhere;
  write_file(dir / "app.bin", Bytes(4096, 0x5A));
  const ScopedEnv setting("TARNSECURE_TEST_PROVIDER", "block-sign");
  const ScopedEnv log("TARNSECURE_TEST_PROVIDER_LOG", (elsewhere / "calls").c_str());
#if defined(_WIN32)
  GTEST_SKIP() << "sends SIGINT to a program in the background, which POSIX systems alone have";
#else
  // Run as a separate process, because the signal must reach the program and not the test.
  ExeProcess run({"sign-data", "-v", "2", "-k", provider_uri("token=alpha;object=signer", "pin-value=1111"), "-o",
                  dir / "signed.bin", dir / "app.bin"});
  // The provider holds the run inside C_Sign.
  ASSERT_TRUE(eventually(
      [&] { return exists(elsewhere / "calls") && text_of(elsewhere / "calls") == "alpha 1111\nC_Sign\n"; }));
  run.send(SIGINT);
  const int status = run.wait();
  // The program must end by its own exit with status 2. Without handling of the signal, SIGINT
  // itself would end it and WIFEXITED would be false.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(run.err().find("KeyboardInterrupt: Run cancelled by user."), std::string::npos) << run.err();
  // Nothing but the input is left.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"app.bin"});
#endif
}

// A process that dies by a signal runs no destructors and no cleanup code, so a staged file that
// had a name in the output directory at that moment would stay there.
TEST(HsmCli, AProviderThatCrashesInSigningLeavesNoStagedFile) {
#if defined(_WIN32)
  GTEST_SKIP() << "waits for the end of a program by SIGSEGV, which POSIX systems alone have";
#else
  for (const bool output_exists : {false, true}) {
    SCOPED_TRACE(output_exists ? "existing output" : "new output");
    TempDir dir;
    write_file(dir / "app.bin", Bytes(4096, 0x5A));
    const Bytes old_output(100, 0x33);
    if (output_exists) write_file(dir / "signed.bin", old_output);
    const ScopedEnv setting("TARNSECURE_TEST_PROVIDER", "crash-sign");
    // In an AddressSanitizer build the runtime catches SIGSEGV and ends the program with an exit
    // status of its own. The checks below need the signal itself to end the process.
    const ScopedEnv faults("ASAN_OPTIONS", asan_options_leaving_faults_alone().c_str());
    ExeProcess run({"sign-data", "-v", "2", "-k", provider_uri("token=alpha;object=signer", "pin-value=1111"), "-o",
                    dir / "signed.bin", dir / "app.bin"});
    const int status = run.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    const std::vector<std::string> expected =
        output_exists ? std::vector<std::string>{"app.bin", "signed.bin"} : std::vector<std::string>{"app.bin"};
    EXPECT_EQ(left, expected);
    if (output_exists) {
      // An output from an earlier run must survive with its old bytes, so it may not be truncated
      // or replaced before the signature is there.
      EXPECT_EQ(read_file(dir / "signed.bin"), old_output);
    }
  }
#endif
}
#endif

#else

// This text has to match the command that the program prints in its error, so both must be changed
// together.
const std::string HSM_BUILD_COMMAND = "cmake -S . -B build -DTARNSECURE_HSM=ON && cmake --build build";

// Without --hsm-config the complaint is about the missing file, with status 2. With a file, both
// commands end with status 1 and the command that builds the support in. The file has no more than
// its section header, so the missing keys are not what is reported.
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
