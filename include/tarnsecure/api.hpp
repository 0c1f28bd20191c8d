// SPDX-License-Identifier: Apache-2.0
#pragma once

// The typed library interface of tarnsecure: Secure Boot V2 signing, inspection and
// verification, key generation and key digests, and flash encryption, over bytes in memory.
// The command line runs on the same code; every result here is byte for byte what the
// matching command writes (signatures aside, whose RSA-PSS salts and ECDSA nonces are random).
//
//   #include <tarnsecure/api.hpp>
//   const tarnsecure::Bytes key = tarnsecure::generate_signing_key_v2(tarnsecure::Scheme::ecdsa256);
//   const tarnsecure::Bytes signed_image = tarnsecure::sign_image_v2(image, {tarnsecure::pem_key(key)});
//   if (!tarnsecure::verify_image_v2(signed_image, key).verified) ...
//
// Failures. Every failure is a tarnsecure::Error (tarnsecure/error.hpp), whose message is the one
// the command line prints after "A fatal error occurred: " (or, for a token, the lines it prints),
// whose code() tells its cause, and whose lines() and exit_status() are what the command line
// prints and ends with.
//
// Output. The functions write nothing to standard output or standard error: what the command
// line prints as progress and as a warning goes to the MessageSink that a call takes (by default
// silent_messages(), which keeps nothing), and what it prints about a failure is in the Error.
//
// Threads. Every function may be called from several threads at once, on different data or on
// the same (read-only) data. The exceptions:
//   - a pkcs11: key loads and initialises its PKCS#11 provider library (with CKF_OS_LOCKING_OK)
//     once per process: calls on several threads share it, and the last call to let it go
//     finalises it. A provider that this process initialised through another way is refused
//     (hsm_failure), since PKCS#11 allows one initialisation per process;
//   - a pkcs11: key whose URI carries no PIN (pin-value or pin-source) asks for it on the
//     terminal; give the PIN in the URI where several threads sign;
//   - handle_interrupts() changes the process's handling of SIGINT: call it once, from the
//     main thread, before other threads start.
// An external_signer callback is called on the thread that signs.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnsecure/error.hpp"     // IWYU pragma: export
#include "tarnsecure/messages.hpp"  // IWYU pragma: export

