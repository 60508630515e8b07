// The replica's own tables in cache.db.
#pragma once

#include "base/error.h"
#include "base/sqlite.h"

namespace kavro::replica::internal {

// Creates the replica's tables and indexes that are missing. When the stored schema version is
// another, or the notes cache was just recreated, empties the tables filled from the server (the
// next download fills them anew) and stores the version.
base::Status MigrateSchema(base::sqlite::Querier& writer, bool recreated);

}  // namespace kavro::replica::internal
