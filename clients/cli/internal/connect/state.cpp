/*
 * Records which client files connections have edited, applies a plan of edits and later undoes one
 * connection. Load turns state.json into a State through StateReader, and Save writes it back
 * through the ToJSON functions. Apply notes for each file how it stood before the first edit and
 * the hash of what was left in it. PlanDisconnect uses those notes to choose between restoring,
 * cutting out the program's parts and leaving the file alone, and ApplyDisconnect carries that
 * out. None of these take the lock themselves, so a caller changing the state holds Lock from Load
 * until the save.
 */
#include "connect/state.h"

#include <date/date.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "connect/connect.h"
#include "fsutil/fsutil.h"

namespace kavro::connect {

using base::json::Value;

namespace {

// JSON members of the state as a lenient reader takes them: an absent or null member leaves the
// default, a member of the wrong type is an error naming where it stands.
class StateReader {
 public:
  // Stops at the first member of a wrong type and returns no partial state. Members it does not
  // know are passed over without an error, and a null document reads as a new State.
  static base::Result<State> Read(const Value& doc) {
    State state;
    if (doc.is_null()) return state;
    if (!doc.is_object()) return base::Fail("the state is not a JSON object");
    if (const Value* v = Field(doc, "version")) {
      // A number with a fraction part, even 1.0, is not an integer here and is refused.
      if (!v->is_number_integer()) return TypeError("version", "an integer");
      state.version = v->get<int64_t>();
    }
    if (const Value* v = Field(doc, "connections")) {
      if (!v->is_array()) return TypeError("connections", "a list");
      for (size_t i = 0; i < v->size(); ++i) {
        // The index goes into the error text: a number in the file list of the third connection
        // reads "connections[2].files: expected a list of texts".
        base::Result<Connection> conn =
            ReadConnection((*v)[i], "connections[" + std::to_string(i) + "]");
        if (!conn) return base::Fail(conn.error());
        state.connections.push_back(std::move(*conn));
      }
    }
    if (const Value* v = Field(doc, "files")) {
      if (!v->is_object()) return TypeError("files", "an object");
      for (const auto& [path, entry] : v->items()) {
        base::Result<FileState> file = ReadFile(entry, "files[" + base::Quote(path) + "]");
        if (!file) return base::Fail(file.error());
        state.files[path] = std::move(*file);
      }
    }
    if (const Value* v = Field(doc, "declined")) {
      if (base::Status st = ReadTexts(*v, "declined", state.declined); !st) {
        return base::Fail(st.error());
      }
    }
    return state;
  }

 private:
  // Folds an absent member and a null one into a null pointer, which the readers take as "keep the
  // default". State::ToJSON relies on this when it writes null for an empty connection list.
  static const Value* Field(const Value& object, std::string_view key) {
    const Value* v = base::json::Member(object, key);
    return v && !v->is_null() ? v : nullptr;
  }

  static base::Error TypeErrorText(std::string_view where, std::string_view want) {
    return base::Error(std::string(where) + ": expected " + std::string(want));
  }
  // The unexpected value converts both to a Status and to a Result, so readers of either return
  // type can return it directly.
  static tl::unexpected<base::Error> TypeError(std::string_view where, std::string_view want) {
    return base::Fail(TypeErrorText(where, want));
  }

  // An absent member leaves out untouched and counts as success, so out must already hold the
  // default.
  static base::Status ReadString(const Value& object, std::string_view key, std::string& out,
                                 const std::string& where) {
    const Value* v = Field(object, key);
    if (!v) return {};
    if (!v->is_string()) return TypeError(where + "." + std::string(key), "a text");
    out = v->get<std::string>();
    return {};
  }

  static base::Status ReadBool(const Value& object, std::string_view key, bool& out,
                               const std::string& where) {
    const Value* v = Field(object, key);
    if (!v) return {};
    if (!v->is_boolean()) return TypeError(where + "." + std::string(key), "true or false");
    out = v->get<bool>();
    return {};
  }

