// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <openssl/ec.h>

#include <iostream>
#include <sstream>

#include "common/digest.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "secure_boot_v1/rfc6979.hpp"
#include "secure_boot_v1/secure_boot_v1.hpp"
#include "support/test_support.hpp"

namespace tarnsecure {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::shell;
using test::TempDir;
using test::test_key;
using test::write_file;

// 68 bytes: a 4-byte version, then r and s of 32 bytes each. With 300 bytes of data, r starts at
// byte 304 and s at byte 336.
constexpr std::size_t TRAILER = V1SignatureTrailer::SIZE;
// Expected for a signing key on another curve, and also for such a public key handed in with a
// pre-calculated signature.
constexpr const char* WRONG_CURVE_V1 =
    "Signing key uses incorrect curve. VELD Secure Boot only supports NIST256p (openssl calls this curve "
    "'prime256v1').";
// The verification counterpart, expected even when the key file holds a private P-384 key.
constexpr const char* WRONG_PUBLIC_CURVE =
    "Public key uses incorrect curve. VELD Secure Boot only supports NIST256p (openssl calls this curve "
    "'prime256v1').";
constexpr const char* ONE_KEY = "Secure Boot V1 only supports one signing key.";
// Covers RSA keys, an empty file and raw data of the wrong length, such as 63 bytes.
constexpr const char* UNSUPPORTED_KEY =
    "Verification key does not appear to be an EC key in PEM format or binary EC public key data. Unsupported.";
constexpr const char* NOT_VALID = "Signature is not valid.";
// Expected both when the public key is not the signer's and when the signature was made over other
// data.
constexpr const char* PRECALCULATED_INVALID =
    "Signature verification failed: Invalid Signature\nThe pre-calculated signature has not been signed using the "
    "given public key.";

// Gives the same bytes on each call, so runs can be compared. The values start 7, 138, 18 and
// repeat after 251 bytes, 251 being prime.
Bytes sample_data(std::size_t size) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 131 + 7) % 251);
  return data;
}

