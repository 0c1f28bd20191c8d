// SPDX-License-Identifier: Apache-2.0
// The command remove-signature: takes signature blocks out of the sector of a signed image, so
// that a key can be rotated without signing again with every other key.

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include "common/companion.hpp"
#include "common/digest.hpp"
#include "common/image_data.hpp"
#include "common/tool.hpp"
#include "keys/keys.hpp"
#include "secure_boot_v2/secure_boot_v2.hpp"
#include "secure_boot_v2/signature_block.hpp"

namespace tarnsecure {
namespace {

using SectorBlocks = std::array<std::optional<SignatureBlock>, SIG_BLOCK_MAX_COUNT>;

std::size_t checked_index(std::int64_t index) {
  if (index < 0 || index >= static_cast<std::int64_t>(SIG_BLOCK_MAX_COUNT)) {
    throw FatalError("Signature block index " + std::to_string(index) +
                     " is out of range: a signature sector has blocks 0, 1 and 2.");
  }
  return static_cast<std::size_t>(index);
}

// The positions of the blocks to remove, in order; refuses a selection that names none.
std::vector<std::size_t> selected_positions(const SectorBlocks& blocks, const BlockSelection& selection,
                                            const std::optional<Bytes>& key_digest, const std::string& image) {
  if (selection.index) {
    const std::size_t n = checked_index(*selection.index);
    if (!blocks[n]) {
      throw FatalError("There is no valid signature block at index " + std::to_string(n) + " of \"" + image + "\".");
    }
    return {n};
  }
  std::vector<std::size_t> positions;
  for (std::size_t n = 0; n < blocks.size(); ++n) {
    if (blocks[n] && sha256_digest(blocks[n]->public_key()) == *key_digest) positions.push_back(n);
  }
  if (positions.empty()) {
    throw FatalError("No valid signature block of \"" + image + "\" holds " +
                     (selection.pub_key != nullptr ? "the public key of \"" + selection.pub_key->name() + "\""
                                                   : "a public key with the digest " + to_hex(*key_digest)) +
                     ".");
  }
  return positions;
}

// The sector without the blocks at those positions: the valid blocks that stay, in their order,
// then 0xFF in every other position. An invalid block is dropped wherever it stands, since the
// chip reads blocks only up to the first invalid one: kept, it would hide the valid blocks that
// move up behind it. The bytes after the last position stay as they were.
Bytes sector_without(ByteView sector, const SectorBlocks& blocks, const std::vector<std::size_t>& removed) {
  Bytes kept;
  for (std::size_t n = 0; n < SIG_BLOCK_MAX_COUNT; ++n) {
    if (blocks[n] && std::find(removed.begin(), removed.end(), n) == removed.end()) {
      append(kept, sector.subspan(n * SIG_BLOCK_SIZE, SIG_BLOCK_SIZE));
    }
  }
  kept.resize(SIG_BLOCK_MAX_COUNT * SIG_BLOCK_SIZE, 0xFF);
  append(kept, sector.subspan(SIG_BLOCK_MAX_COUNT * SIG_BLOCK_SIZE));
  return kept;
}

// The positions that hold an invalid block rather than the 0xFF of an unused position.
std::vector<std::size_t> damaged_positions(ByteView sector, const SectorBlocks& blocks) {
  std::vector<std::size_t> damaged;
  for (std::size_t n = 0; n < SIG_BLOCK_MAX_COUNT; ++n) {
    const ByteView bytes = sector.subspan(n * SIG_BLOCK_SIZE, SIG_BLOCK_SIZE);
    if (!blocks[n] && std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0xFF; })) {
      damaged.push_back(n);
    }
  }
  return damaged;
}

void report_removal(const RemovalReport& report, const std::string& output, MessageSink& messages) {
  for (const auto& removed : report.removed) {
    messages.progress("Removed signature block " + std::to_string(removed.index) + " (public key digest " +
                      to_hex(removed.public_key_digest) + ").");
  }
  if (!report.sector_removed) {
    for (const std::size_t n : report.dropped) {
      messages.progress("Dropped signature block " + std::to_string(n) +
                        ", which is invalid: the chip reads the blocks of a sector only up to the first invalid one.");
    }
  }
  if (report.sector_removed) {
    messages.progress("No signature block remains. Wrote " + std::to_string(report.data_size) +
                      " bytes of data without a signature sector to \"" + output + "\".");
  } else {
    messages.progress("Signature sector now has " + std::to_string(report.remaining) + " signature blocks.");
  }
}

}  // namespace

RemovalReport remove_signature_v2(const BlockSelection& selection, const std::optional<std::string>& output,
                                  InputFile& datafile, MessageSink& messages, CompanionOutput* companion) {
  const int ways =
      int{selection.index.has_value()} + int{selection.pub_key != nullptr} + int{selection.key_digest.has_value()};
  if (ways != 1) throw std::invalid_argument("blocks are selected by exactly one of index, public key and digest");
  if (selection.index) checked_index(*selection.index);
  // The key is read before the data, as verification reads it.
  std::optional<Bytes> key_digest;
  if (selection.pub_key != nullptr) key_digest = sbv2_public_key_digest(*selection.pub_key);
  if (selection.key_digest) key_digest = read_public_key_digest(*selection.key_digest);

  // The data before the sector is copied in pieces; only the sector is held.
  ImageData image(datafile);
  const Bytes sector = image.tail(SECTOR_SIZE);
  SectorBlocks blocks;
  for (std::size_t n = 0; n < blocks.size(); ++n) blocks[n] = validate_signature_block(sector, n, messages);
  if (std::none_of(blocks.begin(), blocks.end(), [](const auto& block) { return block.has_value(); })) {
    throw FatalError("The data file \"" + datafile.name() +
                     "\" does not end with a signature sector that holds a valid signature block.");
  }
  const std::vector<std::size_t> removed = selected_positions(blocks, selection, key_digest, datafile.name());

  RemovalReport done;
  done.data_size = image.size() - SECTOR_SIZE;
  for (std::size_t n = 0; n < blocks.size(); ++n) {
    if (!blocks[n]) continue;
    if (std::find(removed.begin(), removed.end(), n) == removed.end()) {
      ++done.remaining;
    } else {
      done.removed.push_back({n, sha256_digest(blocks[n]->public_key())});
    }
  }
  done.sector_removed = done.remaining == 0;
  done.dropped = damaged_positions(sector, blocks);

  if (!output && !datafile.has_name()) throw std::logic_error("an unnamed data file needs an output path");
  const std::string path = output ? *output : datafile.name();
  // In place, the data file is replaced: the new image must be on the disk by then.
  OutputFile file(path, {.durable = !output});
  ImageOutput out(file, companion);
  // Data that is all gone still makes a file, empty, in the place of the old one.
  out.write({});
  image.stream(done.data_size, [&out](ByteView piece) { out.write(piece); });
  if (!done.sector_removed) out.write(sector_without(sector, blocks, removed));
  if (!output) datafile.close();
  out.commit();
  report_removal(done, path, messages);
  return done;
}

}  // namespace tarnsecure
