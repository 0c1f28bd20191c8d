// SPDX-License-Identifier: Apache-2.0
// Reading the HSM configuration file.
//
// The file is INI: section headers, key lines ("name = value" or "name: value") and
// whole-line comments starting with '#' or ';'. Key names are not case-sensitive, blanks
// around names and values are trimmed, and a section or a key given twice makes the file
// unusable. Values are taken literally: one of them may be the PIN, so inih never sees a
// value (it would cut it at " ;" as an inline comment), and no message repeats one.

#include <ini.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "tarn_hsm_sign/hsm.hpp"
#include "tarn_hsm_sign/pkcs11_pin.hpp"
#include "tarn_hsm_sign/pkcs11_session.hpp"

namespace tarnsecure {
namespace {

constexpr std::string_view SECTION = "hsm_config";
constexpr std::string_view BLANKS = " \t\r\f\v";
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return result;
}

// The state of one reading: inih pulls lines through line_for_inih() and hands key lines
// back to key_line().
class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : text_(text) {}

  // The next line in the form inih is given it, or nothing at the end of the file.
  char* line_for_inih(char* buffer, int size) {
    if (position_ >= text_.size()) return nullptr;
    const auto end = std::min(text_.find('\n', position_), text_.size());
    std::string_view line = text_.substr(position_, end - position_);
    position_ = end + 1;
    ++line_number_;
    if (line_number_ == 1 && line.starts_with(UTF8_BOM)) line.remove_prefix(UTF8_BOM.size());
    // Without leading blanks no line can continue the value of the previous one.
    line = trim(line);
    key_.clear();
    value_.reset();

    std::string_view handed = line;
    if (line.find('\0') != std::string_view::npos) {
      fail("line " + std::to_string(line_number_) + " holds a NUL byte");
      handed = {};
    } else if (line.empty() || line.front() == '#' || line.front() == ';') {
      handed = line.substr(0, std::min<std::size_t>(line.size(), 1));  // the comment's text is not needed
    } else if (line.front() == '[') {
      section_header(line);
    } else if (const auto separator = line.find_first_of("=:"); separator != std::string_view::npos) {
      handed = line.substr(0, separator + 1);
      key_ = lower(trim(line.substr(0, separator)));
      value_ = trim(line.substr(separator + 1));
      if (key_.empty()) {
        fail("line " + std::to_string(line_number_) + " has no key name");
        handed = {};
      }
    } else {
      fail("line " + std::to_string(line_number_) + " is not a section header, a key line or a comment");
      handed = {};  // its text may be a value
    }
    if (handed.size() + 2 > static_cast<std::size_t>(size)) {
      fail("line " + std::to_string(line_number_) + " is too long");
      handed = {};
    }
    if (size < 2) return nullptr;  // no room for even an empty line
    std::copy(handed.begin(), handed.end(), buffer);
    buffer[handed.size()] = '\n';
    buffer[handed.size() + 1] = '\0';
    return buffer;
  }

  // inih has accepted the key line just handed to it. Its copies of the section and key
  // names are cut at a fixed length; the names are taken from the line instead.
  void key_line() {
    if (!value_ || key_.empty()) return;
    if (!section_) {
      fail("key '" + key_ + "' on line " + std::to_string(line_number_) + " is outside of any section");
    } else if (!keys_[*section_].insert(key_).second) {
      fail("key '" + key_ + "' is given twice in section '" + *section_ + "'");
    } else if (*section_ == SECTION) {
      values_.emplace(key_, SecretString(value_->data(), value_->size()));
    }
  }

  // The first fault of the file, counting inih's own at the line it names.
  std::optional<std::string> fault(int inih_result) const {
    if (inih_result < 0) return std::string("the file cannot be read");
    if (inih_result > 0 && (!fault_ || static_cast<std::size_t>(inih_result) < fault_line_)) {
      return "line " + std::to_string(inih_result) + " is not a section header, a key line or a comment";
    }
    return fault_;
  }

  bool has_section() const { return sections_.contains(std::string(SECTION)); }
  HsmConfig::Values take_values() { return std::move(values_); }