// What the operations tell, line by line.
class CapturedLog final : public MessageSink {
 public:
  // Stores a copy of the text, because a string_view need not stay valid after the call.
  void progress(std::string_view line) override { lines_.emplace_back(line); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Keeps the order of the paths, which matters where only the first signature is to be read.
std::vector<InputFile> open_all(const std::vector<std::string>& paths) {
  std::vector<InputFile> files;
  for (const auto& path : paths) files.push_back(InputFile::open(path));
  return files;
}

// The pointers lead into the caller's vector, so it must outlive them and must not grow meanwhile.
// The non-const reference keeps a temporary vector from being passed.
std::vector<InputFile*> pointers(std::vector<InputFile>& files) {
  std::vector<InputFile*> each;
  for (auto& file : files) each.push_back(&file);
  return each;
}

// The inputs of one signing run. Fields left out of an initializer mean "not given", and an empty
// output asks for signing in place.
struct Signing {
  std::vector<std::string> keys;
  std::vector<std::string> pub_keys;
  std::vector<std::string> signatures;
  std::optional<std::string> output;
  bool hsm = false;
};

// Opens the files and hands them to sign_secure_boot_v1. The vectors are named locals because the
// pointers made from them must stay valid throughout the call.
void sign(const Signing& how, const std::string& datafile, MessageSink& messages = silent_messages()) {
  auto keys = open_all(how.keys);
  auto pub_keys = open_all(how.pub_keys);
  auto signatures = open_all(how.signatures);
  InputFile data = InputFile::open(datafile);
  sign_secure_boot_v1(pointers(keys), how.output, how.hsm, pointers(pub_keys), pointers(signatures), data, messages);
}

void verify(const std::optional<std::string>& keyfile, const std::string& datafile,
            MessageSink& messages = silent_messages()) {
  // Declared outside the if so that the opened file is still alive when its address is passed on.
  // Without a key file the call gets a null pointer, which is how the missing-key refusal is
  // reached.
  std::optional<InputFile> key;
  if (keyfile) key.emplace(InputFile::open(*keyfile));
  InputFile data = InputFile::open(datafile);
  verify_signature_v1(key ? &*key : nullptr, data, messages);
}

// Turns the expected exception into text to compare. A run that succeeds yields the placeholder
// below, which matches none of the expected messages; exceptions of other types pass through and
// fail the test.
std::string fatal_text(const std::function<void()>& run) {
  try {
    run();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "(no FatalError)";
}

// The signature (r, s) as the openssl command's DER, checked by `openssl dgst -verify`.
bool openssl_verifies(const std::string& public_key, const std::string& data, const V1SignatureTrailer& trailer,
                      const TempDir& dir) {
  Ossl<ECDSA_SIG> signature(ECDSA_SIG_new());
  // BN_bin2bn reads the most significant byte first, the order in which the trailer holds r and s.
  // The signature object then owns both numbers.
  ECDSA_SIG_set0(signature.get(), BN_bin2bn(trailer.r.data(), 32, nullptr), BN_bin2bn(trailer.s.data(), 32, nullptr));
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(signature.get(), &der);
  // Leaves signature.der in the folder, which matters to a test that counts entries afterwards.
  write_file(dir / "signature.der", ByteView(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  // The command's exit status carries the verdict, so its output is discarded.
  const int status = test::shell_status("openssl dgst -sha256 -verify '" + public_key + "' -signature '" +
                                        (dir / "signature.der") + "' '" + data + "' >/dev/null 2>&1");
  return status == 0;
}

// The raw signature r || s (32 bytes each) that the openssl command makes over a file.
Bytes openssl_raw_signature(const std::string& private_key, const std::string& data, const TempDir& dir) {
  // The command uses a random nonce by default, so two calls over the same file give different
  // signatures. Tests therefore make one and keep its bytes for later comparison.
  shell("openssl dgst -sha256 -sign '" + private_key + "' -out '" + (dir / "made.der") + "' '" + data + "'");
  const Bytes der = read_file(dir / "made.der");
  // d2i_ECDSA_SIG moves the pointer it is given past the data it has read, so it works on a
  // separate cursor.
  const unsigned char* cursor = der.data();
  Ossl<ECDSA_SIG> signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
  Bytes raw(64);
  // Padding to 32 bytes keeps s at offset 32 even when r has leading zero bytes, which DER leaves
  // out.
  BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), raw.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), raw.data() + 32, 32);
  return raw;
}

// The image must hold at least 68 bytes, as last() does not allow more than the view contains.
// Check the size before calling this.
V1SignatureTrailer trailer_of(const Bytes& image) { return V1SignatureTrailer::unpack(ByteView(image).last(TRAILER)); }

// Restores the current directory at the end of a test that changes it.
class CurrentDirectory {
 public:
  // The current directory belongs to the whole process, so the old one is saved before the change.
  explicit CurrentDirectory(const fs::path& path) : old_(fs::current_path()) { fs::current_path(path); }
  // Runs also when an ASSERT leaves the test early, so later tests do not start in the wrong
  // folder.
  ~CurrentDirectory() { fs::current_path(old_); }
  // A copy would restore the directory a second time when it is destroyed itself.
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

 private:
  fs::path old_;
};

// Counts the direct children only: a subfolder is one entry, whatever it holds.
std::size_t entries(const TempDir& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path()), {}));
}

