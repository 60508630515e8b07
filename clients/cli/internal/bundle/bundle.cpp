/*
 * Turns the records of bundle.h into JSON values and changes none of them. ToJSON(Bundle) builds
 * the document from the top down through IndexJson, NoteJson and ToJSON(ImportReport); NoteJson
 * calls VersionJson for each version and FieldsJson for the front matter. Many optional texts and
 * lists are left out when empty, while other members are written even when empty or zero, so a
 * reader has to take a missing optional member as an empty one.
 */
#include "bundle/bundle.h"

#include <nlohmann/json.hpp>

namespace kavro::bundle {

using base::json::PutIfNotEmpty;
using base::json::Value;

namespace {

// A missing key stands for an empty list here, unlike versions or sections, which are written as
// [].
void PutListIfNotEmpty(Value& obj, const char* key, const std::vector<std::string>& list) {
  if (!list.empty()) obj[key] = list;
}

// Tries text, then list, and takes what is left as a map without testing it, so this relies on a
// memfmt::Value holding one of these three.
Value FieldValue(const memfmt::Value& v) {
  if (const std::string* text = v.text()) return *text;
  if (const memfmt::List* list = v.list()) {
    // Starts as an explicit array: a default Value is null, and an empty list would then be
    // written as null instead of [].
    Value out = Value::array();
    for (const memfmt::Value& item : *list) out.push_back(FieldValue(item));
    return out;
  }
  return FieldsJson(*v.map());
}

Value VersionJson(const Version& scanned) {
  const memfmt::NoteVersion& v = scanned.version;
  Value out = Value::object();
  out["seq"] = v.seq;
  out["created_at"] = v.created_at;
  out["source"] = v.source;
  PutIfNotEmpty(out, "commit", v.commit);
  PutIfNotEmpty(out, "author_name", v.author_name);
  PutIfNotEmpty(out, "author_email", v.author_email);
  PutIfNotEmpty(out, "committed_at", v.committed_at);
  PutIfNotEmpty(out, "message", v.message);
  PutIfNotEmpty(out, "path", v.path);
  out["content_sha256"] = v.content_sha256;
  out["content"] = v.content;
  // A finding adds its line and kind only; the content member above is written in full either way.
  if (!scanned.suspected_secrets.empty()) {
    Value findings = Value::array();
    for (const secrets::Finding& f : scanned.suspected_secrets) {
      Value one = Value::object();
      one["line"] = f.line;
      one["kind"] = f.kind;
      findings.push_back(std::move(one));
    }
    out["suspected_secrets"] = std::move(findings);
  }
  return out;
}

Value NoteJson(const Note& n) {
  Value out = Value::object();
  out["slug"] = n.slug;
  out["file_name"] = n.file_name;
  out["status"] = n.status;
  // Depends on the optional being set and not on status, so whoever fills the note must keep the
  // two in step.
  if (n.archived) {
    Value a = Value::object();
    a["at"] = n.archived->at;
    PutIfNotEmpty(a, "commit", n.archived->commit);
    PutIfNotEmpty(a, "author_name", n.archived->author_name);
    PutIfNotEmpty(a, "author_email", n.archived->author_email);
    PutIfNotEmpty(a, "message", n.archived->message);
    out["archived"] = std::move(a);
  }
  PutIfNotEmpty(out, "name", n.name);
  PutIfNotEmpty(out, "description", n.description);
  PutIfNotEmpty(out, "type", n.type);
  // Written only when true, so a missing pinned means false.
  if (n.pinned) out["pinned"] = true;
  // Present even for a note without fields, as {}, because FieldsJson starts from an object.
  out["fields"] = FieldsJson(n.fields);
  PutListIfNotEmpty(out, "links", n.links);
  Value versions = Value::array();
  for (const Version& v : n.versions) versions.push_back(VersionJson(v));
  out["versions"] = std::move(versions);
  return out;
}

Value IndexJson(const Index& index) {
  Value out = Value::object();
  out["sections"] = index.sections;  // [] when there are none
  Value entries = Value::array();
  for (const IndexEntry& e : index.entries) {
    Value one = Value::object();
    one["slug"] = e.slug;
    one["file"] = e.file;
    one["title"] = e.title;
    PutIfNotEmpty(one, "hook", e.hook);
    PutIfNotEmpty(one, "section", e.section);
    one["position"] = e.position;
    // Written also when false, so an entry that points at no current note can be told apart
    // directly.
    one["has_note"] = e.has_note;
    entries.push_back(std::move(one));
  }
  out["entries"] = std::move(entries);
  out["unparsed_lines"] = index.unparsed_lines;
  return out;
}

}  // namespace

// Calls FieldValue, which calls back here for a nested map, so the recursion is as deep as the
// fields are nested.
Value FieldsJson(const memfmt::Map& fields) {
  Value out = Value::object();
  for (const auto& [key, value] : fields) out[key] = FieldValue(value);
  return out;
}

// Counts are written even at zero, but problem lists only when they hold something. Some members
// are named differently from their fields: index_missing becomes index_missing_files, index_dupes
// becomes index_duplicates and index_unparsed becomes index_unparsed_lines.
Value ToJSON(const ImportReport& r) {
  Value out = Value::object();
  out["space"] = r.space;
  out["dir"] = r.dir;
  out["notes"] = r.notes;
  // No notes still give {}. The key "-" for notes without a type is passed on as it is.
  Value by_type = Value::object();
  for (const auto& [type, count] : r.by_type) by_type[type] = count;
  out["by_type"] = std::move(by_type);
  out["pinned"] = r.pinned;
  out["links"] = r.links;
  out["index_entries"] = r.index_entries;
  out["sections"] = r.sections;
  out["versions"] = r.versions;
  out["archived"] = r.archived;
  PutListIfNotEmpty(out, "archived_notes", r.archived_notes);
  if (!r.dangling_links.empty()) {
    Value links = Value::array();
    for (const LinkRef& l : r.dangling_links) {
      Value one = Value::object();
      one["from"] = l.from;
      one["to"] = l.to;
      links.push_back(std::move(one));
    }
    out["dangling_links"] = std::move(links);
  }
  PutListIfNotEmpty(out, "index_missing_files", r.index_missing);
  PutListIfNotEmpty(out, "not_indexed", r.not_indexed);
  PutListIfNotEmpty(out, "no_header", r.no_header);
  PutListIfNotEmpty(out, "no_type", r.no_type);
  PutListIfNotEmpty(out, "multi_fact", r.multi_fact);
  PutListIfNotEmpty(out, "header_warnings", r.header_warnings);
  out["index_unparsed_lines"] = r.index_unparsed;
  PutListIfNotEmpty(out, "index_duplicates", r.index_dupes);
  PutListIfNotEmpty(out, "skipped", r.skipped);
  if (!r.secrets.empty()) {
    Value hits = Value::array();
    for (const SecretHit& h : r.secrets) {
      Value one = Value::object();
      one["file"] = h.file;
      one["kind"] = h.kind;
      one["line"] = h.line;
      one["in_current_version"] = h.current;
      if (!h.versions.empty()) one["versions"] = h.versions;
      hits.push_back(std::move(one));
    }
    out["suspected_secrets"] = std::move(hits);
  }
  // Like pinned in a note, this member appears only when true.
  if (r.recreated) out["cache_recreated"] = true;
  return out;
}

Value ToJSON(const GitSource& git) {
  Value v = Value::object();
  v["repo"] = git.repo;
  v["subdir"] = git.subdir;
  PutIfNotEmpty(v, "head", git.head);
  PutIfNotEmpty(v, "branch", git.branch);
  return v;
}

Value ToJSON(const Bundle& b) {
  Value out = Value::object();
  out["format"] = kFormat;
  out["schema_version"] = kSchemaVersion;
  out["draft_note"] = kDraftNote;
  out["generated_at"] = b.generated_at;
  out["generator"] = b.generator;
  out["space"] = b.space;
  Value defaults = Value::object();
  defaults["trust"] = b.trust;
  defaults["author_type"] = b.author_type;
  defaults["channel"] = "import";
  out["defaults"] = std::move(defaults);
  Value source = Value::object();
  source["kind"] = b.source.kind;
  source["dir"] = b.source.dir;
  // Picks the GitSource overload. When no history was read the git member is missing, not null.
  if (b.source.git) source["git"] = ToJSON(*b.source.git);
  out["source"] = std::move(source);
  out["index"] = IndexJson(b.index);
  Value notes = Value::array();
  for (const Note& n : b.notes) notes.push_back(NoteJson(n));
  out["notes"] = std::move(notes);
  // Uses the same function that writes a report on its own, so both forms stay identical.
  out["report"] = ToJSON(b.report);
  return out;
}

}  // namespace kavro::bundle
