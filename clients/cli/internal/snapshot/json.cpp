// The snapshot file: writing with fixed bytes, and a lenient reader (member names matched without
// regard to letter case, unknown members ignored, null read as the empty value).
#include "base/json.h"

#include <map>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "fsutil/fsutil.h"
#include "snapshot/snapshot.h"

namespace kavro::snapshot {

using base::Fail;
using base::Result;
using Value = base::json::Value;

namespace {

// ---- writing ----

Value FileJSON(const File& f) {
  Value v = Value::object();
  v["path"] = f.path;
  v["type"] = f.type;
  // Empty values of size, hash and target are left out. The reader leaves its fields untouched for
  // absent members, so leaving them out loses nothing; path, type, mode and mtime are written even
  // when empty.
  if (f.size != 0) v["size"] = f.size;
  v["mode"] = f.mode;
  v["mtime"] = f.mtime;
  if (!f.sha256.empty()) v["sha256"] = f.sha256;
  if (!f.target.empty()) v["target"] = f.target;
  return v;
}

Value FilesJSON(const std::vector<File>& files) {
  Value v = Value::array();
  for (const File& f : files) v.push_back(FileJSON(f));
  return v;
}

Value HookJSON(const Hook& h) {
  Value v = Value::object();
  v["file"] = h.file;
  v["event"] = h.event;
  if (!h.matcher.empty()) v["matcher"] = h.matcher;
  v["type"] = h.type;
  if (!h.command.empty()) v["command"] = h.command;
  return v;
}

Value GitJSON(const GitState& g) {
  Value v = Value::object();
  v["repo"] = g.repo;
  v["head"] = g.head;
  if (!g.branch.empty()) v["branch"] = g.branch;
  // Status and refs are written as arrays even when empty, while hooks_path and hooks are left out
  // when there is nothing to say.
  v["status"] = Value::array();
  for (const std::string& line : g.status) v["status"].push_back(line);
  v["refs"] = Value::array();
  // A braced list of pairs that each start with a string becomes an object here, not an array of
  // arrays.
  for (const Ref& r : g.refs) v["refs"].push_back(Value{{"name", r.name}, {"object", r.object}});
  if (!g.hooks_path.empty()) v["hooks_path"] = g.hooks_path;
  if (!g.hooks.empty()) v["hooks"] = FilesJSON(g.hooks);
  return v;
}

Value SnapshotJSON(const Snapshot& s) {
  Value v = Value::object();
  v["format"] = s.format;
  v["version"] = s.version;
  v["created_at"] = s.created_at;
  // An absent part is left out entirely, whereas a recorded but empty folder is written as an
  // object with an empty "files" array. Diff treats the two differently, so the distinction has to
  // survive the file.
  if (s.dir) {
    Value d = Value::object();
    d["root"] = s.dir->root;
    d["with_git_dir"] = s.dir->with_git_dir;
    d["files"] = FilesJSON(s.dir->files);
    v["dir"] = std::move(d);
  }
  if (s.git) v["git"] = GitJSON(*s.git);
  if (!s.claude_settings.empty()) {
    Value list = Value::array();
    for (const ClaudeSettings& cs : s.claude_settings) {
      Value c = Value::object();
      c["dir"] = cs.dir;
      c["files"] = FilesJSON(cs.files);
      c["hooks"] = Value::array();
      for (const Hook& h : cs.hooks) c["hooks"].push_back(HookJSON(h));
      list.push_back(std::move(c));
    }
    v["claude_settings"] = std::move(list);
  }
  return v;
}

// ---- reading ----

// A Decoder reads members of objects as a lenient decoder does and remembers the first type
// mismatch; reading goes on after one, so a caller checks Err() once at the end.
class Decoder {
 public:
  // Member of obj (nullptr when absent or null). obj must be an object.
  const Value* Get(const Value& obj, std::string_view name) {
    const Value* m = base::json::Member(obj, name);
    return (m == nullptr || m->is_null()) ? nullptr : m;
  }
  void String(const Value& obj, std::string_view name, std::string& out) {
    const Value* m = Get(obj, name);
    // An absent or null member leaves out as it was, so the caller's initial value is the default.
    // The other scalar readers follow the same rule.
    if (m == nullptr) return;
    if (!m->is_string()) return Mismatch(name, "a string");
    out = m->get<std::string>();
  }
  void Int(const Value& obj, std::string_view name, int64_t& out) {
    const Value* m = Get(obj, name);
    if (m == nullptr) return;
    // The library counts unsigned numbers as integers too, so they are excluded here and checked
    // against the upper bound below: 9223372036854775808 is a mismatch instead of wrapping to a
    // negative value. A number with a fraction, such as 1.5, is a mismatch as well.
    if (m->is_number_integer() && !m->is_number_unsigned()) {
      out = m->get<int64_t>();
    } else if (m->is_number_unsigned() && m->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(m->get<uint64_t>());
    } else {
      Mismatch(name, "an integer");
    }
  }
  void Bool(const Value& obj, std::string_view name, bool& out) {
    const Value* m = Get(obj, name);
    if (m == nullptr) return;
    if (!m->is_boolean()) return Mismatch(name, "a boolean");
    out = m->get<bool>();
  }
  // Object returns the member when it is an object; null/absent gives nullptr without a fault.
  const Value* Object(const Value& obj, std::string_view name) {
    // A null result means either absent or of the wrong type; only the second is remembered in
    // Err().
    const Value* m = Get(obj, name);
    if (m == nullptr) return nullptr;
    if (!m->is_object()) {
      Mismatch(name, "an object");
      return nullptr;
    }
    return m;
  }
  // Array calls each(element) for every element of the member; null elements are handed over
  // as null so the caller can add an empty record.
  template <class Fn>
  void Array(const Value& obj, std::string_view name, Fn each) {
    const Value* m = Get(obj, name);
    if (m == nullptr) return;
    if (!m->is_array()) return Mismatch(name, "an array");
    for (const Value& e : *m) each(e);
  }
  void Strings(const Value& obj, std::string_view name, std::vector<std::string>& out) {
    Array(obj, name, [&](const Value& e) {
      // Null becomes an empty string. An element of another type also adds an empty string, so the
      // list keeps its length, but the mismatch is recorded.
      if (e.is_null()) return out.emplace_back();
      if (!e.is_string()) Mismatch(name, "an array of strings");
      return out.emplace_back(e.is_string() ? e.get<std::string>() : "");
    });
  }
  // Element checks that an array element is an object (or null).
  bool Element(const Value& e, std::string_view name) {
    if (e.is_object() || e.is_null()) return true;
    Mismatch(name, "an array of objects");
    return false;
  }