namespace tarnsecure {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// ---- Files ----

// A file that an operation reads: one named by a path, or bytes in memory. Copies share it.
class Input {
 public:
  struct Impl;
  // The file at the path, opened now; one that cannot be opened is an Error (io).
  static Input open(const std::string& path);
  // Bytes in memory, as a file without a name.
  static Input bytes(ByteView data);
  explicit Input(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// A file that an operation writes: staged beside its path and put in place only when the
// operation succeeds, so that a failed or interrupted call leaves whatever was there. Copies
// share it.
class Output {
 public:
  struct Impl;
  // A new or replaced file at the path, with the usual permissions (a replaced file keeps its
  // own).
  static Output path(const std::string& path);
  explicit Output(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// A pkcs11: URI (RFC 7512): as a key, the one key that it names on a token; as the source of a
// listing, every token and key that it matches.
struct TokenUri {
  std::string uri;
};

// A key named as --keyfile names it: a file, or a key that a PKCS#11 token holds.
using KeyInput = std::variant<Input, TokenUri>;

// ---- Keys that sign ----

// The hash of the digest that a key signs: SHA-384 for an ECDSA P-384 key, SHA-256 otherwise.
enum class DigestAlgorithm { sha256, sha384 };

// Signs a digest (32 bytes for SHA-256, 48 for SHA-384) and returns the signature in any form
// that a --signature file of sign-data may take: for RSA-3072 the RSA-PSS signature (MGF1 with
// SHA-256, salt length 32) as 384 bytes, most significant first; for ECDSA the DER SEQUENCE of
// r and s. A failure is reported by throwing; an Error passes through unchanged, anything else
// becomes Error(hsm_failure).
using ExternalSigner = std::function<Bytes(ByteView digest, DigestAlgorithm algorithm)>;

// Where the signature of one block comes from. Copies share the key; a pkcs11: key is opened
// when it signs, in a session of that signing call.
class KeySource {
 public:
  struct Impl;
  explicit KeySource(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// A PEM private key (RSA-3072, or ECDSA on P-192, P-256 or P-384), traditional or PKCS#8,
// unencrypted. The copy that the KeySource holds is wiped from memory when the last copy goes.
KeySource pem_key(ByteView private_key_pem);
// A key that a PKCS#11 token holds, named by a pkcs11: URI (RFC 7512), as --keyfile takes it.
KeySource pkcs11_key(std::string_view uri);
// A key as --keyfile names it: a PEM private key file, or a key that a token holds. A file's
// name is the one that messages and errors give.
KeySource key_input(const KeyInput& key);
// A key outside this library: its public key (PEM, public or private) and a callback that
// signs. Its signature is verified with the public key before it goes into a block.
KeySource external_signer(ByteView public_key_pem, ExternalSigner sign);

// ---- Secure Boot V2 ----

// The secure boot scheme: V1, one deterministic ECDSA P-256 signature in a 68-byte trailer, or
// V2, a signature sector of up to three RSA-3072 or ECDSA blocks.
enum class SchemeVersion { v1, v2 };

struct SignOptions {
  // Add the new blocks after the valid blocks of an image signed already (at most three in
  // all), as sign-data --append-signatures does.
  bool append_signatures = false;
  // Do not pad the image with 0xFF to a multiple of 4096 bytes (sign-data --skip-padding).
  bool skip_padding = false;
};

// The signed image: the image, padded, followed by a 4096-byte signature sector with one block
// per key, in order (after the kept blocks when appending). Every signature is verified before
// it is returned. messages receives what sign-data prints on the way (its warning that the image
// already ends with a signature sector among them), and a pkcs11: key's progress lines and its
// token's warnings (a last PIN try).
Bytes sign_image_v2(ByteView image, const std::vector<KeySource>& keys, const SignOptions& options = {},
                    MessageSink& messages = silent_messages());

enum class BlockKind { rsa, ecdsa };

enum class Scheme { rsa3072, ecdsa192, ecdsa256, ecdsa384 };

// What one block position of a signature sector holds, as signature-info-v2 --json reports it.
struct BlockReport {
  std::size_t index = 0;
  bool valid = false;  // magic, version and CRC are right; the fields below are set only then
  std::optional<BlockKind> kind;
  std::optional<DigestAlgorithm> hash;  // of the digest that the block signs
  // The scheme of the key that the block holds; none for an ECDSA key of a curve id that no chip
  // knows.
  std::optional<Scheme> scheme;
  std::optional<bool> digest_matches;      // the block's digest is that of the signed data
  std::optional<Bytes> public_key_digest;  // SHA-256 of the public key that the block holds
  std::optional<bool> key_digest_listed;   // with key digests: public_key_digest is one of them
};

struct ImageReport {
  std::uint64_t size = 0;           // of the whole image
  std::vector<BlockReport> blocks;  // positions 0, 1 and 2
  // Why signature-info-v2 fails on the image: the first valid block, before any invalid one,
  // whose digest is not that of the data. Empty when it does not fail.
  std::string message;
};

// The blocks of a signed image (a multiple of 4096 bytes, at least 4096). A block whose digest
// does not match is reported, not refused.
ImageReport inspect_image_v2(ByteView image);

enum class BlockResult { invalid, not_signed, verified };

// What verification found at one block position, as verify-signature reports it, in text and in
// --json.
struct BlockVerification {
  std::size_t index = 0;
  bool valid = false;
  BlockResult result = BlockResult::invalid;
  std::optional<BlockKind> kind;           // valid blocks only
  std::optional<DigestAlgorithm> hash;     // valid blocks only
  std::optional<Scheme> scheme;            // valid blocks only, as BlockReport has it
  std::optional<bool> digest_matches;      // valid blocks only; one that does not match ends the run
  std::optional<bool> holds_supplied_key;  // valid blocks of a verification with a key
  // Valid blocks whose digest matches, of a verification with a key: the supplied key made the
  // signature. A block so signed that holds another key is not verified: the chip checks the
  // signature with the key that the block holds.
  std::optional<bool> signed_by_supplied_key;
  std::optional<bool> key_digest_listed;  // valid blocks of a verification with key digests
};

struct VerifyReport {
  // The image verifies as verify-signature verifies it: a block made by the key and holding it,
  // before any block whose digest does not match.
  bool verified = false;
  std::vector<BlockVerification> blocks;  // positions 0, 1 and 2
  std::string message;                    // why not, when not verified: the command line's message
};

// Checks a signed image against a public key (PEM, public or private). A failed check is a
// report with verified false; an image or key that cannot be checked is an Error.
VerifyReport verify_image_v2(ByteView image, ByteView public_key_pem, bool skip_padding = false);

// The public-key digest that a chip stores (32 bytes): SHA-256 of the key as a signature block
// holds it, as digest-sbv2-public-key writes it. The key is PEM, public or private.
Bytes public_key_digest_v2(ByteView public_key_pem);

// A new private key, PEM in the traditional form, unencrypted, as generate-signing-key writes
// it. The caller keeps it secret.
Bytes generate_signing_key_v2(Scheme scheme);

// ---- Keys and key digests, as the commands make them ----

struct GenerateSigningKeyRequest {
  SchemeVersion version = SchemeVersion::v1;
  // None: RSA-3072 for V2, ECDSA P-256 for V1, which takes no other scheme (bad_input).
  std::optional<Scheme> scheme;
  // A new file, readable by its owner only; anything at the path, even a dangling link, is
  // refused (bad_input) and left as it is.
  std::string keyfile;
};

struct GeneratedSigningKey {
  Scheme scheme = Scheme::rsa3072;
};

// A new private key file, as generate-signing-key writes it; the line that it prints goes to
// messages as progress.
GeneratedSigningKey generate_signing_key(const GenerateSigningKeyRequest& request,
                                         MessageSink& messages = silent_messages());

struct ExtractPublicKeyRequest {
  SchemeVersion version = SchemeVersion::v1;
  // V1: an ECDSA P-256 private key (PEM); V2: a private key (PEM) or a token's key.
  KeyInput key;
  Output public_key;
};

struct ExtractedPublicKey {
  Bytes public_key;  // V1: the 64-byte raw public key X || Y; V2: PEM SubjectPublicKeyInfo
};

// Writes the public key of a private key, as extract-public-key does.
ExtractedPublicKey extract_public_key(const ExtractPublicKeyRequest& request,
                                      MessageSink& messages = silent_messages());

struct PublicKeyDigestRequest {
  KeyInput key;  // a V2 key, private or public (PEM), or a token's key
  Output digest;
};

struct PublicKeyDigest {
  Bytes digest;  // 32 bytes, as public_key_digest_v2 gives it
};

// Writes the public-key digest that a chip stores, as digest-sbv2-public-key does.
PublicKeyDigest digest_public_key(const PublicKeyDigestRequest& request, MessageSink& messages = silent_messages());

enum class PrivateKeyDigestLength { bits256, bits192 };

struct PrivateKeyDigestRequest {
  Input key;  // an ECDSA P-256 private key (PEM)
  PrivateKeyDigestLength length = PrivateKeyDigestLength::bits256;
  Output digest;  // written readable by its owner only
};

// Writes the SHA-256 of the private scalar (or its first 24 bytes), as digest-private-key does.
// The digest is a secret: the result does not repeat it.
void digest_private_key(const PrivateKeyDigestRequest& request, MessageSink& messages = silent_messages());

// ---- The Secure Boot V1 bootloader digest ----

struct BootloaderDigestRequest {
  Input key;    // the secure boot key file: 16, 24 or 32 bytes
  Input image;  // the bootloader image
  // The 128-byte IV, for tests only (a warning says so); none: random.
  std::optional<Input> iv;
  // None: the image's name without its extension, followed by "-digest-0x0000.bin".
  std::optional<std::string> output;
};

struct BootloaderDigest {
  std::string output;  // the path written
};

// Writes the IV, the digest, 0xFF up to offset 4096 and the image, as digest-secure-bootloader
// does.
BootloaderDigest digest_secure_bootloader(const BootloaderDigestRequest& request,
                                          MessageSink& messages = silent_messages());

// ---- Records of signing ----

// A signed record of a signing call, as sign-data --record writes it: an in-toto Statement v1
// (SLSA Provenance v1: the signed image by SHA-256 and SHA-512, the input by SHA-256, the
// signing keys by public-key digest, the options) in a DSSE envelope, signed by a key kept for
// records.
struct RecordRequest {
  // RSA-3072, ECDSA P-256 or ECDSA P-384, from any source; never a firmware signing key.
  KeySource key;
  std::string image_name = "signed.bin";  // the subject's name
  std::string input_name = "image.bin";   // the input's name
};

struct SignedImage {
  Bytes image;
  Bytes record;  // the DSSE envelope, JSON
};

// Signs as sign_image_v2 does and makes the record of it. When the record cannot be signed the
// call fails and gives neither.
SignedImage sign_image_v2(ByteView image, const std::vector<KeySource>& keys, const RecordRequest& record,
                          const SignOptions& options = {}, MessageSink& messages = silent_messages());

struct RecordSubject {
  std::string name;
  std::string sha256;  // lower-case hexadecimal
  std::string sha512;  // empty when the record gives none
};

struct RecordVerification {
  // The envelope is signed by the key over DSSE's pre-authentication encoding, holds an in-toto
  // statement, and, with an image, names the image's SHA-256 as a subject.
  bool verified = false;
  std::string message;    // why not, when not verified: the command line's message
  std::string keyid;      // of the signature that verified
  std::string statement;  // the statement, JSON, when the signature verified
  std::vector<RecordSubject> subjects;
  std::optional<bool> image_is_subject;  // with an image
  // With a request: the statement's predicateType, and the image's SHA-256 and the subject that
  // has it, once the signature verified.
  std::string predicate_type;
  std::optional<Bytes> image_sha256;
  std::optional<RecordSubject> image_subject;
};

// Checks a record with the public key of the record key (PEM, public or private). A record that
// does not verify is a result with verified false; a key that cannot be read is an Error.
RecordVerification verify_record(ByteView record, ByteView public_key_pem,
                                 std::optional<ByteView> image = std::nullopt);

// A record in a file checked as verify-record checks it.
struct VerifyRecordRequest {
  Input record;
  Input public_key;  // of the record key: PEM, public or private
  std::optional<Input> image;
};

// As the form over bytes, with the messages of verify-record: a record that does not verify, or
// whose subjects do not name the image, is a result with verified false, whatever it verified
// before the check that failed; a key or a file that cannot be read is an Error.
RecordVerification verify_record(const VerifyRecordRequest& request);

// ---- Signed images in files ----
//
// The commands sign-data, verify-signature, signature-info-v2, remove-signature and image-digest as calls: the same
// checks, the same files and the same lines to the messages (what the command prints on standard output as progress,
// and its warnings). A failure is an Error whose lines and status are those of the command.

// The key of an HSM configuration signs (sign-data --hsm): one block, V2 only (V1 refuses it).
struct HsmConfigSigning {
  std::optional<Input> config;     // the HSM configuration (INI); none is refused
  std::vector<Input> public_keys;  // at most one: the key that the signature is checked with;
                                   // none: the one that the token holds
  // The data must be sector aligned, as for pre-calculated signatures: sign-data --hsm given
  // --signature files too, which the token's signature replaces.
  bool sector_aligned = false;
};

// Signatures made before, each with its public key (PEM), the first with the first (sign-data
// --signature with --pub-key). The data must then be sector aligned. V1 takes one raw r || s.
struct PreCalculatedSignatures {
  std::vector<Input> public_keys;
  std::vector<Input> signatures;
};

// Commands that sign the digest, each with its public key (PEM), the first with the first, as
// sign-data --signer-command runs them. V2 only.
struct SignerCommands {
  std::vector<Input> public_keys;
  std::vector<std::string> commands;
};

// Where the signatures of a signing call come from: one source, never two.
using SigningKeys = std::variant<std::vector<KeySource>, HsmConfigSigning, PreCalculatedSignatures, SignerCommands>;

// One option of a call as a signed record states it among the call's parameters: a flag, a text,
// or texts in order.
struct RecordParameter {
  std::string name;
  std::variant<bool, std::string, std::vector<std::string>> value;
};

// The signed record that a call in files writes beside the image it writes (sign-data and
// remove-signature --record): the statement of sign_image_v2's record, naming the image and the
// input by their files' names. The image and the record are put in place together: when the record
// cannot be made, neither is written.
struct RecordOfCall {
  // Put in place right after the image; on the disk with it when the image replaces its input. It
  // must name no file that the call reads, nor the image.
  Output output;
  // The key that signs the record: a PEM private key file (RSA-3072, ECDSA P-256 or P-384) or a
  // token's key; with signer_command, the PEM public key of the command's signatures. Keep a key
  // for records alone, never a firmware signing key.
  KeyInput key;
  // A command that signs the record's digest as a SignerCommands command signs an image's.
  std::optional<std::string> signer_command;
  // The name of the call and its options as the caller took them, in order: what the record
  // states as the call's parameters (a pkcs11: URI among them without its PIN).
  std::string call;
  std::vector<RecordParameter> parameters;
};

struct SignRequest {
  SchemeVersion version = SchemeVersion::v2;
  Input image;
  // The signed image; none: it replaces the image file (which must then have a path), on the disk
  // before the call returns.
  std::optional<Output> output;
  // Keys: one for V1 (a pem_key or key_input of a file); one to three for V2, of any source.
  SigningKeys keys;
  SignOptions options;  // V2 only
  // A signed record of the call; messages then receive the line that tells where it went.
  std::optional<RecordOfCall> record;
};

struct SignResult {
  std::uint64_t signed_bytes = 0;    // the data that the signatures cover, padding included
  std::size_t signature_blocks = 0;  // V2: blocks in the signature sector now (V1: 1)
};

SignResult sign(const SignRequest& request, MessageSink& messages = silent_messages());

// Signature blocks to take out of a signed V2 image, as remove-signature takes them out: the
// block at a position, or every valid block that holds a public key (given as a key, or by its
// digest). Exactly one of index, public_key and key_digest is set.
struct RemoveSignatureRequest {
  Input image;
  // The image without the blocks; none: it replaces the image file (which must then have a path),
  // on the disk before the call returns.
  std::optional<Output> output;
  std::optional<std::int64_t> index;  // 0, 1 or 2
  std::optional<Input> public_key;    // PEM, public or private
  // 64 hexadecimal digits, or the path of a 32-byte file as digest_public_key writes it.
  std::optional<std::string> key_digest;
  // A signed record of the call, as for sign(); its statement names no signing key.
  std::optional<RecordOfCall> record;
};

struct RemovedBlock {
  std::size_t index = 0;    // the block's position before the removal
  Bytes public_key_digest;  // of the public key that it held
};

struct RemoveSignatureResult {
  std::vector<RemovedBlock> removed;
  std::size_t remaining_blocks = 0;  // valid blocks left in the signature sector
  std::uint64_t data_size = 0;       // the bytes before the signature sector, which stay as they are
  bool sector_removed = false;       // no valid block was left, so the image is the data alone
  std::vector<std::size_t> dropped;  // positions of invalid blocks, which the new sector leaves out
};

// The valid blocks that stay move up in their order; without any left the signature sector goes,
// leaving the padded data that was signed. messages receive the command's lines. Every refusal
// comes before anything is written.
RemoveSignatureResult remove_signature(const RemoveSignatureRequest& request,
                                       MessageSink& messages = silent_messages());

// The public-key digests that a chip holds (32 bytes each, up to three), for a verification as
// the chip makes it.
struct KeyDigests {
  std::vector<Bytes> digests;
};

// A public-key digest as --key-digest names it: 64 hexadecimal digits (pairs may be separated by
// one space, as signature-info-v2 prints them), or else the path of a 32-byte file as
// digest-sbv2-public-key writes it. Anything else is an Error (bad_input) that names it.
Bytes key_digest(const std::string& hex_or_path);

// The public key of the HSM that a configuration names (verify-signature --hsm --hsm-config): read
// without a login unless the token shows it only after one.
struct HsmConfigKey {
  std::optional<Input> config;  // none is refused
};

// The key that an image is checked with, each as verify-signature takes it:
//   - none: refused with the command's message that the key is missing;
//   - Bytes: a public key in memory (PEM, public or private; for V1 also the 64-byte raw key);
//   - Input: a key file, as Bytes (--keyfile);
//   - TokenUri: a key on a PKCS#11 token (V2; V1 refuses it);
//   - HsmConfigKey: the HSM's key (V2);
//   - KeyDigests: the check that a chip makes with the digests it holds (V2).
using VerificationKey = std::variant<std::monostate, Bytes, Input, TokenUri, HsmConfigKey, KeyDigests>;

struct VerifyRequest {
  SchemeVersion version = SchemeVersion::v2;
  Input image;
  VerificationKey key;
  bool skip_padding = false;  // V2: the image was signed with skip_padding
};

// The image verifies or not, with what was found at each block position, from which
// verify-signature writes its text and its --json. An image or key that cannot be checked is an
// Error. For V1, whose trailer holds one signature, an image that does not verify is an Error
// too, and messages receives the command's lines; a V2 report says it all, and messages receives
// only a token's progress lines and warnings.
VerifyReport verify(const VerifyRequest& request, MessageSink& messages = silent_messages());

struct InspectRequest {
  Input image;
  std::vector<Bytes> key_digests;  // marks the blocks whose public-key digest is listed
  // A block whose digest does not match the data is an Error (verification_failed), as for the
  // command; false: the report tells it (message), as signature-info-v2 --json reports it before
  // it fails.
  bool refuse_digest_mismatch = true;
};

// The blocks of a signed image; messages receives the lines of signature-info-v2, up to the first
// block whose digest does not match. inspect_image_v2 reports such a block instead.
ImageReport inspect(const InspectRequest& request, MessageSink& messages = silent_messages());

// The digest that an external signer signs, as image-digest computes it: of the image as sign()
// with these options would sign it (padded with 0xFF to a multiple of 4096 bytes unless
// skip_padding; without its signature sector when appending). messages receives the command's
// lines: its warnings about the signing to come, what was written, and without a digest output the
// digest in hexadecimal.
struct ImageDigestRequest {
  Input image;
  DigestAlgorithm algorithm = DigestAlgorithm::sha256;  // SHA-384 for an ECDSA P-384 key
  SignOptions options;
  // The image followed by its padding: what sign() is then given with the signature.
  std::optional<Output> padded_image;
  std::optional<Output> digest;  // the raw digest
};

struct ImageDigest {
  Bytes digest;                      // 32 or 48 bytes
  std::uint64_t digested_bytes = 0;  // padding included
};

ImageDigest image_digest(const ImageDigestRequest& request, MessageSink& messages = silent_messages());

// ---- Flash encryption ----

enum class FlashScheme {
  tweaked_aes,  // the first chip: AES-256 under a key tweaked by the address (the default)
  aes_xts,      // the later chips: AES-XTS in 128-byte units (--aes-xts)
};

// The flash contents that the chip stores for data at the flash address, as encrypt-flash-data
// writes them. key is the content of a flash-encryption key file: 24 or 32 bytes for the
// tweaked-key AES, 16, 32 or 64 for AES-XTS. The address is a multiple of 16; flash_crypt_conf
// (the FLASH_CRYPT_CONF eFuse, default 0xF) counts for the tweaked-key AES only, and a value above
// 0xF is refused with either scheme. The tweaked-key AES pads data that is not a multiple of 16
// bytes with random bytes; AES-XTS refuses it. Empty data is refused by both (bad_input).
Bytes encrypt_flash(ByteView data, ByteView key, std::uint64_t address, FlashScheme scheme = FlashScheme::tweaked_aes,
                    std::uint64_t flash_crypt_conf = 0xF);
// The way back, as decrypt-flash-data writes it.
Bytes decrypt_flash(ByteView data, ByteView key, std::uint64_t address, FlashScheme scheme = FlashScheme::tweaked_aes,
                    std::uint64_t flash_crypt_conf = 0xF);

// The same from one file to another, for data larger than memory: the input is streamed, and the
// output comes into being complete, when the call succeeds.
void encrypt_flash_file(const std::string& input_path, const std::string& output_path, ByteView key,
                        std::uint64_t address, FlashScheme scheme = FlashScheme::tweaked_aes,
                        std::uint64_t flash_crypt_conf = 0xF);
void decrypt_flash_file(const std::string& input_path, const std::string& output_path, ByteView key,
                        std::uint64_t address, FlashScheme scheme = FlashScheme::tweaked_aes,
                        std::uint64_t flash_crypt_conf = 0xF);

// Why a FLASH_CRYPT_CONF value is refused, in the words that the flash calls use: the eFuse holds
// four bits, so anything above 0xF. None for a value that the chip can hold.
std::optional<std::string> flash_crypt_conf_refusal_of(std::uint64_t flash_crypt_conf);

// The way that flash data goes: to the contents that the chip stores, or back to plaintext.
enum class FlashDirection { encrypt, decrypt };

struct FlashDataRequest {
  FlashDirection direction = FlashDirection::encrypt;
  Input key;  // a flash-encryption key file, as encrypt_flash takes its content
  Input data;
  Output output;
  std::uint64_t address = 0;
  FlashScheme scheme = FlashScheme::tweaked_aes;
  std::uint64_t flash_crypt_conf = 0xF;
};

// As encrypt-flash-data and decrypt-flash-data write it: streamed, with the rules of
// encrypt_flash. The key size and any padding are told to messages as progress.
void cipher_flash_data(const FlashDataRequest& request, MessageSink& messages = silent_messages());

enum class FlashKeyLength { bits128, bits192, bits256, bits512 };

struct FlashKeyRequest {
  FlashKeyLength length = FlashKeyLength::bits256;
  Output key;  // written readable by its owner only
};

// Random bytes for a development key, as generate-flash-encryption-key writes them.
void generate_flash_encryption_key(const FlashKeyRequest& request, MessageSink& messages = silent_messages());

// ---- Interruption ----

// Installs tarnsecure's handler of the interrupt key (SIGINT), as the command line does: a call
// that is working through data then ends with Error(interrupted), and so does every later one
// that reaches such a check. Process-wide and not thread-safe: call it once, before other
// threads start. Without it SIGINT does what the program set up for it.
void handle_interrupts();

}  // namespace tarnsecure

// Keys on PKCS#11 tokens (list_hsm_keys).
#include "tarnsecure/tokens.hpp"  // IWYU pragma: export
