// SPDX-License-Identifier: Apache-2.0
#pragma once

// The files behind the library's Input and Output: a file that the library opened and owns, or
// one that its caller (the command line, which opens its files while it parses) lends for the
// length of a call.

#include <optional>

#include "common/files.hpp"
#include "common/key_ref.hpp"
#include "tarnsecure/api.hpp"

namespace tarnsecure {

struct Input::Impl {
  std::optional<InputFile> owned;
  InputFile* lent = nullptr;
  InputFile& file() { return lent != nullptr ? *lent : *owned; }
};

struct Output::Impl {
  std::optional<OutputFile> owned;
  OutputFile* lent = nullptr;
  OutputFile& file() { return lent != nullptr ? *lent : *owned; }
  // Puts an owned output in place; a lent one is its lender's to put in place.
  void commit() {
    if (owned) owned->commit();
  }
};

// An Input or Output over a file that the caller keeps open and owns; it must outlive every use
// of the result.
Input lent_input(InputFile& file);
Output lent_output(OutputFile& file);
// The key that a --keyfile names: its file, lent as above, or its pkcs11: URI.
KeyInput lent_key(KeyRef& key);

}  // namespace tarnsecure