  // Appends to out, so the caller passes an empty list. The error names the list as a whole, not
  // the item that is wrong.
  static base::Status ReadList(const Value& object, std::string_view key,
                               std::vector<std::string>& out, const std::string& where) {
    const Value* v = Field(object, key);
    if (!v) return {};
    const std::string at = where + "." + std::string(key);
    if (!v->is_array()) return TypeError(at, "a list of texts");
    for (const Value& item : *v) {
      if (!item.is_string()) return TypeError(at, "a list of texts");
      out.push_back(item.get<std::string>());
    }
    return {};
  }

  // Takes the value itself rather than an object and a key, because it reads both the top-level
  // "declined" and the "meta" of a file.
  static base::Status ReadTexts(const Value& v, const std::string& where, Meta& out) {
    if (!v.is_object()) return TypeError(where, "an object of texts");
    for (const auto& [key, item] : v.items()) {
      // A null entry is dropped, so its key does not show up in out at all.
      if (item.is_null()) continue;
      if (!item.is_string()) return TypeError(where, "an object of texts");
      out[key] = item.get<std::string>();
    }
    return {};
  }

  static base::Result<Connection> ReadConnection(const Value& v, const std::string& where) {
    Connection conn;
    // A null entry still becomes a Connection with empty fields, so the list keeps its length.
    if (v.is_null()) return conn;
    if (!v.is_object()) return TypeError(where, "an object");
    // These members are plain texts, so one loop pairs each key with the field it fills; a new
    // text field needs a pair here and a line in ToJSON.
    for (auto [key, out] : {std::pair{"id", &conn.id}, std::pair{"client", &conn.client},
                            std::pair{"scope", &conn.scope}, std::pair{"project", &conn.project},
                            std::pair{"connected_at", &conn.connected_at}}) {
      if (base::Status st = ReadString(v, key, *out, where); !st) return base::Fail(st.error());
    }
    if (base::Status st = ReadList(v, "files", conn.files, where); !st) {
      return base::Fail(st.error());
    }
    return conn;
  }

  static base::Result<FileState> ReadFile(const Value& v, const std::string& where) {
    FileState file;
    // A null entry gives the defaults: existed is false and there is no backup or hash.
    if (v.is_null()) return file;
    if (!v.is_object()) return TypeError(where, "an object");
    for (auto [key, out] : {std::pair{"kind", &file.kind}, std::pair{"backup", &file.backup},
                            std::pair{"after_sha256", &file.after_sha256}}) {
      if (base::Status st = ReadString(v, key, *out, where); !st) return base::Fail(st.error());
    }
    for (auto [key, out] :
         {std::pair{"existed", &file.existed}, std::pair{"foreign_edits", &file.foreign_edits}}) {
      if (base::Status st = ReadBool(v, key, *out, where); !st) return base::Fail(st.error());
    }
    if (const Value* meta = Field(v, "meta")) {
      if (base::Status st = ReadTexts(*meta, where + ".meta", file.meta); !st) {
        return base::Fail(st.error());
      }
    }
    if (base::Status st = ReadList(v, "created_dirs", file.created_dirs, where); !st) {
      return base::Fail(st.error());
    }
    return file;
  }
};

// Only an empty project is left out; the reader then leaves the field empty, so the value survives
// the round trip.
Value ToJSON(const Connection& conn) {
  Value v = Value::object();
  v["id"] = conn.id;
  v["client"] = conn.client;
  v["scope"] = conn.scope;
  base::json::PutIfNotEmpty(v, "project", conn.project);
  v["connected_at"] = conn.connected_at;
  v["files"] = conn.files;
  return v;
}

// Members left out here hold the defaults of FileState, which ReadFile restores by not finding
// them. A field whose default is not empty or false could not be dropped this way.
Value ToJSON(const FileState& file) {
  Value v = Value::object();
  v["kind"] = file.kind;
  v["existed"] = file.existed;
  base::json::PutIfNotEmpty(v, "backup", file.backup);
  v["after_sha256"] = file.after_sha256;
  if (!file.meta.empty()) v["meta"] = file.meta;
  if (!file.created_dirs.empty()) v["created_dirs"] = file.created_dirs;
  if (file.foreign_edits) v["foreign_edits"] = true;
  return v;
}

// Encodes before touching the disk, so a document that cannot be encoded leaves the file at path
// as it was. Mode 0600 keeps the content readable by its owner alone.
base::Status WriteJSONFile(const std::string& path, const Value& doc) {
  base::Result<std::string> text = base::json::Encode(doc, {.indent = true});
  if (!text) return base::Fail(text.error());
  return fsutil::WriteFileAtomic(path, *text, 0600);
}

// RemoveFile deletes path; a file already gone is no error.
base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Errno("remove", path, errno));
  }
  return {};
}

