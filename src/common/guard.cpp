// SPDX-License-Identifier: Apache-2.0
#include "common/guard.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

#include "common/tool.hpp"

namespace tarnsecure {

// Decides whether two file arguments lead to one file and throws a FatalError when they do. A
// FileRef reduces an open file or a path to a name, an opened identity or the address of a
// nameless input. The checks compare normalised path text first, which needs no disk access, and
// ask for stored identities only when the texts differ. Two outputs get a further comparison of
// their destinations.
FileRef::FileRef(const InputFile* file) {
  if (file == nullptr) return;
  if (file->has_name()) {
    name = file->name();
    opened = file->identity();
  } else {
    identity = file;
  }
}

FileRef::FileRef(const OutputFile* file) {
  if (file != nullptr) name = file->name();
}

PathFlavour native_path_flavour() {
#ifdef _WIN32
  return PathFlavour::Windows;
#else
  return PathFlavour::Posix;
#endif
}

std::string normalise_path(std::string_view path, PathFlavour flavour) {
  std::string text(path);
  char separator = '/';
  std::string prefix;
  if (flavour == PathFlavour::Windows) {
    separator = '\\';
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
      return c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    // The drive comes off first so that the absolute test sees what follows it: "C:\a" is
    // absolute, while "C:a" is not and stays distinct.
    if (text.size() >= 2 && text[1] == ':') {
      prefix = text.substr(0, 2);
      text.erase(0, 2);
    }
  }
  const bool absolute = !text.empty() && text.front() == separator;
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    const std::string segment = text.substr(start, end - start);
    if (segment == "..") {
      // A ".." cancels only a real segment. Thus "a/../../b" becomes "../b", while "/../b" becomes
      // "/b", as nothing lies above the root.
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!absolute) {
        segments.push_back(segment);
      }
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string result = prefix;
  if (absolute) result += separator;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i != 0) result += separator;
    result += segments[i];
  }
  // An empty path and one that cancels out, such as "a/..", both become ".".
  return result.empty() ? std::string(".") : result;
}

bool same_file(std::string_view p1, std::string_view p2, PathFlavour flavour) {
  return normalise_path(p1, flavour) == normalise_path(p2, flavour);
}

bool same_stored_file(const FileRef& input_file, const FileRef& output_file) {
  if (!input_file.name || !output_file.name) return false;
  const auto input = input_file.opened ? input_file.opened : stored_file_identity(*input_file.name);
  const auto output = output_file.opened ? output_file.opened : stored_file_identity(*output_file.name);
  // Both must be present, because two empty optionals would compare equal.
  return input && output && *input == *output;
}

void check_output_is_not_input(const FileRef& input_file, const FileRef& output_file, PathFlavour flavour) {
  bool same = false;
  if (input_file.name && output_file.name) {
    same = same_file(*input_file.name, *output_file.name, flavour) || same_stored_file(input_file, output_file);
  } else if (input_file.identity != nullptr) {
    same = input_file.identity == output_file.identity;
  }
  if (same) {
    throw FatalError("The input \"" + input_file.name.value_or("<in-memory file>") + "\" and output \"" +
                     output_file.name.value_or("<in-memory file>") + "\" should not be the same!");
  }
}

void check_outputs_differ(const std::optional<std::string>& first, const std::optional<std::string>& second) {
  if (!first || !second) return;
  bool same = same_file(*first, *second) || same_stored_file(*first, *second);
  if (!same) {
    try {
      const auto destination = output_destination(*first);
      // An empty destination proves nothing, so it must not match another empty one.
      same = destination && destination == output_destination(*second);
    } catch (const std::system_error& e) {
      // Taken for two files, they could be one, and one output would hold the other's bytes.
      throw FatalError("Cannot tell whether the outputs \"" + *first + "\" and \"" + *second +
                       "\" are one file: " + e.what() + ". Nothing was written; name them by other paths.");
    }
  }
  if (same) throw FatalError("The outputs \"" + *first + "\" and \"" + *second + "\" should not be the same!");
}

}  // namespace tarnsecure
