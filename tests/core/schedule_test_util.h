// Instants written as RFC 3339 text in the schedule tests, and shown back
// as text in failure messages.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/instant.h"

namespace quor {

inline Instant T(const char* text) {
  auto r = Instant::parse_rfc3339(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Instant();
}

inline std::string show(const std::optional<Instant>& t) {
  return t ? t->to_rfc3339_z() : "none";
}

}  // namespace quor
