// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "tarnsecure/messages.hpp"

namespace tarnsecure {

// The command line's sink: progress and results on standard output (none while a run's standard
// output carries a JSON report or an output file), warnings on standard error, in the log's colours.
MessageSink& stream_messages();

}  // namespace tarnsecure