TEST(SignV1, TrailerIsDeterministicAndHoldsTheRfc6979Signature) {
  TempDir dir;
  const Bytes data = sample_data(1000);
  const std::string datafile = dir / "app.bin";
  write_file(datafile, data);
  const std::string first = dir / "first.bin";
  const std::string second = dir / "second.bin";
  {
    CapturedLog log;
    sign({.keys = {test_key("p256")}, .output = first}, datafile, log);
    // The message names the data file rather than the output, and its size leaves out the 68 bytes
    // of the trailer.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Signed 1000 bytes of data from \"" + datafile + "\"."});
  }
  {
    CapturedLog log;
    sign({.keys = {test_key("p256")}, .output = second}, datafile);
  }
  const Bytes image = read_file(first);
  // Equal files from two runs show that no random nonce gets into the signature.
  EXPECT_EQ(read_file(second), image);
  EXPECT_EQ(read_file(datafile), data);
  // ASSERT, because the iterator arithmetic and trailer_of below rely on this size.
  ASSERT_EQ(image.size(), data.size() + TRAILER);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin()));
  // The first four bytes of the trailer are the version, which is 0.
  EXPECT_EQ(Bytes(image.end() - TRAILER, image.end() - TRAILER + 4), Bytes(4, 0));

  const V1SignatureTrailer trailer = trailer_of(image);
  EXPECT_EQ(trailer.version, 0U);
  // The output went to other files, so datafile still holds exactly the bytes that were signed.
  EXPECT_TRUE(openssl_verifies(test_key("p256-pub"), datafile, trailer, dir));
  // The nonce follows RFC 6979: the signature is the one the RFC 6979 code computes itself.
  InputFile keyfile = InputFile::open(test_key("p256"));
  // The hash covers the data alone; the version field in the trailer is not part of what is
  // signed.
  const EcdsaSignature expected = rfc6979_sign(load_v1_signing_key(keyfile).get(), sha256_digest(data));
  // Fixed 32-byte buffers, because the trailer keeps leading zero bytes and a shorter encoding
  // would not compare equal.
  Bytes r(32);
  Bytes s(32);
  BN_bn2binpad(expected.r.get(), r.data(), 32);
  BN_bn2binpad(expected.s.get(), s.data(), 32);
  EXPECT_EQ(Bytes(trailer.r.begin(), trailer.r.end()), r);
  EXPECT_EQ(Bytes(trailer.s.begin(), trailer.s.end()), s);
}

TEST(SignV1, WithoutOutputTheDataFileGetsTheTrailerAndASecondSigningCoversTheFirst) {
  TempDir dir;
  const Bytes data = sample_data(333);
  const std::string datafile = dir / "app.bin";
  write_file(datafile, data);
  {
    CapturedLog log;
    sign({.keys = {test_key("p256")}}, datafile, log);
    sign({.keys = {test_key("p256")}}, datafile, log);
    // The second run treats the signed image as plain data: 333 + 68 = 401 bytes.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Signed 333 bytes of data from \"" + datafile + "\".",
                                                     "Signed 401 bytes of data from \"" + datafile + "\"."}));
  }
  const Bytes image = read_file(datafile);
  ASSERT_EQ(image.size(), data.size() + 2 * TRAILER);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin()));
  // Signing in place must leave no temporary file beside the image.
  EXPECT_EQ(entries(dir), 1U);

  // The last trailer signs the data with the first trailer; that inner image is still valid alone.
  CapturedLog log;
  // Verification looks at the last trailer only: of the 469 bytes, the first 401 are data and the
  // final 68 the signature.
  verify(test_key("p256-pub"), datafile, log);
  const std::string inner = dir / "inner.bin";
  // Cutting the image after 401 bytes leaves the original 333 bytes and the first trailer.
  write_file(inner, ByteView(image).first(data.size() + TRAILER));
  verify(test_key("p256-pub"), inner, log);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Verifying 401 bytes of data...", "Signature is valid.",
                                                   "Verifying 333 bytes of data...", "Signature is valid."}));
}

