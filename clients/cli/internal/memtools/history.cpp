// memory_history: the versions of a note as the server lists them, else the one version this
// machine knows; and the lookup of a note by slug in the session's spaces.
#include <nlohmann/json.hpp>

#include "memtools/internal/tools.h"
#include "replica/store.h"
#include "web/url.h"

namespace kavro::memtools {
namespace {

// Decode fills these; the defaults mean the first page, the usual page size and no bodies.
struct HistoryArgs {
  std::string slug;
  std::string space;
  // Left out it stays 0, which is outside the accepted range and so becomes the default page size
  // in MemoryHistory.
  int64_t limit = 0;
  std::string cursor;
  bool with_body = false;
  std::string context_id;
};

// The members of a server version that the answer shows, null when the server left one out.
constexpr std::string_view kVersionViewMembers[] = {
    "version", "created_at",   "status",  "name",           "description", "type",
    "trust",   "content_hash", "parents", "changed_fields", "rollback_of", "provenance"};

// Gives every version the same members whatever the server sent, so a reader of the answer need
// not test for each one.
base::json::Value VersionView(const base::json::Value& item, bool with_body) {
  base::json::Value view = base::json::Value::object();
  for (std::string_view name : kVersionViewMembers) {
    const base::json::Value* v = Get(item, name);
    view[std::string(name)] = v ? *v : base::json::Value();
  }
  // These two are lists, so a null left by the loop above becomes an empty array and can be walked
  // like a filled one.
  for (const char* list : {"parents", "changed_fields"}) {
    if (view[list].is_null()) view[list] = base::json::Value::array();
  }
  // The body is shown only on request, and is null when the server did not send it.
  if (with_body) {
    const base::json::Value* body = Get(item, "body");
    view["body"] = body ? *body : base::json::Value();
  }
  return view;
}

// The one version this machine knows: the note's current row.
base::json::Value LocalVersion(const replica::RowView& note, bool with_body) {
  const base::json::Value& row = note.row;
  // The date of the row's last change is taken as the creation date of its current version.
  // Parents and changed fields are given as empty lists, so HistoryLine prints no list of changes
  // for it.
  base::json::Value view = {{"version", NoteVersion(row)},
                            {"created_at", GetText(row, "updated_at")},
                            {"status", GetText(row, "status")},
                            {"name", GetText(row, "name")},
                            {"description", GetText(row, "description")},
                            {"type", GetText(row, "type")},
                            {"trust", TrustOf(row)},
                            {"content_hash", GetText(row, "content_hash")},
                            {"parents", base::json::Value::array()},
                            {"changed_fields", base::json::Value::array()},
                            {"provenance", Provenance(row)}};
  if (with_body) view["body"] = GetText(row, "body");
  return view;
}

// One version as a kavro-note block, written as the note's current author type shows it.
std::string VersionBlock(const FoundNote& found, const base::json::Value& version) {
  // Builds a row shaped like a stored note, because NoteBlock writes notes and not versions. Slug
  // and space come from the note as it is now, the text and trust from the version, and created_at
  // becomes the row's updated_at.
  base::json::Value row = {
      {"space_id", found.space.row.id},   {"slug", GetText(found.note.row, "slug")},
      {"type", GetText(version, "type")}, {"trust", GetText(version, "trust")},
      {"name", GetText(version, "name")}, {"description", GetText(version, "description")},
      {"body", GetText(version, "body")}, {"updated_at", GetText(version, "created_at")},
      {"version", NoteVersion(version)}};
  if (const base::json::Value* by = Get(found.note.row, "updated_by")) row["updated_by"] = *by;
  std::string block = NoteBlock(replica::RowView{.row = std::move(row)}, &found.space);
  while (block.ends_with('\n')) block.pop_back();
  return block;
}

// The server's page of versions; none when the server cannot be asked or failed, a problem for
// a cursor it refused.
OrProblem<std::optional<base::json::Value>> ServerVersions(const base::Cancel& c, const Env& env,
                                                           const FoundNote& found,
                                                           const HistoryArgs& args, int64_t limit) {
  std::shared_ptr<const ServerAPI> api = env.api_client ? env.api_client() : nullptr;
  // An empty result, here or after a failed request, makes MemoryHistory fall back to the current
  // row; only a problem ends the call.
  if (!api) return std::nullopt;
  const std::string slug = GetText(found.note.row, "slug");
  const std::string path = "/v1/memory/spaces/" + web::PathEscape(found.space.row.id) + "/notes/" +
                           web::PathEscape(slug) + "/versions";
  web::Values query;
  // MemoryHistory has already brought the limit into 1 to 50.
  query.Set("limit", std::to_string(limit));
  if (!args.cursor.empty()) query.Set("cursor", args.cursor);
  // Bodies are asked for only when they will be shown, which keeps an ordinary page small.
  if (args.with_body) query.Set("include", "body");
  tl::expected<base::json::Value, ServerFailure> page =
      api->GetJSON(c, path, query, found.space.org.id);
  if (!page) {
    // This status is told to the caller, who can start again without the cursor. Falling back to
    // the local version instead would hide that the paging had broken off.
    if (page.error().status == 400) {
      return tl::unexpected(
          MakeProblem("Invalid cursor", 400, "invalid_cursor", "Start again without `cursor`."));
    }
    if (env.log) env.log("memory_history: versions of " + slug + ": " + page.error().message);
    return std::nullopt;
  }
  return std::move(*page);
}

}  // namespace

// Unlike memory_get, this does not go on to the other spaces of the index: without a selector, a
// note outside the session's write and read spaces is not found.
OrProblem<FoundNote> FindNote(const base::Cancel& c, const Env& env,
                              const replica::SpaceIndex& index, std::string_view selector,
                              std::string_view context_id, std::string_view slug) {
  std::vector<replica::Space> spaces;
  if (!selector.empty()) {
    OrProblem<replica::Space> named = ResolveSelector(index, selector);
    if (!named) return tl::unexpected(std::move(named.error()));
    spaces.push_back(std::move(*named));
  } else {
    Session s = ResolveSession(c, env, index, context_id).session;
    // The session is a local copy, so its spaces can be moved out. The write space goes first and
    // wins when several spaces have the slug.
    if (s.write) spaces.push_back(std::move(*s.write));
    for (replica::Space& r : s.read) spaces.push_back(std::move(r));
  }
  for (replica::Space& space : spaces) {
    base::Result<replica::RowView> note = env.store->NoteBySlug(c, space.row.id, slug);
    // Moving the space out of the list is fine because the function returns at once. The caller
    // gets it with the note, since the server path and the answer both need it.
    if (note) return FoundNote{std::move(*note), std::move(space)};
  }
  return tl::unexpected(MakeProblem("Note not found", 404, "note_not_found",
                                    "Check the slug with memory_search or memory_index.",
                                    {{"slug", slug}}));
}

// Version 3 of 2026-02-03T04:05:06Z, by an actor named build with client codex, via mcp, with name
// and body changed, reads "v3 2026-02-03 — build (codex) via mcp: name, body".
std::string HistoryLine(const base::json::Value& version) {
  // The first ten characters of the timestamp are its date. A missing date gives an empty string,
  // which substr accepts from position 0.
  const std::string date = GetText(version, "created_at").substr(0, 10);
  const base::json::Value* provenance = Get(version, "provenance");
  // A named object, because p may refer to it until the end of the function.
  const base::json::Value empty = base::json::Value::object();
  const base::json::Value& p = provenance ? *provenance : empty;
  const base::json::Value* actor = Get(p, "actor");
  std::string author = actor ? startctx::Line(GetText(*actor, "name")) : std::string();
  // An actor without a usable name is shown by its type; without any actor the author stays empty.
  if (author.empty() && actor) author = GetText(*actor, "type");
  const base::json::Value* number = Get(version, "version");
  std::string line =
      "v" + std::to_string(number ? IntOf(*number) : 0) + " " + date + " — " + author;
  std::string details;
  // Only the members with text are joined, so the brackets vanish when none of the three is known.
  for (const char* member : {"client", "model", "machine_name"}) {
    const std::string d = startctx::Line(GetText(p, member));
    if (!d.empty()) details += (details.empty() ? "" : ", ") + d;
  }
  if (!details.empty()) line += " (" + details + ")";
  line += " via " + GetText(p, "via");
  const base::json::Value* changed = Get(version, "changed_fields");
  // An empty list adds nothing, not even the colon.
  if (changed && changed->is_array() && !changed->empty()) {
    std::string fields;
    for (const base::json::Value& f : *changed) fields += (fields.empty() ? "" : ", ") + Str(f);
    line += ": " + fields;
  }
  return line;
}

// The note is first found on this machine, because its space id and slug form the server's path.
// The versions then come from the server or, failing that, from the local row, and both kinds pass
// through the same code for the text.
ToolResult MemoryHistory(const base::Cancel& c, const Env& env, std::string_view raw) {
  HistoryArgs args;
  if (auto p = Decode(raw, {{"slug", &args.slug},
                            {"space", &args.space},
                            {"limit", &args.limit},
                            {"cursor", &args.cursor},
                            {"with_body", &args.with_body},
                            {"context_id", &args.context_id}})) {
    return ErrorResult(*p);
  }
  if (auto p = NeedScope(c, env, {"memory:read"})) return ErrorResult(*p);
  base::Result<replica::SpaceIndex> index = SpaceIndexOf(c, env);
  if (!index) return Internal(index.error());
  OrProblem<FoundNote> found = FindNote(c, env, *index, args.space, args.context_id, args.slug);
  if (!found) return ErrorResult(found.error());
  // A limit out of range is not cut to the nearest bound: 50 stays 50, but 51 and 0 both become
  // 20.
  const int64_t limit = args.limit >= 1 && args.limit <= 50 ? args.limit : 20;

  OrProblem<std::optional<base::json::Value>> page = ServerVersions(c, env, *found, args, limit);
  if (!page) return ErrorResult(page.error());
  base::json::Value versions = base::json::Value::array();
  // Stays null unless the server names a next page, so the local fallback never offers one.
  base::json::Value next_cursor;
  std::optional<base::json::Value> warnings;
  // A page that came without a list of items still counts as the server's answer: it gives no
  // versions and no offline warning.
  if (*page) {
    if (const base::json::Value* items = Get(**page, "items"); items && items->is_array()) {
      for (const base::json::Value& item : *items) {
        versions.push_back(VersionView(item, args.with_body));
      }
    }
    if (const base::json::Value* next = Get(**page, "next_cursor")) next_cursor = *next;
  } else {
    // The warning goes with this one version, so that the caller does not take it for the note's
    // whole history.
    versions.push_back(LocalVersion(found->note, args.with_body));
    warnings = base::json::Value::array(
        {{{"code", "offline_cache"},
          {"message", "Kavro is offline: only the current version is known on this machine."}}});
  }

  std::string text;
  for (const base::json::Value& v : versions) text += (text.empty() ? "" : "\n") + HistoryLine(v);
  // A second pass keeps all the one-line summaries together at the top, with the full blocks after
  // them in the same order.
  if (args.with_body) {
    for (const base::json::Value& v : versions) text += "\n\n" + VersionBlock(*found, v);
  }
  // The versions are moved into the answer here, so the text must already have been made from
  // them.
  base::json::Value answer = {{"notice", kMemoryNotice},
                              {"space", found->space.qualified},
                              {"slug", GetText(found->note.row, "slug")},
                              {"note_id", found->note.id},
                              {"versions", std::move(versions)},
                              {"next_cursor", std::move(next_cursor)}};
  if (warnings) answer["warnings"] = std::move(*warnings);
  ToolResult r = JSONResult(std::move(answer));
  // Replaces the text of the JSON result with the readable history; the structured answer is
  // untouched.
  r.text = std::move(text);
  return r;
}

}  // namespace kavro::memtools
