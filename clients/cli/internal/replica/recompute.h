// Package-internal helpers of the recompute that the overlays and the projection share: a row as
// loaded inside a write transaction, the text value of a member, and the lookup columns taken
// from an effective row.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/sqlite.h"

namespace kavro::replica {

// A row of `rows` as it was before its recompute (Tx::loadRow).
struct RowRec {
  bool exists = false;  // the row is in `rows`
  std::string grp;
  std::string principal;
  std::optional<base::json::Value> data;  // the server object; nothing when the column is NULL
  std::string proj_key;                   // projection record; empty when NULL
  std::string proj_slug;
  std::string state;
};

// The text value of a member: the member when it is a JSON string, else the empty text (also
// when `row` is not an object).
std::string str(const base::json::Value& row, std::string_view key);
// The member itself, or nullptr when `row` is not an object or lacks it.
const base::json::Value* member(const base::json::Value& row, std::string_view key);
// A deep copy of a row; nothing stays nothing.
std::optional<base::json::Value> cloneMap(const std::optional<base::json::Value>& row);

// The four lookup columns of `rows` (space_id, slug, kind, status) taken from an effective row of
// `model`; each is a text or NULL.
struct Extracted {
  base::sqlite::Value space_id, slug, kind, status;
};
Extracted extract(std::string_view model, const base::json::Value& eff);

}  // namespace kavro::replica
