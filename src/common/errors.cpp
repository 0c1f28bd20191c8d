// SPDX-License-Identifier: Apache-2.0
#include "common/errors.hpp"

#include <new>
#include <system_error>

#include "common/tool.hpp"

namespace tarnsecure {
namespace {

// Gives every failure a code, the lines to print and an exit status. An Error made from a code and
// a message alone takes its lines and status from lines_of and status_of; error_of instead picks
// them by the type of the exception it is given, and passes its own where they differ from those
// defaults.
constexpr std::string_view FATAL_PREFIX = "A fatal error occurred: ";
constexpr std::string_view DESERIALIZE_FAILURE = "Could not deserialize key data.";

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The bound includes the end of the text, so a final newline yields a last empty line: "a\n"
  // gives "a" and "", and an empty text gives one empty line.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> lines_of(ErrorCode code, const std::string& message) {
  switch (code) {
    case ErrorCode::bad_input:
    case ErrorCode::bad_key:
    case ErrorCode::verification_failed:
      // The empty first entry is a line of its own, ahead of the message.
      return {"", std::string(FATAL_PREFIX) + message};
    case ErrorCode::interrupted:
      return {"KeyboardInterrupt: " + message};
    case ErrorCode::hsm_failure:
      // The one code whose message is shown without a prefix, and the one whose message may become
      // several lines.
      return split_lines(message);
    case ErrorCode::io:
      return {"OSError: " + message};
    case ErrorCode::internal:
      break;
  }
  return {"RuntimeError: " + message};
}

int status_of(ErrorCode code) {
  switch (code) {
    case ErrorCode::bad_input:
    case ErrorCode::bad_key:
    case ErrorCode::verification_failed:
    case ErrorCode::interrupted:
      return 2;
    // An HSM failure ends with 1 by default; error_of gives 2 for an HSM configuration error by
    // passing the status itself.
    case ErrorCode::hsm_failure:
    case ErrorCode::io:
    case ErrorCode::internal:
      break;
  }
  return 1;
}

// A failure the command line reports as "A fatal error occurred: ..." with status 2.
Error fatal(ErrorCode code, const std::string& message) {
  return Error(code, message, {"", std::string(FATAL_PREFIX) + message}, 2);
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run. A value outside the
// enumerators reads as "internal".
std::string_view to_string(ErrorCode code) {
  switch (code) {
    case ErrorCode::bad_input:
      return "bad_input";
    case ErrorCode::bad_key:
      return "bad_key";
    case ErrorCode::verification_failed:
      return "verification_failed";
    case ErrorCode::hsm_failure:
      return "hsm_failure";
    case ErrorCode::io:
      return "io";
    case ErrorCode::interrupted:
      return "interrupted";
    case ErrorCode::internal:
      break;
  }
  return "internal";
}

Error::Error(ErrorCode code, const std::string& message)
    : Error(code, message, lines_of(code, message), status_of(code)) {}

Error::Error(ErrorCode code, const std::string& message, std::vector<std::string> lines, int exit_status)
    : std::runtime_error(message), code_(code), lines_(std::move(lines)), exit_status_(exit_status) {}

MessageSink& silent_messages() {
  // Stateless: it keeps nothing, so one object serves every caller and thread.
  static MessageSink silent;
  return silent;
}

Error error_of(std::exception_ptr failure) {
  try {
    // Rethrowing is how the type is recovered, so failure must not be null. The handlers are tried
    // from the top and the first match wins: a type has to stand above its bases, as
    // std::system_error and std::bad_alloc stand above std::exception.
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e;
  } catch (const Interrupted& e) {
    return Error(ErrorCode::interrupted, e.what());
  } catch (const HsmConfigError& e) {
    // what() stays the bare cause, while the printed line wraps it in the sentence about the file
    // format.
    return Error(ErrorCode::hsm_failure, e.what(),
                 {"", std::string(FATAL_PREFIX) + "Incorrect HSM config file format (" + e.what() + ")."}, 2);
  } catch (const KeyError& e) {
    return fatal(ErrorCode::bad_key, e.what());
  } catch (const VerificationError& e) {
    return fatal(ErrorCode::verification_failed, e.what());
  } catch (const FatalError& e) {
    return fatal(ErrorCode::bad_input, e.what());
  } catch (const UsageError& e) {
    // The command line reports its own usage errors before any operation runs; one that an
    // operation finds is reported as a fatal error.
    return fatal(ErrorCode::bad_input, e.what());
  } catch (const ValueError& e) {
    // Key data that the PEM reader cannot read.
    const std::string text = e.what();
    std::vector<std::string> lines;
    // The sentence may stand anywhere in the text. When it does, the note comes first and the
    // ValueError line second; otherwise there is just the ValueError line.
    if (text.find(DESERIALIZE_FAILURE) != std::string::npos) {
      lines.emplace_back(
          "Note: This error originates from the cryptography module. It is likely not a problem with tarnsecure, "
          "please make sure you are using a compatible OpenSSL backend.");
    }
    lines.push_back("ValueError: " + text);
    // Status 1, where bad_key ends with 2 by default, which is why lines and status are passed
    // explicitly.
    return Error(ErrorCode::bad_key, text, std::move(lines), 1);
  } catch (const std::system_error& e) {
    // File failures arrive here, such as those that files.cpp throws with the path in their
    // message.
    return Error(ErrorCode::io, e.what(), {"OSError: " + std::string(e.what())}, 1);
  } catch (const std::bad_alloc& e) {
    return Error(ErrorCode::internal, "Out of memory.", {"MemoryError: " + std::string(e.what())}, 1);
  } catch (const std::exception& e) {
    return Error(ErrorCode::internal, e.what(), {"RuntimeError: " + std::string(e.what())}, 1);
  } catch (...) {
    // For a thrown object that is not derived from std::exception and so has no text to pass on.
    return Error(ErrorCode::internal, "An unknown failure.", {"RuntimeError: An unknown failure."}, 1);
  }
}

}  // namespace tarnsecure
