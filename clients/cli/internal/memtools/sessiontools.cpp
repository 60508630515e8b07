// The tools that tell an agent where it stands: kavro_whoami, memory_context and memory_spaces.
#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "cache/cache.h"
#include "gitinfo/gitinfo.h"
#include "memtools/internal/tools.h"
#include "replica/store.h"

namespace kavro::memtools {
namespace {

// Stands in for an id that the stored identity lacks, so those fields hold a UUID string and not
// an empty one or null.
constexpr std::string_view kNilUUID = "00000000-0000-0000-0000-000000000000";

// The arguments of memory_context. All are optional: an empty value, or a budget of zero or less,
// means not given, and the environment or a default fills in.
struct ContextArgs {
  std::string cwd;
  std::vector<std::string> git_remotes;
  std::string branch;
  std::string issue;
  std::string prompt;
  std::string space;
  int64_t budget_tokens = 0;
};

// Turns an empty string into JSON null, so that the answer tells a missing value apart from real
// text.
base::json::Value TextOrNull(const std::string& s) {
  return s.empty() ? base::json::Value() : base::json::Value(s);
}

std::string OrNil(const std::string& id) { return id.empty() ? std::string(kNilUUID) : id; }

// The write space is null when the session has none, while detail and candidates are left out
// altogether when empty.
base::json::Value SpacesJSON(const Session& s) {
  base::json::Value read = base::json::Value::array();
  for (const replica::Space& r : s.read) read.push_back(SpaceRef(r));
  base::json::Value resolution = {{"reason", s.reason}};
  if (!s.detail.empty()) resolution["detail"] = s.detail;
  if (!s.candidates.empty()) resolution["candidates"] = s.candidates;
  return {{"write", s.write ? SpaceRef(*s.write) : base::json::Value()},
          {"read", std::move(read)},
          {"resolution", std::move(resolution)}};
}

// One index block per read space, sharing the entries that the context text showed.
base::Result<base::json::Value> IndexBlocks(const base::Cancel& c, const Env& env,
                                            const replica::SpaceIndex& index, const Session& s,
                                            int64_t to_show) {
  // Decides whether the personal space is shown in full. When writes go elsewhere, or nowhere,
  // only its user and feedback entries are listed below.
  const bool writes_personal = s.write && s.write->key == startctx::kPersonal;
  base::json::Value blocks = base::json::Value::array();
  for (const replica::Space& space : s.read) {
    base::Result<std::vector<base::json::Value>> entries = IndexEntries(c, env, index, space, "");
    if (!entries) return base::Fail(entries.error());
    // The filter runs before the counting, so the entries it removes don't appear in "omitted"
    // either.
    if (space.key == startctx::kPersonal && !writes_personal) {
      std::erase_if(*entries, [](const base::json::Value& e) {
        return e["type"] != "user" && e["type"] != "feedback";
      });
    }
    // The allowance is used up space by space in read order. With 5 to show and spaces of 3 and 4
    // entries, the first shows 3 and omits 0, the second shows 2 and omits 2. A later space then
    // gets an empty list with all its entries counted as omitted.
    const int64_t shown = std::min<int64_t>(to_show, static_cast<int64_t>(entries->size()));
    to_show -= shown;
    base::json::Value list = base::json::Value::array();
    // Moving entries out leaves the vector's size as it was, so the omitted count below is still
    // right.
    for (int64_t i = 0; i < shown; ++i) list.push_back(std::move((*entries)[i]));
    blocks.push_back({{"space", space.qualified},
                      {"entries", std::move(list)},
                      {"omitted", static_cast<int64_t>(entries->size()) - shown}});
  }
  return blocks;
}

// The notes the context text shows ("key/slug: reason"), as note views; notes no longer found
// are passed over.
base::json::Value ChosenNotes(const base::Cancel& c, const Env& env,
                              const replica::SpaceIndex& index,
                              const std::vector<std::string>& chosen) {
  base::json::Value notes = base::json::Value::array();
  for (std::string_view line : chosen) {
    const size_t colon = line.find(": ");
    // Without a colon the position is npos, which makes substr take the whole line, and the reason
    // stays empty.
    const std::string_view left = line.substr(0, colon);
    const std::string_view reason =
        colon == std::string_view::npos ? std::string_view() : line.substr(colon + 2);
    // Splits at the last slash because a key can hold one itself: "beta/notes/beta-release" gives
    // the key "beta/notes" and the slug "beta-release".
    const size_t slash = left.rfind('/');
    if (slash == std::string_view::npos) continue;
    const replica::Space* space = index.ByKey(left.substr(0, slash));
    if (!space) continue;
    base::Result<replica::RowView> note =
        env.store->NoteBySlug(c, space->row.id, left.substr(slash + 1));
    if (!note) continue;
    notes.push_back({{"reason", reason}, {"note", NoteView(c, env, space, false, *note)}});
  }
  return notes;
}

}  // namespace

// Answers from the identity stored in the replica. It takes no arguments and checks no scope, so
// it works for a token that may not read memory.
ToolResult Whoami(const base::Cancel& c, const Env& env) {
  const replica::Identity id = env.store->Identity(c);
  base::json::Value answer = {{"actor_type", "agent"},
                              {"actor_id", OrNil(id.agent_id)},
                              {"org_id", OrNil(id.personal_org_id)},
                              {"owner_account_id", OrNil(id.account_id)},
                              {"scopes", Scopes(c, env)},
                              {"credential", "agent_token"},
                              {"client_id", "kavro-cli"},
                              {"machine_id", TextOrNull(id.machine_id)}};
  // If the orgs can't be read, the "orgs" field is missing; an empty list means that the read
  // worked and found none.
  if (base::Result<std::vector<replica::Org>> orgs = env.store->Orgs(c)) {
    base::json::Value list = base::json::Value::array();
    for (const replica::Org& o : *orgs) {
      // A stored role comes first, then the guest flag; with neither, the role is "member".
      const std::string role = !o.role.empty() ? o.role : o.guest ? "guest" : "member";
      list.push_back({{"id", o.id},
                      {"slug", o.slug},
                      {"name", o.name},
                      {"kind", o.kind.empty() ? "team" : o.kind},
                      {"role", role}});
    }
    answer["orgs"] = std::move(list);
  }
  return JSONResult(std::move(answer));
}

// Builds one request from the environment and the arguments, then uses it twice: startctx::Build
// makes the text, and SessionFromRequest finds the spaces for the signed handle. Any change to the
// request must therefore come before both calls, or the text and the handle could disagree on the
// space.
ToolResult MemoryContext(const base::Cancel& c, const Env& env, std::string_view raw) {
  ContextArgs args;
  if (auto p = Decode(raw, {{"cwd", &args.cwd},
                            {"git_remotes", &args.git_remotes},
                            {"branch", &args.branch},
                            {"issue", &args.issue},
                            {"prompt", &args.prompt},
                            {"space", &args.space},
                            {"budget_tokens", &args.budget_tokens}})) {
    return ErrorResult(*p);
  }
  // Arguments are decoded first, so malformed ones are reported even when the scope is missing as
  // well.
  if (auto p = NeedScope(c, env, {"memory:read"})) return ErrorResult(*p);
  base::Result<replica::SpaceIndex> index = SpaceIndexOf(c, env);
  if (!index) return Internal(index.error());

  const std::string client = ClientOr(env);
  startctx::Request req =
      startctx::NewRequestCtx(env.git, client, args.cwd.empty() ? env.cwd : args.cwd);
  if (!args.branch.empty()) req.branch = args.branch;
  if (!args.git_remotes.empty()) {
    // Remotes that were passed in replace those of the folder and don't add to them. Any that
    // normalize to nothing are dropped, so the list can end up empty.
    req.remotes.clear();
    for (const std::string& r : args.git_remotes) {
      if (std::string n = gitinfo::NormalizeRemote(r); !n.empty()) req.remotes.push_back(n);
    }
  }
  // Set before the argument is looked at, so that an explicit space, resolved below, takes the
  // place of the override.
  req.space = env.space_override;
  req.lang = env.lang;
  if (!args.space.empty()) {
    OrProblem<replica::Space> space = ResolveSelector(*index, args.space);
    if (!space) return ErrorResult(space.error());
    // The request names a space by its key. Going on with an empty one would look like no choice
    // at all and let the folder decide, so the call stops here.
    if (space->key.empty()) {
      return ErrorResult(MakeProblem("Space not found", 404, "space_not_found",
                                     "The space is archived or not synced yet."));
    }
    req.space = space->key;
  }
  // Zero or a negative budget means 4000 tokens. A client whose budget isn't counted in tokens
  // gets two units for each: a budget of 1000 becomes a limit of 2000.
  const int64_t b = args.budget_tokens > 0 ? args.budget_tokens : 4000;
  req.limit = startctx::BudgetFor(client).unit == startctx::kUnitTokens ? b : 2 * b;

  base::Result<startctx::SessionContext> built = startctx::Build(c, env.store->cache(), req);
  if (!built) return Internal(built.error());
  ResolvedSession rs = SessionFromRequest(c, env, req, *index);
  Session& s = rs.session;
  // Done before signing, so that the handle carries "explicit" and the selector as the caller
  // typed it, and later calls see the same reason.
  if (!args.space.empty()) {
    s.reason = "explicit";
    s.detail = args.space;
  }
  base::Result<SignedContext> handle = SignContext(c, env, s);
  if (!handle) return Internal(handle.error());

  base::json::Value warnings = base::json::Value::array();
  // Notices about the folder don't matter once the caller has named a space and it was found for
  // writing. In all other cases they are kept, ahead of the offline warnings.
  if (!(s.reason == "explicit" && s.write)) warnings = std::move(rs.notices);
  for (base::json::Value& w : OfflineWarning(env)) warnings.push_back(std::move(w));
  // Passes on how many index entries the text showed, so the blocks together list no more than
  // that.
  base::Result<base::json::Value> blocks = IndexBlocks(c, env, *index, s, built->index_shown);
  if (!blocks) return Internal(blocks.error());

  // An issue given by the caller wins over the one read from the branch name.
  std::string issue = req.branch.empty() ? "" : gitinfo::TaskKey(req.branch);
  if (!args.issue.empty()) issue = args.issue;
  ToolResult r = JSONResult({
      {"notice", kMemoryNotice},
      {"context_id", handle->id},
      {"context_expires_at", base::FormatRFC3339(handle->expires)},
      {"spaces", SpacesJSON(s)},
      {"signals", {{"branch", TextOrNull(req.branch)}, {"issue", TextOrNull(issue)}}},
      {"index", std::move(*blocks)},
      {"notes", ChosenNotes(c, env, *index, built->notes)},
      {"omitted", {{"notes", 0}, {"index_entries", built->index_total - built->index_shown}}},
      {"warnings", std::move(warnings)},
      {"budget",
       {{"unit", built->budget.unit}, {"limit", built->budget.limit}, {"used", built->used}}},
  });
  // The agent reads the built context as text, while the JSON stays as the structured part of the
  // result.
  r.text = built->text;
  return r;
}

// Lists the spaces with their policies and bindings. Archived ones and any others that aren't
// active are skipped unless include_archived is set.
ToolResult MemorySpaces(const base::Cancel& c, const Env& env, std::string_view raw) {
  bool include_archived = false;
  if (auto p = Decode(raw, {{"include_archived", &include_archived}})) return ErrorResult(*p);
  if (auto p = NeedScope(c, env, {"memory:read"})) return ErrorResult(*p);
  base::Result<replica::SpaceIndex> index = SpaceIndexOf(c, env, replica::NoteCounts::kCount);
  if (!index) return Internal(index.error());
  const replica::Identity me = env.store->Identity(c);
  base::Result<std::vector<replica::RowView>> bindings = env.store->Rows(c, "memory_binding", "");

  std::string default_space;
  base::json::Value spaces = base::json::Value::array();
  for (const replica::Space& space : index->List()) {
    const base::json::Value& row = space.row.row;
    if (space.Status() != "active" && !include_archived) continue;
    // Set only for a space that passed the status filter, so the default is one of the spaces
    // listed.
    if (space.key == startctx::kPersonal) default_space = space.qualified;
    base::json::Value bound = base::json::Value::array();
    // A failed read of the bindings gives empty lists and not an error. The conditional yields a
    // temporary vector that lives as long as the loop, so the reference stays valid.
    for (const replica::RowView& b : bindings ? *bindings : std::vector<replica::RowView>{}) {
      if (GetText(b.row, "space_id") != space.row.id) continue;
      const std::string kind = GetText(b.row, "kind");
      base::json::Value machine;
      if (kind == "folder") {
        // A folder path means something only on its own machine, so folder bindings of other
        // machines are left out. Bindings of other kinds are kept, with a null machine.
        if (GetText(b.row, "machine_id") != me.machine_id) continue;
        machine = me.machine_name;
      }
      const base::json::Value* pattern = Get(b.row, "pattern");
      bound.push_back({{"kind", kind},
                       {"pattern", pattern ? *pattern : base::json::Value()},
                       {"machine", std::move(machine)}});
    }
    // These fields may be missing from the row. The lookups then give null pointers, which become
    // null, an empty array, false and a null parent below; a value of the wrong type in the middle
    // two is treated the same way.
    const base::json::Value* description = Get(row, "description");
    const base::json::Value* auto_accept = Get(row, "auto_accept_types");
    const base::json::Value* read_only = Get(row, "agents_read_only");
    const replica::Space* parent = index->ByID(GetText(row, "parent_id"));
    spaces.push_back({
        {"id", space.row.id},
        {"org", space.org.slug},
        {"org_name", space.org.name},
        {"guest", space.org.guest},
        {"slug", space.Slug()},
        {"name", space.Name()},
        {"kind", space.Kind()},
        {"description", description ? *description : base::json::Value()},
        {"access", space.access.empty() ? "read" : space.access},
        {"write_policy", GetText(row, "write_policy")},
        {"auto_accept_types",
         auto_accept && auto_accept->is_array() ? *auto_accept : base::json::Value::array()},
        {"agents_read_only", read_only && read_only->is_boolean() && read_only->get<bool>()},
        {"parent", parent ? base::json::Value(parent->qualified) : base::json::Value()},
        {"status", space.Status()},
        {"note_count", space.note_count},
        {"bindings", std::move(bound)},
    });
  }
  // Without a listed personal space the first listed one becomes the default. With no spaces at
  // all the default stays empty.
  if (default_space.empty() && !spaces.empty()) {
    default_space = Str(spaces[0]["org"]) + "/" + Str(spaces[0]["slug"]);
  }
  return JSONResult({{"default_space", default_space}, {"spaces", std::move(spaces)}});
}

}  // namespace kavro::memtools
