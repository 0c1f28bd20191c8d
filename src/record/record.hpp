// SPDX-License-Identifier: Apache-2.0
#pragma once

// Signed records of signing runs: an in-toto Statement v1 whose predicate is SLSA Provenance v1,
// in a DSSE envelope signed with a key kept for records. The record names the image that a run
// wrote by its digests, the input image and the keys that signed it, and the options of the run;
// stock in-toto and DSSE verifiers read it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/companion.hpp"
#include "common/files.hpp"
#include "common/ossl.hpp"
#include "secure_boot_v2/block_signer.hpp"

namespace tarnsecure::record {

inline constexpr std::string_view PAYLOAD_TYPE = "application/vnd.in-toto+json";
inline constexpr std::string_view STATEMENT_TYPE = "https://in-toto.io/Statement/v1";
inline constexpr std::string_view PREDICATE_TYPE = "https://slsa.dev/provenance/v1";
// This program's own kind of build, until the project has an address of its own.
inline constexpr std::string_view BUILD_TYPE = "urn:tarnsecure:signing-run:v1";
inline constexpr std::string_view BUILDER_ID = "urn:tarnsecure:builder:v1";
// The variable that fixes a record's time, so that a record can be made again byte for byte.
inline constexpr const char* SOURCE_DATE_EPOCH_VARIABLE = "SOURCE_DATE_EPOCH";
// The largest record that is read: a record of one run is a few KiB.
inline constexpr std::uint64_t RECORD_SIZE_LIMIT = SMALL_FILE_LIMIT;

// One value of the run's externalParameters: a flag, a text, or texts in order.
using ParameterValue = std::variant<bool, std::string, std::vector<std::string>>;
struct Parameter {
  std::string name;
  ParameterValue value;
};

// What a run was asked to do, as its record tells it beside the image it wrote.
struct RunDescription {
  std::string command;                 // "sign-data", "remove-signature"
  std::vector<Parameter> parameters;   // the options that matter, in order
  std::string input_name;              // the data file as given
  Bytes input_sha256;                  // of the data file as it was read
  std::vector<std::string> key_names;  // the keys as given (PINs removed), in the order of their blocks
  std::string image_name;              // the output as given
};

// The time of a record, RFC 3339 in UTC to the second: SOURCE_DATE_EPOCH when it is set (a
// decimal number of seconds since 1970), the clock otherwise. Refuses a SOURCE_DATE_EPOCH that
// is no such number.
std::string record_time();
// The same for a number of seconds since 1970.
std::string rfc3339_utc(std::uint64_t seconds);

// A key reference as a record may show it: a pkcs11: URI without its pin-value attribute.
std::string without_pin(std::string_view key_reference);

// The SHA-256 of a data file from its current position to its end, which does not move. A file
// that cannot be read twice (a pipe) is refused: the record needs its digest before signing.
Bytes input_sha256(InputFile& datafile);

// The statement of a run (compact JSON, fields in a fixed order): the subject is the image by
// its file name and digests, the predicate SLSA provenance of the run.
std::string statement_json(const RunDescription& run, const WrittenImage& image, std::string_view time);

// DSSE's pre-authentication encoding: "DSSEv1" SP LEN(type) SP type SP LEN(body) SP body, the
// lengths in ASCII decimal.
Bytes pre_authentication_encoding(std::string_view payload_type, ByteView payload);

// The keyid of a public key in an envelope: the lower-case hexadecimal SHA-256 of its DER
// SubjectPublicKeyInfo.
std::string key_id(const EVP_PKEY* public_key);

// The envelope of a statement, signed by the key over the pre-authentication encoding: ECDSA
// (P-256 with SHA-256, P-384 with SHA-384) as DER, RSA-3072 as RSASSA-PSS with SHA-256, MGF1
// SHA-256 and a 32-byte salt. The signature is verified before the envelope is returned.
std::string signed_envelope(std::string_view statement, const sbv2::BlockSigner& key);

// Whether a key may sign records: RSA-3072, ECDSA P-256 or P-384. Refuses others by name.
void check_record_key(const EVP_PKEY* public_key);

// The record of a run, written to its output (staged, put in place after the image; the caller
// marks it durable beside an image that replaces its input).
class RecordOutput : public CompanionOutput {
 public:
  RecordOutput(OutputFile& out, RunDescription run, sbv2::BlockSigner key);
  void prepare(const WrittenImage& image) override;
  void commit() override;

 private:
  OutputFile& out_;
  RunDescription run_;
  sbv2::BlockSigner key_;
};

// An image that a statement names.
struct Subject {
  std::string name;
  std::string sha256;  // lower-case hexadecimal
  std::string sha512;  // empty when the statement gives none
};

// What a record holds, once its signature and form are checked.
struct CheckedRecord {
  std::string keyid;      // of the signature that verified, as the envelope gives it
  std::string statement;  // the payload, as signed
  std::vector<Subject> subjects;
  std::string predicate_type;
};

// Checks an envelope: its form, a signature by the public key over the pre-authentication
// encoding, and that the payload is an in-toto Statement v1. Raises VerificationError
// "Record signature is not valid." when no signature verifies, FatalError for a record that
// is no envelope or holds no such statement.
CheckedRecord verify_record(ByteView envelope, EVP_PKEY* public_key);

// The subject with this SHA-256, if the record names one.
const Subject* subject_with(const CheckedRecord& record, ByteView sha256);

}  // namespace tarnsecure::record