 private:
  void section_header(std::string_view line) {
    const auto close = line.find(']');
    if (close == std::string_view::npos) return;  // inih reports it
    section_ = std::string(trim(line.substr(1, close - 1)));
    if (!sections_.insert(*section_).second) fail("section '" + *section_ + "' is given twice");
  }

  void fail(std::string reason) {
    if (fault_) return;
    fault_ = std::move(reason);
    fault_line_ = line_number_;
  }

  std::string_view text_;
  std::size_t position_ = 0;
  std::size_t line_number_ = 0;
  std::optional<std::string> section_;     // the current section
  std::string key_;                        // of the key line just handed to inih
  std::optional<std::string_view> value_;  // of the key line just handed to inih
  std::set<std::string> sections_;
  std::map<std::string, std::set<std::string>> keys_;
  HsmConfig::Values values_;
  std::optional<std::string> fault_;
  std::size_t fault_line_ = 0;
};

extern "C" char* ini_reader_callback(char* buffer, int size, void* stream) {
  return static_cast<ConfigReader*>(stream)->line_for_inih(buffer, size);
}

extern "C" int ini_handler_callback(void* user, const char*, const char* name, const char*) {
  // Builds that announce each new section call with no name.
  if (name != nullptr) static_cast<ConfigReader*>(user)->key_line();
  return 1;
}

void require_key(const HsmConfig::Values& values, std::string_view key) {
  if (!values.contains(key)) {
    throw HsmConfigError("key '" + std::string(key) + "' is missing from section 'hsm_config'");
  }
}

std::string_view value_text(const HsmConfig::Values& values, std::string_view key) {
  const SecretString& value = values.find(key)->second;
  return {value.data(), value.size()};
}

// The token is named either by its slot id or by its label, never both.
void check_token_choice(const HsmConfig::Values& values) {
  const bool by_slot = values.contains("slot");
  const bool by_label = values.contains("token_label");
  if (by_slot && by_label) {
    throw HsmConfigError("keys 'slot' and 'token_label' are both in section 'hsm_config'; give only one of them");
  }
  if (!by_slot && !by_label) {
    throw HsmConfigError("neither key 'slot' nor key 'token_label' is in section 'hsm_config'; give one of them");
  }
  if (by_label) {
    const std::string_view label = value_text(values, "token_label");
    if (label.empty()) throw HsmConfigError("the value of key 'token_label' in section 'hsm_config' is empty");
    if (label.size() > TOKEN_LABEL_SIZE) {
      throw HsmConfigError("the value of key 'token_label' in section 'hsm_config' is longer than the " +
                           std::to_string(TOKEN_LABEL_SIZE) + " bytes of a token label");
    }
    return;
  }
  const std::string_view slot = value_text(values, "slot");
  if (!parse_slot(slot)) {
    const bool digits = !slot.empty() && slot.find_first_not_of("0123456789") == std::string_view::npos;
    throw HsmConfigError(std::string("the value of key 'slot' in section 'hsm_config' ") +
                         (digits ? "is too large for a slot id" : "is not a whole decimal number"));
  }
}

SecretBytes read_config_file(InputFile& configfile) {
  try {
    return configfile.read_small_secret();
  } catch (const std::system_error& e) {
    throw HsmConfigError(std::string("the file cannot be read: ") + e.code().message());
  }
}

}  // namespace

HsmConfig::Values parse_hsm_config(std::string_view text) {
  ConfigReader reader(text);
  const int result = ini_parse_stream(ini_reader_callback, &reader, ini_handler_callback, &reader);
  if (const auto fault = reader.fault(result)) throw HsmConfigError(*fault);
  if (!reader.has_section()) throw HsmConfigError("section 'hsm_config' is missing");

  HsmConfig::Values values = reader.take_values();
  require_key(values, "pkcs11_lib");
  check_token_choice(values);
  require_key(values, "label");
  return values;
}

HsmConfig read_hsm_config(InputFile& configfile, bool ask_pin) {
  const SecretBytes content = read_config_file(configfile);
  HsmConfig::Values values = parse_hsm_config(as_text(content));
  if (!values.contains("credentials") && ask_pin) values.emplace("credentials", read_pin());
  return HsmConfig(std::move(values));
}

}  // namespace tarnsecure
