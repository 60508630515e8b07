// project_create and project_link_folder: a project of the person's own organisation, and the
// folders and repositories that lead to a project.
#include <nlohmann/json.hpp>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "gitinfo/gitinfo.h"
#include "tracker/text.h"
#include "tracktools/internal/read.h"
#include "tracktools/internal/write.h"

namespace kavro::tracktools {
namespace {

using Value = base::json::Value;
using trackview::Str;

constexpr std::string_view kNoSpace = "00000000-0000-0000-0000-000000000000";

// The project's memory space; "" while it has none.
std::string SpaceOf(const trackview::Project& p) {
  // A project row can hold the kNoSpace id in place of a missing one, and both come out as "".
  // BindFolder therefore needs one empty() test to know that there is no space to bind to.
  std::string space = Str(p.row.row, "memory_space_id");
  return space == kNoSpace ? "" : space;
}

// The comparison is exact, so callers pass remotes in the normalized form that RemotesOf produces,
// such as github.com/acme/app. Entries that are not strings are skipped.
bool Lists(const trackview::Project& p, std::string_view remote) {
  for (const Value& r : trackview::List(p.row.row, "git_remotes")) {
    if (r.is_string() && r.get<std::string_view>() == remote) return true;
  }
  return false;
}

// The other project of the snapshot that lists the remote; none.
const trackview::Project* ListedElsewhere(const trackview::Snapshot& snap,
                                          const trackview::Project& p, std::string_view remote) {
  // The project itself is left out by id, so a remote it already lists is no conflict. Projects of
  // every organisation in the snapshot are searched, and the first one that lists the remote is
  // returned.
  for (const trackview::Project* other : snap.projects) {
    if (other->row.id != p.row.id && Lists(*other, remote)) return other;
  }
  return nullptr;
}

// Writes one memory_binding row in the project's organisation. The caller passes the same `queued`
// to each call, and a problem leaves it as it was.
std::optional<Problem> QueueBinding(const base::Cancel& c, const Env& env,
                                    const trackview::Project& p, Value data, bool& queued) {
  OrProblem<WriteOutcome> written = TrackerWrite(
      c, env,
      {.org_id = p.row.org_id, .model = "memory_binding", .op = "insert", .data = std::move(data)});
  if (!written) return std::move(written.error());
  // One queued write among several is enough to make the whole answer "queued"; a later write that
  // was applied must not reset it.
  queued = queued || written->queued;
  return std::nullopt;
}

// The ids of the snapshot's projects in the organisation, archived ones included.
struct Taken {
  // std::less<> lets a lookup take a string_view without building a string first.
  std::set<std::string, std::less<>> keys, slugs;
};

Taken TakenIn(const trackview::Snapshot& snap, std::string_view org) {
  Taken taken;
  for (const trackview::Project* p : snap.projects) {
    // Keys and slugs need to be free only within one organisation: a project APP elsewhere does
    // not stop the personal organisation from having its own APP.
    if (p->row.org_id != org) continue;
    taken.keys.insert(p->Key());
    taken.slugs.insert(p->Slug());
  }
  return taken;
}

// Both early returns of ProjectCreate answer through here, with the same four fields as a real
// creation, so that a caller can read `project` and `bound` without first looking at `status`.
Value ExistsAnswer(const trackview::Snapshot& snap, const trackview::Project& p, Value bound) {
  return {{"status", "exists"},
          {"created", false},
          {"project", ProjectSummary(snap, p)},
          {"bound", std::move(bound)}};
}

Problem KeyTaken(std::string_view key) {
  return MakeProblem("Key taken", 409, "already_exists",
                     "Use that project (project_get) or pass another key.",
                     {{"what", "project"}, {"field", "key"}, {"current", key}});
}

// ProjectCreate hands this to WaitRow after an applied insert. BindFolder queues no binding for a
// project without a space, so the row is of use for linking only once the id is there.
bool HasSpace(const Value& row) {
  const Value* space = trackview::Field(row, "memory_space_id");
  return space && space->is_string() && !space->get<std::string_view>().empty();
}

Value TextList(const std::vector<std::string>& texts) {
  Value list = Value::array();
  for (const std::string& t : texts) list.push_back(t);
  return list;
}

// The folder a `cwd` argument names: as given when absolute, else made absolute against the
// session folder as the protected-folder check saw it.
std::string FolderArg(const Env& env, std::string_view tool, std::string_view args,
                      const std::string& cwd) {
  // An empty `cwd` stays empty, which leaves the default to the caller. A relative one goes
  // through ArgPaths so that the folder bound is the same one the check looked at.
  if (cwd.empty() || cwd.starts_with('/')) return cwd;
  return ArgPaths(tool, CallArgs(args), env.cwd).cwd;
}

}  // namespace

// Builds a key of two to five capitals from the initials of the slug's words: memory-sync-daemon
// gives MSD. Words that start with a digit add nothing. If the key is in `taken`, variants with a
// last letter A to Z are tried. With an empty `taken` the result always has a value, which
// ProjectCreate relies on when it reports a taken key.
std::optional<std::string> KeyFrom(std::string_view name,
                                   const std::set<std::string, std::less<>>& taken) {
  const std::string slug = tracker::Slug(name);
  const std::vector<std::string> words = base::Split(slug, "-");
  std::string key;
  for (const std::string& word : words) {
    if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') key.push_back(word[0] - 'a' + 'A');
  }
  // Fewer than two initials say too little, so all letters of the slug are used instead.
  // "Payments" has the one initial P and becomes PAYMENTS; "2024 plan" also has only P and becomes
  // PLAN.
  if (key.size() < 2) {
    key.clear();
    for (char ch : slug) {
      if (ch >= 'a' && ch <= 'z') key.push_back(ch - 'a' + 'A');
    }
  }
  // A single word is cut to three letters, PAYMENTS to PAY, while several words may keep up to
  // five: PLAN stays whole and ABCDEF becomes ABCDE. Padding comes last, so "x" gives XX, and so
  // does a name without letters.
  if (key.size() > 3 && words.size() == 1) key.resize(3);
  if (key.size() > 5) key.resize(5);
  while (key.size() < 2) key.push_back('X');
  if (!taken.contains(key)) return key;
  constexpr int kVariants = 26;
  for (int i = 0; i < kVariants; ++i) {
    // Cutting to four letters first keeps the variant within five: PAY becomes PAYA, but ABCDE
    // becomes ABCDA.
    std::string variant = key.substr(0, 4) + static_cast<char>('A' + i % kVariants);
    if (!taken.contains(variant)) return variant;
  }
  return std::nullopt;
}

// Expects the key already chosen for the project, because a slug shorter than two characters is
// replaced by that key in lower case: "x" with key XX gives xx.
std::string SlugFor(std::string_view name, std::string_view key,
                    const std::set<std::string, std::less<>>& taken) {
  std::string slug = tracker::Slug(name);
  if (slug.size() < 2) slug = base::ToLowerASCII(key);
  // The plain slug "personal" is never handed out. The replacement comes before the lookup in
  // `taken`, so a second such project gets personal-project-2.
  if (slug == "personal") slug = "personal-project";
  if (!taken.contains(slug)) return slug;
  // The unnumbered slug counts as the first, so numbering starts at 2. The set is finite, so a
  // free number is found: with payments and payments-2 taken, the result is payments-3.
  for (int n = 2;; ++n) {
    std::string numbered = slug + "-" + std::to_string(n);
    if (!taken.contains(numbered)) return numbered;
  }
}

// Remotes given by the caller replace detection altogether: if none of them survives normalizing,
// the result is empty and the folder's repository is still not consulted. Order and duplicates are
// kept, and BindFolder deals with the duplicates.
std::vector<std::string> RemotesOf(const Env& env, std::string_view folder,
                                   const std::vector<std::string>& given) {
  std::vector<std::string> remotes;
  if (!given.empty()) {
    for (const std::string& r : given) {
      std::string normalized = gitinfo::NormalizeRemote(r);
      if (!normalized.empty()) remotes.push_back(std::move(normalized));
    }
    return remotes;
  }
  if (folder.empty()) return remotes;
  for (std::string& r : gitinfo::DetectCtx(env.git, folder).NormalizedRemotes()) {
    if (!r.empty()) remotes.push_back(std::move(r));
  }
  return remotes;
}

// Remotes take precedence: the folder itself is bound only when there are none. `bound` lists what
// was asked for, even where nothing had to be queued. The first problem ends the call, and
// bindings written before it are not taken back.
OrProblem<Bound> BindFolder(const base::Cancel& c, const Env& env, const trackview::Snapshot& snap,
                            const trackview::Project& p, std::string_view folder,
                            const std::vector<std::string>& remotes) {
  // Remembering is local to this machine and needs no memory space, so it also works for a project
  // that is still queued. Its result is dropped on purpose: a failure here does not stop the
  // bindings.
  if (!folder.empty()) (void)trackview::RememberFolder(c, *env.store, folder, p.row.id);
  const std::string space = SpaceOf(p);
  Bound out{.bound = Value::array()};
  // A remote named twice in one call is bound once.
  std::set<std::string, std::less<>> queued_remotes;
  for (const std::string& remote : remotes) {
    if (const trackview::Project* other = ListedElsewhere(snap, p, remote)) {
      return tl::unexpected(MakeProblem("Bound to another project", 409, "already_exists",
                                        "Tell the person which project it is bound to.",
                                        {{"what", "binding"}, {"project", other->Qualified()}}));
    }
    out.bound.push_back(remote);
    // The order of the tests matters: a remote enters queued_remotes only when it is about to be
    // written. For x, lib, x with lib already listed by the project, `bound` gets three entries
    // but only x is queued, once.
    if (Lists(p, remote) || space.empty() || !queued_remotes.insert(remote).second) continue;
    Value data = {{"space_id", space}, {"kind", "git_remote"}, {"pattern", remote}};
    if (auto problem = QueueBinding(c, env, p, std::move(data), out.queued)) {
      return tl::unexpected(std::move(*problem));
    }
  }
  if (!remotes.empty() || folder.empty()) return out;
  out.bound.push_back(folder);
  // A path means something on one machine only, so a folder binding must carry the machine id.
  // Without that id or a memory space nothing is queued, though the folder is still reported as
  // bound.
  const std::string& machine = snap.me.machine_id;
  if (machine.empty() || space.empty()) return out;
  Value data = {{"space_id", space},
                {"kind", "folder"},
                {"pattern", base::path::Clean(folder)},
                {"machine_id", machine}};
  if (auto problem = QueueBinding(c, env, p, std::move(data), out.queued)) {
    return tl::unexpected(std::move(*problem));
  }
  return out;
}

// Looks for a project that the folder or its remotes already lead to, and only then picks a key
// and slug and inserts the row. Linking comes last, because BindFolder needs the new project's row
// from a fresh snapshot.
ToolResult ProjectCreate(const base::Cancel& c, const Env& env, std::string_view args) {
  std::string name, given_key, cwd, idempotency_key;
  std::optional<std::string> description;
  std::optional<bool> link_folder;
  std::vector<std::string> git_remotes;
  OrProblem<OpenedWrite> opened =
      OpenWrite(c, env,
                {.decoded = Decode(args, {{"name", &name},
                                          {"key", &given_key},
                                          {"description", &description},
                                          {"link_folder", &link_folder},
                                          {"cwd", &cwd},
                                          {"git_remotes", &git_remotes},
                                          {"idempotency_key", &idempotency_key}}),
                 .check = [&]() -> std::optional<Problem> {
                   if (!base::TrimWhiteSpace(name).empty()) return std::nullopt;
                   return MakeProblem("Invalid arguments", 422, "validation_failed",
                                      "Pass the name of the project.");
                 }});
  if (!opened) return ErrorResult(opened.error());
  // Points into `opened`, which therefore has to stay alive for the rest of the function.
  const trackview::Snapshot* snap = &opened->snap;
  const std::string trimmed(base::TrimWhiteSpace(name));
  const std::string personal = snap->me.personal_org_id;
  if (personal.empty()) {
    return ErrorResult(MakeProblem("Not signed in", 422, "validation_failed",
                                   "Sign this machine in to Kavro first (the Kavro app)."));
  }
  const bool link = link_folder.value_or(true);
  std::string folder = FolderArg(env, "project_create", args, cwd);
  // The session folder is the default only when linking. With link_folder false there is neither
  // detection nor binding, and the call creates a project even inside a repository that belongs to
  // another.
  if (folder.empty() && link) folder = env.cwd;
  const std::vector<std::string> remotes =
      link ? RemotesOf(env, folder, git_remotes) : std::vector<std::string>{};
  if (link) {
    const trackview::FolderMatch match = trackview::ForFolder(*snap, c, env.git, folder, remotes);
    // Only a match by remote counts here; a match of another kind falls through to BoundHere,
    // which asks about the folder itself. Either hit returns before anything is written.
    if (match.project && match.how == "git_remote") {
      return JSONResult(ExistsAnswer(*snap, *match.project, TextList(remotes)));
    }
    if (const trackview::Project* here = trackview::BoundHere(*snap, c, folder)) {
      return JSONResult(ExistsAnswer(*snap, *here, Value::array({base::path::Clean(folder)})));
    }
  }

  const Taken taken = TakenIn(*snap, personal);
  std::string key = given_key;
  if (key.empty()) {
    std::optional<std::string> free = KeyFrom(trimmed, taken.keys);
    // Reached when the key and its 26 variants are all taken. The call with an empty set yields
    // the key before variants, so the problem names PAY and not PAYZ.
    if (!free) return ErrorResult(KeyTaken(*KeyFrom(trimmed, {})));
    key = std::move(*free);
  } else if (taken.keys.contains(key)) {
    return ErrorResult(KeyTaken(key));
  }
  Value data = {{"key", key}, {"slug", SlugFor(trimmed, key, taken.slugs)}, {"name", trimmed}};
  if (description) data["description"] = *description;
  OrProblem<WriteOutcome> written =
      TrackerWrite(c, env,
                   {.org_id = personal,
                    .model = "project",
                    .op = "insert",
                    .data = std::move(data),
                    .idempotency_key = Key("project_create", idempotency_key)});
  if (!written) return ErrorResult(written.error());
  const std::string id = WrittenID(*written);
  // Only an applied insert is waited for; a queued one goes on at once and is linked without a
  // memory space.
  if (!written->queued) WaitRow(c, env, "project", id, HasSpace);

  // The first snapshot was loaded before the insert and cannot contain the new project, so the
  // row, its space and the remotes of other projects are read again.
  OrProblem<trackview::Snapshot> now = LoadSnapshot(c, env);
  if (!now) return ErrorResult(now.error());
  const trackview::Project* project = now->ProjectByID(id);
  if (!project) {
    return ErrorResult(MakeProblem("Local error", 500, "internal_error",
                                   "The project is not in the replica; retry project_list."));
  }
  Value bound = Value::array();
  if (link && (!folder.empty() || !remotes.empty())) {
    OrProblem<Bound> b = BindFolder(c, env, *now, *project, folder, remotes);
    if (!b) return ErrorResult(b.error());
    bound = std::move(b->bound);
  }
  // `status` speaks of the project row alone; whether its bindings were queued does not enter into
  // it.
  return JSONResult({{"status", written->queued ? "queued" : "created"},
                     {"created", true},
                     {"project", ProjectSummary(*now, *project)},
                     {"bound", std::move(bound)}});
}

// Answers "unchanged" when the folder already leads to the project and there is nothing to bind,
// and otherwise leaves the work to BindFolder.
ToolResult ProjectLinkFolder(const base::Cancel& c, const Env& env, std::string_view args) {
  std::string ref, cwd, idempotency_key;
  std::vector<std::string> git_remotes;
  OrProblem<OpenedWrite> opened =
      OpenWrite(c, env,
                {.decoded = Decode(args, {{"project", &ref},
                                          {"cwd", &cwd},
                                          {"git_remotes", &git_remotes},
                                          {"idempotency_key", &idempotency_key}}),
                 .names = WriteNames::kProject,
                 .ref = ref,
                 .read_only_refused = false});
  if (!opened) return ErrorResult(opened.error());
  const trackview::Snapshot* snap = &opened->snap;
  const trackview::Project& project = *opened->project;

  std::string folder = FolderArg(env, "project_link_folder", args, cwd);
  // Remotes given without a `cwd` are bound by themselves; falling back to the session folder here
  // would tie an unrelated folder to the project.
  if (folder.empty() && git_remotes.empty()) folder = env.cwd;
  const std::vector<std::string> remotes = RemotesOf(env, folder, git_remotes);
  const trackview::FolderMatch match = trackview::ForFolder(*snap, c, env.git, folder, remotes);
  // A folder that is merely remembered for this project does not settle the matter if there are
  // remotes: those may still need binding, so the call goes on to BindFolder.
  if (match.project && match.project->row.id == project.row.id &&
      (match.how == "git_remote" || remotes.empty())) {
    // A match by remote says nothing about whether this folder was remembered before, so it is
    // remembered here too.
    if (!folder.empty()) (void)trackview::RememberFolder(c, *env.store, folder, project.row.id);
    return JSONResult({{"project", ProjectSummary(*snap, project)},
                       {"bound", remotes.empty() ? Value::array({folder}) : TextList(remotes)},
                       {"status", "unchanged"}});
  }
  OrProblem<Bound> bound = BindFolder(c, env, *snap, project, folder, remotes);
  if (!bound) return ErrorResult(bound.error());
  // "bound" means that no write was left in the queue, which includes the case where no write was
  // needed.
  return JSONResult({{"project", ProjectSummary(*snap, project)},
                     {"bound", std::move(bound->bound)},
                     {"status", bound->queued ? "queued" : "bound"}});
}

}  // namespace kavro::tracktools