// A client file is written and removed through the symbolic link that may stand at its path by
// now (a user who moved the file into a dotfiles folder and linked it back): the link stays, its
// target changes. Errors carry the display path.
base::Status WriteClientFile(const Change& change, mode_t perm) {
  base::Result<std::string> target = fsutil::ResolveTarget(change.path);
  if (!target) return base::Fail(base::Wrap(change.display, target.error()));
  if (base::Status st = fsutil::WriteFileAtomic(*target, change.after, perm); !st) {
    return base::Fail(base::Wrap(change.display, st.error()));
  }
  return {};
}

// Deletes the resolved target rather than the path itself, so a link at the path is left standing.
base::Status RemoveClientFile(const Change& change) {
  base::Result<std::string> target = fsutil::ResolveTarget(change.path);
  if (!target) return base::Fail(base::Wrap(change.display, target.error()));
  if (base::Status st = RemoveFile(*target); !st) {
    return base::Fail(base::Wrap(change.display, st.error()));
  }
  return {};
}

// MissingDirs lists dir and each missing folder above it until one exists, deepest first: the
// folders an atomic write of a file in dir will create.
std::vector<std::string> MissingDirs(const std::string& dir) {
  std::vector<std::string> missing;
  std::string p = dir;
  struct stat st;
  // lstat does not follow links, so a link whose target is gone counts as existing and ends the
  // walk. With only /a present, /a/b/c gives /a/b/c and then /a/b.
  while (::lstat(p.c_str(), &st) != 0) {
    missing.push_back(p);
    std::string parent = base::path::Dir(p);
    // A path that is its own parent, such as the root, ends the walk; without this the loop would
    // never stop.
    if (parent == p) break;
    p = std::move(parent);
  }
  return missing;
}

// RemoveEmptyDirs removes each folder that is empty, longest path first; a folder that cannot be
// removed (not empty, already gone) is left.
void RemoveEmptyDirs(std::vector<std::string> dirs) {
  // A folder's path is longer than its parent's, so sorting by length removes children first and
  // lets the emptied parent go in the same pass.
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // rmdir refuses a folder that still holds something, so folders the user has put files in stay.
  // A folder listed twice just fails the second time.
  for (const std::string& dir : dirs) ::rmdir(dir.c_str());
}

// Removes the collected folders that are empty when it goes out of scope, however the operation
// ends.
class EmptyDirCleanup {
 public:
  EmptyDirCleanup() = default;
  // A copy would run the removal a second time, and possibly too early, when it went out of scope.
  EmptyDirCleanup(const EmptyDirCleanup&) = delete;
  EmptyDirCleanup& operator=(const EmptyDirCleanup&) = delete;
  ~EmptyDirCleanup() { RemoveEmptyDirs(std::move(dirs_)); }
  // Copies the paths, because the state entry they come from may be erased before the destructor
  // runs. Removal waits until the end since two deleted files can share a folder, which is not
  // empty until both are gone.
  void Add(const std::vector<std::string>& dirs) {
    dirs_.insert(dirs_.end(), dirs.begin(), dirs.end());
  }

 private:
  std::vector<std::string> dirs_;
};

// The backups of one apply: a folder of its own, made on the first backup, and its manifest.
class Backups {
 public:
  Backups(std::string home, std::string client, base::SysTime now)
      : home_(std::move(home)), client_(std::move(client)), now_(now) {}

