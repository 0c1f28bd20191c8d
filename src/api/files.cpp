// SPDX-License-Identifier: Apache-2.0
#include "api/files_impl.hpp"

#include <memory>

#include "common/errors.hpp"

namespace tarnsecure {

// The open runs inside as_typed_errors, so a path that cannot be opened surfaces as an Error;
// bytes() and the lent forms open nothing and go without it.
Input Input::open(const std::string& path) {
  return as_typed_errors([&] {
    auto impl = std::make_shared<Impl>();
    impl->owned.emplace(InputFile::open(path));
    return Input(std::move(impl));
  });
}

// Copies the data, so the caller's buffer may go once this returns.
Input Input::bytes(ByteView data) {
  auto impl = std::make_shared<Impl>();
  impl->owned.emplace(InputFile::in_memory(Bytes(data.begin(), data.end())));
  return Input(std::move(impl));
}

Output Output::path(const std::string& path) {
  return as_typed_errors([&] {
    auto impl = std::make_shared<Impl>();
    impl->owned.emplace(path);
    return Output(std::move(impl));
  });
}

Input lent_input(InputFile& file) {
  auto impl = std::make_shared<Input::Impl>();
  impl->lent = &file;
  return Input(std::move(impl));
}

// owned stays empty here, so commit() on the result does nothing.
Output lent_output(OutputFile& file) {
  auto impl = std::make_shared<Output::Impl>();
  impl->lent = &file;
  return Output(std::move(impl));
}

KeyInput lent_key(KeyRef& key) {
  if (key.is_uri()) return TokenUri{.uri = key.uri()};
  return lent_input(key.file());
}

}  // namespace tarnsecure