// The command line refuses an output that is also the input (see sign_v1_cli_test.cpp). The
// function called here accepts it and signs in place, however the two paths are spelled.
TEST(SignV1, OutputThatNamesTheDataFileAnotherWaySignsInPlace) {
  TempDir dir;
  const Bytes data = sample_data(100);
  // The folder has to exist, since POSIX systems resolve "sub/.." through the real directory.
  fs::create_directory(dir.path() / "sub");
  // Gives the relative spellings their meaning. Being declared after dir, it is destroyed first
  // and moves the process out of the folder beforehand.
  const CurrentDirectory cwd(dir.path());
  struct Spelling {
    std::string datafile;
    std::string output;
  };
  const std::vector<Spelling> spellings = {
      {"app.bin", dir / "app.bin"},
      {dir / "app.bin", "app.bin"},
      {"sub/../app.bin", (dir.path() / "sub" / ".." / "." / "app.bin").string()},
      {"./app.bin", "sub/../app.bin"},
  };
  for (const Spelling& spelling : spellings) {
    SCOPED_TRACE(spelling.datafile + " / " + spelling.output);
    // Starts again from the unsigned 100 bytes. Otherwise the trailer of the previous spelling
    // would count as data and the size would no longer be 168.
    write_file(dir / "app.bin", data);
    CapturedLog log;
    sign({.keys = {test_key("p256")}, .output = spelling.output}, spelling.datafile);
    const Bytes image = read_file(dir / "app.bin");
    ASSERT_EQ(image.size(), data.size() + TRAILER);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin()));
    EXPECT_EQ(entries(dir), 2U);  // app.bin and sub, no stray file
  }
}

// POSIX only: symbolic links.
#if !defined(_WIN32)
TEST(SignV1, InPlaceSigningThroughALinkSignsTheFileItLeadsTo) {
  TempDir dir;
  const Bytes data = sample_data(50);
  write_file(dir / "app.bin", data);
  fs::create_symlink(dir / "app.bin", dir / "link.bin");
  CapturedLog log;
  sign({.keys = {test_key("p256")}}, dir / "link.bin");
  // A new file renamed over the path that was given would have replaced the link, so the link must
  // still be one after signing.
  EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
  EXPECT_EQ(read_file(dir / "app.bin").size(), data.size() + TRAILER);
  verify(test_key("p256-pub"), dir / "app.bin");
}
#endif

TEST(SignV1, PreCalculatedSignatureIsCheckedAndStoredInTheFixedForm) {
  TempDir dir;
  const Bytes data = sample_data(777);
  const std::string datafile = dir / "app.bin";
  write_file(datafile, data);
  // Made once and reused, since the comparison below needs the very bytes that were handed in.
  const Bytes raw = openssl_raw_signature(test_key("p256"), datafile, dir);
  write_file(dir / "sig.bin", raw);
  write_file(dir / "garbage.bin", "not a signature");

  struct Case {
    std::string name;
    Signing signing;
  };
  const std::vector<Case> cases = {
      {"one signature", {.pub_keys = {test_key("p256-pub")}, .signatures = {dir / "sig.bin"}}},
      // A key file next to a signature is not even loaded: this one would be refused.
      {"key file ignored",
       {.keys = {test_key("p384")}, .pub_keys = {test_key("p256-pub")}, .signatures = {dir / "sig.bin"}}},
      {"only the first signature is read",
       {.pub_keys = {test_key("p256-pub")}, .signatures = {dir / "sig.bin", dir / "garbage.bin"}}},
  };
  // Iterates over copies, because the output path is filled in for each case.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir / "signed.bin";
    c.signing.output = out;
    CapturedLog log;
    sign(c.signing, datafile, log);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Pre-calculated signatures found...",
                                                     "Signed 777 bytes of data from \"" + datafile + "\"."}));
    const Bytes image = read_file(out);
    ASSERT_EQ(image.size(), data.size() + TRAILER);
    // The signature goes into the trailer unchanged: four zero bytes for the version, then the 64
    // bytes r || s as supplied.
    Bytes expected_trailer(4, 0);
    append(expected_trailer, raw);
    EXPECT_EQ(Bytes(image.end() - TRAILER, image.end()), expected_trailer);
    // Removed so that the next case cannot pass on the file left by this one.
    fs::remove(out);
  }
}

