// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <optional>
#include <string>

#include "common/digest.hpp"
#include "common/files.hpp"
#include "common/image_data.hpp"
#include "common/tool.hpp"
#include "secure_boot_v2/contents_plan.hpp"
#include "secure_boot_v2/secure_boot_v2.hpp"
#include "secure_boot_v2/signature_block.hpp"

namespace tarnsecure {
namespace {

void warn_about_the_signing_to_come(const sbv2::ContentsPlan& plan, bool padded_output, MessageSink& messages) {
  if (plan.padding > 0 && !padded_output) {
    messages.warning(
        "Warning: the digest is that of the data padded by " + std::to_string(plan.padding) +
        " bytes; sign-data will need the padded file with the signature. Use --padded-output to write it.");
  }
  // Planned padding always fills the last sector, so this can hold only when padding was skipped.
  if ((plan.length + plan.padding) % SECTOR_SIZE != 0) {
    messages.warning("Warning: the data is not sector aligned; sign-data refuses a pre-calculated signature for it.");
  }
}

}  // namespace

ImageDigestResult image_digest_v2(ImageHash hash, bool append_signatures, bool skip_padding, OutputFile* padded,
                                  OutputFile* out, InputFile& datafile, MessageSink& messages) {
  ImageData data(datafile);
  // Passing false for pre_calculated lets unaligned data be padded here rather than refused.
  const sbv2::ContentsPlan plan = sbv2::plan_contents(data, append_signatures, skip_padding, false, messages);
  warn_about_the_signing_to_come(plan, padded != nullptr, messages);

  // One pass over the data file: the signed contents are hashed, and the whole file, padded,
  // is what sign-data is then given. The two differ only when blocks are appended, where the
  // file keeps its signature sector and the digest leaves it out.
  const bool sha384 = hash == ImageHash::sha384;
  Hasher hasher(sha384 ? EVP_sha384() : EVP_sha256());
  std::uint64_t hashed = 0;
  data.stream(data.size(), [&](ByteView piece) {
    // Once plan.length bytes are hashed, take is 0 and the rest goes only to the padded file. With
    // a 12288-byte image and a plan length of 8192, the last 4096 bytes are copied but not hashed.
    // hashed never exceeds plan.length, so the subtraction cannot wrap.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), plan.length - hashed));
    hasher.update(piece.first(take));
    hashed += take;
    if (padded) padded->write(piece);
  });
  const Bytes fill(plan.padding, 0xFF);
  // The fill is empty unless the file is unaligned, and then plan.length is the whole file. So the
  // fill never follows a signature sector that was left out of the digest.
  hasher.update(fill);
  if (padded) padded->write(fill);
  const Bytes digest = hasher.finish();

  if (out) out->write(digest);
  // Both outputs are written in full before either is committed, so a write that throws comes
  // before the first commit.
  if (padded) padded->commit();
  if (out) out->commit();
  if (padded) {
    // This counts the whole file with its padding, while the message below counts only the
    // digested bytes; they differ by one sector when blocks are kept.
    messages.progress("Wrote " + std::to_string(data.size() + plan.padding) + " bytes of padded data to \"" +
                      padded->name() + "\".");
  }
  const std::string what = std::string(sha384 ? "SHA-384" : "SHA-256") + " digest of " +
                           std::to_string(plan.length + plan.padding) + " bytes of data from \"" + datafile.name() +
                           "\"";
  if (out) {
    messages.progress(what + " written to \"" + out->name() + "\".");
  } else {
    messages.progress(what + ":");
    messages.progress(to_hex(digest));
  }
  return {.digest = digest, .digested_bytes = plan.length + plan.padding};
}

}  // namespace tarnsecure
