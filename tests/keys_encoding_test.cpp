// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "common/digest.hpp"
#include "keys/keys.hpp"
#include "sbv2_fixtures.hpp"

namespace tarnsecure::test {
namespace {

using namespace sbv2;

// Checks the byte encoding of Secure Boot V2 public keys, and the digest files made from it,
// against values worked out with OpenSSL's big numbers and the openssl command. The small helpers
// return numbers and keys in owning pointers, so the tests free nothing by hand. expected_encoding
// builds the bytes for a named test key, and the digest test compares them with the library's
// encoding and their SHA-256 with the files of the commands. The other tests cover the limits of
// the exponent and of the curve width, refused keys and the swapping of words.
BignumPtr bn_param(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &value), 1) << name;
  return BignumPtr(value);
}

BignumPtr bn_from(ByteView big_endian) {
  return BignumPtr(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr));
}

// BN_set_word takes one BN_ULONG, so values such as 0x100000001 need a platform where that type
// has 64 bits.
BignumPtr bn_word(std::uint64_t value) {
  BignumPtr bn(BN_new());
  BN_set_word(bn.get(), value);
  return bn;
}

// An RSA public key with the modulus of the 3072-bit test key and the given exponent.
PkeyPtr rsa_with_exponent(const BIGNUM* e) {
  // A real modulus keeps the key at 3072 bits, so the exponent is the only unusual thing about it.
  const PkeyPtr base = load_key(test_key("rsa3072"));
  const auto n = bn_param(base.get(), OSSL_PKEY_PARAM_RSA_N);
  Ossl<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e);
  // The builder refers to the pushed numbers until this call copies them, so n and e must stay
  // alive up to here.
  Ossl<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
  Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  // With the public selection, n and e are enough and no private exponent has to match e. The key
  // pointer starts as null, so OpenSSL allocates the key that the returned pointer then owns.
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()), 1);
  return PkeyPtr(key);
}

void write_public_pem(const EVP_PKEY* key, const std::string& path) {
  // The BIO closes the file when this function returns, so a command run afterwards finds it
  // complete.
  Ossl<BIO> bio(BIO_new_file(path.c_str(), "w"));
  ASSERT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
}

// The chip's Montgomery numbers, checked against their definitions with independent arithmetic.
TEST(KeysEncoding, RsaPrimitivesMatchTheirDefinitions) {
  for (const std::string name : {"rsa2048", "rsa3072", "rsa4096"}) {
    SCOPED_TRACE(name);
    const PkeyPtr key = load_key(test_key(name));
    const Primitives primitives = sbv2_rsa_primitives(key.get());
    const auto n = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N);
    const int bits = BN_num_bits(n.get());
    Ossl<BN_CTX> ctx(BN_CTX_new());

    EXPECT_EQ(BN_cmp(bn_from(primitives.n).get(), n.get()), 0);
    // The length needs its own check, since comparing numbers does not notice extra or missing
    // leading zero bytes.
    EXPECT_EQ(primitives.n.size(), static_cast<std::size_t>(bits / 8));
    EXPECT_EQ(primitives.e, 65537U);

    BignumPtr product(BN_new());
    // m is the negative inverse of n modulo 2^32, so the low 32 bits of n * m must be all ones. If
    // the low word of n were 3, m would be 0x55555555, and 3 * 0x55555555 = 0xFFFFFFFF.
    BN_mul(product.get(), n.get(), bn_word(primitives.m).get(), ctx.get());
    BN_mask_bits(product.get(), 32);
    EXPECT_EQ(BN_get_word(product.get()), 0xFFFFFFFFU);

    BignumPtr expected(BN_new());
    // rinv is R squared modulo n, where R is 2 to the bit length of n: 2^6144 mod n for a 3072-bit
    // key.
    BN_mod_exp(expected.get(), bn_word(2).get(), bn_word(static_cast<std::uint64_t>(2 * bits)).get(), n.get(),
               ctx.get());
    const auto rinv = bn_from(primitives.rinv);
    EXPECT_EQ(BN_cmp(rinv.get(), expected.get()), 0);
    EXPECT_LT(BN_cmp(rinv.get(), n.get()), 0);
  }
}