TEST(SignV1, RefusalsWriteNothingAndChangeNoInput) {
  TempDir dir;
  const Bytes data = sample_data(500);
  const std::string datafile = dir / "app.bin";
  write_file(datafile, data);
  const Bytes raw = openssl_raw_signature(test_key("p256"), datafile, dir);
  write_file(dir / "sig.bin", raw);
  // The same signature with s written on 33 bytes, and one byte short: raw signatures are 64 bytes.
  Bytes padded(raw.begin(), raw.begin() + 32);
  // The extra zero in front of s keeps its value but makes the file 32 + 1 + 32 = 65 bytes, so the
  // refusal has to rest on the length.
  padded.push_back(0);
  padded.insert(padded.end(), raw.begin() + 32, raw.end());
  write_file(dir / "sig-padded.bin", padded);
  write_file(dir / "sig-short.bin", ByteView(raw).first(63));
  write_file(dir / "other-data.bin", "other data");
  // A well-formed signature by the right key, but over different data, so only the check against
  // the data file can refuse it.
  write_file(dir / "sig-other-data.bin", openssl_raw_signature(test_key("p256"), dir / "other-data.bin", dir));
  write_file(dir / "empty.bin", std::string_view{});
  fs::remove(dir / "made.der");
  fs::remove(dir / "other-data.bin");

  // A second P-256 key pair, made by the openssl command.
  shell("openssl ecparam -name prime256v1 -genkey -noout -out '" + (dir / "other.pem") + "'");
  shell("openssl pkey -in '" + (dir / "other.pem") + "' -pubout -out '" + (dir / "other-pub.pem") + "'");

  struct Refusal {
    Signing signing;
    std::string message;
  };
  // Builds the expected text with the path and the size found, for the files of 0, 63 and 65
  // bytes.
  const auto wrong_size = [](const std::string& name, std::size_t size) {
    return "The pre-calculated signature \"" + name + "\" holds " + std::to_string(size) +
           " bytes; a Secure Boot V1 signature is 64 bytes, r and s of 32 bytes each.";
  };
  const std::string sig = dir / "sig.bin";
  // Some rows also fix what comes first: HSM signing is refused with or without a key, and a
  // private key does not stand in for the missing public key of a pre-calculated signature.
  const std::vector<Refusal> refusals = {
      {{.keys = {test_key("p256"), dir / "other.pem"}}, ONE_KEY},
      {{.pub_keys = {test_key("p256-pub"), dir / "other-pub.pem"}, .signatures = {sig}}, ONE_KEY},
      {{.keys = {test_key("p256")}, .hsm = true},
       "Secure Boot V1 does not support signing using an external Hardware Security Module (HSM)"},
      {{.hsm = true}, "Secure Boot V1 does not support signing using an external Hardware Security Module (HSM)"},
      {{},
       "Secure Boot V1 needs one signing key (--keyfile), or a pre-calculated signature (--signature) with its "
       "public key (--pub-key)."},
      {{.keys = {test_key("p256")}, .signatures = {sig}},
       "Secure Boot V1 needs the public key (--pub-key) that belongs to the pre-calculated signature."},
      {{.pub_keys = {dir / "other-pub.pem"}, .signatures = {sig}}, PRECALCULATED_INVALID},
      {{.pub_keys = {test_key("p256-pub")}, .signatures = {dir / "sig-other-data.bin"}}, PRECALCULATED_INVALID},
      {{.pub_keys = {test_key("p256-pub")}, .signatures = {dir / "empty.bin"}}, wrong_size(dir / "empty.bin", 0)},
      {{.pub_keys = {test_key("p256-pub")}, .signatures = {dir / "sig-short.bin"}},
       wrong_size(dir / "sig-short.bin", 63)},
      {{.pub_keys = {test_key("p256-pub")}, .signatures = {dir / "sig-padded.bin"}},
       wrong_size(dir / "sig-padded.bin", 65)},
      {{.pub_keys = {test_key("p384-pub")}, .signatures = {sig}}, WRONG_CURVE_V1},
      {{.pub_keys = {test_key("p256")}, .signatures = {sig}},
       "Incorrect ECDSA public key specified. Please check algorithm and/or format."},
      {{.keys = {test_key("p384")}}, WRONG_CURVE_V1},
      {{.keys = {test_key("p256-pub")}},
       "Incorrect ECDSA private key specified. Please check algorithm and/or format."},
  };
  // Counted after all the input files are in place, so a higher number later means that a refused
  // run left something behind.
  const auto files_before = entries(dir);
  // The key files are inputs too; the comparison at the end shows that the signing key was not
  // written to.
  const Bytes key_before = read_file(test_key("p256"));
  for (Refusal refusal : refusals) {
    SCOPED_TRACE(refusal.message);
    // Runs each refusal with a separate output and in place, because in place the data file itself
    // is at risk.
    for (const bool in_place : {false, true}) {
      refusal.signing.output = in_place ? std::nullopt : std::optional<std::string>(dir / "signed.bin");
      CapturedLog log;
      EXPECT_EQ(fatal_text([&] { sign(refusal.signing, datafile); }), refusal.message);
      EXPECT_FALSE(test::exists(dir / "signed.bin"));
      EXPECT_EQ(read_file(datafile), data);
      // Catches leftovers under other names, such as a temporary file, which the check for
      // signed.bin would miss.
      EXPECT_EQ(entries(dir), files_before);
    }
  }
  EXPECT_EQ(read_file(test_key("p256")), key_before);
}

