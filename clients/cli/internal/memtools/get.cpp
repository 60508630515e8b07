// memory_get: notes in full by slug or id, an older version from the server, within a budget of
// body characters.
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "memtools/internal/tools.h"
#include "replica/store.h"
#include "web/url.h"

namespace kavro::memtools {
namespace {

// Decode fills these. MemoryGet goes on only when exactly one of slugs and ids holds something.
struct GetArgs {
  std::vector<std::string> slugs;
  std::vector<std::string> ids;
  std::string space;
  // Only values above zero ask for an older version; 0 and negative numbers give the current note.
  int64_t version = 0;
  // Kept optional so that an argument left out can be told from false; left out, it counts as
  // true.
  std::optional<bool> with_links;
  std::string context_id;
};

// A note that was found, with its space (absent for a note found by id in no known space).
struct Found {
  replica::RowView note;
  std::optional<replica::Space> space;
};

// The members of a server version that stand in for the current note's.
constexpr std::string_view kVersionMembers[] = {"name",       "description", "type",   "body",
                                                "pinned",     "index",       "status", "trust",
                                                "provenance", "version"};

// The body budget of a client, in characters.
int64_t GetBudget(const Env& env) { return env.client == "codex" ? 8000 : 40000; }

// Both argument checks of MemoryGet share this title, status and code, so the hint is what tells
// the caller which rule was broken.
Problem InvalidArguments(std::string_view hint) {
  return MakeProblem("Invalid arguments", 422, "validation_failed", hint);
}

// Where slugs are looked for: the named space, else the session's write space, its read spaces
// and every other space of the index; each space once.
OrProblem<std::vector<replica::Space>> LookupSpaces(const base::Cancel& c, const Env& env,
                                                    const replica::SpaceIndex& index,
                                                    const GetArgs& args) {
  // A named space replaces the whole search order: a slug it lacks is reported missing even if
  // another space has it. A selector that does not resolve ends the call with its problem.
  if (!args.space.empty()) {
    OrProblem<replica::Space> named = ResolveSelector(index, args.space);
    if (!named) return tl::unexpected(std::move(named.error()));
    return std::vector<replica::Space>{std::move(*named)};
  }
  Session s = ResolveSession(c, env, index, args.context_id).session;
  std::vector<replica::Space> order;
  // Keeps the first place a space was given and drops later repeats. With write space B, read
  // spaces A and B, and an index of A, B and T, the order becomes B, A, T.
  const auto add = [&order](const replica::Space& space) {
    for (const replica::Space& have : order) {
      if (have.row.id == space.row.id) return;
    }
    order.push_back(space);
  };
  if (s.write) add(*s.write);
  for (const replica::Space& r : s.read) add(r);
  for (const replica::Space& other : index.List()) add(other);
  return order;
}

// The notes named by the arguments, in their order, and the names that found none.
std::vector<Found> FindNotes(const base::Cancel& c, const Env& env,
                             const replica::SpaceIndex& index,
                             const std::vector<replica::Space>& spaces, const GetArgs& args,
                             std::vector<std::string>& missing) {
  std::vector<Found> found;
  for (const std::string& slug : args.slugs) {
    bool hit = false;
    // The first space with the slug wins, so the order made by LookupSpaces decides between notes
    // that share a slug. A slug given twice is looked up twice and yields its note twice.
    for (const replica::Space& space : spaces) {
      base::Result<replica::RowView> note = env.store->NoteBySlug(c, space.row.id, slug);
      if (!note) continue;
      found.push_back({std::move(*note), space});
      hit = true;
      break;
    }
    if (!hit) missing.push_back(slug);
  }
  for (const std::string& id : args.ids) {
    // Ids are read straight from the store, so `space` does not narrow them, though a bad selector
    // has already failed the call in LookupSpaces.
    base::Result<replica::RowView> note = env.store->Row(c, "memory_note", id);
    if (!note) {
      missing.push_back(id);
      continue;
    }
    // A note whose space the index does not know is still returned, just without a space;
    // RemoteVersion later refuses to ask the server about such a note.
    const replica::Space* space = index.ByID(GetText(note->row, "space_id"));
    found.push_back({std::move(*note), space ? std::optional(*space) : std::nullopt});
  }
  return found;
}

// An older version of the note from the server: the members that stand in for the current
// note's; none when the server cannot be asked or failed; a problem when it has no such version.
OrProblem<std::optional<base::json::Value>> RemoteVersion(const base::Cancel& c, const Env& env,
                                                          const replica::Space* space,
                                                          std::string_view slug, int64_t version) {
  std::shared_ptr<const ServerAPI> api = env.api_client ? env.api_client() : nullptr;
  // The path needs the space's id and the request its organisation, so without a space there is
  // nothing to ask.
  if (!api || !space) return std::nullopt;
  const std::string path = "/v1/memory/spaces/" + web::PathEscape(space->row.id) + "/notes/" +
                           web::PathEscape(slug) + "/versions/" + std::to_string(version);
  tl::expected<base::json::Value, ServerFailure> answer =
      api->GetJSON(c, path, web::Values(), space->org.id);
  if (!answer) {
    // Only a 404 is an answer about the version itself. Every other failure says nothing of
    // whether it exists, so it is logged and handled like having no server.
    if (answer.error().status == 404) {
      return tl::unexpected(MakeProblem("Version not found", 404, "version_not_found",
                                        "Call memory_history to see the versions."));
    }
    if (env.log)
      env.log("memory_get: version " + std::to_string(version) + " of " + std::string(slug) + ": " +
              answer.error().message);
    return std::nullopt;
  }
  // Members the server left out are not set here, so the current note's values for them stay when
  // MemoryGet lays this over the row.
  base::json::Value copied = base::json::Value::object();
  for (std::string_view name : kVersionMembers) {
    if (const base::json::Value* v = Get(*answer, name)) copied[std::string(name)] = *v;
  }
  // The version's creation date takes the place of the note's last change, so the answer does not
  // date old text with the current note's time.
  if (const base::json::Value* created = Get(*answer, "created_at")) {
    copied["updated_at"] = *created;
  }
  return copied;
}

}  // namespace

// Arguments are checked first, then the scope, and only then are the index and notes read. An
// older version is laid over the found row before the budget is counted, so the budget measures
// the body that is really returned.
ToolResult MemoryGet(const base::Cancel& c, const Env& env, std::string_view raw) {
  GetArgs args;
  if (auto p = Decode(raw, {{"slugs", &args.slugs},
                            {"ids", &args.ids},
                            {"space", &args.space},
                            {"version", &args.version},
                            {"with_links", &args.with_links},
                            {"context_id", &args.context_id}})) {
    return ErrorResult(*p);
  }
  // The two are equal when both lists are empty and when both are filled; each of these is
  // refused.
  if (args.slugs.empty() == args.ids.empty()) {
    return ErrorResult(InvalidArguments("Pass either `slugs` or `ids`."));
  }
  // One list is empty by now, so the sum is the length of the other. Two slugs with version 3 are
  // refused, since one version number cannot speak for two notes.
  if (args.version > 0 && args.slugs.size() + args.ids.size() != 1) {
    return ErrorResult(InvalidArguments("`version` needs exactly one slug or id."));
  }
  if (auto p = NeedScope(c, env, {"memory:read"})) return ErrorResult(*p);
  base::Result<replica::SpaceIndex> index = SpaceIndexOf(c, env);
  if (!index) return Internal(index.error());
  OrProblem<std::vector<replica::Space>> spaces = LookupSpaces(c, env, *index, args);
  if (!spaces) return ErrorResult(spaces.error());

  std::vector<std::string> missing;
  std::vector<Found> found = FindNotes(c, env, *index, *spaces, args, missing);
  base::json::Value warnings = base::json::Value::array();
  // A note that was not found is already in missing, and one whose current version is the one
  // asked for needs no server.
  if (args.version > 0 && found.size() == 1 && NoteVersion(found[0].note.row) != args.version) {
    Found& f = found[0];
    OrProblem<std::optional<base::json::Value>> old = RemoteVersion(
        c, env, f.space ? &*f.space : nullptr, GetText(f.note.row, "slug"), args.version);
    if (!old) return ErrorResult(old.error());
    // The note is dropped and named as missing, so its current text is never passed off as the
    // version asked for.
    if (!*old) {
      missing.push_back(GetText(f.note.row, "slug"));
      found.clear();
      warnings = OfflineWarning(env);
    } else {
      // Only the copied members are overwritten; slug, space and members such as review_after
      // remain those of the current note.
      for (auto& [name, value] : (*old)->items()) f.note.row[name] = value;
    }
  }

  const bool with_links = args.with_links.value_or(true);
  const int64_t budget = GetBudget(env);
  int64_t total = 0;
  base::json::Value notes = base::json::Value::array();
  base::json::Value deferred = base::json::Value::array();
  std::string blocks;
  for (const Found& f : found) {
    // Characters are counted, not bytes, so a body of 1500 two-byte letters costs 1500.
    const int64_t size = static_cast<int64_t>(base::RuneCount(GetText(f.note.row, "body")));
    // While nothing has been counted a note passes whatever its size, so one that exceeds the
    // budget alone can still be read. With 8000 characters and bodies of 6000, 3000 and 1500, the
    // second would make 9000 and is deferred, while the third makes 7500 and fits.
    if (total != 0 && total + size > budget) {
      deferred.push_back(GetText(f.note.row, "slug"));
      // Going on rather than stopping lets smaller notes later in the list use the room left.
      continue;
    }
    const replica::Space* space = f.space ? &*f.space : nullptr;
    notes.push_back(NoteView(c, env, space, with_links, f.note));
    blocks += (blocks.empty() ? "" : "\n") + NoteBlock(f.note, space);
    total += size;
  }

  std::string text = HeaderLine(env);
  if (!blocks.empty()) text += "\n\n" + blocks;
  while (text.ends_with('\n')) text.pop_back();
  // The missing and deferred lists are there even when empty; warnings appear only when there are
  // some.
  base::json::Value answer = {{"notice", kMemoryNotice},
                              {"notes", std::move(notes)},
                              {"missing", std::move(missing)},
                              {"deferred", std::move(deferred)}};
  if (!warnings.empty()) answer["warnings"] = std::move(warnings);
  ToolResult r = JSONResult(std::move(answer));
  // Set after JSONResult so that the text holds the header and note blocks, while the structured
  // answer keeps the JSON.
  r.text = std::move(text);
  return r;
}

}  // namespace kavro::memtools
