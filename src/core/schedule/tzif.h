// Expansion of "slim" TZif zone files.
//
// A slim file (zic -b slim, as the tzdata Python package ships them) lists
// transitions only up to the last change of rules and leaves later years
// to the POSIX TZ rule in its footer. The cctz library we link reads the
// footer only as a continuation of the last two listed transitions, which
// a slim file need not end with, and then gets offsets wrong (or refuses
// the zone). expand_slim_tzif() adds the rule's transitions explicitly up
// to the end of 2037, as a "fat" file has them, so that both kinds of file
// give the same instants.
#pragma once

#include <optional>
#include <string>

namespace quor {

// The expanded file, or nullopt when `tzif` needs nothing (version 1, no
// DST rule in the footer, transitions already listed through 2037) or
// cannot be read as TZif; the caller then uses the file as it is.
std::optional<std::string> expand_slim_tzif(const std::string& tzif);

}  // namespace quor
