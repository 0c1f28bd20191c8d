// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <optional>

namespace tarntool {

enum class StandardStream { output, error };

// The width in columns of the terminal that the stream shows on; nothing when it goes elsewhere
// (a file, a pipe, the null device).
std::optional<std::size_t> terminal_columns(StandardStream stream);

// Whether colour escape sequences sent to the stream are shown as colours: it is a terminal that
// interprets them (a Windows console once asked to).
bool terminal_shows_colour(StandardStream stream);

}  // namespace tarntool