  // Save writes before as the backup of the file at path, position index in the plan, and
  // returns the backup's path.
  base::Result<std::string> Save(size_t index, const std::string& path, std::string_view before) {
    // An empty dir_ means no backup has been made yet. MakeDir therefore runs once per apply, and
    // an apply that backs up nothing leaves no folder behind.
    if (dir_.empty()) {
      base::Result<std::string> dir = MakeDir();
      if (!dir) return dir;
      dir_ = std::move(*dir);
    }
    // The index keeps files with the same base name apart: settings.json at positions 0 and 2
    // becomes 0-settings.json and 2-settings.json.
    const std::string name = std::to_string(index) + "-" + base::path::Base(path);
    const std::string backup = base::path::Join(dir_, name);
    if (base::Status st = fsutil::WriteFileAtomic(backup, before, 0600); !st) {
      return base::Fail(st.error());
    }
    manifest_[name] = path;
    return backup;
  }

  // Empty as long as Save has not made the folder.
  const std::string& Dir() const { return dir_; }

  // Called once after the last Save, so that the manifest names the complete set; without a folder
  // there is nothing to write.
  base::Status WriteManifest() const {
    if (dir_.empty()) return {};
    return WriteJSONFile(base::path::Join(dir_, "manifest.json"), manifest_);
  }

 private:
  // MakeDir creates backups/<stamp>-<client>, or, when an apply of the same second made that
  // one, the first free of <stamp>-<client>-2, -3, ..., so that no apply writes into another's.
  base::Result<std::string> MakeDir() const {
    const std::string parent = base::path::Join(home_, "backups");
    if (base::Status st = fsutil::MkdirAll(parent, 0700); !st) return base::Fail(st.error());
    // Flooring to whole seconds matters, as %S would otherwise print the fraction too: 10:20:30.7
    // gives 102030.
    const std::string name =
        date::format("%Y%m%dT%H%M%SZ", std::chrono::floor<std::chrono::seconds>(now_)) + "-" +
        client_;
    for (int n = 1; n <= 10000; ++n) {
      std::string dir = base::path::Join(parent, n == 1 ? name : name + "-" + std::to_string(n));
      // A plain mkdir creates the folder or reports EEXIST in one step, so two applies cannot both
      // take the same name. Checking first and creating afterwards would leave a gap between them.
      if (::mkdir(dir.c_str(), 0700) == 0) return dir;
      if (errno != EEXIST) return base::Fail(base::Errno("mkdir", dir, errno));
    }
    // Reached after 10000 taken names, and reported as the first name already existing.
    return base::Fail(base::Errno("mkdir", base::path::Join(parent, name), EEXIST));
  }

  std::string home_;
  std::string client_;
  base::SysTime now_;
  std::string dir_;
  std::map<std::string, std::string> manifest_;
};

// Refresh reads every file of the plan again; a file that changed since planning gets its edit
// made again on the new bytes.
base::Status Refresh(Plan& plan) {
  for (Change& change : plan.files) {
    base::Result<std::optional<std::string>> now = fsutil::ReadIfExists(change.path);
    if (!now) return base::Fail(now.error());
    // Existence is compared as well as the bytes, because a missing file and an empty one both
    // read as "" here.
    if (now->has_value() == change.existed && now->value_or("") == change.before) continue;
    // A change without a redo function cannot be adapted to new bytes. Apply calls Refresh before
    // its first write, so this error comes while the client files are still untouched.
    if (!change.redo) return base::Fail(base::Wrap(change.display, ErrChanged()));
    change.existed = now->has_value();
    change.before = now->value_or("");
    // Edit gets a copy, so that the function is not moved out of the very change being edited.
    Redo redo = change.redo;
    if (base::Status st = change.Edit(std::move(redo)); !st) return st;
  }
  return {};
}

