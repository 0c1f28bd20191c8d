// SPDX-License-Identifier: Apache-2.0
#include "cli/stream_messages.hpp"

#include "common/tool.hpp"

namespace tarnsecure {
namespace {

class StreamMessages final : public MessageSink {
 public:
  void progress(std::string_view line) override { log::print(line); }
  void warning(std::string_view line) override { log::warning(line); }
};

}  // namespace

MessageSink& stream_messages() {
  // Stateless: the streams are the process's, so one object serves every command.
  static StreamMessages streams;
  return streams;
}

}  // namespace tarnsecure
