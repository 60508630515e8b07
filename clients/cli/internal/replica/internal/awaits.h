// Writes that name a row created in the queue before them: a comment, an attachment, a relation
// or a child of a queued issue, a link of a queued note, an edit of either. The server knows the
// row only once its insert reached it, so such a write waits behind the insert, and a refusal of
// it as "not found" meanwhile is no refusal for good.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "replica/mutation.h"

namespace kavro::replica::internal {

// The inserts of an organisation not yet with the server ("pending", "sending" or "stuck"), read
// once for a batch.
class UnsentInserts {
 public:
  static base::Result<UnsentInserts> Read(const base::Cancel& c, base::sqlite::Querier& q,
                                          std::string_view org_id);

  // Whether one of them was queued before the entry (read with its data) and creates the row it
  // changes or a row its data names.
  bool Awaited(const Mutation& m) const;
  // The insert of the row goes with the batch being formed: the entries after it go too.
  void Going(const std::string& id) { first_seq_.erase(id); }

 private:
  std::unordered_map<std::string, int64_t> first_seq_;  // row id -> seq of its first insert
  size_t shortest_ = 0;                                 // the lengths of those ids
  size_t longest_ = 0;
};

// Whether an insert of the row the entry changes, or of a row its data names, was queued before
// the entry and is not yet with the server. Reads the entry's data.
base::Result<bool> AwaitsInsert(const base::Cancel& c, base::sqlite::Querier& q, Mutation m);

// Whether an insert of one of the organisation's rows is not yet with the server.
base::Result<bool> InsertUnsent(const base::Cancel& c, base::sqlite::Querier& q,
                                std::string_view org_id, const std::vector<std::string>& ids);

// A refusal of a write because a row it names is unknown to the server: the code "not_found" or
// one ending in "_not_found".
bool NotFoundCode(std::string_view code);

}  // namespace kavro::replica::internal