// Brings the connection's file list in line with a plan that has been carried out. A connection
// already recorded keeps its connected_at, client, scope and project; just its files change.
void RecordConnection(State& state, const Plan& plan, base::SysTime now) {
  Connection* conn = state.Find(plan.id);
  if (!conn) {
    state.connections.push_back({.id = plan.id,
                                 .client = plan.client,
                                 .scope = plan.scope,
                                 .project = plan.project,
                                 .connected_at = base::FormatRFC3339(now)});
    // The pointer into the vector holds only because nothing is added to connections after this.
    conn = &state.connections.back();
  }
  for (const Change& change : plan.files) {
    auto listed = std::find(conn->files.begin(), conn->files.end(), change.path);
    if (change.drop) {
      if (listed != conn->files.end()) conn->files.erase(listed);
      // Counted after the path has left this connection's list, so zero means that no connection
      // uses the file and its record can go.
      if (state.Users(change.path, "") == 0) state.files.erase(change.path);
    } else if (listed == conn->files.end()) {
      conn->files.push_back(change.path);
    }
  }
  // Sorting waits until here; the loop appends at the end and searches linearly, so it does not
  // need the order.
  std::sort(conn->files.begin(), conn->files.end());
}

// IsEmptyAfterUndo: blank text, or for the JSON kinds an object without members.
bool IsEmptyAfterUndo(std::string_view kind, std::string_view text) {
  if (base::TrimSpace(text).empty()) return true;
  // The two text kinds are ruled out first, so a lone {} in such a file counts as content and not
  // as an empty document.
  return kind != "agents-md" && kind != "codex-config" && IsEmptyJSON(text);
}

// Decides how one file is undone, testing in order: file gone, still used by another connection,
// restorable as a whole, and otherwise a surgical edit. It reads the file and perhaps its backup
// but writes nothing.
base::Result<UndoChange> PlanFileUndo(const State& state, std::string_view id,
                                      const std::string& path, const FileState& entry,
                                      std::string_view home) {
  base::Result<std::optional<std::string>> current = fsutil::ReadIfExists(path);
  if (!current) return base::Fail(current.error());
  UndoChange undo;
  undo.path = path;
  undo.display = Display(path, home);
  undo.kind = entry.kind;
  undo.existed = current->has_value();
  undo.before = current->value_or("");
  // Starts as "no change"; the branches for a missing and a shared file return with it like this.
  undo.after = undo.before;
  undo.meta = entry.meta;
  if (!undo.existed) {
    undo.how = "surgical";
    return undo;
  }
  // The connection being undone is excluded, so one other user is enough to leave the file alone.
  if (state.Users(path, id) > 0) {
    undo.how = "shared";
    return undo;
  }
  // A matching hash alone is not enough, since it is renewed on each apply. If the program leaves
  // A, the user makes it B and a second apply writes C, the hash matches C, yet restoring the
  // backup would lose the user's edit; foreign_edits remembers that. The last condition rules out
  // a file that existed but was never backed up, which leaves no bytes to restore.
  if (fsutil::SHA256(undo.before) == entry.after_sha256 && !entry.foreign_edits &&
      (!entry.backup.empty() || !entry.existed)) {
    undo.how = "restore";
    // No backup here implies that the file did not exist before, so restoring means deleting it.
    if (entry.backup.empty()) {
      undo.delete_file = true;
      undo.after.clear();
      return undo;
    }
    base::Result<std::optional<std::string>> saved = fsutil::ReadIfExists(entry.backup);
    // ReadIfExists reports a missing file as success without a value. For a backup that has to be
    // an error, or the dereference below would have nothing to read.
    if (saved && !saved->has_value()) {
      saved = base::Fail(base::Errno("open", entry.backup, ENOENT));
    }
    if (!saved) return base::Fail(base::Wrap("backup of " + undo.display, saved.error()));
    undo.after = std::move(**saved);
    return undo;
  }
  undo.how = "surgical";
  base::Result<std::string> without = Undo(entry.kind, undo.before, entry.meta);
  if (!without) return base::Fail(base::Wrap(undo.display, without.error()));
  undo.after = std::move(*without);
  // A file the program created is deleted once nothing of substance is left in it; one that
  // existed before is kept even when empty.
  if (!entry.existed && IsEmptyAfterUndo(entry.kind, undo.after)) {
    undo.delete_file = true;
    undo.after.clear();
  }
  return undo;
}

}  // namespace

base::Error ErrChanged() {
  return base::Error(kChanged,
                     "the file changed while kavro was connecting; run the command again");
}

