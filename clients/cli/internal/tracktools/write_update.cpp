/*
 * Holds the parts that the write tools share: keys that let a repeated call be recognised, the
 * search for a summary comment or an existing relation in a snapshot, and the forms in which
 * changed fields and comments are answered. The functions only read what they are given and write
 * nothing to the store.
 */
#include "tracktools/internal/write_update.h"

#include <nlohmann/json.hpp>
#include <set>

#include "base/sha256.h"
#include "replica/id.h"
#include "tracktools/tracktools.h"

namespace kavro::tracktools {
namespace {

using Value = base::json::Value;

std::string_view ToolFieldName(std::string_view field) {
  if (field == "state_id") return "state";
  if (field == "assignee_id") return "assignee";
  if (field == "milestone_id") return "milestone";
  if (field == "parent_id") return "parent";
  if (field == "project_id") return "project";
  // Adding and removing labels are separate stored members but one subject to the caller, so they
  // share a name and ChangedFields reports it once.
  if (field == "label_ids" || field == "add_label_ids" || field == "remove_label_ids") {
    return "labels";
  }
  if (field == "description_ops") return "description";
  if (field == "archived_at") return "archived";
  return field;
}

// A member as stored, null when absent.
Value AsStored(const Value& row, std::string_view name) {
  const Value* v = trackview::Field(row, name);
  return v ? *v : Value(nullptr);
}

}  // namespace

// Builds a key from the tool, a hash of the parts and the minute of `at`. Start 1772359200 gives
// minute 29539320, and so does a call 59 s later; at 60 s the key changes.
std::string ArgKey(std::string_view tool, base::SysTime at, const std::vector<std::string>& parts) {
  std::string hashed;
  for (const std::string& part : parts) {
    hashed += part;
    // The zero byte ends each part, so that "ab","c" and "a","bc" do not hash alike.
    hashed.push_back('\0');
  }
  const int64_t unix_s =
      std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  std::string key(tool);
  key.push_back('\0');
  key += base::Sha256Hex(hashed);
  key.push_back('\0');
  key += std::to_string(unix_s / 60);
  return key;
}

std::string CallKey(std::string_view tool, const Value& arguments,
                    const std::map<std::string, std::string>& files, base::SysTime at) {
  // Other tools get a new id for each call, so their calls never count as repeats of one another.
  if (tool != "comment_add" && tool != "attachment_add") return replica::NewID();
  std::vector<std::string> parts;
  for (const auto& [name, value] : arguments.items()) {
    // Left out so that calls differing only in this argument get the same key.
    if (name == "idempotency_key") continue;
    parts.push_back(name);
    parts.push_back(value.dump());
  }
  // Only the contents count, in the order of the paths; the path itself is not part of the key.
  for (const auto& [path, bytes] : files) parts.push_back(base::Sha256Hex(bytes));
  return base::Sha256Hex(ArgKey(tool, at, parts));
}

// Compares instants, not text: 12:00+03:00 is before 10:00Z on the same day. A time that does not
// parse makes the answer false.
bool TimeBefore(std::string_view a, std::string_view b) {
  base::Result<base::Time> ta = base::ParseRFC3339(a);
  base::Result<base::Time> tb = base::ParseRFC3339(b);
  return ta && tb && ta->instant < tb->instant;
}

bool SummarySince(const trackview::Snapshot& snap, const trackview::Issue& issue) {
  const std::string start = trackview::Str(snap.Row(issue).row, "started_at");
  for (const Value* comment : snap.Of("comment", issue.ID())) {
    if (trackview::Str(*comment, "kind") != "summary") continue;
    // Without a start time any summary counts. Otherwise one written at the start or later does,
    // and so does one whose time cannot be read.
    if (start.empty() || !TimeBefore(trackview::Str(*comment, "created_at"), start)) return true;
  }
  return false;
}

// Keeps the order of first appearance: state_id, add_label_ids, remove_label_ids becomes state,
// labels.
std::vector<std::string> ChangedFields(const std::vector<std::string>& fields) {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  for (const std::string& field : fields) {
    const std::string_view name = ToolFieldName(field);
    if (seen.insert(std::string(name)).second) names.emplace_back(name);
  }
  return names;
}

Value CommentView(const Value& row) {
  const Value* author = trackview::Field(row, "display_author");
  // Stays null unless the row holds an author object.
  Value author_view = nullptr;
  if (author && author->is_object()) {
    author_view = {{"login", trackview::Str(*author, "login")},
                   {"name", trackview::Str(*author, "name")}};
  }
  return {{"id", trackview::Str(row, "id")},
          {"parent_id", AsStored(row, "parent_id")},
          {"kind", trackview::Str(row, "kind")},
          {"author", std::move(author_view)},
          {"body", trackview::Str(row, "body")},
          {"created_at", trackview::Str(row, "created_at")},
          {"edited_at", AsStored(row, "edited_at")},
          {"resolved", !AsStored(row, "resolved_at").is_null()}};
}

const Value* ExistingRelation(const trackview::Snapshot& snap, const trackview::Issue& issue,
                              std::string_view related_id, std::string_view type) {
  // The loop runs to the end, so among equal relations the last one is returned; null means there
  // is none.
  const Value* found = nullptr;
  for (const Value* rel : snap.Relations(issue)) {
    if (trackview::Str(*rel, "related_issue_id") == related_id &&
        trackview::Str(*rel, "type") == type) {
      found = rel;
    }
  }
  return found;
}

}  // namespace kavro::tracktools
