// Which failed attempts of a queue entry count toward "stuck". A server that fails every write
// (an outage, or its mutation route down behind a proxy) says nothing about any one of them: a
// failure counts only once the server is shown to take other writes meanwhile, that is once
// another write to the same server was applied since the entry's failures began. Until then the
// entry waits and goes again, however long the server takes none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "replica/internal/txcontext.h"

namespace kavro::replica::internal {

// The server part of an account as entries record it (Identity::Account): the text before its
// blank.
std::string_view ServerOf(std::string_view account);

// When a write to the server was last applied (queue text, fixed width); empty when none was.
base::Result<std::string> WritesTakenAt(TxContext& tx, std::string_view server);
// Records that the server applied a write at `at` (queue text).
base::Status RecordWritesTaken(TxContext& tx, std::string_view server, std::string_view at);

// What the server was shown to do around a failed attempt.
struct Evidence {
  std::string taken_at;    // WritesTakenAt before this outcome
  bool taken_now = false;  // the answer that failed the entry applied another write
};

// Records a failed attempt of the entry at `now` (queue text) and returns how many attempts it
// counts: none while no other write of the server was applied since the entry's failures began,
// which marks the attempt as not counted; else this one, and the one before it when that was not
// counted, as a write applied before this attempt came after it.
base::Result<int64_t> JudgeFailure(TxContext& tx, const std::string& cmid, const Evidence& seen,
                                   std::string_view now);

}  // namespace kavro::replica::internal