// The pointer leads into connections and goes stale when a connection is added or removed.
Connection* State::Find(std::string_view id) {
  for (Connection& conn : connections) {
    if (conn.id == id) return &conn;
  }
  return nullptr;
}

const Connection* State::Find(std::string_view id) const {
  // The other Find changes nothing, so dropping const here has no effect on the state.
  return const_cast<State*>(this)->Find(id);
}

// The pointers share the lifetime of the elements of connections; adding or removing one can leave
// them dangling.
std::vector<const Connection*> State::ByClient(std::string_view client) const {
  std::vector<const Connection*> found;
  for (const Connection& conn : connections) {
    if (conn.client == client) found.push_back(&conn);
  }
  return found;
}

// Declining again replaces the earlier time.
void State::Decline(std::string_view client, base::SysTime now) {
  declined[std::string(client)] = base::FormatRFC3339(now);
}

void State::Undecline(std::string_view client) {
  auto it = declined.find(client);
  if (it != declined.end()) declined.erase(it);
}

// PlanFileUndo passes the id being undone to ask about the others. RecordConnection and
// ApplyDisconnect pass an empty id, having already taken their own use off the lists.
int State::Users(std::string_view path, std::string_view except_id) const {
  int users = 0;
  for (const Connection& conn : connections) {
    if (!except_id.empty() && conn.id == except_id) continue;
    if (std::find(conn.files.begin(), conn.files.end(), path) != conn.files.end()) ++users;
  }
  return users;
}

Value State::ToJSON() const {
  Value v = Value::object();
  v["version"] = version;
  if (connections.empty()) {
    v["connections"] = nullptr;
  } else {
    v["connections"] = Value::array();
    // The qualified name is needed because the member ToJSON hides the free functions of the same
    // name.
    for (const Connection& conn : connections) v["connections"].push_back(connect::ToJSON(conn));
  }
  v["files"] = Value::object();
  for (const auto& [path, file] : files) v["files"][path] = connect::ToJSON(file);
  if (!declined.empty()) v["declined"] = declined;
  return v;
}

// The pointers lead into files, so the plan must outlive them.
std::vector<const UndoChange*> UndoPlan::Changes() const {
  std::vector<const UndoChange*> changed;
  for (const UndoChange& change : files) {
    if (change.Changed()) changed.push_back(&change);
  }
  return changed;
}

std::string Store::StatePath() const { return base::path::Join(home_, "connect", "state.json"); }

base::Result<filelock::Locked> Store::Lock(std::chrono::milliseconds wait) const {
  return filelock::Lock(base::path::Join(home_, "connect", "state.lock"), wait);
}

base::Result<State> Store::Load() const {
  const std::string path = StatePath();
  base::Result<std::optional<std::string>> data = fsutil::ReadIfExists(path);
  if (!data) return base::Fail(data.error());
  // No file yet is the normal first run, not an error.
  if (!data->has_value()) return State();
  base::Result<Value> doc = base::json::Parse(**data);
  if (!doc) return base::Fail(base::Wrap(path, doc.error()));
  base::Result<State> state = StateReader::Read(*doc);
  if (!state) return base::Fail(base::Wrap(path, state.error()));
  return state;
}

base::Status Store::Save(const State& state) const {
  return WriteJSONFile(StatePath(), state.ToJSON());
}

