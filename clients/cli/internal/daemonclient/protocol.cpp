/*
 * Turns the socket's records into JSON values and back, and a JSON value into the line that is
 * sent. Writing nests: a request writes its tool call and mutation through their own ToJSON, and
 * EncodeLine then makes text of the result. Reading runs the same way down, checks types as it
 * goes and stops at the first failure, so a caller gets a whole record or an error. The functions
 * at the end build the daemon's standard refusals.
 */
#include "daemonclient/protocol.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/jsonread.h"

namespace kavro::daemonclient {
namespace {

using base::json::ObjectReader;
using base::json::Value;

// Leaving out a zero loses nothing for the fields written this way, as their default on reading is
// 0 too.
void PutIfNotZero(Value& obj, const char* key, int64_t n) {
  if (n != 0) obj[key] = n;
}

// Present finds a member of any JSON type; null counts as absent. A request may carry tens of
// megabytes, so members are looked at where they are and only what a record keeps is copied.
const Value* Present(const Value& obj, std::string_view key) {
  // The pointer leads into obj, so it must not be used after obj is gone or changed.
  const Value* v = base::json::Member(obj, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// Member copies a member of any JSON type; null counts as absent.
std::optional<Value> Member(const Value& obj, std::string_view key) {
  const Value* v = Present(obj, key);
  return v == nullptr ? std::nullopt : std::optional<Value>(*v);
}

// One bad entry fails the whole map, while a null entry is skipped like an absent member:
// {"/w":null} reads as an empty map.
base::Result<std::map<std::string, gitinfo::Info>> GitFromJSON(const Value& v) {
  if (!v.is_object()) return base::Fail("json: git: want an object");
  std::map<std::string, gitinfo::Info> facts;
  for (const auto& [folder, info] : v.items()) {
    if (info.is_null()) continue;
    auto read = gitinfo::InfoFromJSON(info);
    if (!read) return base::Fail(base::Wrap("json: git", read.error()));
    facts[folder] = std::move(*read);
  }
  return facts;
}

// File contents travel as base64 because a JSON string cannot carry arbitrary bytes. For example
// "AP88" decodes to the three bytes 00 ff 3c. As with git, null entries are skipped and one bad
// entry fails the whole map.
base::Result<std::map<std::string, std::string>> FilesFromJSON(const Value& v) {
  if (!v.is_object()) return base::Fail("json: files: want an object");
  std::map<std::string, std::string> files;
  for (const auto& [path, text] : v.items()) {
    if (text.is_null()) continue;
    if (!text.is_string()) return base::Fail("json: files: want base64 text");
    auto bytes = base::base64::Decode(text.get_ref<const std::string&>());
    if (!bytes) return base::Fail(base::Wrap("json: files", bytes.error()));
    files[path] = std::move(*bytes);
  }
  return files;
}

}  // namespace

// The order of the assignments is the order of the members on the wire, so moving a line changes
// the output.
Value MCPCall::ToJSON() const {
  Value obj = Value::object();
  obj["tool"] = tool;
  // Presence decides here, not content: an empty object of arguments is still written, whereas an
  // empty string or map below is left out.
  if (arguments) obj["arguments"] = *arguments;
  base::json::PutIfNotEmpty(obj, "client", client);
  base::json::PutIfNotEmpty(obj, "client_info", client_info);
  base::json::PutIfNotEmpty(obj, "cwd", cwd);
  base::json::PutIfNotEmpty(obj, "space_override", space_override);
  base::json::PutIfNotEmpty(obj, "lang", lang);
  base::json::PutIfNotEmpty(obj, "session", session);
  if (!git.empty()) {
    Value facts = Value::object();
    for (const auto& [folder, info] : git) facts[folder] = gitinfo::ToJSON(info);
    obj["git"] = std::move(facts);
  }
  if (!files.empty()) {
    Value contents = Value::object();
    for (const auto& [path, bytes] : files) contents[path] = base::base64::Encode(bytes);
    obj["files"] = std::move(contents);
  }
  return obj;
}

base::Result<MCPCall> MCPCall::FromJSON(const Value& v) {
  MCPCall c;
  ObjectReader r(v);
  r.Text("tool", c.tool)
      .Text("client", c.client)
      .Text("client_info", c.client_info)
      .Text("cwd", c.cwd)
      .Text("space_override", c.space_override)
      .Text("lang", c.lang)
      .Text("session", c.session);
  // The chain above reports a wrong type through the reader's status, so one check covers all its
  // members. It also refuses a record that is not an object before the members below are looked up
  // in v.
  if (!r.status()) return base::Fail(r.status().error());
  c.arguments = Member(v, "arguments");
  if (const Value* git = Present(v, "git")) {
    auto facts = GitFromJSON(*git);
    if (!facts) return base::Fail(facts.error());
    c.git = std::move(*facts);
  }
  if (const Value* files = Present(v, "files")) {
    auto contents = FilesFromJSON(*files);
    if (!contents) return base::Fail(contents.error());
    c.files = std::move(*contents);
  }
  return c;
}

Value EnqueueRequest::ToJSON() const {
  Value obj = Value::object();
  base::json::PutIfNotEmpty(obj, "org_id", org_id);
  obj["model"] = model;
  obj["op"] = op;
  base::json::PutIfNotEmpty(obj, "id", id);
  if (base_version) obj["base_version"] = *base_version;
  if (data) obj["data"] = *data;
  obj["via"] = via;
  PutIfNotZero(obj, "wait_ms", wait_ms);
  return obj;
}

base::Result<EnqueueRequest> EnqueueRequest::FromJSON(const Value& v) {
  EnqueueRequest e;
  // Int fills a plain integer, which cannot tell an absent member from 0. The value is read here
  // first and taken over only if the member is present: {"base_version":0} gives 0, while {} and
  // {"base_version":null} leave the field unset.
  int64_t base_version = 0;
  ObjectReader r(v);
  r.Text("org_id", e.org_id)
      .Text("model", e.model)
      .Text("op", e.op)
      .Text("id", e.id)
      .Int("base_version", base_version)
      .Text("via", e.via)
      .Int("wait_ms", e.wait_ms);
  if (!r.status()) return base::Fail(r.status().error());
  if (Present(v, "base_version") != nullptr) e.base_version = base_version;
  e.data = Member(v, "data");
  return e;
}

Value Request::ToJSON() const {
  Value obj = Value::object();
  obj["op"] = op;
  if (mcp) obj["mcp"] = mcp->ToJSON();
  if (enqueue) obj["enqueue"] = enqueue->ToJSON();
  if (!paths.empty()) obj["paths"] = paths;
  return obj;
}

base::Result<Request> Request::FromJSON(const Value& v) {
  Request r;
  if (v.is_null()) return r;  // a null request is the empty one
  ObjectReader reader(v);
  reader.Text("op", r.op).Texts("paths", r.paths);
  if (!reader.status()) return base::Fail(reader.status().error());
  if (const Value* mcp = Present(v, "mcp")) {
    auto call = MCPCall::FromJSON(*mcp);
    // The member's name is added to the error, so that a failure inside a nested record shows
    // which one it came from.
    if (!call) return base::Fail(base::Wrap("mcp", call.error()));
    r.mcp = std::move(*call);
  }
  if (const Value* enqueue = Present(v, "enqueue")) {
    auto e = EnqueueRequest::FromJSON(*enqueue);
    if (!e) return base::Fail(base::Wrap("enqueue", e.error()));
    r.enqueue = std::move(*e);
  }
  return r;
}

Value MemInfo::ToJSON() const {
  // nlohmann reads a braced list whose elements are all pairs starting with a string as an object,
  // so this yields three members and not an array of arrays.
  return Value{
      {"heap_alloc_bytes", heap_alloc_bytes}, {"sys_bytes", sys_bytes}, {"goroutines", goroutines}};
}

base::Result<MemInfo> MemInfo::FromJSON(const Value& v) {
  // The two byte counts are unsigned in the record but are read through signed integers, then
  // converted. Counts up to 2^63-1 come through unchanged.
  int64_t heap = 0, sys = 0;
  MemInfo m;
  ObjectReader r(v);
  r.Int("heap_alloc_bytes", heap).Int("sys_bytes", sys).Int("goroutines", m.goroutines);
  if (!r.status()) return base::Fail(r.status().error());
  m.heap_alloc_bytes = static_cast<uint64_t>(heap);
  m.sys_bytes = static_cast<uint64_t>(sys);
  return m;
}

Value Response::ToJSON() const {
  Value obj = Value::object();
  obj["ok"] = ok;
  base::json::PutIfNotEmpty(obj, "code", code);
  base::json::PutIfNotEmpty(obj, "error", error);
  base::json::PutIfNotEmpty(obj, "version", version);
  PutIfNotZero(obj, "pid", pid);
  base::json::PutIfNotEmpty(obj, "uptime", uptime);
  if (mem) obj["mem"] = mem->ToJSON();
  if (mcp_result) obj["mcp_result"] = *mcp_result;
  if (mutation) obj["mutation"] = *mutation;
  if (sync) obj["sync"] = *sync;
  if (!features.empty()) obj["features"] = features;
  if (!access.empty()) {
    Value list = Value::array();
    // As list is an array, the inner braces become one new object with the members "path" and
    // "access", appended as a single element.
    for (const FolderAccess& a : access) list.push_back({{"path", a.path}, {"access", a.access}});
    obj["access"] = std::move(list);
  }
  return obj;
}

base::Result<Response> Response::FromJSON(const Value& v) {
  Response r;
  ObjectReader reader(v);
  reader.Bool("ok", r.ok)
      .Text("code", r.code)
      .Text("error", r.error)
      .Text("version", r.version)
      .Int("pid", r.pid)
      .Text("uptime", r.uptime)
      .Texts("features", r.features);
  if (!reader.status()) return base::Fail(reader.status().error());
  if (const Value* mem = Present(v, "mem")) {
    auto m = MemInfo::FromJSON(*mem);
    if (!m) return base::Fail(base::Wrap("mem", m.error()));
    r.mem = *m;
  }
  // These three are copied whole and their shape is not checked here; whoever uses them must do
  // that. A null one is left unset.
  r.mcp_result = Member(v, "mcp_result");
  r.mutation = Member(v, "mutation");
  r.sync = Member(v, "sync");
  if (const Value* access = Present(v, "access")) {
    if (!access->is_array()) return base::Fail("json: access: want an array");
    // One malformed folder entry fails the whole answer; entries are not dropped silently.
    for (const Value& item : *access) {
      FolderAccess a;
      ObjectReader ir(item);
      ir.Text("path", a.path).Text("access", a.access);
      if (!ir.status()) return base::Fail(base::Wrap("access", ir.status().error()));
      r.access.push_back(std::move(a));
    }
  }
  return r;
}

// The refusals here leave ok at its default of false and fill only code, which a client can
// compare, and error, the text for people.
Response BadRequest(std::string error) {
  Response r;
  r.code = "bad_request";
  r.error = std::move(error);
  return r;
}

Response NoSync() {
  Response r;
  r.code = "no_sync";
  r.error = "this daemon runs without sync";
  return r;
}

Response SignInPending() {
  Response r;
  r.code = std::string(kSignInPending);
  r.error =
      "the copy of the account signed in now is not on this machine yet, so nothing was queued; "
      "try again in a few seconds";
  return r;
}

// Both reasons share the code "busy", so a client needs to know just that one; only the text tells
// them apart.
Response Busy(BusyWith why) {
  Response r;
  r.code = "busy";
  r.error = why == BusyWith::kConnections
                ? "the daemon serves too many connections; try again"
                : "the daemon is reading as many large requests as it has room for; try again";
  return r;
}

base::Result<std::string> EncodeLine(const Value& record) {
  // Compact JSON has no raw newline, since one inside a string is escaped. The newline added at
  // the end is therefore the only one, and a reader can take everything up to it as the record. If
  // marshalling fails, its error is returned and no partial line.
  auto text = base::json::Marshal(record, {.escape_html = true});
  if (!text) return text;
  *text += '\n';
  return text;
}

}  // namespace kavro::daemonclient
