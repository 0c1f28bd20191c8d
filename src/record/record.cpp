// SPDX-License-Identifier: Apache-2.0
#include "record/record.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "common/digest.hpp"
#include "common/key_ref.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "secure_boot_v2/block_crypto.hpp"
#include "tarntool/version.hpp"

namespace tarnsecure::record {
namespace {

// Fields stay in the order in which they are written, so that a record is the same text for
// the same run.
using Json = nlohmann::ordered_json;

// The "=" is part of the match, so an attribute such as "pin-value-x=1", whose name merely begins
// the same way, is kept.
constexpr std::string_view PIN_VALUE_ATTRIBUTE = "pin-value=";

// Each group of up to three bytes becomes four characters, so 4 bytes give 4 * ((4 + 2) / 3) = 8.
// EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator, and
// leaves it out of the length it returns.
std::string base64(ByteView data) {
  std::string text(4 * ((data.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(), static_cast<int>(data.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

// Standard base64 with its padding, as DSSE writes it; the URL-safe alphabet is read too, as
// DSSE asks of verifiers. Nothing for any other text.
std::optional<Bytes> from_base64(std::string text) {
  // The URL-safe alphabet differs from the standard one in these two characters only, so mapping
  // them lets one decoder read both.
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  while (text.size() % 4 != 0) text += '=';
  // Counts the "=" at the end: in "QQ==" the last other character is at 1, so the padding is 4 - 2
  // = 2. With nothing but "=", npos + 1 wraps to 0 and the whole text counts as padding. A lone
  // "Q" was filled to "Q===" and is refused below for its padding of 3.
  const std::size_t padding = text.size() - std::min(text.size(), text.find_last_not_of('=') + 1);
  if (padding > 2) return std::nullopt;
  // EVP_DecodeBlock skips white space at the ends of its input and takes "=" in the middle, so
  // every character before the padding is checked here first. The length worked out below relies
  // on that.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const char c = text[i];
    const bool in_alphabet =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!in_alphabet) return std::nullopt;
  }
  Bytes data(3 * text.size() / 4);
  const int decoded =
      EVP_DecodeBlock(data.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (decoded < 0) return std::nullopt;
  // EVP_DecodeBlock gives three bytes for every four characters and fills the padded places with
  // zeros. "QQ==" decodes to 3 bytes, of which 3 - 2 = 1 is data.
  data.resize(static_cast<std::size_t>(decoded) - padding);
  return data;
}

// The choice of hash goes through this one function in both pae_digest and signature_verifies, so
// that they cannot disagree for a key.
bool signs_sha384(const EVP_PKEY* key) { return sbv2::signs_sha384(key); }

// The digest must come from pae_digest with the same key, since the hash depends on the key. A key
// that is not RSA is taken to be an EC key.
bool signature_verifies(EVP_PKEY* key, ByteView digest, ByteView signature) {
  if (EVP_PKEY_is_a(key, "RSA") == 1) return sbv2::rsa_pss_verify(key, digest, signature);
  return sbv2::ecdsa_verify(key, digest, signature, signs_sha384(key));
}

// Signing and checking both get their digest here. The payload type is hashed along with the
// payload, so changing either one breaks the signature.
Bytes pae_digest(const EVP_PKEY* key, std::string_view payload_type, ByteView payload) {
  const Bytes pae = pre_authentication_encoding(payload_type, payload);
  return signs_sha384(key) ? sha384_digest(pae) : sha256_digest(pae);
}

// The alternative held picks the JSON type: a bool becomes true or false, a string a JSON string,
// and a vector an array in the same order.
Json parameter_json(const ParameterValue& value) {
  return std::visit([](const auto& v) { return Json(v); }, value);
}

// An empty sha512 leaves its field out rather than writing an empty string. The input image and
// the keys are recorded with SHA-256 alone, the written image with both.
Json digests(ByteView sha256, ByteView sha512 = {}) {
  Json digest = {{"sha256", to_hex(sha256)}};
  if (!sha512.empty()) digest["sha512"] = to_hex(sha512);
  return digest;
}

[[noreturn]] void not_an_envelope(const std::string& reason) {
  throw FatalError("The record is not a DSSE envelope: " + reason + ".");
}

[[noreturn]] void not_a_statement(const std::string& reason) {
  throw FatalError("The record's payload is not an in-toto Statement v1: " + reason + ".");
}

// Upper-case digits are refused because subject_with compares this text directly with the
// lower-case output of to_hex; a digest in upper case would otherwise be accepted here and then
// never match.
bool is_sha256_hex(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Collects the subjects of a payload whose signature verify_record has already checked. One
// subject without a usable SHA-256 refuses the whole statement, so a caller never sees a partial
// list.
std::vector<Subject> statement_subjects(std::string_view payload) {
  // With exceptions turned off, a syntax error yields a discarded value, which is reported as a
  // FatalError like the other faults of form.
  const Json statement = Json::parse(payload.begin(), payload.end(), nullptr, false);
  if (statement.is_discarded() || !statement.is_object()) not_a_statement("it is not a JSON object");
  // A missing _type reads as null, which differs from the expected string, so absence and a wrong
  // value take the same path.
  if (statement.value("_type", Json()) != Json(STATEMENT_TYPE)) {
    not_a_statement("its _type is not \"" + std::string(STATEMENT_TYPE) + "\"");
  }
  if (!statement.contains("predicateType") || !statement["predicateType"].is_string()) {
    not_a_statement("it has no predicateType");
  }
  const Json subjects = statement.value("subject", Json());
  if (!subjects.is_array() || subjects.empty()) not_a_statement("it names no subject");
  std::vector<Subject> found;
  for (const Json& subject : subjects) {
    // The order of these tests matters: operator[] on a const object requires the key to exist, so
    // contains comes before it.
    if (!subject.is_object() || !subject.contains("digest") || !subject["digest"].is_object()) {
      not_a_statement("a subject has no digest");
    }
    const Json& digest = subject["digest"];
    if (!is_sha256_hex(digest.value("sha256", Json()))) not_a_statement("a subject has no SHA-256 digest");
    // The name and the SHA-512 are optional: when missing or not a string, they become empty text
    // instead of an error.
    const Json name = subject.value("name", Json(""));
    const Json sha512 = digest.value("sha512", Json(""));
    found.push_back({.name = name.is_string() ? name.get<std::string>() : "",
                     .sha256 = digest["sha256"].get<std::string>(),
                     .sha512 = sha512.is_string() ? sha512.get<std::string>() : ""});
  }
  return found;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian), after Howard Hinnant's algorithm.
std::array<std::int64_t, 3> civil_from_days(std::int64_t days) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years that start in March, the leap day is the
  // last day of its year and does not shift the months before it.
  days += 719468;
  // The calendar repeats every 400 years, which are 146097 days. The division rounds toward zero,
  // so it needs days that are not negative here; rfc3339_utc passes none that are.
  const std::int64_t era = days / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the year. On the last day
  // of an era, (146096 - 100 + 4 - 1) / 365 = 399, not 400.
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0, and five months from March take 153 days. For 1970-01-01,
  // day_of_year is 306, so mp = 1532 / 153 = 10, the day is 306 - 306 + 1 = 1 and the month 10 - 9
  // = 1.
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began the March before, so the civil year is one more:
  // 1970-01-01 has year_of_era 369 in era 4, and 369 + 1600 + 1 = 1970.
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string two_digits(std::int64_t value) { return (value < 10 ? "0" : "") + std::to_string(value); }

}  // namespace

// Splits the count into whole days and the seconds within the day. For 951786061 that is day 11016
// and 3661 seconds, which gives 2000-02-29T01:01:01Z.
std::string rfc3339_utc(std::uint64_t seconds) {
  const auto [year, month, day] = civil_from_days(static_cast<std::int64_t>(seconds / 86400));
  const std::uint64_t in_day = seconds % 86400;
  std::string year_text = std::to_string(year);
  year_text.insert(0, year_text.size() < 4 ? 4 - year_text.size() : 0, '0');
  return year_text + "-" + two_digits(month) + "-" + two_digits(day) + "T" +
         two_digits(static_cast<std::int64_t>(in_day / 3600)) + ":" +
         two_digits(static_cast<std::int64_t>(in_day / 60 % 60)) + ":" +
         two_digits(static_cast<std::int64_t>(in_day % 60)) + "Z";
}

std::string record_time() {
  // A variable that is set but empty is refused like other text that is no number; the clock is
  // used only when the variable is absent.
  if (const char* fixed = std::getenv(SOURCE_DATE_EPOCH_VARIABLE)) {
    const std::string_view text(fixed);
    // Up to year 9999: 253402300799 seconds, twelve digits.
    const bool number = !text.empty() && text.size() <= 12 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The digits and length are tested first, so std::stoull sees at most twelve digits and can
    // neither overflow nor fail to parse.
    if (!number || std::stoull(std::string(text)) > 253402300799ULL) {
      throw FatalError(std::string(SOURCE_DATE_EPOCH_VARIABLE) + " is \"" + std::string(text) +
                       "\", not a number of seconds since 1970 up to the year 9999.");
    }
    return rfc3339_utc(std::stoull(std::string(text)));
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return rfc3339_utc(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

// Copies the reference attribute by attribute. "pkcs11:token=a?pin-value=1&module-name=b" becomes
// "pkcs11:token=a?module-name=b"; with no module-name, the "?" left at the end is trimmed as well.
// References that are not PKCS #11 URIs come back unchanged.
std::string without_pin(std::string_view key_reference) {
  if (!is_pkcs11_uri(key_reference)) return std::string(key_reference);
  // Attributes are separated by ';' in the path and by '&' in the query (RFC 7512).
  std::string kept;
  std::size_t start = 0;
  while (start <= key_reference.size()) {
    // The last attribute has no separator after it; its end is then the end of the text, and the
    // step to end + 1 finishes the loop.
    const std::size_t end = std::min(key_reference.find_first_of(";?&", start), key_reference.size());
    const std::string_view attribute = key_reference.substr(start, end - start);
    const char separator = end < key_reference.size() ? key_reference[end] : '\0';
    if (!attribute.starts_with(PIN_VALUE_ATTRIBUTE)) {
      kept += attribute;
      if (separator != '\0') kept += separator;
    } else if (separator == '?') {
      // A dropped attribute takes its separator with it, except for "?": without that, the query
      // attributes that follow would read as part of the path.
      kept += '?';
    }
    start = end + 1;
  }
  while (!kept.empty() && (kept.back() == ';' || kept.back() == '&' || kept.back() == '?')) kept.pop_back();
  return kept;
}

Bytes input_sha256(InputFile& datafile) {
  const std::optional<std::uint64_t> size = datafile.remaining();
  if (!size) {
    throw FatalError("A record needs the digest of the data file before it is signed; \"" + datafile.name() +
                     "\" cannot be read twice. Give a file rather than a stream.");
  }
  Hasher hasher(EVP_sha256());
  Bytes piece(std::min<std::uint64_t>(*size, FILE_PIECE_SIZE));
  for (std::uint64_t offset = 0; offset < *size;) {
    // Peeking leaves the read position where it is, so the signing that follows still reads the
    // same data from its start.
    const std::size_t got = datafile.peek(offset, piece);
    if (got == 0) break;
    hasher.update(ByteView(piece).first(got));
    offset += got;
  }
  return hasher.finish();
}

std::string statement_json(const RunDescription& run, const WrittenImage& image, std::string_view time) {
  Json parameters = {{"command", run.command}};
  // Parameters follow the command in their given order. A repeated name, "command" included,
  // overwrites the earlier value in its old place.
  for (const Parameter& parameter : run.parameters) parameters[parameter.name] = parameter_json(parameter.value);
  Json dependencies = Json::array();
  dependencies.push_back(
      {{"name", run.input_name}, {"digest", digests(run.input_sha256)}, {"annotations", {{"role", "input-image"}}}});
  // Names and digests are paired by index, both in the order of the signature blocks. A digest
  // without a name is listed by its position, as "key 2" for the third.
  for (std::size_t i = 0; i < image.signing_key_digests.size(); ++i) {
    dependencies.push_back(
        {{"name", i < run.key_names.size() ? run.key_names[i] : "key " + std::to_string(i)},
         {"digest", digests(image.signing_key_digests[i])},
         {"annotations", {{"role", "signing-key"}, {"digestOf", "public key as a signature block stores it"}}}});
  }
  // In these nested braces, a list made up of pairs that begin with a string becomes an object and
  // other lists become arrays. The extra pair of braces around the subject is what makes it an
  // array of one object.
  const Json statement = {
      {"_type", STATEMENT_TYPE},
      {"subject",
       {{{"name", std::filesystem::path(run.image_name).filename().string()},
         {"digest", digests(image.sha256, image.sha512)}}}},
      {"predicateType", PREDICATE_TYPE},
      {"predicate",
       {{"buildDefinition",
         {{"buildType", BUILD_TYPE}, {"externalParameters", parameters}, {"resolvedDependencies", dependencies}}},
        {"runDetails",
         {{"builder", {{"id", BUILDER_ID}, {"version", {{"tarnsecure", tarntool::version()}}}}},
          {"metadata", {{"startedOn", time}, {"finishedOn", time}}}}}}}};
  // File names are bytes as the system gave them; any that are not UTF-8 become U+FFFD.
  return statement.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Bytes pre_authentication_encoding(std::string_view payload_type, ByteView payload) {
  // Both lengths count bytes and mark where each part ends, so two different pairs of type and
  // payload cannot encode alike. The payload "{}" with PAYLOAD_TYPE gives "DSSEv1 28
  // application/vnd.in-toto+json 2 {}".
  const std::string head = "DSSEv1 " + std::to_string(payload_type.size()) + " " + std::string(payload_type) + " " +
                           std::to_string(payload.size()) + " ";
  Bytes pae(head.begin(), head.end());
  append(pae, payload);
  return pae;
}

std::string key_id(const EVP_PKEY* public_key) {
  // A null pointer makes i2d_PUBKEY allocate the buffer itself. The owner below frees it with
  // OPENSSL_free even if the hashing throws.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(public_key, &der);
  ossl_check(length > 0 ? 1 : 0, "i2d_PUBKEY");
  const std::unique_ptr<unsigned char, void (*)(void*)> owned(der, [](void* p) { OPENSSL_free(p); });
  return to_hex(sha256_digest(ByteView(der, static_cast<std::size_t>(length))));
}

std::string signed_envelope(std::string_view statement, const sbv2::BlockSigner& key) {
  EVP_PKEY* public_key = key.public_key.get();
  const Bytes digest = pae_digest(public_key, PAYLOAD_TYPE, as_bytes(statement));
  const Bytes signature = key.sign(digest);
  // Catches a private key that does not belong to public_key before the envelope exists, so
  // prepare writes nothing in that case.
  if (!signature_verifies(public_key, digest, signature)) {
    throw VerificationError("The record's signature does not verify with the record key's public key.");
  }
  // The payload holds the very bytes that were signed, so a verifier needs no canonical form of
  // the JSON. The envelope's own layout is outside the signature and may be indented.
  const Json envelope = {{"payload", base64(as_bytes(statement))},
                         {"payloadType", PAYLOAD_TYPE},
                         {"signatures", {{{"keyid", key_id(public_key)}, {"sig", base64(signature)}}}}};
  return envelope.dump(2) + "\n";
}

void check_record_key(const EVP_PKEY* public_key) {
  if (EVP_PKEY_is_a(public_key, "RSA") == 1) return;  // the loaders take RSA-3072 only
  // Reached only for keys that are not RSA, since a curve is asked for here.
  const EcCurve curve = ec_curve(public_key);
  if (curve == EcCurve::P256 || curve == EcCurve::P384) return;
  throw KeyError("A record is signed with an RSA-3072, ECDSA P-256 or ECDSA P-384 key, not with an ECDSA P-" +
                 std::to_string(curve_bits(curve)) + " key.");
}

// The output is held by reference and must outlive this object; the run and the key are moved in.
RecordOutput::RecordOutput(OutputFile& out, RunDescription run, sbv2::BlockSigner key)
    : out_(out), run_(std::move(run)), key_(std::move(key)) {}

// Needs the digests of the finished image, so it runs after the image is written. The envelope is
// complete and its signature checked before the first byte goes to the output.
void RecordOutput::prepare(const WrittenImage& image) {
  const std::string envelope = signed_envelope(statement_json(run_, image, record_time()), key_);
  out_.write(as_bytes(envelope));
}

void RecordOutput::commit() { out_.commit(); }

CheckedRecord verify_record(ByteView envelope_text, EVP_PKEY* public_key) {
  const std::string_view text = as_text(envelope_text);
  const Json envelope = Json::parse(text.begin(), text.end(), nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) not_an_envelope("it is not a JSON object");
  // Missing fields read as null and fail the type tests below, each with a message of its own.
  const Json payload_text = envelope.value("payload", Json());
  const Json payload_type = envelope.value("payloadType", Json());
  const Json signatures = envelope.value("signatures", Json());
  if (!payload_text.is_string()) not_an_envelope("it has no payload");
  if (!payload_type.is_string()) not_an_envelope("it has no payloadType");
  if (!signatures.is_array() || signatures.empty()) not_an_envelope("it has no signatures");
  const std::optional<Bytes> payload = from_base64(payload_text.get<std::string>());
  if (!payload) not_an_envelope("its payload is not base64");

  // Uses the type as the envelope states it, before it is compared with PAYLOAD_TYPE, so an
  // altered type shows up as a bad signature.
  const Bytes digest = pae_digest(public_key, payload_type.get<std::string>(), *payload);
  // Stays unset until a signature verifies, which keeps "none verified" apart from a signature
  // with an empty keyid.
  std::optional<std::string> keyid;
  for (const Json& signature : signatures) {
    if (!signature.is_object() || !signature.value("sig", Json()).is_string()) {
      not_an_envelope("a signature has no sig");
    }
    const std::optional<Bytes> sig = from_base64(signature["sig"].get<std::string>());
    // Signatures by other keys, or with a sig that is not base64, are passed over: one good
    // signature is enough. The keyid is not used to choose, as the signature does not cover it.
    if (!sig || !signature_verifies(public_key, digest, *sig)) continue;
    const Json id = signature.value("keyid", Json(""));
    keyid = id.is_string() ? id.get<std::string>() : "";
    break;
  }
  if (!keyid) throw VerificationError("Record signature is not valid.");
  // Only a signed type is believed: the signature covers it.
  if (payload_type.get<std::string>() != PAYLOAD_TYPE) {
    throw FatalError("The record's payloadType is \"" + payload_type.get<std::string>() + "\", not \"" +
                     std::string(PAYLOAD_TYPE) + "\".");
  }
  CheckedRecord record{.keyid = *keyid, .statement = std::string(as_text(*payload))};
  record.subjects = statement_subjects(record.statement);
  // This second parse cannot fail, and predicateType is known to be a string, because
  // statement_subjects has just checked the same text.
  const Json statement = Json::parse(record.statement);
  record.predicate_type = statement["predicateType"].get<std::string>();
  return record;
}

// Returns the first match, or null for none. The pointer leads into record.subjects, so it is
// valid only while the record lives and that vector is unchanged.
const Subject* subject_with(const CheckedRecord& record, ByteView sha256) {
  const std::string wanted = to_hex(sha256);
  const auto found = std::find_if(record.subjects.begin(), record.subjects.end(),
                                  [&](const Subject& subject) { return subject.sha256 == wanted; });
  return found == record.subjects.end() ? nullptr : &*found;
}

}  // namespace tarnsecure::record