base::Result<std::string> Store::Apply(State& state, Plan& plan, base::SysTime now) const {
  if (base::Status st = Refresh(plan); !st) return base::Fail(st.error());
  // Collected before the first write. When two new files share a new folder, writing the first
  // creates it, and the second would then no longer record it as made for it.
  std::map<std::string, std::vector<std::string>> missing;
  for (const Change& change : plan.files) {
    if (!change.existed && !change.delete_file) {
      missing[change.path] = MissingDirs(base::path::Dir(change.path));
    }
  }

  // The loop edits this copy, so an early return from it leaves the caller's state as it was.
  State next = state;
  Backups backups(home_, plan.client, now);
  EmptyDirCleanup cleanup;
  for (size_t i = 0; i < plan.files.size(); ++i) {
    const Change& change = plan.files[i];
    auto known = next.files.find(change.path);
    if (known != next.files.end()) {
      // After Refresh, before holds the bytes now on disk; a hash other than the recorded one
      // means someone else wrote the file in between. No new backup is made for a known file, so
      // the backup stays that of the bytes before the first change.
      if (fsutil::SHA256(change.before) != known->second.after_sha256) {
        known->second.foreign_edits = true;
      }
    } else {
      FileState entry{.kind = change.kind, .existed = change.existed};
      if (change.Changed() && change.existed) {
        base::Result<std::string> backup = backups.Save(i, change.path, change.before);
        if (!backup) return base::Fail(backup.error());
        entry.backup = std::move(*backup);
      }
      // A file this plan does not write is marked as existing, so a later undo will not treat it
      // as created by the program and delete it.
      if (!change.Changed()) entry.existed = true;
      if (!change.existed) entry.created_dirs = missing[change.path];
      known = next.files.emplace(change.path, std::move(entry)).first;
    }
    FileState& entry = known->second;
    // The first meta that is not empty wins; later applies do not overwrite it, and an undo works
    // from that one.
    if (!change.meta.empty() && entry.meta.empty()) entry.meta = change.meta;
    if (change.delete_file) {
      if (base::Status st = RemoveClientFile(change); !st) return base::Fail(st.error());
      cleanup.Add(entry.created_dirs);
    } else if (change.Changed()) {
      if (base::Status st = WriteClientFile(change, change.perm); !st) {
        return base::Fail(st.error());
      }
    }
    // Renewed even when nothing was written, so the next comparison starts from the bytes of this
    // apply.
    entry.after_sha256 = fsutil::SHA256(change.after);
  }
  // Runs once the loop has made its last backup.
  if (base::Status st = backups.WriteManifest(); !st) return base::Fail(st.error());
  RecordConnection(next, plan, now);
  state = std::move(next);
  if (base::Status st = Save(state); !st) return base::Fail(st.error());
  return backups.Dir();
}

base::Result<std::optional<UndoPlan>> Store::PlanDisconnect(const State& state, std::string_view id,
                                                            std::string_view home) const {
  const Connection* conn = state.Find(id);
  // An unknown id is an empty result and not an error, so the caller can tell the two apart.
  if (!conn) return std::nullopt;
  // The connection is copied, because ApplyDisconnect removes it from the state and still needs
  // its file list afterwards.
  UndoPlan plan{.conn = *conn};
  for (const std::string& path : conn->files) {
    auto entry = state.files.find(path);
    // Without a record there is no backup, hash or meta to undo from, so the path is left out of
    // the plan.
    if (entry == state.files.end()) continue;
    base::Result<UndoChange> undo = PlanFileUndo(state, id, path, entry->second, home);
    if (!undo) return base::Fail(undo.error());
    plan.files.push_back(std::move(*undo));
  }
  return plan;
}

base::Status Store::ApplyDisconnect(State& state, const UndoPlan& plan) const {
  EmptyDirCleanup cleanup;
  for (const UndoChange& change : plan.files) {
    if (change.how == "shared" || !change.Changed()) continue;
    if (change.delete_file) {
      if (base::Status st = RemoveClientFile(change); !st) return base::Fail(st.error());
      // The folders are collected here because the entry may be erased from the state further
      // down, while the removal itself waits for the end of the function.
      if (auto entry = state.files.find(change.path); entry != state.files.end()) {
        cleanup.Add(entry->second.created_dirs);
      }
    } else if (base::Status st = WriteClientFile(change, 0644); !st) {
      return base::Fail(st.error());
    }
  }
  // The connection goes first, so that the count below covers the remaining ones. With a file used
  // by two connections, undoing one finds 1 user and keeps the record; undoing the other finds 0
  // and erases it.
  std::erase_if(state.connections, [&](const Connection& conn) { return conn.id == plan.conn.id; });
  for (const std::string& path : plan.conn.files) {
    if (state.Users(path, "") == 0) state.files.erase(path);
  }
  return Save(state);
}

}  // namespace kavro::connect
