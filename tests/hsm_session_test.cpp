// SPDX-License-Identifier: Apache-2.0
// HSM sessions, signing and public-key extraction against a real software token.
// The tests below need SoftHSM2's token, made by the test support (tests/support/hsm_token*.cpp).
#if defined(TARNSECURE_HSM)

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "cli/stream_messages.hpp"
#include "common/digest.hpp"
#include "support/hsm_token.hpp"
#include "support/test_support.hpp"
#include "tarn_hsm_sign/hsm.hpp"
#include "tarn_hsm_sign/pkcs11_api.hpp"
#include "tarntool/errors.hpp"

namespace tarnsecure::test {
namespace {

// Parses configuration text through an in-memory InputFile, so a test can vary a single setting
// without a configuration file on disk.
HsmConfig read_config(const std::string& text) {
  InputFile file = InputFile::in_memory(Bytes(text.begin(), text.end()));
  return read_hsm_config(file);
}

// The log line a successful session must print. The number comes from the shared token at run
// time, so the expectation follows whichever slot the token was given.
std::string slot_line() {
  return "Session creation successful with HSM slot " + std::to_string(hsm_token().slot) + ".";
}

// One token key and what openssl must report about it. When rsa is true, sign_and_verify reads
// only the label; curve, hash and max_der_size matter for EC keys alone.
struct TokenKey {
  std::string label;
  bool rsa;
  std::string curve;  // as `openssl pkey -text` names it
  std::string hash;   // that the token signs
  // Upper bound of a DER ECDSA signature: a 2-byte SEQUENCE header, then two INTEGERs, each with a
  // 2-byte header, a possible zero sign byte and the curve-sized value. For P-256 that is 2 + 2 *
  // (2 + 1 + 32) = 72.
  std::size_t max_der_size;
};

// Signs data with the token key, extracts the public key, and checks the signature with
// the openssl command.
void sign_and_verify(const TokenKey& key) {
  SCOPED_TRACE(key.label);
  const HsmConfig config = read_config(hsm_config_text(key.label));
  const std::string text = "data signed inside the token\n";
  const Bytes data(text.begin(), text.end());
  std::vector<InputFile> pub;
  std::vector<InputFile> sig;
  const RunResult result = capture([&] {
    // Both results are assigned by reference from inside the lambda, because capture itself
    // returns only the status and the output. Extraction and signing use the same configuration,
    // so the public key checked below must belong to the private key that signed.
    pub = extract_pubkey_from_hsm(config, stream_messages());
    sig = generate_signature_using_hsm(config, data, stream_messages());
  });
  ASSERT_EQ(result.status, 0) << result.err;
  // These are ASSERTs because the code below indexes element 0 of both vectors, which would be
  // undefined behaviour on an empty result.
  ASSERT_EQ(pub.size(), 1u);
  ASSERT_EQ(sig.size(), 1u);
  TempDir dir;
  write_file(dir / "pub.pem", pub[0].read_all());
  const Bytes signature = sig[0].read_all();
  write_file(dir / "sig.bin", signature);
  write_file(dir / "data.bin", data);
  // Only the RSA check reads the digest: pkeyutl is given a finished hash. The EC check uses
  // openssl dgst, which hashes data.bin itself.
  write_file(dir / "digest.bin", sha256_digest(data));
  const std::string pem = dir / "pub.pem";
  if (key.rsa) {
    // An RSA signature is as long as the modulus: 3072 / 8 = 384 bytes.
    EXPECT_EQ(signature.size(), 384u);
    EXPECT_NE(shell("openssl pkey -pubin -in '" + pem + "' -noout -text").find("(3072 bit)"), std::string::npos);
    // PSS verification succeeds only with the parameters used for signing: SHA-256 for both the
    // digest and MGF1, and a salt of 32 bytes, the length of a SHA-256 hash.
    shell("openssl pkeyutl -verify -pubin -inkey '" + pem + "' -in '" + (dir / "digest.bin") + "' -sigfile '" +
          (dir / "sig.bin") +
          "' -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 "
          "-pkeyopt rsa_mgf1_md:sha256");
  } else {
    // The shortest possible DER signature has two one-byte INTEGERs: 2 + 3 + 3 = 8 bytes. The
    // length varies from one signature to the next because leading zero bytes are dropped, so a
    // range is checked and not an exact size.
    EXPECT_GE(signature.size(), 8u);
    EXPECT_LE(signature.size(), key.max_der_size);
    EXPECT_EQ(signature[0], 0x30);  // DER SEQUENCE
    EXPECT_NE(shell("openssl pkey -pubin -in '" + pem + "' -noout -text").find(key.curve), std::string::npos);
    shell("openssl dgst -" + key.hash + " -verify '" + pem + "' -signature '" + (dir / "sig.bin") + "' '" +
          (dir / "data.bin") + "'");
  }
}

TEST(HsmSession, SignsWithRsa3072AndTheSignatureVerifies) { sign_and_verify({"rsa3072", true, "", "sha256", 0}); }

TEST(HsmSession, SignsWithEveryCurveAndTheDerSignatureVerifies) {
  // The last number is the DER bound for the curve: 2 + 2 * (3 + 24) = 56 for P-192, 72 for P-256
  // and 2 + 2 * (3 + 48) = 104 for P-384. P-384 is verified with SHA-384, the other two with
  // SHA-256.
  for (const TokenKey& key :
       {TokenKey{"p192", false, "prime192v1", "sha256", 56}, TokenKey{"p256", false, "prime256v1", "sha256", 72},
        TokenKey{"p384", false, "secp384r1", "sha384", 104}}) {
    sign_and_verify(key);
  }
}

TEST(HsmSession, AP521KeyIsRefusedBeforeItSigns) {
  // Extraction and signing must both refuse the key, and with the same message.
  for (const bool extract : {false, true}) {
    SCOPED_TRACE(extract);
    // A configuration per run: the refused run ends with its session still open.
    const HsmConfig config = read_config(hsm_config_text("p521"));
    try {
      const RunResult result = capture([&] {
        if (extract) {
          extract_pubkey_from_hsm(config, stream_messages());
        } else {
          generate_signature_using_hsm(config, Bytes{1}, stream_messages());
        }
      });
      // Reached only if capture returns. This refusal leaves capture as a FatalError, unlike the
      // failures further down, which capture reports as status 1 with lines on the error stream.
      ADD_FAILURE() << "no error: " << result.status << "\n" << result.out << result.err;
    } catch (const tarntool::FatalError& e) {
      EXPECT_EQ(std::string(e.what()),
                "The key \"p521\" in the token \"tarnsecure-test\" is EC secp521r1. Secure Boot V2 signs with "
                "RSA-3072 keys and EC keys on P-192, P-256 and P-384 only.");
    }
  }
}

TEST(HsmSession, TheTokenLabelFindsTheSlot) {
  const HsmConfig config =
      read_config(hsm_config_text_for("token_label = " + std::string(HSM_TOKEN_LABEL), "p256", true));
  const RunResult result = capture([&] { generate_signature_using_hsm(config, Bytes{1, 2, 3}, stream_messages()); });
  ASSERT_EQ(result.status, 0) << result.err;
  // The second log line must give the slot number although the configuration selects the token by
  // its label. Using at() makes a log that is too short throw instead of reading out of bounds.
  EXPECT_EQ(lines(result.out).at(1), slot_line());
}

TEST(HsmSession, LogsBothSessionsInOrderAndReusesTheLoadedLibrary) {
  for (const bool with_label_pubkey : {false, true}) {
    SCOPED_TRACE(with_label_pubkey);
    // The optional label_pubkey line is the only difference between the two rounds. Without it the
    // public key is looked up under label, and the log gains a line saying so.
    const HsmConfig config = read_config(hsm_config_text(
        "rsa3072", true,
        with_label_pubkey ? std::vector<std::string>{"label_pubkey = rsa3072-public"} : std::vector<std::string>{}));
    const void* first_provider = nullptr;
    const RunResult result = capture([&] {
      extract_pubkey_from_hsm(config, stream_messages());
      // The address is kept only for comparison. If signing had loaded the library again into a
      // new provider object, the check after the run would see a different pointer.
      first_provider = config.provider().get();
      generate_signature_using_hsm(config, Bytes(4096, 0xFF), stream_messages());
    });
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(first_provider, nullptr);
    EXPECT_EQ(config.provider().get(), first_provider);
    // The whole log is compared, so a missing, extra or reordered line fails. It holds two
    // complete sessions, extraction first: 3 + 1 + 7 = 11 lines with label_pubkey and 12 without.
    std::vector<std::string> expected = {"Trying to establish a session with the HSM...", slot_line(),
                                         "Trying to extract public key from the HSM..."};
    if (with_label_pubkey) {
      expected.push_back("Got public key with label rsa3072-public.");
    } else {
      expected.push_back("Config option 'label_pubkey' not found, using config option 'label' for public key.");
      expected.push_back("Got public key with label rsa3072.");
    }
    expected.insert(expected.end(),
                    {"Connection closed successfully.", "Trying to establish a session with the HSM...", slot_line(),
                     "Got private key metadata with label rsa3072.", "Signing payload using the HSM...",
                     "Signature generation successful.", "Connection closed successfully."});
    EXPECT_EQ(lines(result.out), expected);
  }
}

TEST(HsmSession, SlotWithLeadingZerosIsShownAsItsNumber) {
  const std::string text = hsm_config_text("p256");
  const std::string slot = std::to_string(hsm_token().slot);
  std::string padded = text;
  // The 7 is the length of "slot = ". With slot 12, the 9 characters "slot = 12" become "slot =
  // 00012", and the log must still say 12. If the text held no such line, find would return npos
  // and replace would throw.
  padded.replace(padded.find("slot = " + slot), 7 + slot.size(), "slot = 000" + slot);
  const HsmConfig config = read_config(padded);
  const RunResult result = capture([&] { generate_signature_using_hsm(config, Bytes{1, 2, 3}, stream_messages()); });
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(lines(result.out)[1], slot_line());
}

TEST(HsmSession, AnRsa2048KeyIsRefusedBeforeItSigns) {
  const HsmConfig config = read_config(hsm_config_text("rsa2048"));
  try {
    // The captured result is dropped because the refusal is expected as an exception; returning at
    // all is the failure.
    capture([&] { generate_signature_using_hsm(config, Bytes{1}, stream_messages()); });
    ADD_FAILURE() << "the key was not refused";
  } catch (const tarntool::FatalError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The key \"rsa2048\" in the token \"tarnsecure-test\" is RSA-2048. Secure Boot V2 signs with RSA-3072 "
              "keys and EC keys on P-192, P-256 and P-384 only.");
  }
}

// Compares log lines; an expected line ending in "(" needs only to begin the actual line
// (the loader's reason in parentheses is the system's own text).
void expect_lines(const std::string& text, const std::vector<std::string>& expected) {
  const std::vector<std::string> actual = lines(text);
  // Stops here on a length mismatch, since the loop uses one index for both vectors.
  ASSERT_EQ(actual.size(), expected.size()) << text;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // For example, an expected "... provider library (" accepts "... provider library (some
    // reason)." but not a line that lacks the closing bracket and full stop.
    if (expected[i].ends_with("(")) {
      EXPECT_TRUE(actual[i].starts_with(expected[i]) && actual[i].ends_with(").")) << actual[i];
    } else {
      EXPECT_EQ(actual[i], expected[i]);
    }
  }
}

