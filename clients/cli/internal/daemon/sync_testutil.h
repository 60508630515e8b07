// Test helpers of the sync service: the agent's identity at the fake server and a replica that
// holds the account's personal space.
#pragma once

#include <string>
#include <vector>

#include "fakeserver/fakeserver.h"

namespace kavro::daemon::testutil {

// The answer of GET /v1/me for the agent of the account "me", whose personal organisation "oP"
// is its only one, with the scopes memory:read and memory:write and the given features.
std::string AgentMe(const std::vector<std::string>& features);

// The answer of GET /v1/me for the agent of another account, "you", whose personal organisation
// "oQ" is its only one.
std::string YourOwnMe();

// SeedPersonalSpace makes home and puts into its replica the identity and organisation of
// AgentMe and the personal space "sP" (slug "home", key "me/home") as the server sent them, with
// its sync group, so that the agent's writes there stay laid over it until the sync returns.
void SeedPersonalSpace(const std::string& home);

// KeepSeededRows answers the organisation sync's pulls (bootstrap, delta, space access) with 503,
// so that no snapshot of the fake, which holds no rows, replaces what SeedPersonalSpace put into
// the replica.
void KeepSeededRows(fakeserver::Server& fake);

// A memory note's data for an insert into the personal space.
std::string NoteInsertData(const std::string& slug);

// The server's answer to the batch of one memory_write with the idempotency key, made on the
// machine "m1": applied as version 1 of a new note.
std::string NoteCreatedAnswer(const std::string& idempotency_key);

}  // namespace kavro::daemon::testutil
