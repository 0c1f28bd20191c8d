// SPDX-License-Identifier: Apache-2.0
// The forms in which the chip takes Secure Boot V2 public keys and signatures, and the
// public-key digest built on them.

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "common/digest.hpp"
#include "common/guard.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"

namespace tarnsecure {
namespace {

// Starting from null, OpenSSL allocates the number, and the returned holder owns it.
BignumPtr bn_param(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  ossl_check(EVP_PKEY_get_bn_param(key, name, &value), name);
  return BignumPtr(value);
}

BignumPtr new_bignum() { return BignumPtr(ossl_check(BN_new(), "BN_new")); }

// A non-negative number as a big-endian magnitude of exactly `size` bytes.
Bytes big_endian(const BIGNUM* value, std::size_t size) {
  // The fixed width keeps leading zero bytes: the value 5 in 4 bytes becomes 00 00 00 05. A number
  // that is too wide is refused, not cut.
  Bytes out(size);
  if (BN_bn2binpad(value, out.data(), static_cast<int>(size)) < 0) {
    throw std::logic_error("number does not fit in " + std::to_string(size) + " bytes");
  }
  return out;
}

// A big-endian magnitude written least significant byte first into a field of `field_size`
// bytes; the field's high-order end stays zero.
void put_little_endian(Bytes& out, std::size_t offset, ByteView big_endian_value, std::size_t field_size) {
  // Checked before the copy, which would otherwise run into the next field. Only the value's own
  // bytes are written, so the caller must pass a zeroed buffer: 01 02 03 in a 4-byte field becomes
  // 03 02 01 00.
  if (big_endian_value.size() > field_size) throw std::logic_error("number does not fit its key encoding field");
  std::copy(big_endian_value.rbegin(), big_endian_value.rend(), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

// Collects n and e with two values derived from n for Montgomery multiplication, m and rinv, so
// that whoever uses the key need not compute them.
Primitives sbv2_rsa_primitives(const EVP_PKEY* public_key) {
  Primitives primitives;
  const auto n = bn_param(public_key, OSSL_PKEY_PARAM_RSA_N);
  const auto e = bn_param(public_key, OSSL_PKEY_PARAM_RSA_E);
  // e is kept in a 32-bit field below, where a wider exponent would lose its high bits.
  if (BN_num_bits(e.get()) > 32) {
    throw FatalError(
        "RSA public exponent does not fit in 32 bits. Secure Boot V2 supports RSA keys with an exponent "
        "of at most 32 bits (such as 65537) only.");
  }
  // An even number has no inverse modulo 2^32, so BN_mod_inverse below would fail. This gives the
  // reason in plain words first.
  if (!BN_is_odd(n.get())) throw FatalError("RSA modulus is even. The key is not a valid RSA key.");

  Ossl<BN_CTX> ctx(ossl_check(BN_CTX_new(), "BN_CTX_new"));
  const int bits = BN_num_bits(n.get());
  const std::size_t size = static_cast<std::size_t>(BN_num_bytes(n.get()));

  // m = -(n^-1 mod 2^32), kept as its low 32 bits: 2^32 - (n^-1 mod 2^32).
  auto word = new_bignum();
  ossl_check(BN_set_bit(word.get(), 32), "BN_set_bit");
  auto inverse = new_bignum();
  // Only the low 32 bits of n matter here. If they are 3, the inverse is 0xAAAAAAAB, since 3 times
  // that is 0x200000001, and m becomes 0x55555555.
  ossl_check(BN_mod_inverse(inverse.get(), n.get(), word.get(), ctx.get()), "BN_mod_inverse");
  auto m = new_bignum();
  // The inverse of an odd number lies between 1 and 2^32 - 1, so the difference does too and fits
  // the 32-bit m.
  ossl_check(BN_sub(m.get(), word.get(), inverse.get()), "BN_sub");

  // rinv = 2^(2 * key size) mod n.
  auto power = new_bignum();
  // The exponent follows the modulus's real bit length: 6144 for a 3072-bit key. In small numbers,
  // n = 13 has 4 bits, and 2^8 mod 13 is 9.
  ossl_check(BN_set_bit(power.get(), 2 * bits), "BN_set_bit");
  auto rinv = new_bignum();
  ossl_check(BN_mod(rinv.get(), power.get(), n.get(), ctx.get()), "BN_mod");

  primitives.n = big_endian(n.get(), size);
  primitives.e = static_cast<std::uint32_t>(BN_get_word(e.get()));
  primitives.m = static_cast<std::uint32_t>(BN_get_word(m.get()));
  // rinv is a remainder modulo n, so it always fits in n's byte length, and padding makes the two
  // equally long.
  primitives.rinv = big_endian(rinv.get(), size);
  return primitives;
}

// Writes a, then b, as little-endian numbers of equal width. It serves both signatures (r, s) and
// public points (x, y); for 256 bits the result is 64 bytes.
Bytes microecc_format(const BIGNUM* a, const BIGNUM* b, int curve_len) {
  if (curve_len != 192 && curve_len != 256 && curve_len != 384) {
    throw std::logic_error("curve length must be 192, 256 or 384 bits");
  }
  const int length = curve_len / 8;
  Bytes out(2 * static_cast<std::size_t>(length));
  // The sign is tested separately because BN_bn2lebinpad writes only the magnitude: -5 would come
  // out as 5.
  if (BN_is_negative(a) || BN_is_negative(b) || BN_bn2lebinpad(a, out.data(), length) < 0 ||
      BN_bn2lebinpad(b, out.data() + length, length) < 0) {
    throw std::logic_error("number does not fit the curve length");
  }
  return out;
}

Bytes sbv2_ecdsa_public_point(const EVP_PKEY* key) {
  const EcCurve curve = ec_curve(key);
  if (curve == EcCurve::Other) throw FatalError("Invalid ECDSA curve instance.");
  const auto x = bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X);
  const auto y = bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  return microecc_format(x.get(), y.get(), curve_bits(curve));
}

std::uint8_t sbv2_curve_id(EcCurve curve) {
  switch (curve) {
    case EcCurve::P192:
      return CURVE_ID_P192;
    case EcCurve::P256:
      return CURVE_ID_P256;
    case EcCurve::P384:
      return CURVE_ID_P384;
    case EcCurve::Other:
      break;
  }
  throw FatalError("Invalid ECDSA curve instance.");
}

// The primitives hold n and rinv big-endian, and put_little_endian reverses them here. The buffer
// starts as zeros, so a modulus shorter than its field is padded at the high-order end.
Bytes rsa_key_encoding(const Primitives& primitives) {
  using namespace key_encoding;
  Bytes out(RSA_SIZE, 0);
  put_little_endian(out, RSA_N, primitives.n, RSA_NUMBER_SIZE);
  put_le32(&out[RSA_E], primitives.e);
  put_little_endian(out, RSA_RINV, primitives.rinv, RSA_NUMBER_SIZE);
  put_le32(&out[RSA_M], primitives.m);
  return out;
}

Bytes ecdsa_key_encoding(std::uint8_t curve_id, ByteView pubkey_point) {
  using namespace key_encoding;
  // P-192 and P-256 share one field size, so the 48 bytes of a P-192 point are followed by zeros.
  // The encoding's length alone therefore does not tell these curves apart; the curve id does.
  const std::size_t field = curve_id == CURVE_ID_P384 ? ECDSA_FIELD_SIZE_SHA384 : ECDSA_FIELD_SIZE_SHA256;
  if (pubkey_point.size() > field) throw std::logic_error("public point does not fit its key encoding field");
  Bytes out(ECDSA_POINT + field, 0);
  out[ECDSA_CURVE_ID] = curve_id;
  std::copy(pubkey_point.begin(), pubkey_point.end(), out.begin() + ECDSA_POINT);
  return out;
}

// The key's type picks the layout. An EC key on another curve is refused by the curve helpers, and
// any other type by the final throw.
Bytes sbv2_public_key_encoding(const EVP_PKEY* public_key) {
  if (EVP_PKEY_is_a(public_key, "RSA") == 1) return rsa_key_encoding(sbv2_rsa_primitives(public_key));
  if (EVP_PKEY_is_a(public_key, "EC") == 1) {
    return ecdsa_key_encoding(sbv2_curve_id(ec_curve(public_key)), sbv2_ecdsa_public_point(public_key));
  }
  throw FatalError("Unsupported public key for Secure Boot V2.");
}

namespace {

// Builds a public key from the collected parameters. Failing to set up OpenSSL's objects is an
// error, but parameters that make no valid key give null.
PkeyPtr public_key_from_params(const char* type, OSSL_PARAM_BLD* builder) {
  const Ossl<OSSL_PARAM> params(ossl_check(OSSL_PARAM_BLD_to_param(builder), "OSSL_PARAM_BLD_to_param"));
  const Ossl<EVP_PKEY_CTX> ctx(ossl_check(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), type));
  ossl_check(EVP_PKEY_fromdata_init(ctx.get()), "EVP_PKEY_fromdata_init");
  EVP_PKEY* key = nullptr;
  const bool made = EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) == 1;
  // The holder takes the pointer before the result is judged, so a key is freed on each path out,
  // including a throw from the check below.
  PkeyPtr result(key);
  if (made && EVP_PKEY_is_a(key, "EC") == 1) {
    // A point that is not on the curve is no key.
    const Ossl<EVP_PKEY_CTX> check(ossl_check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), "EC check"));
    if (EVP_PKEY_public_check(check.get()) != 1) result.reset();
  }
  openssl_errors();  // a refusal is an answer: null
  return made ? std::move(result) : nullptr;
}

