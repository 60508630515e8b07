// What issue_update, comment_add and relation_set share beyond the tracker write core: the keys
// derived from a call's arguments, the summary rules, the names of changed fields, the comment
// view and the existing relation. Not for other packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "memtools/tracker_write.h"

namespace kavro::memtools {

// ArgKey is the idempotency key of a call without one: the tool, NUL, the SHA-256 (hexadecimal)
// of the parts each followed by NUL, NUL, and the Unix minute of `at`. The same parts within one
// minute of the clock give the same key.
std::string ArgKey(std::string_view tool, base::SysTime at, const std::vector<std::string>& parts);

// TimeBefore holds when both texts are RFC 3339 times and a is before b.
bool TimeBefore(std::string_view a, std::string_view b);

// SummarySince holds when the issue has a summary comment made since it was started (any, when it
// never was); a time that does not read counts as since.
bool SummarySince(const trackview::Snapshot& snap, const trackview::Issue& issue);

// ChangedFields are the names an answer lists for the written fields, in order, each once:
// "state_id" is "state", the label lists are "labels", "description_ops" is "description" ...
std::vector<std::string> ChangedFields(const std::vector<std::string>& fields);

// CommentView is the answer's view of a comment row: id, parent_id, kind, author, body,
// created_at, edited_at and resolved.
base::json::Value CommentView(const base::json::Value& row);

// ExistingRelation is the last relation row of the issue to `related_id` of exactly that type;
// nullptr when there is none.
const base::json::Value* ExistingRelation(const trackview::Issue& issue,
                                          std::string_view related_id, std::string_view type);

}  // namespace kavro::memtools
