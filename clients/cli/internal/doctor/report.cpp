// The report's JSON document, as the desktop app reads it.
#include <nlohmann/json.hpp>

#include "doctor/doctor.h"

namespace kavro::doctor {

base::json::Value Check::ToJSON() const {
  return base::json::Value{{"id", id}, {"status", status}, {"text", text}};
}

// The status's own JSON object is the base, so "error" sits beside the status fields at the same
// level and not in a nested object.
base::json::Value ServiceInfo::ToJSON() const {
  base::json::Value v = status.ToJSON();
  base::json::PutIfNotEmpty(v, "error", error);
  return v;
}

base::json::Value DaemonInfo::ToJSON() const {
  base::json::Value v = base::json::Value::object();
  v["answers"] = answers;
  v["socket"] = socket;
  base::json::PutIfNotEmpty(v, "version", version);
  // A pid of 0 stands for no known process, so the key is left out and a reader never sees 0.
  if (pid != 0) v["pid"] = pid;
  if (!access.empty()) {
    base::json::Value list = base::json::Value::array();
    for (const daemonclient::FolderAccess& a : access) {
      list.push_back(base::json::Value{{"path", a.path}, {"access", a.access}});
    }
    v["access"] = std::move(list);
  }
  return v;
}

namespace {

using base::json::Value;

// Starts from an explicit array, because a default-made value is null: no texts give [] here,
// where ListOrNull gives null.
Value Texts(const std::vector<std::string>& texts) {
  Value list = Value::array();
  for (const std::string& t : texts) list.push_back(t);
  return list;
}

// A list of sections as JSON; null when empty.
template <class T>
Value ListOrNull(const std::vector<T>& items) {
  // nullptr becomes JSON null, so the caller's key stays in the document even when there is
  // nothing to list.
  if (items.empty()) return nullptr;
  Value list = Value::array();
  for (const T& item : items) list.push_back(item.ToJSON());
  return list;
}

}  // namespace

Value ProtectedAccount::ToJSON() const {
  Value v = Value::object();
  v["state"] = state;
  if (version != 0) v["version"] = version;
  base::json::PutIfNotEmpty(v, "synced_at", synced_at);
  base::json::PutIfNotEmpty(v, "error", error);
  return v;
}

Value ProtectedInfo::ToJSON() const {
  Value v = Value::object();
  v["paths"] = Texts(paths);
  // Set before the loop so that the key is an empty array, not absent, when there are no rules.
  v["rules"] = Value::array();
  for (const protected_::Rule& r : rules) v["rules"].push_back(r.ToJSON());
  v["account"] = account.ToJSON();
  if (!invalid.empty()) v["invalid"] = Texts(invalid);
  base::json::PutIfNotEmpty(v, "cwd", cwd);
  v["cwd_protected"] = cwd_protected;
  // The rule is optional, so a reader should test cwd_protected, which is written in both cases,
  // and not the presence of this key.
  if (cwd_rule) v["cwd_rule"] = cwd_rule->ToJSON();
  base::json::PutIfNotEmpty(v, "config_error", config_error);
  base::json::PutIfNotEmpty(v, "silent", silent);
  return v;
}

Value Conflict::ToJSON() const {
  Value v = Value::object();
  v["kind"] = kind;
  v["file"] = file;
  base::json::PutIfNotEmpty(v, "event", event);
  base::json::PutIfNotEmpty(v, "command", command);
  return v;
}

Value ConnFile::ToJSON() const {
  Value v = Value::object();
  v["path"] = path;
  v["kind"] = kind;
  v["present"] = present;
  v["commands"] = Texts(commands);
  // "commands" is written even when empty, while "missing" appears only when something is missing.
  if (!missing.empty()) v["missing"] = Texts(missing);
  return v;
}

Value ConnectionInfo::ToJSON() const {
  Value v = Value::object();
  v["client"] = client;
  v["scope"] = scope;
  base::json::PutIfNotEmpty(v, "project", project);
  v["connected_at"] = connected_at;
  v["ok"] = ok;
  v["files"] = Value::array();
  for (const ConnFile& f : files) v["files"].push_back(f.ToJSON());
  return v;
}

Value ClientInfo::ToJSON() const {
  Value v = Value::object();
  v["client"] = client;
  v["name"] = name;
  v["found"] = found;
  v["evidence"] = Texts(evidence);
  v["connected"] = connected;
  v["declined"] = declined;
  return v;
}

base::json::Value Report::ToJSON() const {
  base::json::Value v = base::json::Value::object();
  v["version"] = version;
  v["status"] = status;
  base::json::Value list = base::json::Value::array();
  for (const Check& c : checks) list.push_back(c.ToJSON());
  v["checks"] = std::move(list);
  // The section is optional and is set by ServiceChecks; without that step the document has no
  // "service" key at all.
  if (service) v["service"] = service->ToJSON();
  v["daemon"] = daemon.ToJSON();
  v["protected"] = protected_folders.ToJSON();
  v["connections"] = ListOrNull(connections);
  v["conflicts"] = ListOrNull(conflicts);
  // The test comes before ListOrNull, so its null never shows here: without clients the key is
  // absent, whereas "connections" and "conflicts" are then present as null. A reader has to accept
  // both forms of an empty list.
  if (!clients.empty()) v["clients"] = ListOrNull(clients);
  return v;
}

}  // namespace kavro::doctor
