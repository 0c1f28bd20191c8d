// SPDX-License-Identifier: Apache-2.0
#pragma once

// The Secure Boot V1 bootloader digest: what the first chip's secure boot engine computes
// over the bootloader with its secure boot key, so that it can be flashed beforehand.

#include <optional>
#include <string>
#include <string_view>

#include "common/files.hpp"
#include "common/guard.hpp"
#include "tarnsecure/messages.hpp"

namespace tarnsecure {

inline constexpr std::size_t BOOTLOADER_IV_SIZE = 128;
inline constexpr std::size_t BOOTLOADER_DIGEST_OFFSET = 128;
inline constexpr std::size_t BOOTLOADER_IMAGE_OFFSET = 4096;

// Writes the IV, the digest, 0xFF up to offset 4096 and the digested image to output, or
// when it is absent to the name default_digest_output_name forms from the image's name.
// iv_file may be null: the IV is then random. Returns the path written.
std::string digest_secure_bootloader(InputFile& keyfile, const std::optional<std::string>& output, InputFile* iv_file,
                                     InputFile& image, MessageSink& messages);

// The image's name without its extension, followed by "-digest-0x0000.bin". The extension
// is looked for in the name's last component, as the system's separators divide it.
std::string default_digest_output_name(std::string_view image_name, PathFlavour flavour = native_path_flavour());

}  // namespace tarnsecure
