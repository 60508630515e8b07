// Which failed attempts of a queue entry count toward "stuck". A server that fails every write
// (an outage, or its mutation route down behind a proxy) says nothing about any one of them: a
// failure counts only once the server is shown to take other writes meanwhile, that is once
// another write to the same server was applied since the entry's failures began. Until then the
// entry waits and goes again, however long the server takes none.
//
// "Since" is told by a count of the writes each server applied, not by the wall clock: a clock
// set back (or ahead and then back) would make a write applied before the failures look like one
// applied after them, and an outage then make writes stuck.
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

// How many answers of the server applied writes, as this replica saw them; 0 before the first.
base::Result<int64_t> WritesTaken(TxContext& tx, std::string_view server);
// Counts one more answer of the server that applied writes.
base::Status RecordWriteTaken(TxContext& tx, std::string_view server);

// What the server was shown to do around a failed attempt.
struct Evidence {
  int64_t taken = 0;       // WritesTaken as this outcome is stored, this answer's included
  bool taken_now = false;  // the answer that failed the entry applied another write
};

// Records a failed attempt of the entry and returns how many attempts it counts: none while no
// other write of the server was applied since the entry's failures began, which marks the
// attempt as not counted; else this one, and the one before it when that was not counted, as a
// write applied before this attempt came after it.
base::Result<int64_t> JudgeFailure(TxContext& tx, const std::string& cmid, const Evidence& seen);

}  // namespace kavro::replica::internal