// The curve that an ECDSA key encoding names: OpenSSL's group and the width of its numbers.
struct EncodedCurve {
  const char* group;
  std::size_t number_size;
};

// The number size is the width of one coordinate, so a point takes twice as much: 64 bytes on
// P-256. An unknown id gives no curve.
std::optional<EncodedCurve> encoded_curve(std::uint8_t curve_id) {
  switch (curve_id) {
    case CURVE_ID_P192:
      return EncodedCurve{"P-192", 24};
    case CURVE_ID_P256:
      return EncodedCurve{"P-256", 32};
    case CURVE_ID_P384:
      return EncodedCurve{"P-384", 48};
    default:
      return std::nullopt;
  }
}

}  // namespace

// The way back from sbv2_public_key_encoding. It returns null for an encoding that is too short,
// names an unknown curve or holds no acceptable key. Of an RSA encoding only n and e are read,
// since m and rinv follow from n.
PkeyPtr sbv2_public_key_from_encoding(ByteView encoding, bool rsa) {
  using namespace key_encoding;
  const Ossl<OSSL_PARAM_BLD> builder(ossl_check(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
  if (rsa) {
    if (encoding.size() < RSA_SIZE) return nullptr;
    const BignumPtr n(ossl_check(BN_lebin2bn(&encoding[RSA_N], RSA_NUMBER_SIZE, nullptr), "BN_lebin2bn"));
    const BignumPtr e(ossl_check(BN_lebin2bn(&encoding[RSA_E], 4, nullptr), "BN_lebin2bn"));
    // The builder keeps a reference to each number, not a copy, so n and e must live until
    // public_key_from_params has turned the builder into parameters.
    ossl_check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()), "OSSL_PARAM_BLD_push_BN");
    ossl_check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()), "OSSL_PARAM_BLD_push_BN");
    return public_key_from_params("RSA", builder.get());
  }
  const auto curve = encoding.empty() ? std::nullopt : encoded_curve(encoding[ECDSA_CURVE_ID]);
  // The optional is tested first because the length check reads the curve's number size. Longer
  // input is accepted, as a P-192 point is followed by zeros.
  if (!curve || encoding.size() < ECDSA_POINT + 2 * curve->number_size) return nullptr;
  // The uncompressed point: 0x04, then x and y, each most significant byte first.
  Bytes point{0x04};
  // On P-256 the first round takes bytes 0 to 31 of the point field as x and the second bytes 32
  // to 63 as y. Both are reversed, and with the 0x04 the point is 65 bytes long.
  for (std::size_t half = 0; half < 2; ++half) {
    const ByteView number = encoding.subspan(ECDSA_POINT + half * curve->number_size, curve->number_size);
    point.insert(point.end(), number.rbegin(), number.rend());
  }
  // A size of 0 makes OpenSSL measure the string itself. This text and the point below are held by
  // reference too, until the parameters are built.
  ossl_check(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->group, 0),
             "OSSL_PARAM_BLD_push_utf8_string");
  ossl_check(OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
             "OSSL_PARAM_BLD_push_octet_string");
  return public_key_from_params("EC", builder.get());
}

