// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <utility>

#include "common/bytes.hpp"

namespace tarnsecure {
namespace {

// Characters stored inside the object itself would escape the allocator, and with it the wipe.
bool held_inside(const SecretString& text) {
  const auto* object = reinterpret_cast<const char*>(&text);
  return text.data() >= object && text.data() < object + sizeof text;
}

// Every length, a short PIN included, however the text came about: its characters live in memory
// that WipingAllocator hands out and wipes.
TEST(SecretString, NoLengthIsStoredInsideTheObject) {
  for (std::size_t length = 1; length <= 40; ++length) {
    SCOPED_TRACE(length);
    const std::string plain(length, 'p');
    const SecretString made(plain);
    EXPECT_FALSE(held_inside(made));
    EXPECT_EQ(made.view(), plain);

    const SecretString copied = made;
    EXPECT_FALSE(held_inside(copied));
    SecretString moved_from = made;
    const SecretString moved = std::move(moved_from);
    EXPECT_FALSE(held_inside(moved));
    EXPECT_EQ(moved, made);

    SecretString typed;
    for (const char c : plain) typed.push_back(c);
    EXPECT_FALSE(held_inside(typed));
    EXPECT_EQ(typed, made);
    typed.pop_back();
    EXPECT_EQ(typed.size(), length - 1);
  }
  EXPECT_TRUE(SecretString().empty());
  EXPECT_EQ(SecretString("1234", 2).view(), "12");
}

}  // namespace
}  // namespace tarnsecure
