// The control token in "quor.token": created once as 64 lower-case hex
// digits of fresh entropy and reused by every later start.
#pragma once

#include <string>

#include "core/result.h"

namespace quor {

// Reads "quor.token" in `dir` when it exists: its whole text, which must be
// UTF-8, without the Unicode white space at both ends; a file readable by
// group or others is narrowed to 0600. When the file is missing, or holds
// nothing but white space, a new token and "\n" are written to a temporary
// file (0600), synced and renamed into place, and the directory is synced.
Result<std::string> load_or_create_token(const std::string& dir);

// 64 lower-case hex digits of 32 bytes from the system's entropy source, or
// IpcUnavailable "failed to generate token: {}".
Result<std::string> generate_token();

}  // namespace quor
