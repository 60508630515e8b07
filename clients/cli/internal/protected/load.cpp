// Loading the rules and the account state, and reading and writing the account file.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "config/config.h"
#include "config/toml.h"
#include "fsutil/fsutil.h"
#include "home/home.h"
#include "protected/protected.h"

namespace kavro::protected_ {
namespace {

namespace json = base::json;

constexpr std::string_view kAuthFileName = "auth.json";

// ReadOptional reads a whole file; none when it is missing or a part of its folder is not a
// folder (a home path that names a file holds no files).
base::Result<std::optional<std::string>> ReadOptional(const std::string& path) {
  base::Result<std::optional<std::string>> data = fsutil::ReadIfExists(path);
  if (!data && base::ErrnoOf(data.error()) == ENOTDIR) return std::optional<std::string>();
  return data;
}

// ---- config.toml: only the two protected keys ----

base::Status TomlStrings(const toml::table& table, std::string_view name,
                         std::vector<std::string>& out) {
  const toml::node* node = config::FindKey(table, name).node;
  if (!node) return {};
  const toml::array* array = node->as_array();
  bool strings = array != nullptr;
  for (size_t i = 0; strings && i < array->size(); ++i) strings = (*array)[i].is_string();
  if (!strings) {
    return base::Fail(config::kDecode, "toml: line " + std::to_string(node->source().begin.line) +
                                           ": " + std::string(name) + " must be a list of strings");
  }
  for (const toml::node& item : *array) out.push_back(*item.value<std::string>());
  return {};
}

struct LocalRules {
  std::vector<Rule> rules;
  std::optional<base::Error> err;
};

// ReadLocal decodes only protected_paths and protected_remotes, so that a mistake elsewhere in
// config.toml does not switch the protection off or on.
LocalRules ReadLocal(std::string_view home) {
  std::string path = config::Path(home);
  base::Result<std::optional<std::string>> text = ReadOptional(path);
  if (!text) return {{}, text.error()};
  if (!*text) return {};
  auto table = config::ParseTOML(**text, path);
  if (!table) return {{}, base::Wrap(path, std::move(table.error()))};
  std::vector<std::string> paths, remotes;
  base::Status st = TomlStrings(*table, "protected_paths", paths);
  if (st) st = TomlStrings(*table, "protected_remotes", remotes);
  if (!st) return {{}, base::Wrap(path, st.error())};

  LocalRules local;
  for (const std::string& p : paths) {
    local.rules.push_back(Rule{std::string(base::TrimSpace(p)), "", "", std::string(kSourceLocal)});
  }
  for (const std::string& r : remotes) {
    std::string normalized = NormalizeRemote(r);
    if (!normalized.empty()) {
      local.rules.push_back(Rule{"", std::move(normalized), "", std::string(kSourceLocal)});
    }
  }
  return local;
}

// ---- account-protected.json ----

// Field readers of the lenient decoder: a missing member or null leaves the field unchanged; a
// value of another type fails.
base::Status ReadText(const json::Value& object, std::string_view name, std::string& out) {
  const json::Value* v = json::Member(object, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return base::Fail(std::string(name) + ": not a string");
  out = v->get<std::string>();
  return {};
}

base::Status ReadInt(const json::Value& object, std::string_view name, int64_t& out) {
  const json::Value* v = json::Member(object, name);
  if (!v || v->is_null()) return {};
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return base::Fail(std::string(name) + ": number out of range");
  }
  if (!v->is_number_integer()) return base::Fail(std::string(name) + ": not an integer");
  out = v->get<int64_t>();
  return {};
}

// ReadFormat accepts any number; one that is not a whole number is no format this program
// writes, so it reads as 0 and the next write replaces the file.
base::Status ReadFormat(const json::Value& object, int64_t& out) {
  const json::Value* v = json::Member(object, "format");
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return base::Fail("format: not a number");
  if (v->is_number_float() ||
      (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    out = 0;
    return {};
  }
  out = v->get<int64_t>();
  return {};
}

base::Status ReadBool(const json::Value& object, std::string_view name, bool& out) {
  const json::Value* v = json::Member(object, name);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return base::Fail(std::string(name) + ": not a boolean");
  out = v->get<bool>();
  return {};
}

base::Status ReadRules(const json::Value& object, std::vector<Rule>& out) {
  const json::Value* v = json::Member(object, "rules");
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return base::Fail("rules: not an array");
  for (const json::Value& item : *v) {
    Rule rule;
    if (!item.is_null()) {
      if (!item.is_object()) return base::Fail("rules: not an object");
      for (auto [name, field] : {std::pair{"path", &rule.path},
                                 {"remote", &rule.remote},
                                 {"note", &rule.note},
                                 {"source", &rule.source}}) {
        if (auto st = ReadText(item, name, *field); !st) {
          return base::Fail(base::Wrap("rules", st.error()));
        }
      }
    }
    out.push_back(std::move(rule));
  }
  return {};
}

base::Result<AccountFile> DecodeAccountFile(std::string_view text) {
  base::Result<json::Value> doc = json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  // Even a bare null is refused: the daemon never writes one, and a file that holds no rules
  // must not pass for an account without protected folders.
  if (!doc->is_object()) return base::Fail("not a JSON object");
  AccountFile f;
  base::Status st = ReadFormat(*doc, f.format);
  if (st) st = ReadText(*doc, "server", f.server);
  if (st) st = ReadText(*doc, "account_id", f.account_id);
  if (st) st = ReadInt(*doc, "settings_version", f.settings_version);
  if (st) st = ReadText(*doc, "updated_at", f.updated_at);
  if (st) st = ReadText(*doc, "synced_at", f.synced_at);
  if (st) st = ReadBool(*doc, "unsupported", f.unsupported);
  if (st) st = ReadRules(*doc, f.rules);
  if (!st) return base::Fail(st.error());
  return f;
}

json::Value EncodeAccountFile(const AccountFile& f) {
  json::Value doc = json::Value::object();
  doc["format"] = f.format;
  doc["server"] = f.server;
  if (!f.account_id.empty()) doc["account_id"] = f.account_id;
  doc["settings_version"] = f.settings_version;
  if (!f.updated_at.empty()) doc["updated_at"] = f.updated_at;
  doc["synced_at"] = f.synced_at;
  if (f.unsupported) doc["unsupported"] = true;
  json::Value rules = json::Value::array();
  for (const Rule& rule : f.rules) rules.push_back(rule.ToJSON());
  doc["rules"] = std::move(rules);
  return doc;
}

// ---- sign-in ----

struct SignIn {
  bool signed_in = false;
  std::string server;
};

// ReadSignIn looks at the agent's session file only to learn whether the machine is signed in
// and to which server; nothing else of it is read.
SignIn ReadSignIn(std::string_view home) {
  base::Result<std::optional<std::string>> text =
      ReadOptional(base::path::Join(home, kAuthFileName));
  if (!text || !*text) return {};
  SignIn s{true, ""};
  base::Result<json::Value> doc = json::Parse(**text);
  if (doc && doc->is_object()) {
    const json::Value* server = json::Member(*doc, "server");
    if (server && server->is_string()) s.server = server->get<std::string>();
  }
  return s;
}

std::string ServerKey(std::string_view server) {
  std::string key = base::ToLowerText(server);
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace

base::Result<std::optional<AccountFile>> ReadAccountFile(std::string_view home) {
  std::string path = base::path::Join(home, kAccountFileName);
  base::Result<std::optional<std::string>> text = ReadOptional(path);
  if (!text) return base::Fail(text.error());
  if (!*text) return std::optional<AccountFile>();
  base::Result<AccountFile> f = DecodeAccountFile(**text);
  if (!f) return base::Fail(base::Wrap(path, f.error()));
  return std::optional<AccountFile>(std::move(*f));
}

base::Status WriteAccountFile(std::string_view home, AccountFile f) {
  f.format = 1;
  for (Rule& rule : f.rules) rule.source = std::string(kSourceAccount);
  if (f.synced_at.empty()) f.synced_at = base::FormatRFC3339(base::Now());

  json::WriteOptions compact{.escape_html = true};
  base::Result<std::string> fresh = json::Marshal(EncodeAccountFile(f), compact);
  if (!fresh) return base::Fail(base::Wrap("encode account rules", fresh.error()));
  // A refresh that changed nothing but the time leaves the file alone.
  if (base::Result<std::optional<AccountFile>> old = ReadAccountFile(home); old && *old) {
    AccountFile same = **old;
    same.synced_at = f.synced_at;
    base::Result<std::string> before = json::Marshal(EncodeAccountFile(same), compact);
    if (before && *before == *fresh) return {};
  }

  base::Result<std::string> data =
      json::Encode(EncodeAccountFile(f), {.escape_html = true, .indent = true});
  if (!data) return base::Fail(base::Wrap("encode account rules", data.error()));
  return fsutil::WriteFileAtomic(base::path::Join(home, kAccountFileName), *data, 0600);
}

Set LoadDir(std::string_view home) {
  Set set;
  set.home = std::string(home);
  LocalRules local = ReadLocal(home);
  set.local = std::move(local.rules);
  set.local_err = std::move(local.err);

  base::Result<std::optional<AccountFile>> file = ReadAccountFile(home);
  SignIn sign_in = ReadSignIn(home);
  if (!file) {
    set.account_state = std::string(kStateError);
    set.account_err = file.error();
  } else if (*file && (!sign_in.signed_in || sign_in.server.empty() ||
                       SameServer((*file)->server, sign_in.server))) {
    set.account_state = std::string(kStateKnown);
    for (const Rule& r : (*file)->rules) {
      Rule rule{std::string(base::TrimSpace(r.path)), r.remote, r.note,
                std::string(kSourceAccount)};
      if (!rule.remote.empty()) rule.remote = NormalizeRemote(rule.remote);
      if (rule.path.empty() && rule.remote.empty()) continue;
      set.account.push_back(std::move(rule));
    }
    set.account_info = std::move(**file);
  } else {
    set.account_state = std::string(sign_in.signed_in ? kStatePending : kStateNone);
  }
  return set;
}

bool SameServer(std::string_view a, std::string_view b) { return ServerKey(a) == ServerKey(b); }

Set LoadSet(const base::Getenv& getenv) {
  base::Result<home::DirResult> dir = home::Dir(getenv);
  if (!dir) {
    // Without a home folder neither rule file can be read: fail closed, as for an unreadable
    // account file.
    Set set;
    set.account_state = std::string(kStateError);
    set.account_err = base::Wrap("find the home folder", dir.error());
    return set;
  }
  return LoadDir(dir->dir);
}

base::json::Value Rule::ToJSON() const {
  json::Value r = json::Value::object();
  if (!path.empty()) r["path"] = path;
  if (!remote.empty()) r["remote"] = remote;
  if (!note.empty()) r["note"] = note;
  r["source"] = source;
  return r;
}

}  // namespace kavro::protected_