TEST(SignV1, EveryKeyFormVerifiesTheSameWay) {
  TempDir dir;
  const std::string datafile = dir / "app.bin";
  write_file(datafile, sample_data(256));
  {
    CapturedLog log;
    sign({.keys = {test_key("p256")}}, datafile);
  }
  std::vector<InputFile> keys = open_all({test_key("p256")});
  // The raw form is the 64 bytes of X and Y without a leading 04 byte.
  write_file(dir / "raw.bin", v1_raw_public_key(load_v1_signing_key(keys.front()).get()));
  // Holds a private P-256 key followed by a public P-384 key. Verification succeeds only if the
  // first is used, as the second would be refused for its curve.
  shell("cat '" + test_key("p256") + "' '" + test_key("p384-pub") + "' > '" + (dir / "both.pem") + "'");
  // PKCS#8, as the openssl command writes a private key by default, and as signing takes it.
  shell("openssl pkey -in '" + test_key("p256") + "' -out '" + (dir / "pkcs8.pem") + "'");

  for (const std::string& key :
       {test_key("p256"), test_key("p256-pub"), dir / "raw.bin", dir / "both.pem", dir / "pkcs8.pem"}) {
    SCOPED_TRACE(key);
    CapturedLog log;
    EXPECT_NO_THROW(verify(key, datafile, log));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Verifying 256 bytes of data...", "Signature is valid."}));
  }
}

// The smallest file that can be verified: signing empty data leaves just the trailer, a signature
// over the hash of zero bytes.
TEST(SignV1, SixtyEightByteFileHoldsASignatureOverNothing) {
  TempDir dir;
  const std::string datafile = dir / "empty.bin";
  write_file(datafile, std::string_view{});
  CapturedLog log;
  sign({.keys = {test_key("p256")}}, datafile, log);
  EXPECT_EQ(read_file(datafile).size(), TRAILER);
  verify(test_key("p256-pub"), datafile, log);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Signed 0 bytes of data from \"" + datafile + "\".",
                                                   "Verifying 0 bytes of data...", "Signature is valid."}));
}

