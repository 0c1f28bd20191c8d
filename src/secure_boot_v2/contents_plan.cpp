// SPDX-License-Identifier: Apache-2.0
#include "secure_boot_v2/contents_plan.hpp"

#include <string>

#include "common/tool.hpp"
#include "secure_boot_v2/signature_block.hpp"

namespace tarnsecure::sbv2 {
namespace {

// Moves the leading valid blocks into the plan and takes their sector off the signed length. An
// image of 12288 bytes with one valid block leaves the plan with length 8192 and sig_block_num 1.
void keep_valid_blocks(ContentsPlan& plan, ByteView last_sector, MessageSink& messages) {
  for (std::size_t n = 0; n < SIG_BLOCK_MAX_COUNT; ++n) {
    const auto sig_block = validate_signature_block(last_sector, n, messages);
    // The first position without a valid block ends the run; a valid block behind it is not kept.
    if (!sig_block) break;
    append(plan.signature_sector, sig_block->bytes());
    ++plan.sig_block_num;
  }
  // Returning here leaves length untouched, so the last sector stays part of the data that is
  // signed.
  if (plan.sig_block_num == 0) {
    messages.progress(
        "No valid signature blocks found. Discarding --append-signature and proceeding to sign the image "
        "afresh.");
    return;
  }
  messages.progress(std::to_string(plan.sig_block_num) +
                    " valid signature block(s) already present in the signature sector.");
  if (plan.sig_block_num == SIG_BLOCK_MAX_COUNT) {
    throw FatalError("Up to 3 signature blocks are supported (For VELD-M only 1 signature block is supported).");
  }
  // Blocks sign only what stands before their sector. Were it left in, the new block would cover
  // other contents than the kept ones.
  plan.length -= SECTOR_SIZE;
}

}  // namespace

std::size_t count_valid_blocks(ByteView image) {
  if (image.size() < SECTOR_SIZE) return 0;
  const ByteView sector = image.last(SECTOR_SIZE);
  std::size_t count = 0;
  // The count is tested first, so subspan never reaches past the last block position.
  while (count < SIG_BLOCK_MAX_COUNT &&
         SignatureBlock::unpack(sector.subspan(count * SIG_BLOCK_SIZE, SIG_BLOCK_SIZE))) {
    ++count;
  }
  return count;
}

ContentsPlan plan_contents(ImageData& data, bool append_signatures, bool skip_padding, bool pre_calculated,
                           MessageSink& messages) {
  return plan_contents(
      data.size(), [&data] { return data.tail(SECTOR_SIZE); }, append_signatures, skip_padding, pre_calculated,
      messages);
}

ContentsPlan plan_contents(std::uint64_t size, const std::function<Bytes()>& last_sector, bool append_signatures,
                           bool skip_padding, bool pre_calculated, MessageSink& messages) {
  ContentsPlan plan;
  plan.length = size;
  // A length of 0 counts as aligned and goes to the branches below. An unaligned file is handled
  // here even when append_signatures is set, and none of its blocks are looked for.
  if (plan.length % SECTOR_SIZE != 0) {
    if (pre_calculated) {
      throw FatalError(
          "Secure Boot V2 requires the signature block to start from a 4KB aligned sector but the datafile "
          "supplied is not sector aligned.");
    }
    if (skip_padding) {
      messages.progress("Skipping sector padding. Data contents are not sector aligned.");
    } else {
      // The remainder is not zero here, so the padding is between 1 and 4095 bytes. For 10000
      // bytes the remainder is 1808 and the padding 2288, which makes 12288, three sectors.
      plan.padding = SECTOR_SIZE - static_cast<std::size_t>(plan.length % SECTOR_SIZE);
      messages.progress("Padding data contents by " + std::to_string(plan.padding) +
                        " bytes so signature sector aligns at sector boundary.");
    }
  } else if (append_signatures) {
    // An empty file has no last sector, so it holds no valid block and is signed afresh.
    keep_valid_blocks(plan, last_sector(), messages);
  } else if (const std::size_t n = count_valid_blocks(last_sector()); n > 0) {
    // Signing such an image again hides its blocks from the chip, which reads only the last
    // sector: most likely a block was meant to be added.
    messages.warning("Warning: the data file already ends with a signature sector (" + std::to_string(n) +
                     " valid blocks); it is signed as data. Use --append-signatures to add a block.");
  }
  // New blocks are placed right behind the kept ones, so these must be whole blocks.
  if (plan.signature_sector.size() % SIG_BLOCK_SIZE != 0) throw FatalError("Incorrect signature sector size.");
  return plan;
}

}  // namespace tarnsecure::sbv2
