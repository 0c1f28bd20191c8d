// SPDX-License-Identifier: Apache-2.0
// The --json reports of signature-info-v2 and verify-signature, parsed and compared with the
// text report of the same image.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "common/digest.hpp"
#include "sbv2_fixtures.hpp"

namespace tarnsecure::test {
namespace {

using namespace sbv2;
using Json = nlohmann::json;

// One command run twice: as typed, and with --json.
struct BothReports {
  // The run without --json, which the tests take as the reference for the JSON one.
  RunResult text;
  RunResult json;
  // Parsed from standard output of the --json run, not from that of the text run.
  Json document;
};

// The arguments come by value so that the second run can extend them. The two runs follow each
// other on the same files, so this suits commands that leave their input unchanged. Json::parse
// throws on empty or malformed output, which fails the calling test before it can compare fields.
BothReports run_both(std::vector<std::string> args) {
  BothReports both;
  both.text = run_cli(args);
  // The option goes right behind the subcommand, so args must hold at least that one element. For
  // example, {"signature-info-v2", image} becomes {"signature-info-v2", "--json", image}.
  args.insert(args.begin() + 1, "--json");
  both.json = run_cli(args);
  // Standard output holds one document and nothing else: no banner, no log line.
  both.document = Json::parse(both.json.out);
  // The status and everything on standard error are those of the text report.
  EXPECT_EQ(both.json.status, both.text.status);
  EXPECT_EQ(both.json.err, both.text.err);
  return both;
}

// The fatal error of a text report, or nothing when it has none.
std::optional<std::string> fatal_error(const RunResult& text) {
  // The leading newline is part of the marker, so the phrase counts only at the start of a line
  // that follows another one.
  const std::string marker = "\nA fatal error occurred: ";
  const auto at = text.err.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string message = text.err.substr(at + marker.size());
  // One trailing newline ends the printed line and is not part of the message; with it, the
  // comparison with the JSON string would fail.
  if (message.ends_with('\n')) message.pop_back();
  return message;
}

// Checks agreement in both directions: an error in just one of the two reports fails, and when
// both have one the wording must be identical. It also passes when neither has an error, so tests
// that expect a failure check for its presence themselves.
void expect_error_matches_text(const BothReports& both) {
  const auto error = fatal_error(both.text);
  EXPECT_EQ(both.document.contains("error"), error.has_value());
  if (error) {
    EXPECT_EQ(both.document["error"], *error);
  }
}

// What the text report of signature-info-v2 says about one block position.
struct TextBlock {
  bool valid = false;
  std::string kind;
  std::string key_digest;  // without the spaces
};

// Builds the map from the printed lines alone: the "is valid" line creates an entry and the digest
// line for the same number completes it. A position the text doesn't mention gets no entry, so
// callers look it up with find instead of assuming three.
std::map<std::size_t, TextBlock> signature_info_text(const RunResult& text) {
  static const std::regex VALID(R"(Signature block (\d) is valid \((RSA|ECDSA)\)\.)");
  // 95 characters is the length of 32 two-digit groups with 31 single spaces between them.
  static const std::regex DIGEST(R"(Public key digest for block (\d): ([0-9a-f ]{95}))");
  static const std::regex ABSENT(R"(Signature block (\d) absent/invalid\. Skipping checking next blocks\.\.\.)");
  std::map<std::size_t, TextBlock> blocks;
  for (const auto& line : lines(text.out)) {
    std::smatch match;
    if (std::regex_match(line, match, VALID)) {
      blocks[std::stoul(match[1])] = {true, match[2], ""};
    } else if (std::regex_match(line, match, DIGEST)) {
      // With the spaces removed, the digest has the same form as the output of to_hex and the JSON
      // field.
      blocks[std::stoul(match[1])].key_digest = std::regex_replace(match[2].str(), std::regex(" "), "");
    } else if (std::regex_match(line, match, ABSENT)) {
      // The default TextBlock has valid false and empty strings, which records that the text named
      // this position but found no block there.
      blocks[std::stoul(match[1])] = {};
    } else {
      // Whatever is neither a block line nor the banner fails the test, so a new or reworded line
      // can't slip past the patterns unnoticed.
      EXPECT_EQ(line, banner());
    }
  }
  return blocks;
}

// The public-key digest of a key file, as digest-sbv2-public-key writes it.
std::string key_digest(const TempDir& dir, const std::string& key) {
  // The digest comes from a separate command, which gives the reports an expected value they
  // didn't produce themselves. Each call overwrites digest.bin in the same directory, which works
  // because the content is read before returning.
  const RunResult result = run_cli({"digest-sbv2-public-key", "-k", test_key(key), "-o", dir / "digest.bin"});
  EXPECT_EQ(result.status, 0) << result.err;
  return to_hex(read_file(dir / "digest.bin"));
}

// Signs through the command line and returns the path of the image. The order of keys sets the
// block positions, the first key giving block 0. The keys are file paths, so callers pass test key
// names through key_files first.
std::string make_signed(const TempDir& dir, const std::string& name, const Bytes& data,
                        const std::vector<std::string>& keys) {
  // The unsigned input has a fixed name, so a second call in the same directory replaces it. The
  // image signed earlier stays as it was, because it was written under its own name.
  write_file(dir / "data.bin", data);
  std::vector<std::string> args{"sign-data", "-v", "2", "-o", dir / name, "-k"};
  args.insert(args.end(), keys.begin(), keys.end());
  args.push_back(dir / "data.bin");
  const RunResult result = run_cli(args);
  EXPECT_EQ(result.status, 0) << result.err;
  return dir / name;
}

// Keeps the order of the names, on which the block positions in make_signed depend.
std::vector<std::string> key_files(const std::vector<std::string>& keys) {
  std::vector<std::string> files;
  for (const auto& key : keys) files.push_back(test_key(key));
  return files;
}

// Puts block `from` of one image at position `to` of another.
void splice_block(const std::string& into, std::size_t to, const std::string& from_image, std::size_t from) {
  Bytes image = read_file(into);
  const Bytes block = block_of(read_file(from_image), from);
  // The blocks lie one after another from the start of the last sector, so position 2 begins 2 *
  // BLOCK bytes into it. The bytes are overwritten in place, and the image keeps its size.
  std::copy(block.begin(), block.end(), image.end() - SECTOR + static_cast<std::ptrdiff_t>(BLOCK * to));
  write_file(into, image);
}

// Flips a single bit inside block k and leaves the data and the other blocks alone. Byte 100 lies
// within the first 1196 bytes of the block, the range its CRC covers. A second call for the same k
// would flip the bit back.
void break_block(const std::string& path, std::size_t k) {
  Bytes image = read_file(path);
  image[image.size() - SECTOR + BLOCK * k + 100] ^= 0x01;  // fails the CRC
  write_file(path, image);
}

// block_keys needs an entry for each of the three positions, while digest_matches skips the
// invalid ones. With block_keys {"p256", none, "p384"}, digest_matches therefore has two values,
// for positions 0 and 2.
struct InfoCase {
  std::string what;
  std::vector<std::string> keys;                                   // signers, blocks 0 up
  std::function<void(const TempDir&, const std::string&)> change;  // applied to the signed image
  std::vector<std::optional<std::string>> block_keys;              // the key each position holds; none: invalid
  std::vector<bool> digest_matches;                                // per valid position
};

// Holds the document against three sources: the expectations in the table, the key digests from
// digest-sbv2-public-key, and the text report. The table also covers positions on which the text
// report is silent.
TEST(JsonReport, SignatureInfoAgreesWithTheTextReport) {
  const Bytes data = sample_data(9000);
  const std::vector<InfoCase> cases = {
      {"one block", {"p256"}, nullptr, {"p256", std::nullopt, std::nullopt}, {true}},
      {"two blocks", {"rsa3072", "p384"}, nullptr, {"rsa3072", "p384", std::nullopt}, {true, true}},
      {"three blocks", {"p192", "rsa3072", "p384"}, nullptr, {"p192", "rsa3072", "p384"}, {true, true, true}},
      {"an invalid block between valid ones",
       {"p256", "rsa3072", "p384"},
       [](const TempDir&, const std::string& image) { break_block(image, 1); },
       {"p256", std::nullopt, "p384"},
       {true, true}},
      {"changed data: every digest differs",
       {"p256", "p384"},
       [](const TempDir&, const std::string& image) {
         Bytes bytes = read_file(image);
         // Byte 5 belongs to the signed data, not to the signature sector. Both blocks keep a
         // matching CRC and stay valid, but the digest they hold no longer fits the data.
         bytes[5] ^= 0x80;
         write_file(image, bytes);
       },
       {"p256", "p384", std::nullopt},
       {false, false}},
      {"one block signed over other data",
       {"p256", "rsa3072"},
       [](const TempDir& dir, const std::string& image) {
         // The spliced block is intact in itself, so it counts as valid, but its digest is that of
         // the other data. That is why just the third digest_matches value is false.
         const std::string other = make_signed(dir, "other.bin", sample_data(9000, 2), key_files({"p384"}));
         splice_block(image, 2, other, 0);
       },
       {"p256", "rsa3072", "p384"},
       {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string image = make_signed(dir, "signed.bin", data, key_files(c.keys));
    if (c.change) c.change(dir, image);
    const BothReports both = run_both({"signature-info-v2", image});
    const Json& doc = both.document;
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(doc["file"], image);
    // The file is read again after the change, and the expected size includes the signature
    // sector.
    EXPECT_EQ(doc["size"], read_file(image).size());
    expect_error_matches_text(both);
    ASSERT_EQ(doc["blocks"].size(), 3U) << "every position, also after an invalid one";

    const auto text = signature_info_text(both.text);
    // Index into digest_matches, advanced at valid positions only. With an invalid block in the
    // middle, position 0 uses element 0, position 1 is skipped, and position 2 uses element 1.
    std::size_t valid_seen = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE("block " + std::to_string(k));
      const Json& entry = doc["blocks"][k];
      EXPECT_EQ(entry["index"], k);
      EXPECT_EQ(entry["valid"], c.block_keys[k].has_value());
      if (!c.block_keys[k]) {
        // An invalid position has "index" and "valid" and nothing more, so no key or digest fields
        // from a broken block are reported.
        EXPECT_EQ(entry.size(), 2U);
        continue;
      }
      const KeyKind kind = key_kind(*c.block_keys[k]);
      EXPECT_EQ(entry["kind"], kind.rsa ? "RSA" : "ECDSA");
      EXPECT_EQ(entry["hash"], kind.hash);
      const std::map<std::uint8_t, std::string> curves = {{1, "P-192"}, {2, "P-256"}, {3, "P-384"}};
      // RSA keys have no curve, and the field is then null. Both branches are wrapped in Json to
      // give the conditional one type.
      EXPECT_EQ(entry["curve"], kind.rsa ? Json(nullptr) : Json(curves.at(kind.curve_id)));
      EXPECT_EQ(entry["digest_matches"], c.digest_matches[valid_seen++]);
      EXPECT_EQ(entry["public_key_digest"], key_digest(dir, *c.block_keys[k]));
      // The text report covers the same block with the same kind and digest, as far as it goes.
      if (const auto found = text.find(k); found != text.end()) {
        EXPECT_TRUE(found->second.valid);
        EXPECT_EQ(entry["kind"], found->second.kind);
        // The text may call a block valid without printing its digest line; in that case only the
        // kind can be compared.
        if (!found->second.key_digest.empty()) {
          EXPECT_EQ(entry["public_key_digest"], found->second.key_digest);
        }
      }
    }
  }
}

// The sizes are zero, one byte below 4096, and 5000, which lies between one and two times 4096.
// The whole document is compared, so an extra member such as "size" or "blocks" would fail too.
TEST(JsonReport, SignatureInfoOfAFileOfTheWrongSize) {
  TempDir dir;
  for (const std::size_t size : {0UL, 4095UL, 5000UL}) {
    SCOPED_TRACE(size);
    write_file(dir / "odd.bin", Bytes(size, 0xFF));
    const BothReports both = run_both({"signature-info-v2", dir / "odd.bin"});
    EXPECT_EQ(both.json.status, 2);
    EXPECT_EQ(both.document, (Json{{"schema", 1},
                                   {"file", dir / "odd.bin"},
                                   {"error", "Invalid datafile. Data size should be non-zero & a multiple of 4096."}}));
  }
}

// The result of each position, as the text report of verify-signature --version 2 says it.
std::map<std::size_t, std::string> verify_text_results(const RunResult& text) {
  // The second group holds just the words that tell the outcomes apart; the rest of the line is
  // left to the final wildcard.
  static const std::regex LINE(
      R"(Signature block (\d) (invalid\. Skipping\.|is not signed by|verification successful).*)");
  std::map<std::size_t, std::string> results;
  for (const auto& line : lines(text.out)) {
    std::smatch match;
    // Lines of any other form are passed over here, whereas signature_info_text fails on them.
    if (!std::regex_match(line, match, LINE)) continue;
    const std::string said = match[2];
    // The pattern admits three phrases, so what starts with neither "invalid" nor "is not" must be
    // "verification successful".
    results[std::stoul(match[1])] = said.starts_with("invalid")  ? "invalid"
                                    : said.starts_with("is not") ? "not-signed"
                                                                 : "verified";
  }
  return results;
}

// results has one entry for each of the three positions, while holds_key has one for each position
// whose result isn't "invalid". The field verified decides the expected exit status as well, 0 or
// 2.
struct VerifyCase {
  std::string what;
  std::vector<std::string> signers;
  std::function<void(const std::string&)> change;
  std::string key;
  std::vector<std::string> results;  // per position
  std::vector<bool> holds_key;       // per valid position
  bool verified;
};

TEST(JsonReport, VerifyV2AgreesWithTheTextReport) {
  // Produces a block that is well formed but no longer holds the signer's public key: 64 bytes
  // from offset 37 of block 0 are zeroed. The data is untouched, so the digest still matches, and
  // the expected result is "not-signed", not "invalid".
  const auto hold_zero_point = [](const std::string& image) {
    Bytes bytes = read_file(image);
    const std::size_t start = bytes.size() - SECTOR;
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(start + 37), 64, 0);
    // The CRC covers the first 1196 bytes and is stored right behind them in little-endian order.
    // It must be computed after the zeroing, or the block would count as invalid and the case
    // would test something else.
    put_le32(&bytes[start + 1196], calc_crc(ByteView(bytes).subspan(start, 1196)));
    write_file(image, bytes);
  };
  const std::vector<VerifyCase> cases = {
      {"verified",
       {"rsa3072", "p256"},
       nullptr,
       "p256-pub",
       {"not-signed", "verified", "invalid"},
       {false, true},
       true},
      {"an invalid block before the verified one",
       {"p256", "p384", "rsa3072"},
       [](const std::string& image) { break_block(image, 0); },
       "rsa3072",
       {"invalid", "not-signed", "verified"},
       {false, true},
       true},
      {"not signed by the key",
       {"rsa3072", "p256"},
       nullptr,
       "p384",
       {"not-signed", "not-signed", "invalid"},
       {false, false},
       false},
      {"the block holds another public key",
       {"p256"},
       hold_zero_point,
       "p256",
       {"not-signed", "invalid", "invalid"},
       {false},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string image = make_signed(dir, "signed.bin", sample_data(5000), key_files(c.signers));
    if (c.change) c.change(image);
    const BothReports both = run_both({"verify-signature", "-v", "2", "-k", test_key(c.key), image});
    const Json& doc = both.document;
    // One verified block is enough for status 0, even when other positions are invalid or signed
    // by another key.
    EXPECT_EQ(both.json.status, c.verified ? 0 : 2);
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(doc["file"], image);
    EXPECT_EQ(doc["version"], 2);
    EXPECT_EQ(doc["verified"], c.verified);
    expect_error_matches_text(both);
    const auto text = verify_text_results(both.text);
    ASSERT_EQ(doc["blocks"].size(), 3U);
    std::size_t valid_seen = 0;
    for (std::size_t n = 0; n < 3; ++n) {
      const Json& entry = doc["blocks"][n];
      EXPECT_EQ(entry["index"], n);
      EXPECT_EQ(entry["result"], c.results[n]) << n;
      // The text must have a line for each position here: at() throws for a missing one, which
      // fails the test.
      EXPECT_EQ(entry["result"], text.at(n)) << n;
      EXPECT_EQ(entry["valid"], c.results[n] != "invalid") << n;
      if (c.results[n] == "invalid") continue;
      // The cases alter signature blocks at most, never the signed data, so the digest matches at
      // each valid position.
      EXPECT_EQ(entry["digest_matches"], true);
      // holds_key is consumed at valid positions only. With results {"invalid", "not-signed",
      // "verified"}, position 1 takes element 0 and position 2 takes element 1.
      EXPECT_EQ(entry["holds_supplied_key"], c.holds_key[valid_seen++]) << n;
    }
  }
}

// A digest mismatch ends the text report at the first valid block; the document still covers
// every position, and carries the same error.
TEST(JsonReport, VerifyV2DigestMismatch) {
  TempDir dir;
  const std::string image = make_signed(dir, "signed.bin", sample_data(5000), key_files({"p256", "rsa3072"}));
  Bytes bytes = read_file(image);
  // Changes the first data byte after signing. Both blocks stay well formed, yet the key that
  // signed block 1 can no longer verify it, so both are expected as "not-signed".
  bytes[0] ^= 1;
  write_file(image, bytes);
  const BothReports both = run_both({"verify-signature", "-v", "2", "-k", test_key("rsa3072"), image});
  EXPECT_EQ(both.json.status, 2);
  EXPECT_EQ(both.document["verified"], false);
  // Asserted first because the next line dereferences the optional.
  ASSERT_TRUE(fatal_error(both.text));
  EXPECT_TRUE(fatal_error(both.text)->starts_with("Signature block image digest does not match"));
  expect_error_matches_text(both);
  const Json& blocks = both.document["blocks"];
  ASSERT_EQ(blocks.size(), 3U);
  for (std::size_t n = 0; n < 2; ++n) {
    EXPECT_EQ(blocks[n]["result"], "not-signed");
    EXPECT_EQ(blocks[n]["digest_matches"], false);
  }
  // Two signers fill positions 0 and 1, which leaves no block at position 2.
  EXPECT_EQ(blocks[2]["result"], "invalid");
}

// Failures before any block is looked at: the document has no blocks and the error.
TEST(JsonReport, VerifyFailuresBeforeTheBlocks) {
  TempDir dir;
  write_file(dir / "short.bin", Bytes(100, 0xFF));
  const std::vector<std::vector<std::string>> runs = {
      {"verify-signature", "-v", "2", dir / "short.bin"},
      {"verify-signature", "-v", "2", "-k", test_key("p256"), dir / "short.bin"},
      {"verify-signature", "-v", "1", "-k", test_key("p384"), dir / "short.bin"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args.at(2) + " " + args.back());
    const BothReports both = run_both(args);
    EXPECT_EQ(both.json.status, 2);
    EXPECT_EQ(both.document["verified"], false);
    // Comparing with an empty array also rejects null, so a reader of the document can iterate
    // over "blocks" even after an early failure.
    EXPECT_EQ(both.document["blocks"], Json::array());
    // Without this, expect_error_matches_text would also accept a run in which neither report has
    // an error.
    ASSERT_TRUE(both.document.contains("error"));
    expect_error_matches_text(both);
  }
}

TEST(JsonReport, VerifyV1) {
  TempDir dir;
  write_file(dir / "app.bin", sample_data(3000));
  ASSERT_EQ(run_cli({"sign-data", "-v", "1", "-k", test_key("p256"), "-o", dir / "signed.bin", dir / "app.bin"}).status,
            0);
  Bytes changed = read_file(dir / "signed.bin");
  // Byte 10 lies within the 3000 bytes of data, so the signature itself stays as written and no
  // longer fits the content.
  changed[10] ^= 1;
  write_file(dir / "changed.bin", changed);
  // A fresh key on P-256, the same curve as the signer's, so the failure comes from the signature
  // and not from the kind of key. The test needs the openssl program, and the shell call must
  // return empty text.
  ASSERT_EQ(shell("openssl ecparam -name prime256v1 -genkey -noout -out " + quoted(dir / "other.pem")), "");
  struct Case {
    std::string image;
    std::string key;
    bool verified;
  };
  const std::vector<Case> cases = {
      {dir / "signed.bin", test_key("p256-pub"), true},
      {dir / "changed.bin", test_key("p256"), false},
      {dir / "signed.bin", dir / "other.pem", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image + " " + c.key);
    const BothReports both = run_both({"verify-signature", "-v", "1", "-k", c.key, c.image});
    EXPECT_EQ(both.json.status, c.verified ? 0 : 2);
    // The whole document is compared, so unexpected members fail as well. Version 1 reports an
    // empty list of blocks, and "error" is added only for a failed verification.
    Json expected{
        {"schema", 1}, {"file", c.image}, {"version", 1}, {"verified", c.verified}, {"blocks", Json::array()}};
    if (!c.verified) expected["error"] = "Signature is not valid.";
    EXPECT_EQ(both.document, expected);
    expect_error_matches_text(both);
  }
}

// A usage error with --json is a document too: standard output holds the schema and the error,
// standard error the usual line, and the status is the parser's. A flag written with a value is
// one of them, --json=... included, which both the parser and the detection of --json see.
TEST(JsonReport, UsageErrorsAreDocumentsToo) {
  // The inputs are real and valid apart from the one mistake of each case, so the error can be
  // tied to that mistake. The field names holds the argument or path that the message has to
  // mention.
  TempDir dir;
  const std::string image = make_signed(dir, "signed.bin", sample_data(100), key_files({"p256"}));
  const std::string missing = dir / "missing.bin";
  const std::string key = test_key("p256-pub");
  struct Case {
    std::vector<std::string> args;
    std::string names;  // in the error
  };
  const std::vector<Case> cases = {
      {{"signature-info-v2", "--json", missing}, missing},
      {{"signature-info-v2", "--json", image, image}, image},
      {{"signature-info-v2", "--json"}, "DATAFILE"},
      {{"signature-info-v2", "--json", "--bogus", image}, "--bogus"},
      {{"signature-info-v2", "--json=yes", image}, "--json"},
      {{"verify-signature", "--json", "-v", "3", "-k", key, image}, "--version"},
      {{"verify-signature", "--json", "-v", "2", "-k", missing, image}, missing},
      {{"verify-signature", "--json", "-v", "2", "-k", key, image, image}, image},
      {{"verify-signature", "--json", "-k", key, image}, "--version"},
      {{"verify-signature", "--json=false", "-v", "2", "-k", key, image}, "--json"},
      {{"verify-signature", "--json", "--skip-padding=1", "-v", "2", "-k", key, image}, "--skip-padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    // Goes through the built executable, so that its own handling of usage errors and both output
    // streams are covered.
    const RunResult result = run_exe(c.args);
    EXPECT_EQ(result.status, 2);
    const Json document = Json::parse(result.out);
    EXPECT_EQ(document["schema"], 1);
    ASSERT_TRUE(document.contains("error")) << result.out;
    const std::string error = document["error"];
    EXPECT_NE(error.find(c.names), std::string::npos) << error;
    // The expected line is built from the JSON error, which ties the two streams to the same
    // message. Exact equality also rules out additional output on standard error.
    EXPECT_EQ(result.err, "Error: " + error + " (see \"tarnsecure " + c.args[0] + " --help\")\n");
  }
}

// The program itself: standard output is the document alone.
TEST(JsonReport, ThroughTheExecutable) {
  TempDir dir;
  const std::string image = make_signed(dir, "signed.bin", sample_data(100), key_files({"p384"}));
  const RunResult result = run_exe({"verify-signature", "--json", "-v", "2", "-k", test_key("p384"), image});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const Json doc = Json::parse(result.out);
  EXPECT_EQ(doc["verified"], true);
  EXPECT_EQ(doc["blocks"][0]["result"], "verified");
  // Json::parse accepts whitespace after the document, so the closing newline needs a check of its
  // own.
  EXPECT_TRUE(result.out.ends_with("}\n"));
}

}  // namespace
}  // namespace tarnsecure::test
