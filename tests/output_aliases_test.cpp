// SPDX-License-Identifier: Apache-2.0
// An output must never be one of the command's inputs, however it is named: the built
// executable is run with every other name of a key or input file as its output.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>

#include "support/test_support.hpp"

namespace tarnsecure::test {
namespace {

// The test process works in the folder while the object lives; the runs it starts inherit it.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
  ~WorkingFolder() { fs::current_path(previous_); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  fs::path previous_;
};

std::vector<std::string> entries(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string guard_message(const std::string& input, const std::string& output) {
  return "The input \"" + input + "\" and output \"" + output + "\" should not be the same!";
}

// The other names of file `name` in the folder `dir`, which is the working folder.
std::vector<std::string> aliases(const TempDir& dir, const std::string& name) {
#if defined(_WIN32)
  // Windows' own spellings in place of symbolic links.
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {
      "./" + name,                                             // the same text, spelled otherwise
      dir / name,                                              // absolute
      "../" + dir.path().filename().string() + "/" + name,     // through the parent folder
      upper,                                                   // in capitals
      ".\\" + name,                                            // with a backslash
      "..\\" + dir.path().filename().string() + "\\" + upper,  // both
      (dir.path() / name).generic_string(),                    // absolute, with slashes alone
      name + ".hard",                                          // a hard link
  };
#else
  return {
      "./" + name,                                          // the same text, spelled otherwise
      dir / name,                                           // absolute
      "../" + dir.path().filename().string() + "/" + name,  // through the parent folder
      name + ".symlink",                                    // a symbolic link to the file
      "folder-link/" + name,                                // through a link to its folder
      name + ".hard",                                       // a hard link
  };
#endif
}

struct Command {
  std::string protected_file;  // the input the output must not replace
  std::function<std::vector<std::string>(const std::string& output)> args;
};

TEST(OutputAliases, EveryNameOfAnInputIsRefusedAsTheOutput) {
  TempDir dir;
  const WorkingFolder working(dir.path());
  write_file(dir / "key.bin", Bytes(32, 0x5A));
  write_file(dir / "plain.bin", Bytes(4096, 0x11));
  write_file(dir / "iv.bin", Bytes(128, 0x22));
  write_file(dir / "app.bin", Bytes(1000, 0x33));
  fs::copy_file(test_key("rsa3072"), dir / "rsa.pem");
  fs::copy_file(test_key("p256"), dir / "p256.pem");
  fs::copy_file(test_key("p256-pub"), dir / "pub.pem");
  write_file(dir / "sig.bin", Bytes(64, 0x44));
  write_file(dir / "hsm.ini", "[hsm_config]\n");
#if !defined(_WIN32)
  fs::create_directory_symlink(".", dir / "folder-link");
#endif
  for (const std::string name :
       {"key.bin", "plain.bin", "iv.bin", "app.bin", "rsa.pem", "p256.pem", "pub.pem", "sig.bin", "hsm.ini"}) {
#if !defined(_WIN32)
    fs::create_symlink(name, dir / (name + ".symlink"));
#endif
    fs::create_hard_link(dir / name, dir / (name + ".hard"));
  }

  using Args = std::vector<std::string>;
  const std::vector<Command> commands = {
      {"key.bin",
       [](const std::string& o) {
         return Args{"encrypt-flash-data", "-k", "key.bin", "-a", "0", "-o", o, "plain.bin"};
       }},
      {"plain.bin",
       [](const std::string& o) {
         return Args{"encrypt-flash-data", "-k", "key.bin", "-a", "0", "-o", o, "plain.bin"};
       }},
      {"key.bin",
       [](const std::string& o) {
         return Args{"decrypt-flash-data", "-x", "-k", "key.bin", "-a", "0", "-o", o, "plain.bin"};
       }},
      {"plain.bin",
       [](const std::string& o) {
         return Args{"decrypt-flash-data", "-x", "-k", "key.bin", "-a", "0", "-o", o, "plain.bin"};
       }},
      {"rsa.pem",
       [](const std::string& o) { return Args{"sign-data", "-v", "2", "-k", "rsa.pem", "-o", o, "app.bin"}; }},
      {"app.bin",
       [](const std::string& o) { return Args{"sign-data", "-v", "2", "-k", "rsa.pem", "-o", o, "app.bin"}; }},
      {"p256.pem",
       [](const std::string& o) { return Args{"sign-data", "-v", "1", "-k", "p256.pem", "-o", o, "app.bin"}; }},
      {"app.bin",
       [](const std::string& o) { return Args{"sign-data", "-v", "1", "-k", "p256.pem", "-o", o, "app.bin"}; }},
      {"rsa.pem", [](const std::string& o) { return Args{"extract-public-key", "-v", "2", "-k", "rsa.pem", o}; }},
      {"p256.pem", [](const std::string& o) { return Args{"extract-public-key", "-v", "1", "-k", "p256.pem", o}; }},
      {"rsa.pem",
       [](const std::string& o) {
         return Args{"digest-sbv2-public-key", "-k", "rsa.pem", "-o", o};
       }},
      {"p256.pem",
       [](const std::string& o) {
         return Args{"digest-private-key", "-k", "p256.pem", o};
       }},
      {"key.bin",
       [](const std::string& o) { return Args{"digest-secure-bootloader", "-k", "key.bin", "-o", o, "app.bin"}; }},
      {"iv.bin",
       [](const std::string& o) {
         return Args{"digest-secure-bootloader", "-k", "key.bin", "--iv", "iv.bin", "-o", o, "app.bin"};
       }},
      // The public key, the signature and the HSM configuration of sign-data, in both versions.
      {"pub.pem",
       [](const std::string& o) {
         return Args{"sign-data", "-v", "2", "--pub-key", "pub.pem", "--signature", "sig.bin", "-o", o, "app.bin"};
       }},
      {"sig.bin",
       [](const std::string& o) {
         return Args{"sign-data", "-v", "2", "--pub-key", "pub.pem", "--signature", "sig.bin", "-o", o, "app.bin"};
       }},
      {"hsm.ini",
       [](const std::string& o) {
         return Args{"sign-data", "-v", "2", "--hsm", "--hsm-config", "hsm.ini", "-o", o, "app.bin"};
       }},
      {"pub.pem",
       [](const std::string& o) {
         return Args{"sign-data", "-v", "1", "--pub-key", "pub.pem", "--signature", "sig.bin", "-o", o, "app.bin"};
       }},
      {"sig.bin",
       [](const std::string& o) {
         return Args{"sign-data", "-v", "1", "--pub-key", "pub.pem", "--signature", "sig.bin", "-o", o, "app.bin"};
       }},
      {"hsm.ini",
       [](const std::string& o) {
         return Args{"sign-data", "-v", "1", "--hsm", "--hsm-config", "hsm.ini", "-o", o, "app.bin"};
       }},
      {"app.bin", [](const std::string& o) { return Args{"image-digest", "-v", "2", "-o", o, "app.bin"}; }},
      {"app.bin",
       [](const std::string& o) { return Args{"image-digest", "-v", "2", "--padded-output", o, "app.bin"}; }},
  };
  const auto before = entries(dir);
  for (const auto& command : commands) {
    const Bytes content = read_file(dir / command.protected_file);
    for (const auto& alias : aliases(dir, command.protected_file)) {
      const std::vector<std::string> args = command.args(alias);
      SCOPED_TRACE(args[0] + " " + command.protected_file + " as " + alias);
      const RunResult result = run_exe(args);
      EXPECT_EQ(result.status, 2);
      EXPECT_NE(result.err.find(guard_message(command.protected_file, alias)), std::string::npos) << result.err;
      EXPECT_EQ(read_file(dir / command.protected_file), content);
#if !defined(_WIN32)
      EXPECT_TRUE(fs::is_symlink(dir / (command.protected_file + ".symlink")));
#endif
      EXPECT_EQ(entries(dir), before);
    }
  }
}

// sign-data without --output replaces the data file. A key given there, usually because the data
// file was forgotten after --keyfile, is refused before anything is read or written.
TEST(OutputAliases, InPlaceSigningRefusesAKeyAsTheDataFile) {
  TempDir dir;
  const WorkingFolder working(dir.path());
  fs::copy_file(test_key("rsa3072"), dir / "rsa.pem");
  fs::copy_file(test_key("p256"), dir / "p256.pem");
  // A symbolic link on POSIX systems; Windows' own spelling there: the name in capitals.
#if defined(_WIN32)
  const std::string rsa_link = "RSA.PEM";
#else
  fs::create_symlink("rsa.pem", dir / "rsa-link.pem");
  const std::string rsa_link = "rsa-link.pem";
#endif
  shell("openssl pkcs8 -topk8 -nocrypt -in p256.pem -out pkcs8.pem");
  shell("openssl pkcs8 -topk8 -passout pass:secret -in p256.pem -out encrypted.pem 2>/dev/null");
  shell("openssl req -new -x509 -key p256.pem -subj /CN=bundle -days 1 -out cert.pem 2>/dev/null");
  shell("cat cert.pem p256.pem > bundle.pem");

  fs::copy_file(test_key("p256-pub"), dir / "pub.pem");
  fs::create_hard_link(dir / "pub.pem", dir / "pub-hard.pem");
  write_file(dir / "sig.bin", Bytes(64, 0x44));
  write_file(dir / "hsm.ini", "[hsm_config]\n");
  write_file(dir / "indented.pem", "\n  \t" + std::string(as_text(read_file(test_key("p256-pub")))));

  const auto holds_key = [](const std::string& name) {
    return "The data file \"" + name + "\" holds a private key; it is not signed in place.";
  };
  const auto holds_pem = [](const std::string& name, const std::string& label) {
    return "The data file \"" + name + "\" holds a PEM " + label + "; it is not signed in place.";
  };
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {{"sign-data", "-v", "2", "-k", "rsa.pem", "p256.pem"}, holds_key("p256.pem")},
      {{"sign-data", "-v", "1", "-k", "p256.pem", "rsa.pem"}, holds_key("rsa.pem")},
      {{"sign-data", "-v", "2", "-k", "rsa.pem", "pkcs8.pem"}, holds_key("pkcs8.pem")},
      {{"sign-data", "-v", "2", "-k", "rsa.pem", "encrypted.pem"}, holds_key("encrypted.pem")},
      {{"sign-data", "-v", "2", "-k", "rsa.pem", "bundle.pem"}, holds_key("bundle.pem")},
      {{"sign-data", "-v", "2", "--pub-key", "cert.pem", "--signature", "cert.pem", "p256.pem"}, holds_key("p256.pem")},
      {{"sign-data", "-v", "2", "-k", "rsa.pem", "rsa.pem"}, guard_message("rsa.pem", "rsa.pem")},
      {{"sign-data", "-v", "2", "-k", "rsa.pem", rsa_link}, guard_message("rsa.pem", rsa_link)},
      {{"sign-data", "-v", "1", "-k", "p256.pem", "./p256.pem"}, guard_message("p256.pem", "./p256.pem")},
      // The other inputs, and files that begin like key files: a public key forgotten after
      // --keyfile, a certificate.
      {{"sign-data", "-v", "2", "--pub-key", "pub.pem", "--signature", "sig.bin", "pub-hard.pem"},
       guard_message("pub.pem", "pub-hard.pem")},
      {{"sign-data", "-v", "2", "--pub-key", "pub.pem", "--signature", "sig.bin", "sig.bin"},
       guard_message("sig.bin", "sig.bin")},
      {{"sign-data", "-v", "2", "--hsm", "--hsm-config", "hsm.ini", "./hsm.ini"},
       guard_message("hsm.ini", "./hsm.ini")},
      {{"sign-data", "-v", "1", "--pub-key", "pub.pem", "--signature", "sig.bin", "sig.bin"},
       guard_message("sig.bin", "sig.bin")},
      {{"sign-data", "-v", "2", "-k", "rsa.pem", "pub.pem"}, holds_pem("pub.pem", "PUBLIC KEY")},
      {{"sign-data", "-v", "1", "-k", "p256.pem", "pub.pem"}, holds_pem("pub.pem", "PUBLIC KEY")},
      {{"sign-data", "-v", "2", "-k", "rsa.pem", "indented.pem"}, holds_pem("indented.pem", "PUBLIC KEY")},
      {{"sign-data", "-v", "2", "-k", "rsa.pem", "cert.pem"}, holds_pem("cert.pem", "CERTIFICATE")},
  };
  const auto before = entries(dir);
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.args.back());
    const Bytes content = read_file(dir / refusal.args.back());
    const RunResult result = run_exe(refusal.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(refusal.message), std::string::npos) << result.err;
    EXPECT_EQ(read_file(dir / refusal.args.back()), content);
    EXPECT_EQ(entries(dir), before);
  }
}

