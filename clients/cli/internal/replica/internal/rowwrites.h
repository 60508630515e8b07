// Inserts of rows of `rows`, each entering a new tracker row in the log of changes (schema.cpp):
// a trigger on inserts would give every insert of every row a statement journal.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"
#include "replica/internal/txcontext.h"

namespace kavro::replica::internal {

// Runs `insert`, a statement that inserts the row `t` with an effective object, and enters the
// row in the log of tracker changes when it is a tracker row.
base::Status InsertRow(TxContext& tx, const Target& t, std::string_view insert,
                       const base::sqlite::Args& args);

}  // namespace kavro::replica::internal
