// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/files.hpp"

namespace tarnsecure {

// One side of the output-is-not-input guard: an open file, a path text, or nothing.
class FileRef {
 public:
  FileRef() = default;
  FileRef(std::nullptr_t) {}
  FileRef(const InputFile* file);
  FileRef(const InputFile& file) : FileRef(&file) {}
  FileRef(const OutputFile* file);
  FileRef(const OutputFile& file) : FileRef(&file) {}
  FileRef(std::string_view path) : name(path) {}
  FileRef(const std::string& path) : name(path) {}
  FileRef(const char* path) : name(path) {}
  FileRef(const std::optional<std::string>& path) : name(path) {}

  std::optional<std::string> name;
  const void* identity = nullptr;      // set for an anonymous file, which only matches itself
  std::optional<FileIdentity> opened;  // the file an open input is, whatever its name now leads to
};

enum class PathFlavour { Posix, Windows };

PathFlavour native_path_flavour();

// Lexical normalisation: separators collapse, "." segments drop out, "x/.." drops out, a
// trailing separator goes. Windows paths are also folded to lower case with "\" separators.
std::string normalise_path(std::string_view path, PathFlavour flavour);

// True when the two path texts name the same file after lexical normalisation. No link is
// followed and no relative path is made absolute.
bool same_file(std::string_view p1, std::string_view p2, PathFlavour flavour = native_path_flavour());

// True when the output exists and is the very file of the input (same device and inode),
// however either is named: relative or absolute, through symbolic links or a hard link.
// Terminals, other character devices, FIFOs and sockets never count: writing cannot replace them.
bool same_stored_file(const FileRef& input_file, const FileRef& output_file);

// Refuses an output that names the input (same_file) or that is the input's file
// (same_stored_file), with a FatalError naming both as typed.
void check_output_is_not_input(const FileRef& input_file, const FileRef& output_file,
                               PathFlavour flavour = native_path_flavour());

// Refuses two outputs of one run that are one file: the same text after normalisation, one
// existing file, or one destination (output_destination), also for a file not made yet.
// "The outputs "{first}" and "{second}" should not be the same!" Absent outputs never match.
// Where the system cannot tell which file an output is, the two are refused all the same.
void check_outputs_differ(const std::optional<std::string>& first, const std::optional<std::string>& second);

}  // namespace tarnsecure
