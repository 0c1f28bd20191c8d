// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnsecure::test {

// A path's text in UTF-8, whatever the system's code page.
inline std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A fresh folder in the temporary folder, whose name starts with `stem` (characters outside
// ASCII, to show that paths keep them), removed with its content at the end of the test.
class NonAsciiFolder {
 public:
  explicit NonAsciiFolder(std::u8string_view stem) {
    path_ = std::filesystem::temp_directory_path() / std::filesystem::path(stem);
    path_ += std::to_string(std::random_device{}());
    std::filesystem::create_directories(path_);
  }
  ~NonAsciiFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  NonAsciiFolder(const NonAsciiFolder&) = delete;
  NonAsciiFolder& operator=(const NonAsciiFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A file in the folder.
  std::filesystem::path file(std::string_view name) const { return path_ / name; }
  // The same as UTF-8 text.
  std::string operator/(std::string_view name) const { return utf8_of(file(name)); }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnsecure::test
