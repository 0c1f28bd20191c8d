// SPDX-License-Identifier: Apache-2.0
#include "tarntool/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tarntool/console.hpp"

namespace tarntool::log {
namespace {

// How many PrintSilenced objects live: the one switch of the log, set only for a whole run.
std::atomic<int> print_silenced{0};

bool use_colour(StandardStream stream) {
  const char* no_colour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  if (no_colour != nullptr && *no_colour != '\0') return false;
  return terminal_shows_colour(stream);
}

// Writes one line and flushes it. The caller must pass a stream and a StandardStream that match,
// because colour is decided from the latter alone.
void emit(std::ostream& stream, StandardStream which, std::string_view colour, std::string_view text) {
  // An empty colour, as print() passes, skips the terminal check.
  if (!colour.empty() && !text.empty() && use_colour(which)) {
    stream << colour << text << "\033[0m\n";
  } else {
    stream << text << '\n';
  }
  stream.flush();
}

}  // namespace

void print(std::string_view text) {
  if (print_silenced.load() == 0) emit(std::cout, StandardStream::output, {}, text);
}

void warning(std::string_view text) { emit(std::cerr, StandardStream::error, "\033[33m", text); }

void error(std::string_view text) { emit(std::cerr, StandardStream::error, "\033[31m", text); }

// A count rather than a flag lets lifetimes overlap: with two alive, the end of one leaves 1 and
// print() stays silent.
PrintSilenced::PrintSilenced() { ++print_silenced; }

PrintSilenced::~PrintSilenced() { --print_silenced; }

}  // namespace tarntool::log
