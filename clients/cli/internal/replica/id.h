// Identifiers of the replica: device ids, client mutation ids and the ids of locally made rows.
#pragma once

#include <string>

namespace kavro::replica {

// NewID returns a UUID of version 7 (time-ordered) in its 36-character lower-case hyphenated
// form, or a random version 4 UUID when the version 7 generator fails. Safe from any thread.
std::string NewID();

// The zero id stands for an id that is not known locally.
inline constexpr const char* kZeroID = "00000000-0000-0000-0000-000000000000";

}  // namespace kavro::replica
