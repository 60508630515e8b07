/*
 * Works out in memory what connecting a client would do to its configuration files. A planner
 * checks its options, loads each file, runs an edit on the bytes read and collects the resulting
 * Change in a Plan. The Change keeps the edit, so that it can run again on newer bytes. State
 * recorded by an earlier connection decides whether an unchanged clean-up is still listed and
 * whether it may delete the file. Undo goes the other way and picks the removal by file kind.
 */
#include "connect/plan.h"

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "connect/connect.h"
#include "connect/edits_internal.h"
#include "connect/state.h"
#include "fsutil/fsutil.h"

namespace kavro::connect {

namespace {

// Reads through the resolved path, so a linked file is edited at its target, while display keeps
// the path as given. A missing file and an empty one both give an empty before; only existed tells
// them apart.
base::Result<Change> Load(std::string_view path, std::string_view home, std::string_view kind,
                          mode_t perm) {
  base::Result<std::string> target = fsutil::ResolveTarget(path);
  if (!target) return base::Fail(target.error());
  base::Result<std::optional<std::string>> data = fsutil::ReadIfExists(*target);
  if (!data) return base::Fail(data.error());
  Change change;
  change.path = std::move(*target);
  change.display = Display(path, home);
  change.kind = std::string(kind);
  change.existed = data->has_value();
  change.before = data->value_or("");
  change.perm = perm;
  return change;
}

Redo JSONEdit(ObjectEdit edit) {
  // The closure owns the edit, because Change keeps it as redo after the planner has returned.
  // JSON edits have no facts to record, so their meta is empty.
  return [edit = std::move(edit)](std::string_view before) -> base::Result<Edited> {
    base::Result<std::string> bytes = EditJSON(before, edit);
    if (!bytes) return base::Fail(bytes.error());
    return Edited{std::move(*bytes), {}};
  };
}

// A planned change and whether it belongs in the plan.
struct HooksChange {
  Change change;
  bool in_plan;
};

// HooksFile plans the removal of old hooks from a JSON hooks file. The file joins the plan when
// that changes it, or when the state already records it.
base::Result<HooksChange> HooksFile(std::string_view path, const Options& o,
                                    std::string_view kind) {
  base::Result<Change> change = Load(path, o.home, kind, 0644);
  if (!change) return base::Fail(change.error());
  // The state is keyed by resolved path, so the lookup has to use change->path; the path as given
  // would miss a linked file.
  const FileState* known = o.Known(change->path);
  change->drop = true;
  // Without a record, or with one saying the file was there before, an emptied file is kept and
  // written as an empty object.
  change->delete_if_empty = known && !known->existed;
  if (base::Status st = change->Edit(JSONEdit(RemoveHooks)); !st) return base::Fail(st.error());
  // Has to be computed before change is moved from below. A recorded file without old hooks joins
  // unchanged, so that its drop flag can still take it off the connection's list.
  const bool in_plan = change->Changed() || known;
  return HooksChange{std::move(*change), in_plan};
}

base::Status AddHooksFile(Plan& plan, std::string_view path, const Options& o,
                          std::string_view kind) {
  base::Result<HooksChange> hooks = HooksFile(path, o, kind);
  if (!hooks) return base::Fail(hooks.error());
  if (hooks->in_plan) plan.files.push_back(std::move(hooks->change));
  return {};
}

// Unlike AddHooksFile, this lists the file even when the edit changes nothing; Plan::Changes
// leaves such files out. On failure the plan is not touched.
base::Status AddEdited(Plan& plan, std::string_view path, const Options& o, std::string_view kind,
                       mode_t perm, Redo edit) {
  base::Result<Change> change = Load(path, o.home, kind, perm);
  if (!change) return base::Fail(change.error());
  if (base::Status st = change->Edit(std::move(edit)); !st) return st;
  plan.files.push_back(std::move(*change));
  return {};
}

Plan NewPlan(std::string_view client, std::string_view scope, std::string_view project) {
  Plan plan;
  plan.client = std::string(client);
  plan.scope = std::string(scope);
  plan.project = std::string(project);
  plan.id = ConnectionID(client, scope, project);
  return plan;
}

constexpr char kNoCommand[] = "no kavro command for MCP";

}  // namespace

// The result points into the caller's map, so it is valid only as long as that map and its entry
// are.
const FileState* Options::Known(std::string_view path) const {
  if (!known) return nullptr;
  auto it = known->find(path);
  return it == known->end() ? nullptr : &it->second;
}

// The edit starts from before, not after, so a second call replaces the first result instead of
// building on it. A failing edit returns before any field is set, which leaves the change as it
// was.
base::Status Change::Edit(Redo edit) {
  base::Result<Edited> edited = edit(before);
  if (!edited) return base::Fail(base::Wrap(display, edited.error()));
  after = std::move(edited->bytes);
  meta = std::move(edited->meta);
  redo = std::move(edit);
  Settle();
  return {};
}

// Clears the flag first, since a rerun on newer bytes may leave content where an earlier run
// planned a deletion. IsEmptyJSON also accepts blank text, so the existed test keeps a missing
// file from being planned as a deletion.
void Change::Settle() {
  delete_file = false;
  if (drop && delete_if_empty && existed && IsEmptyJSON(after)) {
    delete_file = true;
    after.clear();
  }
}

// The pointers lead into files, so they must not be used after files has grown or the plan is
// gone.
std::vector<const Change*> Plan::Changes() const {
  std::vector<const Change*> changed;
  for (const Change& change : files) {
    if (change.Changed()) changed.push_back(&change);
  }
  return changed;
}

std::string ConnectionID(std::string_view client, std::string_view scope,
                         std::string_view project) {
  return std::string(client) + "|" + std::string(scope) + "|" + std::string(project);
}

base::Result<Plan> PlanClaude(const Options& o) {
  if (o.bin.empty()) return base::Fail(kNoCommand);
  std::string settings, mcp;
  mode_t mcp_perm = 0600;
  // Stays empty in the user scope even when o.project is set, so the id is claude-code|user|
  // whatever the project folder.
  std::string project;
  if (o.scope == "user") {
    if (o.home.empty()) return base::Fail("home folder is unknown");
    settings = base::path::Join(o.home, ".claude", "settings.json");
    mcp = base::path::Join(o.home, ".claude.json");
  } else if (o.scope == "project") {
    if (o.project.empty()) return base::Fail("project folder is unknown");
    project = o.project;
    settings = base::path::Join(o.project, ".claude", "settings.json");
    mcp = base::path::Join(o.project, ".mcp.json");
    mcp_perm = 0644;
  } else {
    return base::Fail("unknown scope " + base::Quote(o.scope) + " (project or user)");
  }
  Plan plan = NewPlan("claude-code", o.scope, project);
  if (base::Status st = AddHooksFile(plan, settings, o, "claude-settings"); !st) {
    return base::Fail(st.error());
  }
  // Captures bin by value, because the lambda lives on in Change::redo and must not depend on the
  // options still existing.
  auto ensure = [bin = o.bin](jsonedit::Object& root) {
    return EnsureMCP(root, bin, "claude-code");
  };
  if (base::Status st = AddEdited(plan, mcp, o, "claude-mcp", mcp_perm, JSONEdit(ensure)); !st) {
    return base::Fail(st.error());
  }
  return plan;
}

base::Result<Plan> PlanDesktop(const Options& o) {
  if (o.bin.empty()) return base::Fail(kNoCommand);
  if (o.desktop_config.empty()) return base::Fail("the Claude Desktop config file is unknown");
  Plan plan = NewPlan("claude-desktop", "user", "");
  auto ensure = [bin = o.bin](jsonedit::Object& root) { return EnsureDesktopMCP(root, bin); };
  if (base::Status st = AddEdited(plan, o.desktop_config, o, "desktop-mcp", 0600, JSONEdit(ensure));
      !st) {
    return base::Fail(st.error());
  }
  return plan;
}

base::Result<Plan> PlanCodex(const Options& o) {
  if (o.bin.empty()) return base::Fail(kNoCommand);
  if (o.codex_home.empty()) return base::Fail("Codex folder is unknown");
  Plan plan = NewPlan("codex", "user", "");
  // AddEdited does not fit here: the edit needs the recorded meta, which can be looked up only
  // with the resolved path that Load returns.
  base::Result<Change> config =
      Load(base::path::Join(o.codex_home, "config.toml"), o.home, "codex-config", 0600);
  if (!config) return base::Fail(config.error());
  const FileState* known = o.Known(config->path);
  // Copies the recorded meta, so a rerun on newer bytes starts from the same facts as the first
  // run.
  Redo edit = [bin = o.bin, recorded = known ? known->meta : Meta()](
                  std::string_view before) -> base::Result<Edited> {
    base::Result<CodexEdit> edited = ConnectCodexConfig(before, bin, recorded);
    if (!edited) return base::Fail(edited.error());
    return Edited{std::move(edited->text), std::move(edited->meta)};
  };
  if (base::Status st = config->Edit(std::move(edit)); !st) return base::Fail(st.error());
  plan.files.push_back(std::move(*config));
  const std::string hooks = base::path::Join(o.codex_home, "hooks.json");
  if (base::Status st = AddHooksFile(plan, hooks, o, "codex-hooks"); !st) {
    return base::Fail(st.error());
  }
  return plan;
}

base::Result<std::string> Undo(std::string_view kind, std::string_view bytes, const Meta& meta) {
  if (kind == "agents-md") {
    base::Result<std::optional<std::string>> text = RemoveBlock(bytes);
    if (!text) return base::Fail(text.error());
    // No value from RemoveBlock means the text goes back as it came: "# A\n" without a block stays
    // "# A\n".
    return text->value_or(std::string(bytes));
  }
  if (kind == "claude-mcp" || kind == "desktop-mcp") return EditJSON(bytes, RemoveMCP);
  if (kind == "codex-config") return DisconnectCodexConfig(bytes, meta);
  if (kind == "codex-hooks" || kind == "claude-settings") return EditJSON(bytes, RemoveHooks);
  // A kind missing from the branches above is an error, not unchanged bytes, so a caller cannot
  // mistake it for a file with nothing to remove. A new kind needs its branch here.
  return base::Fail("unknown file kind " + base::Quote(kind));
}

// Text that does not parse as an object counts as not empty, so Settle does not delete it.
bool IsEmptyJSON(std::string_view text) {
  base::Result<jsonedit::ObjectPtr> root = jsonedit::ParseObject(text);
  return root && (*root)->Len() == 0;
}

}  // namespace kavro::connect