Bytes sbv2_public_key_digest(InputFile& keyfile) {
  const PkeyPtr key = read_sbv2_public_key(keyfile);
  return sbv2_public_key_digest(key.get());
}

Bytes sbv2_public_key_digest(const EVP_PKEY* public_key) { return sha256_digest(sbv2_public_key_encoding(public_key)); }

Bytes digest_sbv2_public_key(InputFile& keyfile, OutputFile& output, MessageSink& messages) {
  check_output_is_not_input(keyfile, output);
  const Bytes digest = sbv2_public_key_digest(keyfile);
  messages.progress("Writing the public key digest of \"" + keyfile.name() + "\" to \"" + output.name() + "\".");
  output.write(digest);
  output.commit();
  return digest;
}

// Reverses the bytes inside each 4-byte word and leaves the words in place: 01 02 03 04 05 06 07
// 08 becomes 04 03 02 01 08 07 06 05.
Bytes endian_swap_words(ByteView data) {
  if (data.size() % 4 != 0) throw std::invalid_argument("endian_swap_words: length is not a multiple of 4");
  Bytes out(data.size());
  for (std::size_t i = 0; i < data.size(); i += 4) {
    std::reverse_copy(data.begin() + static_cast<std::ptrdiff_t>(i), data.begin() + static_cast<std::ptrdiff_t>(i + 4),
                      out.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return out;
}

// Reverses the order of the words and leaves the bytes inside them alone: 01 02 03 04 05 06 07 08
// becomes 05 06 07 08 01 02 03 04.
Bytes swap_word_order(ByteView data) {
  if (data.size() % 4 != 0) throw std::invalid_argument("swap_word_order: length is not a multiple of 4");
  Bytes out;
  out.reserve(data.size());
  // The length is a multiple of 4, so the unsigned counter lands exactly on 0 and cannot wrap
  // below it.
  for (std::size_t end = data.size(); end > 0; end -= 4) append(out, data.subspan(end - 4, 4));
  return out;
}

}  // namespace tarnsecure