  const std::optional<base::Error>& Err() const { return err_; }

 private:
  void Mismatch(std::string_view name, std::string_view want) {
    // Only the first mismatch is kept, so the message names the member met first in reading order.
    if (!err_) {
      err_ = base::Error("json: cannot read member \"" + std::string(name) + "\" as " +
                         std::string(want));
    }
  }
  std::optional<base::Error> err_;
};

// Lives as long as the program, so the reference returned by OrEmpty stays valid when it stands in
// for a null element.
const Value kEmptyObject = Value::object();

// Get needs an object, so a null array element is swapped for the empty one and decodes to a
// record of defaults. The result may refer to the argument itself, which must outlive it.
const Value& OrEmpty(const Value& v) { return v.is_null() ? kEmptyObject : v; }

File DecodeFile(Decoder& d, const Value& raw) {
  const Value& v = OrEmpty(raw);
  File f;
  d.String(v, "path", f.path);
  d.String(v, "type", f.type);
  d.Int(v, "size", f.size);
  d.String(v, "mode", f.mode);
  d.String(v, "mtime", f.mtime);
  d.String(v, "sha256", f.sha256);
  d.String(v, "target", f.target);
  return f;
}

std::vector<File> DecodeFiles(Decoder& d, const Value& obj, std::string_view name) {
  std::vector<File> out;
  d.Array(obj, name, [&](const Value& e) {
    // An element that is neither object nor null is skipped, but it leaves an error in d, so the
    // shortened list is never returned to a caller of Decode as a success.
    if (d.Element(e, name)) out.push_back(DecodeFile(d, e));
  });
  return out;
}

Hook DecodeHook(Decoder& d, const Value& raw) {
  const Value& v = OrEmpty(raw);
  Hook h;
  d.String(v, "file", h.file);
  d.String(v, "event", h.event);
  d.String(v, "matcher", h.matcher);
  d.String(v, "type", h.type);
  d.String(v, "command", h.command);
  return h;
}

GitState DecodeGit(Decoder& d, const Value& v) {
  GitState g;
  d.String(v, "repo", g.repo);
  d.String(v, "head", g.head);
  d.String(v, "branch", g.branch);
  d.Strings(v, "status", g.status);
  d.Array(v, "refs", [&](const Value& e) {
    // Refs follow the same rule as files: null gives an empty ref, any other non-object records an
    // error.
    if (!d.Element(e, "refs")) return;
    Ref r;
    d.String(OrEmpty(e), "name", r.name);
    d.String(OrEmpty(e), "object", r.object);
    g.refs.push_back(std::move(r));
  });
  d.String(v, "hooks_path", g.hooks_path);
  g.hooks = DecodeFiles(d, v, "hooks");
  return g;
}

Result<Snapshot> Decode(const Value& root) {
  if (!root.is_object()) return Fail("json: a snapshot must be an object");
  Decoder d;
  Snapshot s;
  // Clears whatever a new Snapshot starts with, so that a file lacking these members cannot pass
  // the checks in Load on the strength of the defaults.
  s.format.clear();
  s.version = 0;
  d.String(root, "format", s.format);
  d.Int(root, "version", s.version);
  d.String(root, "created_at", s.created_at);
  // The part is set only if the member is an object. An empty object gives a present but empty
  // folder, while null or no member leaves it absent.
  if (const Value* dir = d.Object(root, "dir")) {
    Tree t;
    d.String(*dir, "root", t.root);
    d.Bool(*dir, "with_git_dir", t.with_git_dir);
    t.files = DecodeFiles(d, *dir, "files");
    s.dir = std::move(t);
  }
  if (const Value* git = d.Object(root, "git")) s.git = DecodeGit(d, *git);
  d.Array(root, "claude_settings", [&](const Value& e) {
    if (!d.Element(e, "claude_settings")) return;
    const Value& v = OrEmpty(e);
    ClaudeSettings cs;
    d.String(v, "dir", cs.dir);
    cs.files = DecodeFiles(d, v, "files");
    d.Array(v, "hooks", [&](const Value& h) {
      if (d.Element(h, "hooks")) cs.hooks.push_back(DecodeHook(d, h));
    });
    s.claude_settings.push_back(std::move(cs));
  });
  // Everything has been read by now; a single mismatch anywhere discards the whole snapshot.
  if (d.Err()) return Fail(*d.Err());
  return s;
}

// ---- hooks of a settings file ----

struct Handler {
  // Holds the texts of one handler as read. ParseHooks later folds url into the command, so the
  // two are kept apart only up to that point.
  std::string type, command, url;
};
// One matcher with the handlers it applies to; ParseHooks repeats the matcher on each hook it
// makes from them.
struct Group {
  std::string matcher;
  std::vector<Handler> handlers;
};

// SettingsHooks reads the "hooks" member of settings bytes; nullopt when they are not settings.
std::optional<std::map<std::string, std::vector<Group>>> SettingsHooks(std::string_view data) {
  auto parsed = base::json::Parse(data);
  if (!parsed) return std::nullopt;
  std::map<std::string, std::vector<Group>> events;
  // A bare null counts as settings without hooks, while any other value that is not an object
  // makes the data unreadable.
  if (parsed->is_null()) return events;
  if (!parsed->is_object()) return std::nullopt;
  Decoder d;
  const Value* hooks = d.Object(*parsed, "hooks");
  if (hooks != nullptr) {
    for (auto it = hooks->begin(); it != hooks->end(); ++it) {
      std::vector<Group>& groups = events[it.key()];
      groups.clear();  // a repeated event name: the last one counts
      // A null event keeps its entry with no groups, so it adds no hooks and is no error.
      if (it->is_null()) continue;
      if (!it->is_array()) return std::nullopt;
      for (const Value& g : *it) {
        if (!d.Element(g, it.key())) return std::nullopt;
        Group group;
        d.String(OrEmpty(g), "matcher", group.matcher);
        d.Array(OrEmpty(g), "hooks", [&](const Value& h) {
          // Returning here leaves only the lambda; the recorded mismatch makes the whole function
          // give nullopt at the end.
          if (!d.Element(h, "hooks")) return;
          Handler handler;
          d.String(OrEmpty(h), "type", handler.type);
          d.String(OrEmpty(h), "command", handler.command);
          d.String(OrEmpty(h), "url", handler.url);
          group.handlers.push_back(std::move(handler));
        });
        groups.push_back(std::move(group));
      }
    }
  }
  // The result is all or nothing: one matcher of the wrong type, say a number, rejects the file
  // even if its other hooks were readable.
  if (d.Err()) return std::nullopt;
  return events;
}

}  // namespace

std::string Hook::Key() const {
  std::string k = file;
  for (const std::string* part : {&event, &matcher, &type, &command}) {
    // The zero byte keeps neighbouring fields apart: without it, file "a" with event "bc" and file
    // "ab" with event "c" would give the same key. DiffClaude matches hooks by this key and
    // reports them in its order, so the order of the fields matters too.
    k += '\0';
    k += *part;
  }
  return k;
}

std::vector<Hook> ParseHooks(std::string_view file, std::string_view data) {
  auto events = SettingsHooks(data);
  if (!events) {
    // Unreadable settings give one marker hook instead of an empty list. A file that turns invalid
    // thereby differs from one whose hooks were merely deleted, and Diff reports the marker as
    // added.
    Hook invalid;
    invalid.file = std::string(file);
    invalid.type = "invalid-json";
    return {invalid};
  }
  std::vector<Hook> out;
  // Events come in the sorted order of the map, but groups and handlers keep their order in the
  // file. An event without handlers gives no hook.
  for (const auto& [event, groups] : *events) {
    for (const Group& g : groups) {
      for (const Handler& h : g.handlers) {
        out.push_back(Hook{.file = std::string(file),
                           .event = event,
                           .matcher = g.matcher,
                           .type = h.type,
                           .command = h.command.empty() ? h.url : h.command});
      }
    }
  }
  return out;
}

base::Status Snapshot::Write(std::string_view path) const {
  auto text = base::json::Encode(SnapshotJSON(*this), {.escape_html = true, .indent = true});
  // A failed encoding returns before the target path is touched. The mode 0600 below limits the
  // file to its owner, since it lists paths and hook commands.
  if (!text) return Fail(text.error());
  return fsutil::WriteFileAtomic(path, *text, 0600);
}

Result<Snapshot> Load(std::string_view path) {
  std::string p(path);
  auto file = base::OpenRegular(p);
  if (!file) return Fail(file.error());
  // The size is checked before any data is read, so an oversized file costs no memory. A file of
  // exactly the limit is still accepted.
  if (file->size > kMaxFileBytes) return Fail(p + " is larger than 256 MiB");
  auto data = base::ReadAll(file->fd.get(), p);
  if (!data) return Fail(data.error());
  // A snapshot of a large folder holds millions of values, far more than a message may: here only
  // the file's own bound holds, each value taking a byte of it at least.
  auto parsed = base::json::Parse(*data, {.max_values = static_cast<size_t>(kMaxFileBytes)});
  if (!parsed) return Fail(base::Wrap(p, parsed.error()));
  auto s = Decode(*parsed);
  if (!s) return Fail(base::Wrap(p, s.error()));
  // The format is checked before the version, so a JSON object of another kind is reported as not
  // being a snapshot instead of as an unsupported version. Both are compared for equality, so
  // older and newer versions are refused alike.
  if (s->format != kFormat) return Fail(p + " is not a kavro snapshot");
  if (s->version != kVersion) {
    return Fail(p + ": snapshot version " + std::to_string(s->version) + " is not supported");
  }
  return s;
}

Value DifferencesJSON(const std::vector<Difference>& diffs) {
  // Starting from an array makes an empty list of differences come out as [] and not null.
  Value list = Value::array();
  for (const Difference& d : diffs) {
    Value v = Value::object();
    v["area"] = d.area;
    v["kind"] = d.kind;
    v["what"] = d.what;
    if (!d.detail.empty()) v["detail"] = d.detail;
    list.push_back(std::move(v));
  }
  return list;
}

}  // namespace kavro::snapshot