TEST(SignV1, VerificationRefusals) {
  TempDir dir;
  const Bytes data = sample_data(300);
  const std::string signed_file = dir / "signed.bin";
  write_file(signed_file, data);
  {
    CapturedLog log;
    sign({.keys = {test_key("p256")}}, signed_file);
  }
  const Bytes image = read_file(signed_file);
  const std::size_t length = data.size();

  // Images derived from the signed one.
  const auto changed = [&](std::size_t offset, std::uint8_t value) {
    Bytes copy = image;
    copy[offset] = value;
    return copy;
  };
  // The version is stored least significant byte first: version 1 becomes 01 00 00 00.
  const auto with_version = [&](std::uint32_t version) {
    Bytes copy = image;
    put_le32(copy.data() + length + V1SignatureTrailer::VERSION_OFFSET, version);
    return copy;
  };
  // Fills all 32 bytes of r or s. ECDSA needs both between 1 and the order minus 1, so 0x00 falls
  // below that range and 0xFF above it.
  const auto with_number = [&](std::size_t offset, std::uint8_t fill) {
    Bytes copy = image;
    std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(length + offset), 32, fill);
    return copy;
  };
  const std::string r_offset = std::to_string(V1SignatureTrailer::R_OFFSET);

  struct ImageRefusal {
    std::string name;
    Bytes image;
    std::string message;
  };
  // The image has 368 bytes, with r at 304 to 335 and s at 336 to 367, so the single-byte changes
  // hit the last byte of r and the first of s. "trailer moved" drops the first data byte: the
  // trailer stays intact at the end but now follows 299 bytes. The version is not covered by the
  // signature, so it needs a check and a message of its own.
  const std::vector<ImageRefusal> image_refusals = {
      {"first data byte", changed(0, static_cast<std::uint8_t>(image[0] ^ 1)), NOT_VALID},
      {"last data byte", changed(length - 1, static_cast<std::uint8_t>(image[length - 1] ^ 0x80)), NOT_VALID},
      {"r", changed(length + 4 + 31, static_cast<std::uint8_t>(image[length + 4 + 31] ^ 1)), NOT_VALID},
      {"s", changed(length + 36, static_cast<std::uint8_t>(image[length + 36] ^ 1)), NOT_VALID},
      {"r zero", with_number(V1SignatureTrailer::R_OFFSET, 0x00), NOT_VALID},
      {"s above the order", with_number(V1SignatureTrailer::S_OFFSET, 0xFF), NOT_VALID},
      {"trailer moved", Bytes(image.begin() + 1, image.end()), NOT_VALID},
      {"version 1", with_version(1),
       "Signature block has version 1. This version of tarnsecure only supports version 0."},
      {"version 0xFFFFFFFF", with_version(0xFFFFFFFF),
       "Signature block has version 4294967295. This version of tarnsecure only supports version 0."},
      {"67 bytes", Bytes(image.end() - 67, image.end()),
       "Data file has 67 bytes, too few to hold a Secure Boot V1 signature of 68 bytes."},
      {"empty", Bytes{}, "Data file has 0 bytes, too few to hold a Secure Boot V1 signature of 68 bytes."},
  };
  for (const ImageRefusal& refusal : image_refusals) {
    SCOPED_TRACE(refusal.name);
    // Overwrites the image of the previous row, so the file holds only the bytes of the current
    // one.
    write_file(dir / "test.bin", refusal.image);
    CapturedLog log;
    EXPECT_EQ(fatal_text([&] { verify(test_key("p256-pub"), dir / "test.bin"); }), refusal.message);
  }

  // Key files that are refused before the data file is read.
  write_file(dir / "raw63.bin", Bytes(63, 1));
  write_file(dir / "empty.pem", std::string_view{});
  // The PKCS#8 marker "PRIVATE KEY" does not name the algorithm, so the kind of key shows only
  // once its content is read. The RSA key is then unsupported, while the P-384 key has the wrong
  // curve.
  shell("openssl pkey -in '" + test_key("rsa3072") + "' -out '" + (dir / "pkcs8-rsa.pem") + "'");
  shell("openssl pkey -in '" + test_key("p384") + "' -out '" + (dir / "pkcs8-p384.pem") + "'");
  // Keeps the BEGIN line and one line of the body, so the file is recognized as a public key
  // although its END line is gone.
  shell("head -n 2 '" + test_key("p256-pub") + "' > '" + (dir / "truncated-pub.pem") + "'");
  struct KeyRefusal {
    std::optional<std::string> key;
    std::string message;
  };
  const std::vector<KeyRefusal> key_refusals = {
      {dir / "pkcs8-rsa.pem", UNSUPPORTED_KEY},
      {dir / "pkcs8-p384.pem", WRONG_PUBLIC_CURVE},
      {dir / "truncated-pub.pem", std::string(DAMAGED_PUBLIC_KEY)},
      {dir / "empty.pem", UNSUPPORTED_KEY},
      {dir / "raw63.bin", UNSUPPORTED_KEY},
      {test_key("rsa3072-pub"), UNSUPPORTED_KEY},
      {test_key("p384-pub"), WRONG_PUBLIC_CURVE},
      {test_key("p384"), WRONG_PUBLIC_CURVE},
      {std::nullopt, "Secure Boot V1 verification needs the key file (--keyfile) to verify with."},
  };
  for (const KeyRefusal& refusal : key_refusals) {
    SCOPED_TRACE(refusal.key.value_or("no key"));
    CapturedLog log;
    EXPECT_EQ(fatal_text([&] { verify(refusal.key, signed_file, log); }), refusal.message);
    // An accepted key is followed by "Verifying ... bytes of data...", so an empty log shows that
    // the refusal came before that step.
    EXPECT_TRUE(log.lines().empty());
  }
  // Another P-256 key: a valid signature, but not by this key.
  shell("openssl ecparam -name prime256v1 -genkey -noout -out '" + (dir / "other.pem") + "'");
  CapturedLog log;
  // A wrong key gets the same message as changed data, since in both cases the signature check
  // simply does not match.
  EXPECT_EQ(fatal_text([&] { verify(dir / "other.pem", signed_file); }), NOT_VALID);
  // Verification must leave the image as it was, whatever the outcome.
  EXPECT_EQ(read_file(signed_file), image);
}