struct FailureCase {
  std::string name;
  std::string config;  // file text
  bool extract;        // extract the public key instead of signing
  // Expected error lines in order, in the form expect_lines takes, so the last part of a line may
  // be left open with "(".
  std::vector<std::string> err;
};

// Swaps every line that sets key for the given line. Matching on key plus " =" keeps "label" from
// also hitting "label_pubkey = ...". If the key is absent, the text comes back with its settings
// unchanged.
std::string with_line_replaced(const std::string& text, const std::string& key, const std::string& line) {
  std::string result;
  for (const auto& existing : lines(text)) result += (existing.starts_with(key + " =") ? line : existing) + "\n";
  return result;
}

TEST(HsmSession, FailuresEndTheRunWithStatus1AndTwoLines) {
  const std::string base = hsm_config_text("rsa3072");
  TempDir dir;
  // This file exists but cannot be loaded, so it gets past the existence check that missing.so
  // fails and reaches the loader.
  write_file(dir / "text.so", "not a library\n");
  // Each case breaks one thing. The error is normally the cause followed by the step that failed;
  // the missing library gives the cause alone. The label "twin" appears twice because signing
  // searches private keys and extraction searches public ones.
  const std::vector<FailureCase> cases = {
      {"wrong PIN",
       with_line_replaced(base, "credentials", "credentials = 0000"),
       false,
       {"CKR_PIN_INCORRECT: C_Login on the token \"" + std::string(HSM_TOKEN_LABEL) + "\"",
        "Session establishment failed."}},
      {"missing library",
       with_line_replaced(base, "pkcs11_lib", "pkcs11_lib = " + (dir / "missing.so")),
       false,
       {"LIB file does not exist at \"" + (dir / "missing.so") + "\"."}},
      {"text file as library",
       with_line_replaced(base, "pkcs11_lib", "pkcs11_lib = " + (dir / "text.so")),
       true,
       {"The file \"" + (dir / "text.so") + "\" is not a PKCS#11 provider library (", "Session establishment failed."}},
      {"unknown slot",
       with_line_replaced(base, "slot", "slot = " + std::to_string(hsm_token().slot + 1)),
       false,
       {"No such token found.", "Session establishment failed."}},
      {"unknown label, signing",
       hsm_config_text("no-such-label"),
       false,
       {"No such key found.", "Failed to get the private key."}},
      {"unknown label, public key",
       hsm_config_text("no-such-label"),
       true,
       {"No such key found.", "Failed to extract the public key."}},
      {"label of a public key only",
       hsm_config_text("public-only"),
       false,
       {"No such key found.", "Failed to get the private key."}},
      {"label of two private keys",
       hsm_config_text("twin"),
       false,
       {"More than one private key found with label twin; the label must name exactly one.",
        "Failed to get the private key."}},
      {"unknown token label",
       hsm_config_text_for("token_label = no-such-token", "rsa3072"),
       false,
       {"No such token found.", "Session establishment failed."}},
      {"label of two public keys",
       hsm_config_text("twin"),
       true,
       {"More than one public key found with label twin; the label must name exactly one.",
        "Failed to extract the public key."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new configuration for each case keeps the provider and session state of one failure out of
    // the next.
    const HsmConfig config = read_config(c.config);
    const RunResult result = capture([&] {
      if (c.extract) {
        extract_pubkey_from_hsm(config, stream_messages());
      } else {
        generate_signature_using_hsm(config, Bytes{1}, stream_messages());
      }
    });
    EXPECT_EQ(result.status, 1);
    expect_lines(result.err, c.err);
    // A failed run must not claim an orderly close.
    EXPECT_EQ(result.out.find("Connection closed successfully."), std::string::npos);
  }
}

TEST(HsmSession, ASharedLibraryWithoutPkcs11IsRefusedEvenUnderASystemLibraryName) {
#if defined(_WIN32)
  GTEST_SKIP() << "names Linux libraries; the DLLs of Windows that are no provider are Pkcs11Provider's tests";
#else
  // A real library that is no provider, named by its path: zlib, which the program links, where
  // this process has loaded it from. So it is one of the process's own architecture: under an
  // emulator, the machine's own folders hold the machine's, which would not load at all.
  std::string libz;
  Dl_info info{};
  // dlsym finds the function among the libraries already loaded, and dladdr then maps its address
  // back to the path of the file that contains it.
  const void* zlib_function = ::dlsym(RTLD_DEFAULT, "zlibVersion");
  if (zlib_function != nullptr && ::dladdr(zlib_function, &info) != 0 && info.dli_fname != nullptr) {
    libz = info.dli_fname;
  }
  // The path must be absolute and name zlib itself. Were zlib linked statically, dladdr would name
  // the program instead, and the test would stop here.
  ASSERT_TRUE(libz.starts_with("/") && libz.find("libz.so") != std::string::npos) << libz;
  const std::string base = hsm_config_text("rsa3072");
  RunResult result = capture([&] {
    extract_pubkey_from_hsm(read_config(with_line_replaced(base, "pkcs11_lib", "pkcs11_lib = " + libz)),
                            stream_messages());
  });
  EXPECT_EQ(result.status, 1);
  // This line is compared in full: the library does load, so the reason in brackets is the
  // program's own text and not the system loader's.
  EXPECT_EQ(lines(result.err), (std::vector<std::string>{"The file \"" + libz +
                                                             "\" is not a PKCS#11 provider library (it does not export "
                                                             "C_GetFunctionList).",
                                                         "Session establishment failed."}));

  // A bare file name is the file in the current folder, never a library found on the
  // library path under the same name.
  TempDir dir;
  write_file(dir / "libz.so.1", "not a library\n");
  const std::string previous = fs::current_path().string();
  // The current folder belongs to the whole process, so it is put back right after the run, before
  // the checks and before TempDir goes out of scope.
  fs::current_path(dir.path());
  result = capture([&] {
    extract_pubkey_from_hsm(read_config(with_line_replaced(base, "pkcs11_lib", "pkcs11_lib = libz.so.1")),
                            stream_messages());
  });
  fs::current_path(previous);
  EXPECT_EQ(result.status, 1);
  expect_lines(result.err,
               {"The file \"libz.so.1\" is not a PKCS#11 provider library (", "Session establishment failed."});
  // A complaint about the missing export would mean that some library had loaded, that is, the
  // real zlib. Its absence shows that the text file in the current folder was the one tried.
  EXPECT_EQ(result.err.find("C_GetFunctionList"), std::string::npos);
#endif
}

TEST(HsmSession, ALibraryThatThisProcessInitialisedElsewhereIsNotShared) {
#if defined(_WIN32)
  const HMODULE handle = LoadLibraryW(fs::path(hsm_token().module).make_preferred().wstring().c_str());
  ASSERT_NE(handle, nullptr);
  const auto get_list =
      reinterpret_cast<CK_C_GetFunctionList>(reinterpret_cast<void*>(GetProcAddress(handle, "C_GetFunctionList")));
  const auto close = [&] { FreeLibrary(handle); };
#else
  void* handle = dlopen(hsm_token().module.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  const auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  const auto close = [&] { dlclose(handle); };
#endif
  CK_FUNCTION_LIST* functions = nullptr;
  ASSERT_EQ(get_list(&functions), CKR_OK);
  // PKCS#11 initialisation is per process and library, so this returns CKR_OK only if every
  // earlier user in the process has finalised the module. From here on the test itself is the
  // other user that the signing run meets.
  ASSERT_EQ(functions->C_Initialize(nullptr), CKR_OK);

  const HsmConfig config = read_config(hsm_config_text("p256"));
  const RunResult result = capture([&] { generate_signature_using_hsm(config, Bytes{1}, stream_messages()); });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines(result.err),
            (std::vector<std::string>{"pkcs11 is already initialized with another library. (C_Initialize returned "
                                      "CKR_CRYPTOKI_ALREADY_INITIALIZED)",
                                      "Session establishment failed."}));
  // The other user's initialisation is left alone.
  CK_ULONG count = 0;
  // With a null list the call only reports the number of slots. It would return
  // CKR_CRYPTOKI_NOT_INITIALIZED if the refused run had called C_Finalize on its way out.
  EXPECT_EQ(functions->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(functions->C_Finalize(nullptr), CKR_OK);
  // The library is closed last because functions points into it.
  close();
}

}  // namespace
}  // namespace tarnsecure::test

#endif
