// SPDX-License-Identifier: Apache-2.0
// The public-key digests that a chip holds: read from the command line, the keys read back out
// of signature blocks, and verify-signature and signature-info-v2 judging an image by them, in
// text and in JSON.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "keys/keys.hpp"
#include "sbv2_fixtures.hpp"

namespace tarnsecure::test {
namespace {

using namespace sbv2;
using Json = nlohmann::json;

// These tests run the key-digest paths of the library and of the command line against freshly
// signed images. The first two check parsing of digest text and turning a stored key encoding back
// into a key. The rest sign sample data with one or several keys, sometimes damage a block or the
// data, and then run the commands with digests computed from key files. Image and digests are
// built separately, so a block counts as listed only if the key bytes inside it hash to a given
// digest. Text output, JSON output and exit status are checked against the same expectations.
const std::string NOT_VERIFIED =
    "A fatal error occurred: Checked all blocks. Signature could not be verified with "
    "the provided key.";

// The key owner returned by load_key is a temporary that lives until the end of the full
// expression, so the raw pointer stays valid throughout the encoding call. The argument is a test
// key name, not a path.
Bytes encoding_of(const std::string& key) { return sbv2_public_key_encoding(load_key(test_key(key)).get()); }

TEST(KeyDigest, HexadecimalTexts) {
  const Bytes digest = sample_data(32);
  const std::string hex = to_hex(digest);
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  // One digest may be written in lower case, in upper case, or with a single space between bytes;
  // the three texts must give the same 32 bytes.
  for (const std::string& good : {hex, upper, to_hex(digest, " ")}) {
    EXPECT_EQ(public_key_digest_from_hex(good), digest) << good;
  }
  // Several of these keep the length at 64 characters, so a length check alone would let them
  // through: "0x" replaces the first two digits, and "g" replaces the last one. The others have
  // 63, 65 or 66 digits, spaces outside the digits, or a separator other than one space.
  for (const std::string& bad : {hex.substr(1), hex + "0", hex + "00", "0x" + hex.substr(2), hex.substr(0, 63) + "g",
                                 " " + hex, hex + " ", to_hex(digest, "  "), to_hex(digest, ":"), std::string()}) {
    EXPECT_FALSE(public_key_digest_from_hex(bad)) << bad;
  }
}

// The key that a block holds is read back from its encoding as the same key, for each kind; a
// change that leaves no key, or not exactly the encoding of the key it names, gives none.
TEST(KeyDigest, KeysReadBackFromTheirEncoding) {
  for (const std::string key : {"rsa3072", "p192", "p256", "p384"}) {
    SCOPED_TRACE(key);
    // The encoding is made from the private key file and the comparison key comes from the public
    // file, so a match also shows that the encoding depends on the public half alone.
    const PkeyPtr original = load_key(test_key(key + "-pub"));
    const PkeyPtr read_back = sbv2_public_key_from_exact_encoding(encoding_of(key));
    ASSERT_TRUE(read_back);
    EXPECT_EQ(EVP_PKEY_eq(original.get(), read_back.get()), 1);
  }
  // The change edits the encoding in place, and may resize it, before it is read back.
  struct Change {
    std::string what;
    std::string key;
    std::function<void(Bytes&)> change;
  };
  // Each change should break one rule. Altering m or rinv leaves modulus and exponent intact, so
  // only a comparison with the values derived from the modulus can catch it. The modulus is
  // little-endian: its first byte holds the parity bit, and zeroing its last byte, just before
  // RSA_E, takes 8 bits off 3072 and leaves 3064. An ECDSA encoding is one curve id byte and then
  // the point, so a 48-byte P-192 point ends at offset 48, and offsets 49 to 64 must be zero.
  const std::vector<Change> changes = {
      {"RSA m changed", "rsa3072", [](Bytes& e) { e[key_encoding::RSA_M] ^= 1; }},
      {"RSA rinv changed", "rsa3072", [](Bytes& e) { e[key_encoding::RSA_RINV + 5] ^= 1; }},
      {"RSA modulus even", "rsa3072", [](Bytes& e) { e[key_encoding::RSA_N] ^= 1; }},
      {"RSA modulus of 3064 bits", "rsa3072", [](Bytes& e) { e[key_encoding::RSA_E - 1] = 0; }},
      {"RSA exponent 1", "rsa3072", [](Bytes& e) { put_le32(&e[key_encoding::RSA_E], 1); }},
      {"P-256 point off the curve", "p256", [](Bytes& e) { e[10] ^= 1; }},
      {"P-192 field not zero after the point", "p192", [](Bytes& e) { e[64] = 1; }},
      {"unknown curve id", "p256", [](Bytes& e) { e[0] = 4; }},
      {"P-384 id in a 64-byte field", "p256", [](Bytes& e) { e[0] = CURVE_ID_P384; }},
      {"P-256 id in a 96-byte field", "p384", [](Bytes& e) { e[0] = CURVE_ID_P256; }},
      {"cut short", "p256", [](Bytes& e) { e.resize(40); }},
      {"empty", "p256", [](Bytes& e) { e.clear(); }},
  };
  for (const auto& c : changes) {
    // A fresh encoding for each case keeps one change from carrying over into the next.
    Bytes encoding = encoding_of(c.key);
    c.change(encoding);
    EXPECT_FALSE(sbv2_public_key_from_exact_encoding(encoding)) << c.what;
  }
}

// --- verify-signature and signature-info-v2 by digest ---

std::string sign(const TempDir& dir, const std::vector<std::string>& keys, const std::string& name = "signed.bin") {
  // The same 7000 bytes are written on every call, so two images signed in one directory cover
  // equal data and differ in their signatures. A second call there needs another output name, or
  // it overwrites the first image.
  write_file(dir / "data.bin", sample_data(7000));
  std::vector<std::string> args{"sign-data", "-v", "2", "-o", dir / name, "-k"};
  // A key made during a test is given by its absolute path; anything else is taken as the name of
  // a shared test key. The order of the keys is the order of the signature blocks.
  for (const auto& key : keys) args.push_back(fs::path(key).is_absolute() ? key : test_key(key));
  args.push_back(dir / "data.bin");
  const RunResult result = run_cli(args);
  // The function returns a value, so a fatal ASSERT cannot be used here; after a failed signing
  // the caller still goes on with the path.
  EXPECT_EQ(result.status, 0) << result.err;
  return dir / name;
}

// Takes a file path, unlike encoding_of. The hash covers the encoding of the public key, so the
// private and the public file of one key give the same digest.
std::string digest_of(const std::string& key_file) {
  const PkeyPtr key = load_key(key_file);
  return to_hex(sha256_digest(sbv2_public_key_encoding(key.get())));
}

// Rewrites block k of the image and puts its CRC right, so that it stays a valid block.
void rewrite_block(const std::string& path, std::size_t k, const std::function<void(Bytes&)>& change) {
  Bytes image = read_file(path);
  // The signature blocks fill the last SECTOR bytes of the image from its start, one every BLOCK
  // bytes, so block 0 begins exactly SECTOR bytes before the end.
  const auto start = static_cast<std::ptrdiff_t>(image.size() - SECTOR + BLOCK * k);
  Bytes block(image.begin() + start, image.begin() + start + static_cast<std::ptrdiff_t>(BLOCK));
  change(block);
  // The CRC covers the first 1196 bytes and is stored right after them, so it must be computed
  // after the change. With a stale CRC the block would be skipped as invalid, and the key and
  // signature checks under test would not be reached.
  put_le32(&block[1196], calc_crc(ByteView(block).first(1196)));
  std::copy(block.begin(), block.end(), image.begin() + start);
  write_file(path, image);
}

// Expected when the stored key passes the digest check but the signature check fails; the run then
// goes on to the next block.
std::string listed_line(std::size_t n) {
  return "Signature block " + std::to_string(n) +
         " holds a public key whose digest is listed, but the signature does not verify with it. Checking the next "
         "block...";
}
std::string unlisted_line(std::size_t n) {
  return "Signature block " + std::to_string(n) +
         " holds a public key whose digest is not listed. Checking the next block...";
}
std::string verified_line(std::size_t n, const std::string& kind) {
  return "Signature block " + std::to_string(n) + " verification successful using its stored key, whose digest is " +
         "listed (" + kind + ").";
}

// One row of the table: how to alter an image signed by three keys, which digests to supply, and
// what text and JSON must report for each block position. The last three vectors each hold three
// entries, for blocks 0, 1 and 2.
struct DigestCase {
  std::string what;
  std::function<void(const TempDir&, const std::string& image)> change;  // applied to [rsa3072, p256, p384]
  std::vector<std::string> digests;                                      // key files whose digests are given
  std::vector<std::string> lines;                                        // per position, after its validity line
  std::vector<bool> listed;
  std::vector<std::string> results;
};

TEST(KeyDigest, VerifyByDigest) {
  TempDir keys;
  const std::string other = keys / "other-p256.pem";
  // The key is generated at run time, so it differs from the shared P-256 test key that signs
  // block 1.
  shell("openssl ecparam -name prime256v1 -genkey -noout -out " + quoted(other));
  // The block of the P-256 key made to hold another P-256 public key, of a key that did not sign.
  const auto replace_stored_key = [&](const TempDir& dir, const std::string& image) {
    // The donor image goes into the same directory under its own name, so the image being altered
    // is not overwritten.
    const Bytes donor = block_of(read_file(sign(dir, {other}, "donor.bin")), 0);
    // Offset 36 is where the stored key begins; 65 bytes are the curve id and a 64-byte P-256
    // point. The signature behind them stays that of the original key, so the block now names a
    // key that its signature does not verify with.
    rewrite_block(image, 1, [&](Bytes& block) { std::copy_n(donor.begin() + 36, 65, block.begin() + 36); });
  };
  const std::vector<DigestCase> cases = {
      {"a listed key",
       nullptr,
       {test_key("p256")},
       {unlisted_line(0), verified_line(1, "ECDSA"), unlisted_line(2)},
       {false, true, false},
       {"not-signed", "verified", "not-signed"}},
      {"three listed keys, given as public and private keys",
       nullptr,
       {test_key("p384-pub"), test_key("rsa3072"), test_key("p256-pub")},
       {verified_line(0, "RSA"), verified_line(1, "ECDSA"), verified_line(2, "ECDSA")},
       {true, true, true},
       {"verified", "verified", "verified"}},
      {"an unlisted key",
       nullptr,
       {test_key("p192")},
       {unlisted_line(0), unlisted_line(1), unlisted_line(2)},
       {false, false, false},
       {"not-signed", "not-signed", "not-signed"}},
      {"a listed key whose block signature is corrupted",
       [](const TempDir&, const std::string& image) { rewrite_block(image, 1, [](Bytes& block) { block[110] ^= 1; }); },
       {test_key("p256")},
       {unlisted_line(0), listed_line(1), unlisted_line(2)},
       {false, true, false},
       {"not-signed", "not-signed", "not-signed"}},
      {"a listed RSA key whose block signature is corrupted, beside a listed key that verifies",
       [](const TempDir&, const std::string& image) { rewrite_block(image, 0, [](Bytes& block) { block[900] ^= 1; }); },
       {test_key("rsa3072"), test_key("p384")},
       {listed_line(0), unlisted_line(1), verified_line(2, "ECDSA")},
       {true, false, true},
       {"not-signed", "not-signed", "verified"}},
      {"a block whose stored key was replaced, by the digest of the key that signed",
       replace_stored_key,
       {test_key("p256")},
       {unlisted_line(0), unlisted_line(1), unlisted_line(2)},
       {false, false, false},
       {"not-signed", "not-signed", "not-signed"}},
      {"a block whose stored key was replaced, by the digest of the key it now holds",
       replace_stored_key,
       {other},
       {unlisted_line(0), listed_line(1), unlisted_line(2)},
       {false, true, false},
       {"not-signed", "not-signed", "not-signed"}},
      {"an invalid block",
       [](const TempDir&, const std::string& image) {
         Bytes bytes = read_file(image);
         // The flipped byte lies inside block 0 and the CRC is deliberately left alone, so the
         // block itself becomes invalid, unlike after rewrite_block.
         bytes[bytes.size() - SECTOR + 5] ^= 1;
         write_file(image, bytes);
       },
       {test_key("rsa3072"), test_key("p256")},
       {"Signature block 0 invalid. Skipping.", verified_line(1, "ECDSA"), unlisted_line(2)},
       {false, true, false},
       {"invalid", "verified", "not-signed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string image = sign(dir, {"rsa3072", "p256", "p384"});
    if (c.change) c.change(dir, image);
    // One verified block is enough for the whole run to succeed, whatever the other blocks report.
    const bool verified = std::find(c.results.begin(), c.results.end(), "verified") != c.results.end();
    // Digests as hexadecimal text with the spaces of signature-info-v2, and as files.
    std::vector<std::string> args{"verify-signature", "-v", "2", "--key-digest"};
    for (std::size_t i = 0; i < c.digests.size(); ++i) {
      const Bytes digest = *public_key_digest_from_hex(digest_of(c.digests[i]));
      // Even positions are given as text and odd ones as files: of three digests, the first and
      // third are text and the second is a file of 32 raw bytes. A single digest is therefore
      // given as text.
      if (i % 2 == 0) {
        args.push_back(to_hex(digest, " "));
      } else {
        write_file(dir / ("digest" + std::to_string(i)), digest);
        args.push_back(dir / ("digest" + std::to_string(i)));
      }
    }
    // The image has to come last, after the digests, because --key-digest takes several values.
    args.push_back(image);

    const RunResult text = run_cli(args);
    EXPECT_EQ(text.status, verified ? 0 : 2) << text.err;
    // The closing error must appear exactly when no block verified, so this checks its absence on
    // success as well.
    EXPECT_EQ(text.err.find(NOT_VERIFIED) != std::string::npos, !verified) << text.err;
    const std::vector<std::string> out = lines(text.out);
    for (std::size_t n = 0; n < 3; ++n) {
      // Looks for each line anywhere in the output, so neither the order of the lines nor extra
      // lines are checked.
      EXPECT_NE(std::find(out.begin(), out.end(), c.lines[n]), out.end()) << c.lines[n] << "\n" << text.out;
    }

    // Placed right after the command name, because the option must not land among the values of
    // --key-digest.
    args.insert(args.begin() + 1, "--json");
    const RunResult json = run_cli(args);
    EXPECT_EQ(json.status, text.status);
    EXPECT_EQ(json.err, text.err);
    const Json doc = Json::parse(json.out);
    EXPECT_EQ(doc["verified"], verified);
    // Fatal, because the loop below indexes three entries.
    ASSERT_EQ(doc["blocks"].size(), 3U);
    for (std::size_t n = 0; n < 3; ++n) {
      const Json& entry = doc["blocks"][n];
      EXPECT_EQ(entry["result"], c.results[n]) << n;
      EXPECT_FALSE(entry.contains("holds_supplied_key")) << n;
      // Indexing a const Json requires the member to exist, so the two lookups below are made only
      // for blocks that were valid.
      if (c.results[n] == "invalid") continue;
      EXPECT_EQ(entry["key_digest_listed"], c.listed[n]) << n;
      // True even for blocks reported as not-signed: the data is untouched in these cases, and the
      // image digest does not depend on which key is listed.
      EXPECT_EQ(entry["digest_matches"], true) << n;
    }
  }
}

// The data changed after signing: as with a key, the first valid block ends the run.
TEST(KeyDigest, VerifyByDigestOfChangedData) {
  TempDir dir;
  const std::string image = sign(dir, {"p256"});
  Bytes bytes = read_file(image);
  // Byte 3 belongs to the data, not to the signature sector, so the block keeps a valid CRC and a
  // listed key, and only the image digest stops matching.
  bytes[3] ^= 1;
  write_file(image, bytes);
  const RunResult result = run_cli({"verify-signature", "-v", "2", "--key-digest", digest_of(test_key("p256")), image});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("A fatal error occurred: Signature block image digest does not match"), std::string::npos)
      << result.err;
}

// --key-digest is one way to name what verifies, beside --keyfile and --hsm; each refusal is a
// usage error, before anything is read.
TEST(KeyDigest, VerifyKeyOptionsThatDoNotGoTogether) {
  TempDir dir;
  const std::string image = sign(dir, {"p256"});
  const std::string hex = digest_of(test_key("p256"));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-v", "2", "-k", test_key("p256"), "--key-digest", hex, image},
       "Error: --keyfile and --key-digest are alternatives: verify with a key, or with the key digests that a chip "
       "holds. (see \"tarnsecure verify-signature --help\")"},
      {{"-v", "2", "--hsm", "--key-digest", hex, image}, "Error: --hsm and --key-digest are alternatives"},
      {{"-v", "1", "--key-digest", hex, image}, "Error: --key-digest is only applicable for Secure Boot V2."},
      {{"-v", "2", "--key-digest", hex, hex, hex, hex, image},
       "Error: Invalid value for '--key-digest': 4 digests given; a chip holds at most 3."},
      {{"-v", "2", image},
       "A fatal error occurred: Key file is required to verify signature without an external HSM. Supply it with "
       "--keyfile."},
  };
  for (const auto& c : cases) {
    // Refusals must read the same and give the same status with --json, with the message still on
    // standard error.
    for (const bool json : {false, true}) {
      std::vector<std::string> args{"verify-signature"};
      if (json) args.push_back("--json");
      args.insert(args.end(), c.args.begin(), c.args.end());
      SCOPED_TRACE(c.message + (json ? " (JSON)" : ""));
      const RunResult result = run_cli(args);
      EXPECT_EQ(result.status, 2);
      EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
  }
  // Four digests and an image follow the option, and the message must say 4, not 5: the last
  // argument is set aside as the image before the digests are counted.
  const RunResult too_many = run_cli({"signature-info-v2", "--key-digest", hex, hex, hex, hex, image});
  EXPECT_EQ(too_many.status, 2);
  EXPECT_NE(too_many.err.find("4 digests given; a chip holds at most 3."), std::string::npos) << too_many.err;
}

TEST(KeyDigest, SignatureInfoMarksTheListedBlocks) {
  TempDir dir;
  const std::string image = sign(dir, {"rsa3072", "p256", "p384"});
  // Given in the opposite order to the blocks they belong to, 2 and then 0, so marking by position
  // instead of by membership would fail.
  const std::vector<std::string> digests = {digest_of(test_key("p384")), digest_of(test_key("rsa3072"))};
  const RunResult text = run_cli({"signature-info-v2", "--key-digest", digests[0], digests[1], image});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::vector<std::string> out = lines(text.out);
  for (const auto& [n, listed] : std::vector<std::pair<int, bool>>{{0, true}, {1, false}, {2, true}}) {
    // The colon tells the line with the digest itself from the "is listed." line, which starts
    // with the same words.
    const std::string digest_line = "Public key digest for block " + std::to_string(n) + ":";
    const auto at =
        std::find_if(out.begin(), out.end(), [&](const auto& line) { return line.starts_with(digest_line); });
    ASSERT_NE(at, out.end());
    // The verdict must be the very next line; this check keeps the read below from going past the
    // end when the digest line is the last one.
    ASSERT_NE(at + 1, out.end());
    EXPECT_EQ(*(at + 1),
              "Public key digest for block " + std::to_string(n) + (listed ? " is listed." : " is not listed."));
  }

  const RunResult json = run_cli({"signature-info-v2", "--json", "--key-digest", digests[0], digests[1], image});
  ASSERT_EQ(json.status, 0) << json.err;
  const Json doc = Json::parse(json.out);
  EXPECT_EQ(doc["blocks"][0]["key_digest_listed"], true);
  EXPECT_EQ(doc["blocks"][1]["key_digest_listed"], false);
  EXPECT_EQ(doc["blocks"][2]["key_digest_listed"], true);
  // Without digests the report is as it always was.
  const RunResult plain = run_cli({"signature-info-v2", "--json", image});
  EXPECT_FALSE(Json::parse(plain.out)["blocks"][0].contains("key_digest_listed"));
  // The word "listed" also occurs in "is not listed.", so this one search rules out both verdicts.
  EXPECT_EQ(run_cli({"signature-info-v2", image}).out.find("listed"), std::string::npos);
}

}  // namespace
}  // namespace tarnsecure::test