TEST(SignV1, UnreadableKeyDataIsNoFatalError) {
  // A damaged body behind a private-key marker and 64 bytes that are no point on P-256 end as
  // unexpected errors; a damaged public key is refused as bad input (see VerificationRefusals).
  TempDir dir;
  const std::string signed_file = dir / "signed.bin";
  write_file(signed_file, sample_data(10));
  {
    CapturedLog log;
    sign({.keys = {test_key("p256")}}, signed_file);
  }
  // Keeps the BEGIN line, the first line of the body and the END line. The markers and the base64
  // are still well formed, but the key data inside ends too early.
  const auto damaged = [&](const std::string& pem_path) {
    const Bytes pem = read_file(pem_path);
    const auto all = test::lines(std::string(pem.begin(), pem.end()));
    return all.front() + "\n" + all.at(1) + "\n" + all.back() + "\n";
  };
  write_file(dir / "damaged-private.pem", damaged(test_key("p256")));
  write_file(dir / "zero-point.bin", Bytes(64, 0));
  write_file(dir / "beyond-field.bin", Bytes(64, 0xFF));  // X = 2^256 - 1 is not below the field prime
  std::vector<InputFile> keys = open_all({test_key("p256")});
  // Starts from a real public key, so flipping one bit of Y tests the curve equation itself and
  // not the range of the coordinates.
  Bytes off_curve = v1_raw_public_key(load_v1_signing_key(keys.front()).get());
  off_curve[63] ^= 1;  // Y changed: no longer on the curve
  write_file(dir / "off-curve.bin", off_curve);

  for (const char* name : {"damaged-private.pem", "zero-point.bin", "beyond-field.bin", "off-curve.bin"}) {
    SCOPED_TRACE(name);
    CapturedLog log;
    try {
      verify(dir / name, signed_file);
      // ADD_FAILURE does not leave the test, so the remaining files are still tried after one is
      // wrongly accepted.
      ADD_FAILURE() << "accepted";
    } catch (const FatalError& e) {
      ADD_FAILURE() << "FatalError: " << e.what();
    } catch (const ValueError& e) {
      // Compares in both directions: the PEM file must give the deserialization message, and the
      // raw points must fail with a different one.
      const bool pem = std::string(name).ends_with(".pem");
      EXPECT_EQ(std::string(e.what()).find("Could not deserialize key data.") != std::string::npos, pem) << e.what();
    }
  }
}

}  // namespace
}  // namespace tarnsecure