TEST(KeysEncoding, RsaExponentMustFitIn32Bits) {
  TempDir dir;
  // The widest exponent that fits is written as it is.
  const PkeyPtr widest = rsa_with_exponent(bn_word(0xFFFFFFFFULL).get());
  const Bytes encoding = sbv2_public_key_encoding(widest.get());
  // 384 bytes of modulus, 4 of exponent, 384 of rinv and 4 of m.
  ASSERT_EQ(encoding.size(), 776U);
  // The exponent follows the modulus directly. Four equal bytes show only that nothing is cut off;
  // the byte order is covered by 65537 in expected_encoding.
  EXPECT_EQ(slice(encoding, 384, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));

  // The exponent needs 33 bits. Cut to 32 bits it would become 1, so it has to be refused and not
  // shortened.
  const PkeyPtr wide = rsa_with_exponent(bn_word(0x100000001ULL).get());
  write_public_pem(wide.get(), dir / "wide.pem");
  const RunResult result = run_cli({"digest-sbv2-public-key", "-k", dir / "wide.pem", "-o", dir / "digest.bin"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("A fatal error occurred: RSA public exponent does not fit in 32 bits."), std::string::npos)
      << result.err;
  EXPECT_FALSE(exists(dir / "digest.bin"));
}

TEST(KeysEncoding, MicroeccFormat) {
  struct Case {
    std::uint64_t a, b;
    int curve_len;
    Bytes expected_a;  // a's bytes; the rest of each half is zero
    Bytes expected_b;
  };
  const std::vector<Case> cases = {
      {1, 2, 192, {0x01}, {0x02}},
      {0x0102030405060708ULL, 0, 256, {8, 7, 6, 5, 4, 3, 2, 1}, {}},
      {0, 0xFFFFFFFFFFFFFFFFULL, 384, {}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.curve_len);
    const Bytes out = microecc_format(bn_word(c.a).get(), bn_word(c.b).get(), c.curve_len);
    const std::size_t half = static_cast<std::size_t>(c.curve_len / 8);
    Bytes expected(2 * half, 0);
    // Each number is stored least significant byte first from the start of its half. On a 256-bit
    // curve 0x0102030405060708 gives 8, 7, 6, 5, 4, 3, 2, 1 and 24 zero bytes, and the second half
    // begins at byte 32.
    std::copy(c.expected_a.begin(), c.expected_a.end(), expected.begin());
    std::copy(c.expected_b.begin(), c.expected_b.end(), expected.begin() + static_cast<std::ptrdiff_t>(half));
    EXPECT_EQ(out, expected);
  }

  // A number whose most significant byte is zero keeps its full width; one that is too wide
  // for the curve is a programming error.
  BignumPtr short_top(BN_new());
  // Bit 183 is the top bit of byte 22 (183 = 22 * 8 + 7), so byte 23, the most significant of the
  // 24, stays zero. In the second half that is byte 47.
  BN_set_bit(short_top.get(), 183);
  const Bytes padded = microecc_format(short_top.get(), short_top.get(), 192);
  ASSERT_EQ(padded.size(), 48U);
  EXPECT_EQ(padded[22], 0x80);
  EXPECT_EQ(padded[23], 0x00);
  EXPECT_EQ(padded[47], 0x00);
  BignumPtr too_wide(BN_new());
  // Bit 192 makes this a 193-bit number, one bit more than the 24 bytes can hold.
  BN_set_bit(too_wide.get(), 192);
  EXPECT_THROW(microecc_format(too_wide.get(), bn_word(1).get(), 192), std::logic_error);
}

// The bytes each key kind hashes, built from the openssl command's own view of the key.
Bytes expected_encoding(const std::string& name) {
  const KeyKind kind = key_kind(name);
  const std::string pub = quoted(test_key(name + "-pub"));
  if (kind.rsa) {
    std::string modulus = shell("openssl rsa -pubin -in " + pub + " -modulus -noout 2>/dev/null");
    // The output is "Modulus=" and the hex digits. 768 digits are the 384 bytes of a 3072-bit
    // modulus, and the limit also leaves out the newline.
    modulus = modulus.substr(modulus.find('=') + 1, 768);
    BignumPtr n;
    BIGNUM* raw = nullptr;
    BN_hex2bn(&raw, modulus.c_str());
    n.reset(raw);
    // rinv and m are taken from the library here; RsaPrimitivesMatchTheirDefinitions is the test
    // that checks them independently.
    const Primitives primitives = sbv2_rsa_primitives(load_key(test_key(name + "-pub")).get());
    Bytes out(776, 0);
    BN_bn2lebinpad(n.get(), out.data(), 384);
    // Least significant byte first, 65537 is 01 00 01 00. The zero bytes are already there from
    // the fill.
    out[384] = 0x01;  // 65537
    out[386] = 0x01;
    const Bytes rinv = reversed(primitives.rinv);
    // rinv starts after the modulus and the exponent, 384 + 4 = 388, and ends where m begins, 388
    // + 384 = 772.
    std::copy(rinv.begin(), rinv.end(), out.begin() + 388);
    put_le32(&out[772], primitives.m);
    return out;
  }
  // The SubjectPublicKeyInfo ends with the uncompressed point 04 || X || Y.
  const std::string der = shell("openssl pkey -pubin -in " + pub + " -outform DER");
  const Bytes point = slice(as_bytes(der), der.size() - 2 * kind.number_size, 2 * kind.number_size);
  Bytes out{kind.curve_id};
  // The point holds X and Y with the most significant byte first, and the encoding wants each one
  // reversed by itself, X still before Y.
  append(out, reversed(slice(point, 0, kind.number_size)));
  append(out, reversed(slice(point, kind.number_size, kind.number_size)));
  // One byte of curve id and room for two numbers: 1 + 2 * 48 = 97 or 1 + 2 * 32 = 65. P-192 fills
  // only 1 + 2 * 24 = 49 bytes, and the zeros come after Y, not between the numbers.
  out.resize(kind.curve_id == 3 ? 97 : 65, 0);
  return out;
}

// The digest files of a private key and of its public key are the SHA-256 of the encoding,
// for every key kind, and the deprecated command writes the same file.
TEST(KeysEncoding, PublicKeyDigestFiles) {
  for (const std::string name : {"rsa3072", "p192", "p256", "p384"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const Bytes encoding = expected_encoding(name);
    EXPECT_EQ(sbv2_public_key_encoding(load_key(test_key(name)).get()), encoding);
    if (name == "p192") {
      EXPECT_EQ(slice(encoding, 49, 16), Bytes(16, 0));
    }

    const std::string private_key = test_key(name);
    const RunResult from_private = run_cli({"digest-sbv2-public-key", "-k", private_key, "-o", dir / "private.bin"});
    ASSERT_EQ(from_private.status, 0) << from_private.err;
    EXPECT_EQ(lines(from_private.out),
              (std::vector<std::string>{banner(), "Writing the public key digest of \"" + private_key + "\" to \"" +
                                                      (dir / "private.bin") + "\"."}));
    const RunResult from_public =
        run_cli({"digest-sbv2-public-key", "--keyfile", test_key(name + "-pub"), "--output", dir / "public.bin"});
    ASSERT_EQ(from_public.status, 0) << from_public.err;
    const RunResult deprecated = run_cli({"digest-rsa-public-key", "-k", private_key, "-o", dir / "deprecated.bin"});
    ASSERT_EQ(deprecated.status, 0) << deprecated.err;
    // The old command name still succeeds with status 0; the warning goes to the error stream.
    EXPECT_NE(deprecated.err.find("deprecated"), std::string::npos);

    const Bytes digest = read_file(dir / "private.bin");
    EXPECT_EQ(digest, sha256_digest(encoding));
    EXPECT_EQ(digest.size(), 32U);
    // The digest depends on the public part alone, so it does not matter which of the two key
    // files is given.
    EXPECT_EQ(read_file(dir / "public.bin"), digest);
    EXPECT_EQ(read_file(dir / "deprecated.bin"), digest);
  }
}

// A refused key, and an output that names the key file, leave no output and leave an existing
// one as it was.
TEST(KeysEncoding, RefusedDigestLeavesNoOutput) {
  TempDir dir;
  write_file(dir / "empty.pem", "");
  write_file(dir / "damaged.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  struct Case {
    std::string keyfile;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {test_key("rsa2048"), 2, "Key file has length 2048 bits. Secure boot v2 only supports RSA-3072."},
      {test_key("p521-pub"), 2, "Key file uses incorrect curve."},
      {test_key("ed25519-pub"), 2, "Unsupported public key for Secure Boot V2."},
      {dir / "empty.pem", 2, "Verification key does not appear to be an RSA Private or Public key in PEM format."},
      {dir / "damaged.pem", 2,
       "The public key cannot be read: its PEM text (BEGIN PUBLIC KEY) is damaged or cut short."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyfile);
    const RunResult fresh = run_cli({"digest-sbv2-public-key", "-k", c.keyfile, "-o", dir / "fresh.bin"});
    EXPECT_EQ(fresh.status, c.status);
    EXPECT_NE(fresh.err.find(c.message), std::string::npos) << fresh.err;
    EXPECT_FALSE(exists(dir / "fresh.bin"));
    // The message about writing must not appear for a key that is refused.
    EXPECT_EQ(fresh.out.find("Writing"), std::string::npos);

    write_file(dir / "old.bin", "old digest");
    // Run through the deprecated command, so that both names are shown to check the key before
    // they touch an existing output.
    const RunResult kept = run_cli({"digest-rsa-public-key", "-k", c.keyfile, "-o", dir / "old.bin"});
    EXPECT_EQ(kept.status, c.status);
    EXPECT_EQ(read_file(dir / "old.bin"), Bytes(as_bytes("old digest").begin(), as_bytes("old digest").end()));
  }

  const std::string key = dir / "key.pem";
  // Another spelling of the same file, which a comparison of the two texts would miss. The message
  // must show both names as they were given.
  const std::string same_key = dir / "./key.pem";
  // A copy, so the shared test key is not at risk if the output were written after all.
  write_file(key, read_file(test_key("p256")));
  const RunResult same = run_cli({"digest-sbv2-public-key", "-k", key, "-o", same_key});
  EXPECT_EQ(same.status, 2);
  EXPECT_NE(same.err.find("\nA fatal error occurred: The input \"" + key + "\" and output \"" + same_key +
                          "\" should not be the same!"),
            std::string::npos)
      << same.err;
  EXPECT_EQ(read_file(key), read_file(test_key("p256")));
}

TEST(KeysEncoding, WordOrderSwaps) {
  const Bytes data{1, 2, 3, 4, 5, 6, 7, 8};
  // Reverses the bytes inside each 4-byte word and leaves the words where they are;
  // swap_word_order below does the opposite.
  EXPECT_EQ(endian_swap_words(data), (Bytes{4, 3, 2, 1, 8, 7, 6, 5}));
  EXPECT_EQ(swap_word_order(data), (Bytes{5, 6, 7, 8, 1, 2, 3, 4}));
  EXPECT_EQ(endian_swap_words({}), Bytes{});
  EXPECT_EQ(swap_word_order({}), Bytes{});
  // Five bytes are not a whole number of 4-byte words, so both functions throw instead of dropping
  // or padding the rest.
  const Bytes odd{1, 2, 3, 4, 5};
  EXPECT_THROW(endian_swap_words(odd), std::invalid_argument);
  EXPECT_THROW(swap_word_order(odd), std::invalid_argument);
}

}  // namespace
}  // namespace tarnsecure::test