// What is not a key file is signed in place as before: a text file that mentions a PEM block
// further on, and an image that holds a PEM key after binary data (firmware that carries a device
// key). With --output, even a key file can be signed, since it stays as it is.
TEST(OutputAliases, InPlaceSigningOfFilesThatAreNoKeys) {
  TempDir dir;
  Bytes firmware(600, 0x00);
  append(firmware, read_file(test_key("p256")));
  write_file(dir / "firmware.bin", firmware);
  write_file(dir / "notes.txt", "Keys begin with a line such as\n-----BEGIN PUBLIC KEY-----\nnot a private key\n");
  for (const std::string name : {"firmware.bin", "notes.txt"}) {
    const RunResult result = run_exe({"sign-data", "-v", "2", "-k", test_key("p256"), dir / name});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir / name).size(), 8192U) << name;
  }
  fs::copy_file(test_key("p384"), dir / "p384.pem");
  const RunResult signed_copy =
      run_exe({"sign-data", "-v", "2", "-k", test_key("p256"), "-o", dir / "out.bin", dir / "p384.pem"});
  EXPECT_EQ(signed_copy.status, 0) << signed_copy.err;
  EXPECT_EQ(read_file(dir / "p384.pem"), read_file(test_key("p384")));
}

}  // namespace
}  // namespace tarnsecure::test
