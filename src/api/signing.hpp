// SPDX-License-Identifier: Apache-2.0
#pragma once

// The one signing run behind the library's sign() and the command sign-data.

#include "common/companion.hpp"
#include "tarnsecure/api.hpp"

namespace tarnsecure {

// Signs as sign() does, letting failures pass as they are thrown. companion, when given, is made
// from the signed image and put in place with it (the signed record of sign-data --record).
SignResult sign_image_file(const SignRequest& request, MessageSink& messages, CompanionOutput* companion);

}  // namespace tarnsecure
