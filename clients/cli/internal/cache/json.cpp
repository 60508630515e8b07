/*
 * Turns the result types of the cache into JSON objects, one ToJSON overload per type. Keys appear
 * in the order in which they are set, and tests compare the dumped text, so moving a line changes
 * the output. Fields set through PutIfNotEmpty vanish when empty; those set directly are written
 * even then.
 */
#include <nlohmann/json.hpp>

#include "cache/cache.h"

namespace kavro::cache {

using base::json::PutIfNotEmpty;
using base::json::Value;

Value ToJSON(const Binding& b) {
  Value v = Value::object();
  v["kind"] = b.kind;
  v["key"] = b.key;
  v["space"] = b.space;
  // A binding without candidates has no such key, rather than an empty list.
  if (!b.candidates.empty()) v["candidates"] = b.candidates;
  return v;
}

Value ToJSON(const SpaceStat& s) {
  Value v = Value::object();
  v["space"] = s.space;
  v["notes"] = s.notes;
  return v;
}

Value ToJSON(const NoteRow& n) {
  Value v = Value::object();
  v["space"] = n.space;
  v["slug"] = n.slug;
  v["file_name"] = n.file_name;
  v["name"] = n.name;
  v["description"] = n.description;
  v["type"] = n.type;
  v["pinned"] = n.pinned;
  v["trust"] = n.trust;
  v["author_type"] = n.author_type;
  v["updated"] = n.updated;
  v["body"] = n.body;
  v["in_index"] = n.in_index;
  PutIfNotEmpty(v, "index_title", n.index_title);
  PutIfNotEmpty(v, "index_hook", n.index_hook);
  PutIfNotEmpty(v, "section", n.section);
  // For a note outside the index this is -1 and position is 0, so in_index is what tells it from
  // an entry at position 0.
  v["section_pos"] = n.section_pos;
  v["position"] = n.position;
  return v;
}

Value ToJSON(const Match& m) {
  Value v = Value::object();
  v["space"] = m.space;
  v["slug"] = m.slug;
  // Lower is better.
  v["rank"] = m.rank;
  return v;
}

Value ToJSON(const Hit& h) {
  Value v = Value::object();
  v["space"] = h.space;
  v["slug"] = h.slug;
  v["name"] = h.name;
  v["description"] = h.description;
  v["type"] = h.type;
  v["trust"] = h.trust;
  v["snippet"] = h.snippet;
  v["rank"] = h.rank;
  return v;
}

// The content of the version is left out; its hash stands for it.
Value ToJSON(const memfmt::NoteVersion& n) {
  Value v = Value::object();
  v["seq"] = n.seq;
  v["created_at"] = n.created_at;
  v["source"] = n.source;
  PutIfNotEmpty(v, "commit", n.commit);
  PutIfNotEmpty(v, "author_name", n.author_name);
  PutIfNotEmpty(v, "author_email", n.author_email);
  PutIfNotEmpty(v, "message", n.message);
  PutIfNotEmpty(v, "path", n.path);
  v["content_sha256"] = n.content_sha256;
  return v;
}

Value ToJSON(const ArchivedNote& a) {
  Value v = Value::object();
  v["slug"] = a.slug;
  v["file_name"] = a.file_name;
  PutIfNotEmpty(v, "name", a.name);
  PutIfNotEmpty(v, "description", a.description);
  PutIfNotEmpty(v, "type", a.type);
  v["archived_at"] = a.archived_at;
  PutIfNotEmpty(v, "commit", a.commit);
  PutIfNotEmpty(v, "message", a.message);
  return v;
}

}  // namespace kavro::cache
