// Which failed attempts of a queue entry count toward "stuck". A server that fails every write
// (an outage, or its mutation route down behind a proxy) says nothing about any one of them: a
// failure counts only when the server is shown to take other writes meanwhile, that is when
// another write of the entry's organisation to the same server was applied since the entry's
// previous attempt, or by the very answer that failed it. Until then the entry waits and goes
// again, however long the server takes none. Each attempt is judged on its own: writes a server
// took in a short return between two outages count against the first attempt after it alone.
//
// The evidence is counted per organisation: a server may fail every request of one organisation
// (its data down) while it takes the writes of another.
//
// "Since" is told by a count of the writes each server applied for each organisation, not by the
// wall clock: a clock set back (or ahead and then back) would make a write applied before an
// attempt look like one applied after it, and an outage then make writes stuck.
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

// How many answers of the server applied writes of the organisation, as this replica saw them; 0
// before the first.
base::Result<int64_t> WritesTaken(TxContext& tx, std::string_view server, std::string_view org_id);
// Counts one more answer of the server that applied writes of the organisation.
base::Status RecordWriteTaken(TxContext& tx, std::string_view server, std::string_view org_id);

// What the server was shown to do around a failed attempt.
struct Evidence {
  int64_t taken = 0;       // WritesTaken as this outcome is stored, this answer's included
  bool taken_now = false;  // the answer that failed the entry applied another write
};

// Records a failed attempt of the entry (in the state "sending") and returns whether it counts:
// when the answer applied another write, or the count of writes taken grew since the entry's
// previous attempt ended. The entry's first attempt, or the first after a retry by hand, has none
// before it to tell by and counts only by its own answer.
base::Result<bool> JudgeFailure(TxContext& tx, const std::string& cmid, const Evidence& seen);

// Records an attempt of the entry (in the state "sending") that the server may have seen and
// that ended without being judged (a batch of several refused as a whole, a transport failure, a
// not-found refusal behind an insert), so that its next failure looks at the writes taken after
// it alone.
base::Status MarkAttempt(TxContext& tx, const std::string& cmid, int64_t taken);

}  // namespace kavro::replica::internal
