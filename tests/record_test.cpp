// SPDX-License-Identifier: Apache-2.0
// Signed records of signing runs (sign-data and remove-signature --record, verify-record),
// checked by the program itself and by an independent DSSE verifier: Debian's
// python3-securesystemslib over the pre-authentication encoding.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "record/record.hpp"
#include "support/hsm_token.hpp"
#include "support/test_support.hpp"

namespace tarnsecure::test {
namespace {

using Json = nlohmann::json;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// securesystemslib runs under a POSIX shell.
#if !defined(_WIN32)
// Verifies an envelope with securesystemslib's key and signature code: the statement's first
// subject's SHA-256 is printed when the signature holds.
constexpr const char* SSLIB_CHECK = R"(import base64, json, sys
from securesystemslib.signer import Signature, SSlibKey
envelope = json.load(open(sys.argv[1]))
payload = base64.b64decode(envelope["payload"], validate=True)
payload_type = envelope["payloadType"].encode()
pae = b"DSSEv1 %d %s %d %s" % (len(payload_type), payload_type, len(payload), payload)
signature = envelope["signatures"][0]
key = SSlibKey(signature["keyid"], sys.argv[3], sys.argv[4], {"public": open(sys.argv[2]).read()})
key.verify_signature(Signature(signature["keyid"], base64.b64decode(signature["sig"]).hex()), pae)
print(json.loads(payload)["subject"][0]["digest"]["sha256"])
)";

// The scheme by which securesystemslib names the signatures of a test key.
std::pair<std::string, std::string> sslib_scheme(const std::string& key) {
  if (key == "rsa3072") return {"rsa", "rsassa-pss-sha256"};
  if (key == "p384") return {"ecdsa", "ecdsa-sha2-nistp384"};
  return {"ecdsa", "ecdsa-sha2-nistp256"};
}

// Checks the record with securesystemslib and returns the subject's SHA-256 it read.
std::string sslib_subject(const TempDir& dir, const std::string& record, const std::string& key) {
  write_file(dir / "check.py", std::string_view(SSLIB_CHECK));
  const auto [type, scheme] = sslib_scheme(key);
  // Debian's own Python, which the securesystemslib package installs into.
  std::string out = shell("/usr/bin/python3 " + quoted(dir / "check.py") + " " + quoted(record) + " " +
                          quoted(test_key(key + "-pub")) + " " + type + " " + scheme);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
#endif

std::string file_sha256(const std::string& path) { return to_hex(sha256_digest(read_file(path))); }

Json read_json(const std::string& path) {
  const Bytes text = read_file(path);
  return Json::parse(text.begin(), text.end());
}

Json payload_of(const std::string& record) {
  const std::string payload = read_json(record)["payload"];
  return Json::parse(shell("printf %s " + quoted(payload) + " | openssl base64 -d -A"));
}

std::string openssl_signer(const std::string& key) {
  std::string command = "openssl pkeyutl -sign -inkey " + quoted(test_key(key));
  if (key == "rsa3072") command += " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256";
  return command;
}

struct RecordKeyCase {
  std::string key;  // the test key that signs the record
  bool command;     // signed by a signer command given the key's public half as --record-key
};

// The signer commands and securesystemslib run under a POSIX shell.
#if !defined(_WIN32)
class RecordKeys : public testing::TestWithParam<RecordKeyCase> {};

TEST_P(RecordKeys, RecordVerifiesHereAndWithSecuresystemslib) {
  const RecordKeyCase& param = GetParam();
  TempDir dir;
  write_file(dir / "app.bin", std::string(5000, 'a'));
  std::vector<std::string> args = {"sign-data", "--version",        "2",        "--keyfile",          test_key("p256"),
                                   "--output",  dir / "signed.bin", "--record", dir / "signed.intoto"};
  if (param.command) {
    args.insert(args.end(),
                {"--record-key", test_key(param.key + "-pub"), "--record-signer-command", openssl_signer(param.key)});
  } else {
    args.insert(args.end(), {"--record-key", test_key(param.key)});
  }
  args.push_back(dir / "app.bin");
  const auto signed_run = run_cli(args);
  ASSERT_EQ(signed_run.status, 0) << signed_run.err;
  EXPECT_NE(signed_run.out.find("Wrote the signed record of this run to \"" + (dir / "signed.intoto") + "\"."),
            std::string::npos);

  const auto verified =
      run_cli({"verify-record", "--pub-key", test_key(param.key + "-pub"), dir / "signed.intoto", dir / "signed.bin"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.out.find("Record signature is valid"), std::string::npos) << verified.out;
  EXPECT_EQ(sslib_subject(dir, dir / "signed.intoto", param.key), file_sha256(dir / "signed.bin"));
}

INSTANTIATE_TEST_SUITE_P(Record, RecordKeys,
                         testing::Values(RecordKeyCase{"rsa3072", false}, RecordKeyCase{"p256", false},
                                         RecordKeyCase{"p384", false}, RecordKeyCase{"rsa3072", true},
                                         RecordKeyCase{"p384", true}),
                         [](const testing::TestParamInfo<RecordKeyCase>& param_info) {
                           return param_info.param.key + (param_info.param.command ? "_command" : "_file");
                         });
#endif

// The statement of a run: what it wrote, from what, with which keys and options, and when.
TEST(Record, StatementNamesTheImageTheInputTheKeysAndTheTime) {
  TempDir dir;
  const ScopedEnv epoch(record::SOURCE_DATE_EPOCH_VARIABLE, "1700000000");
  write_file(dir / "app.bin", std::string(4096, 'b'));
  const std::string uri_like_pin = "pkcs11:token=x;object=y?pin-value=1234&module-name=z";
  ASSERT_EQ(record::without_pin(uri_like_pin), "pkcs11:token=x;object=y?module-name=z");
  ASSERT_EQ(record::without_pin("pkcs11:token=x;pin-value=1;object=y"), "pkcs11:token=x;object=y");
  const auto result =
      run_cli({"sign-data", "-v", "2", "-k", test_key("p256"), test_key("rsa3072"), "-o", dir / "signed.bin",
               "--record", dir / "r.json", "--record-key", test_key("p384"), dir / "app.bin"});
  ASSERT_EQ(result.status, 0) << result.err;
  const Json statement = payload_of(dir / "r.json");
  EXPECT_EQ(read_json(dir / "r.json")["payloadType"], "application/vnd.in-toto+json");
  EXPECT_EQ(statement["_type"], "https://in-toto.io/Statement/v1");
  EXPECT_EQ(statement["predicateType"], "https://slsa.dev/provenance/v1");
  EXPECT_EQ(statement["subject"][0]["name"], "signed.bin");
  EXPECT_EQ(statement["subject"][0]["digest"]["sha256"], file_sha256(dir / "signed.bin"));
  EXPECT_EQ(statement["subject"][0]["digest"]["sha512"], to_hex(sha512_digest(read_file(dir / "signed.bin"))));
  const Json& build = statement["predicate"]["buildDefinition"];
  EXPECT_EQ(build["externalParameters"]["command"], "sign-data");
  EXPECT_EQ(build["externalParameters"]["appendSignatures"], false);
  const Json& dependencies = build["resolvedDependencies"];
  ASSERT_EQ(dependencies.size(), 3U);
  EXPECT_EQ(dependencies[0]["digest"]["sha256"], file_sha256(dir / "app.bin"));
  // The keys by the public-key digest that digest-sbv2-public-key writes.
  for (const auto& [index, key] : std::vector<std::pair<int, std::string>>{{1, "p256"}, {2, "rsa3072"}}) {
    ASSERT_EQ(run_cli({"digest-sbv2-public-key", "-k", test_key(key), "-o", dir / "digest.bin"}).status, 0);
    EXPECT_EQ(dependencies[index]["digest"]["sha256"], to_hex(read_file(dir / "digest.bin")));
    EXPECT_EQ(dependencies[index]["name"], test_key(key));
  }
  EXPECT_EQ(statement["predicate"]["runDetails"]["metadata"]["finishedOn"], "2023-11-14T22:13:20Z");
}

// Secure Boot V1 signatures are deterministic: two runs on the same inputs make the same image,
// and with SOURCE_DATE_EPOCH the same statement, byte for byte; only the record's ECDSA
// signature differs.
TEST(Record, SourceDateEpochMakesTheSamePayloadTwice) {
  TempDir dir;
  const ScopedEnv epoch(record::SOURCE_DATE_EPOCH_VARIABLE, "1");
  write_file(dir / "app.bin", std::string(100, 'c'));
  std::vector<std::string> payloads;
  for (int run = 0; run < 2; ++run) {
    const auto result = run_cli({"sign-data", "-v", "1", "-k", test_key("p256"), "-o", dir / "signed.bin", "--record",
                                 dir / "r.json", "--record-key", test_key("p256"), dir / "app.bin"});
    ASSERT_EQ(result.status, 0) << result.err;
    payloads.push_back(read_json(dir / "r.json")["payload"]);
  }
  EXPECT_EQ(payloads[0], payloads[1]);
  EXPECT_EQ(payload_of(dir / "r.json")["predicate"]["runDetails"]["metadata"]["startedOn"], "1970-01-01T00:00:01Z");

  const ScopedEnv bad(record::SOURCE_DATE_EPOCH_VARIABLE, "yesterday");
  const auto refused = run_cli({"sign-data", "-v", "1", "-k", test_key("p256"), "-o", dir / "v1.bin", "--record",
                                dir / "v1.json", "--record-key", test_key("p256"), dir / "app.bin"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("SOURCE_DATE_EPOCH is \"yesterday\""), std::string::npos) << refused.err;
  EXPECT_FALSE(exists(dir / "v1.bin"));
  EXPECT_FALSE(exists(dir / "v1.json"));
}

// A signed image and its record, made once for the checks of a record below.
struct SignedWithRecord {
  TempDir dir;
  std::string image = dir / "signed.bin";
  std::string record = dir / "signed.intoto";
  SignedWithRecord() {
    write_file(dir / "app.bin", std::string(3000, 'd'));
    const auto result = run_cli({"sign-data", "-v", "2", "-k", test_key("rsa3072"), "-o", image, "--record", record,
                                 "--record-key", test_key("p256"), dir / "app.bin"});
    EXPECT_EQ(result.status, 0) << result.err;
  }
  test::RunResult verify(const std::string& record_path, const std::string& image_path) const {
    return run_cli({"verify-record", "--pub-key", test_key("p256-pub"), record_path, image_path});
  }
};

// One character changed in a field of the envelope: the field's first character that the change
// turns into another valid one.
TEST(Record, AnyChangedFieldIsRefused) {
  const SignedWithRecord made;
  ASSERT_EQ(made.verify(made.record, made.image).status, 0);
  for (const std::string field : {"payload", "payloadType", "sig"}) {
    Json envelope = read_json(made.record);
    Json& value = field == "sig" ? envelope["signatures"][0]["sig"] : envelope[field];
    std::string text = value;
    text[10] = text[10] == 'A' ? 'B' : 'A';
    value = text;
    const std::string changed = made.dir / (field + ".intoto");
    write_file(changed, envelope.dump());
    const auto result = made.verify(changed, made.image);
    EXPECT_EQ(result.status, 2) << field;
    EXPECT_NE(result.err.find("Record signature is not valid."), std::string::npos) << field << result.err;
  }
}

TEST(Record, RefusalsOfVerifyRecord) {
  const SignedWithRecord made;
  write_file(made.dir / "other.bin", std::string(3000, 'e'));
  write_file(made.dir / "not-json", std::string_view("{\"payload\": 1"));
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"another image",
       {"--pub-key", test_key("p256-pub"), made.record, made.dir / "other.bin"},
       "The image \"" + (made.dir / "other.bin") + "\" (sha256 " + file_sha256(made.dir / "other.bin") +
           ") is not a subject of the record."},
      {"another key", {"--pub-key", test_key("p384-pub"), made.record}, "Record signature is not valid."},
      {"a firmware key kind no record takes",
       {"--pub-key", test_key("p192-pub"), made.record},
       "A record is signed with an RSA-3072, ECDSA P-256 or ECDSA P-384 key, not with an ECDSA P-192 key."},
      {"no envelope", {"--pub-key", test_key("p256-pub"), made.dir / "not-json"}, "is not a DSSE envelope"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"verify-record"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = run_cli(args);
    EXPECT_EQ(result.status, 2) << c.name;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << ": " << result.err;
  }
  // The report names the statement's fields, also when the image is not a subject.
  const auto json =
      run_cli({"verify-record", "--json", "--pub-key", test_key("p256-pub"), made.record, made.dir / "other.bin"});
  EXPECT_EQ(json.status, 2);
  const Json report = Json::parse(json.out);
  EXPECT_EQ(report["verified"], false);
  EXPECT_EQ(report["subjects"][0]["sha256"], file_sha256(made.image));
  EXPECT_EQ(report["image"]["subject"], false);
  EXPECT_EQ(report["statement"]["predicateType"], "https://slsa.dev/provenance/v1");
}

// One run, one outcome: a record key that cannot sign leaves the image unwritten, and the files
// that were there as they were.
TEST(Record, ARecordKeyThatFailsWritesNeitherFile) {
  TempDir dir;
  write_file(dir / "app.bin", std::string(5000, 'f'));
  write_file(dir / "signed.bin", std::string_view("old image"));
  write_file(dir / "r.json", std::string_view("old record"));
  const struct {
    std::string name;
    std::vector<std::string> record_args;
  } cases[] = {
      {"command that fails", {"--record-key", test_key("p256-pub"), "--record-signer-command", "exit 3"}},
      {"command that signs with another key",
       {"--record-key", test_key("p256-pub"), "--record-signer-command",
        openssl_signer("p256") + " -inkey " + quoted(test_key("rsa3072"))}},
      {"P-192 key", {"--record-key", test_key("p192")}},
      {"public key without a command", {"--record-key", test_key("p256-pub")}},
  };
  for (const auto& c : cases) {
    for (const std::string version : {"1", "2"}) {
      std::vector<std::string> args = {"sign-data",        "-v",       version,       "-k", test_key("p256"), "-o",
                                       dir / "signed.bin", "--record", dir / "r.json"};
      args.insert(args.end(), c.record_args.begin(), c.record_args.end());
      args.push_back(dir / "app.bin");
      const auto result = run_cli(args);
      EXPECT_NE(result.status, 0) << c.name;
      EXPECT_EQ(read_file(dir / "signed.bin"), Bytes(as_bytes("old image").begin(), as_bytes("old image").end()))
          << c.name;
      EXPECT_EQ(read_file(dir / "r.json"), Bytes(as_bytes("old record").begin(), as_bytes("old record").end()))
          << c.name;
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 3);
}

TEST(Record, RecordOptionsThatDoNotGoTogetherAreUsageErrors) {
  TempDir dir;
  write_file(dir / "app.bin", std::string(10, 'g'));
  const std::vector<std::vector<std::string>> cases = {
      {"--record", dir / "r.json"},
      {"--record-key", test_key("p256")},
      {"--record-key", test_key("p256-pub"), "--record-signer-command", "true"},
      // The record never replaces an input or the image.
      {"--record", dir / "app.bin", "--record-key", test_key("p256")},
      {"--record", test_key("p256"), "--record-key", test_key("p256")},
      {"--record", dir / "signed.bin", "--record-key", test_key("p256")},
  };
  for (const auto& record_args : cases) {
    std::vector<std::string> args = {"sign-data", "-v", "2", "-k", test_key("p256"), "-o", dir / "signed.bin"};
    args.insert(args.end(), record_args.begin(), record_args.end());
    args.push_back(dir / "app.bin");
    EXPECT_NE(run_cli(args).status, 0) << record_args.front();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

// Secure Boot V1 signing in place and the removal of a block leave records too.
TEST(Record, SigningInPlaceWithV1AndRemovingABlockLeaveRecords) {
  TempDir dir;
  write_file(dir / "app.bin", std::string(200, 'h'));
  const std::string input_sha256 = file_sha256(dir / "app.bin");
  ASSERT_EQ(run_cli({"sign-data", "-v", "1", "-k", test_key("p256"), "--record", dir / "v1.json", "--record-key",
                     test_key("rsa3072"), dir / "app.bin"})
                .status,
            0);
  EXPECT_EQ(run_cli({"verify-record", "--pub-key", test_key("rsa3072"), dir / "v1.json", dir / "app.bin"}).status, 0);
  EXPECT_EQ(payload_of(dir / "v1.json")["predicate"]["buildDefinition"]["resolvedDependencies"][0]["digest"]["sha256"],
            input_sha256);

  write_file(dir / "image.bin", std::string(4096, 'i'));
  ASSERT_EQ(run_cli({"sign-data", "-v", "2", "-k", test_key("p256"), test_key("p384"), dir / "image.bin"}).status, 0);
  ASSERT_EQ(run_cli({"remove-signature", "-v", "2", "--index", "0", "-o", dir / "one.bin", "--record",
                     dir / "removed.json", "--record-key", test_key("p384"), dir / "image.bin"})
                .status,
            0);
  EXPECT_EQ(run_cli({"verify-record", "--pub-key", test_key("p384-pub"), dir / "removed.json", dir / "one.bin"}).status,
            0);
  const Json removal = payload_of(dir / "removed.json")["predicate"]["buildDefinition"]["externalParameters"];
  EXPECT_EQ(removal["command"], "remove-signature");
  EXPECT_EQ(removal["index"], "0");
}

#if !defined(_WIN32)
// A key that a token holds signs the image in one run and the record in another; the PIN of a
// URI stays out of the record.
TEST(HsmCli, RecordsWithTokenKeys) {
  TempDir dir;
  const HsmToken& token = hsm_token();
  std::string module;
  for (const char c : token.module) module += c == '/' ? std::string("%2F") : std::string(1, c);
  const std::string uri =
      "pkcs11:token=" + std::string(HSM_TOKEN_LABEL) + ";object=p256?pin-value=" + token.pin + "&module-path=" + module;
  write_file(dir / "app.bin", std::string(100, 'j'));
  ASSERT_EQ(run_cli({"extract-public-key", "-v", "2", "-k", uri, dir / "token_pub.pem"}).status, 0);

  auto result = run_cli({"sign-data", "-v", "2", "-k", test_key("rsa3072"), "-o", dir / "signed.bin", "--record",
                         dir / "r.json", "--record-key", uri, dir / "app.bin"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(run_cli({"verify-record", "--pub-key", dir / "token_pub.pem", dir / "r.json", dir / "signed.bin"}).status,
            0);

  result = run_cli({"sign-data", "-v", "2", "-k", uri, "-o", dir / "signed2.bin", "--record", dir / "r2.json",
                    "--record-key", test_key("p256"), dir / "app.bin"});
  ASSERT_EQ(result.status, 0) << result.err;
  const Json statement = payload_of(dir / "r2.json");
  EXPECT_EQ(statement.dump().find("pin-value"), std::string::npos);
  EXPECT_EQ(statement["predicate"]["buildDefinition"]["resolvedDependencies"][1]["name"], record::without_pin(uri));
}
#endif

}  // namespace
}  // namespace tarnsecure::test
