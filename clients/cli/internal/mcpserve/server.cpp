// The JSON-RPC loop: lines in, answers out, the protocol methods answered on the reading thread
// and every known tool call started on a thread of its own.
#include "mcpserve/server.h"

#include <algorithm>
#include <istream>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/format.h"
#include "base/jsonread.h"
#include "base/limits.h"
#include "base/pagebuf.h"
#include "base/path.h"
#include "base/unicode.h"
#include "home/home.h"
#include "mcpserve/internal.h"
#include "replica/id.h"
#include "version/version.h"

namespace kavro::mcpserve {

using Value = base::json::Value;

// One incoming message, its id and params kept as the bytes they came in.
struct Server::Message {
  bool has_id = false;
  std::string id = "null";  // compacted raw JSON
  std::string method;
  std::string params;  // raw JSON; empty when absent
  bool marked = false;
};

namespace {

constexpr std::string_view kMarkedVersion = "2026-07-28";
constexpr std::string_view kDefaultVersion = "2025-11-25";
constexpr std::string_view kVersions[] = {"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26",
                                          "2024-11-05"};
constexpr const char* kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr const char* kMetaServerInfo = "io.modelcontextprotocol/serverInfo";
constexpr const char* kMetaClientInfo = "io.modelcontextprotocol/clientInfo";

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

enum class LineRead { kLine, kTooLong, kEnd };

// ReadLine reads the next line of in, without its newline, into line; a last line may end at the
// end of input. Of a line longer than kMaxRequestLine, line keeps the start, and the rest is
// skipped up to and including its newline, without being held.
LineRead ReadLine(std::istream& in, base::PageBuffer& line) {
  line.Clear();
  // getline stores one byte fewer than it is given room for: the line's terminating zero.
  in.getline(line.tail(), static_cast<std::streamsize>(line.room()));
  const auto got = static_cast<size_t>(in.gcount());
  if (in.bad()) return LineRead::kEnd;
  if (in.fail()) {
    if (got == 0 && in.eof()) return LineRead::kEnd;
    line.Commit(got);
    in.clear();
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    return in.bad() ? LineRead::kEnd : LineRead::kTooLong;
  }
  line.Commit(in.eof() ? got : got - 1);  // gcount counts the newline it took
  return LineRead::kLine;
}

std::string Compact(std::string_view raw) {
  std::string out;
  if (!base::json::AppendCompacted(out, raw, false)) return "null";
  return out;
}

// A member that must be text when present: null and absent read as "", anything else is a
// parse error of the message.
bool TextOf(const Value& obj, const std::vector<internal::RawMember>& members, const char* name,
            std::string& out) {
  if (!internal::RawOf(obj, members, name)) return true;
  const Value* v = base::json::Member(obj, name);
  if (v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// ReadMessage reads one message from text and the value parsed from it; none for a value that is
// not an object (null reads as a message without method).
std::optional<Server::Message> ReadMessage(const Value& v, std::string_view text) {
  if (!(v.is_object() || v.is_null())) return std::nullopt;
  Server::Message m;
  if (v.is_null()) return m;
  const auto members = internal::RawMembers(text);
  std::string jsonrpc;
  if (!TextOf(v, members, "jsonrpc", jsonrpc) || !TextOf(v, members, "method", m.method)) {
    return std::nullopt;
  }
  if (auto id = internal::RawOf(v, members, "id")) {
    m.has_id = true;
    m.id = Compact(*id);
  }
  if (auto params = internal::RawOf(v, members, "params")) m.params = std::string(*params);
  return m;
}

// Refused is a message refused before it was read (too long or too large), answered with its id
// when the start of its text holds one.
Server::Message Refused(std::string_view text) {
  Server::Message m;
  if (auto id = internal::LeadingId(base::TrimWhiteSpace(text))) {
    m.has_id = true;
    m.id = Compact(*id);
  }
  return m;
}

// The protocol version a message declares in params._meta; empty when it declares none.
std::string MetaVersion(std::string_view params) {
  auto v = base::json::Parse(params);
  if (!v || !v->is_object()) return "";
  const Value* meta = base::json::Member(*v, "_meta");
  if (meta == nullptr || !meta->is_object()) return "";
  auto it = meta->find(kMetaVersion);
  return it != meta->end() && it->is_string() ? it->get<std::string>() : "";
}

Value Capabilities(bool next) {
  Value caps = {{"tools", {{"listChanged", false}}}};
  if (next) {
    caps["resources"] = Value::object();
    caps["prompts"] = Value::object();
  }
  return caps;
}

bool Known(const Set& set, std::string_view name) {
  return std::any_of(set.tools.begin(), set.tools.end(), [&](const Value* tool) {
    auto n = tool->find("name");
    return n != tool->end() && n->is_string() && n->get_ref<const std::string&>() == name;
  });
}

// The "initialize" params: protocolVersion and clientInfo's name and version; empty when they
// do not read.
struct InitParams {
  std::string version, name, client_version;
};

InitParams ReadInitParams(std::string_view params) {
  auto v = base::json::Parse(params);
  if (!v || !v->is_object()) return {};
  InitParams p;
  Value info = Value::object();
  base::json::ObjectReader r(*v);
  r.Text("protocolVersion", p.version).Raw("clientInfo", info);
  if (!r.status() || !(info.is_object() || info.is_null())) return {};
  if (info.is_object()) {
    base::json::ObjectReader ri(info);
    ri.Text("name", p.name).Text("version", p.client_version);
    if (!ri.status()) return {};
  }
  return p;
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::New(Options o) {
  if (!o.getenv) o.getenv = base::ProcessGetenv;
  if (!o.getwd) o.getwd = [] { return base::path::Abs("."); };
  if (o.daemon_timeout.count() <= 0) o.daemon_timeout = kDefaultDaemonTimeout;
  auto tools = LoadToolset();
  if (!tools) return base::Fail(tools.error());
  auto home = home::Dir(o.getenv);
  if (!home) return base::Fail(home.error());
  std::string cwd = o.getenv("CLAUDE_PROJECT_DIR");
  if (cwd.empty()) {
    if (auto wd = o.getwd()) cwd = *wd;
  }
  return std::unique_ptr<Server>(
      new Server(std::move(o), std::move(*tools), home->dir, std::move(cwd)));
}

Server::Server(Options options, Toolset tools, std::string home, std::string cwd)
    : o_(std::move(options)),
      tools_(std::move(tools)),
      home_(std::move(home)),
      cwd_(std::move(cwd)),
      session_(replica::NewID()) {}

Server::~Server() { (void)Close(); }

base::Status Server::Serve(const base::Cancel& cancel, std::istream& in, std::ostream& out) {
  {
    std::lock_guard lock(out_mu_);
    out_ = &out;
  }
  // Room for the longest message and getline's terminating zero.
  auto line = base::PageBuffer::Reserve(base::kMaxRequestLine + 1);
  if (!line) return base::Fail(base::Wrap("read input", line.error()));
  for (LineRead read; (read = ReadLine(in, *line)) != LineRead::kEnd;) {
    if (read == LineRead::kTooLong) {
      Fail(Refused(line->view()), kInvalidRequest, "request too long");
      continue;
    }
    try {
      HandleLine(cancel, line->view());
    } catch (const std::bad_alloc&) {
      // What the message held was given back as the stack unwound: the answer has room again.
      Fail(Message{}, kInternalError, "out of memory");
    }
  }
  if (in.bad()) return base::Fail("read input: the stream failed");
  calls_.Wait();
  return {};
}

base::Status Server::Close() {
  calls_.Wait();
  std::lock_guard lock(mu_);
  if (!store_) return {};
  auto closed = store_->Close();
  store_.reset();
  return closed;
}

void Server::HandleLine(const base::Cancel& cancel, std::string_view line) {
  line = base::TrimWhiteSpace(line);
  if (line.empty()) return;
  auto parsed = base::json::Parse(line);
  if (!parsed) {
    if (base::Is(parsed.error(), base::json::kTooLarge)) {
      Fail(Refused(line), kInvalidRequest, "request too large");
    } else {
      Fail(Message{}, kParseError, "parse error");
    }
    return;
  }
  if (parsed->is_array()) {
    // Each element is read again as a line of its own.
    base::json::Discard(*parsed);
    // Elements are handled in order, a nested batch where it stands; a stack instead of
    // recursion, so a deeply nested batch costs no stack.
    std::vector<std::pair<std::vector<std::string_view>, size_t>> pending;
    pending.push_back({internal::RawElements(line), 0});
    while (!pending.empty()) {
      auto& [elements, next] = pending.back();
      if (next == elements.size()) {
        pending.pop_back();
        continue;
      }
      const std::string_view element = elements[next++];
      if (element.front() == '[') {
        pending.push_back({internal::RawElements(element), 0});
        continue;
      }
      HandleLine(cancel, element);
    }
    return;
  }
  auto m = ReadMessage(*parsed, line);
  if (!m) {
    Fail(Message{}, kParseError, "parse error");
    return;
  }
  if (m->method.empty()) return;
  m->marked = MetaVersion(m->params) == kMarkedVersion;
  Handle(cancel, *m);
}

void Server::Handle(const base::Cancel& cancel, const Message& m) {
  const std::string& method = m.method;
  if (method == "ping") {
    Reply(m, Value::object());
  } else if (method == "initialize") {
    const InitParams p = ReadInitParams(m.params);
    SetClientInfo(p.name, p.client_version);
    const bool supported =
        std::find(std::begin(kVersions), std::end(kVersions), p.version) != std::end(kVersions);
    const Set set = CurrentSet();
    Reply(m, {{"protocolVersion", supported ? std::string_view(p.version) : kDefaultVersion},
              {"capabilities", Capabilities(set.next)},
              {"serverInfo", ServerInfo()},
              {"instructions", set.instructions}});
  } else if (method == "tools/list") {
    const Set set = CurrentSet();
    Value list = Value::array();
    for (const Value* tool : set.tools) {
      Value shown = Value::object();
      for (auto it = tool->begin(); it != tool->end(); ++it) {
        if (!it.key().starts_with("x-")) shown[it.key()] = it.value();
      }
      list.push_back(std::move(shown));
    }
    Value result = {{"tools", std::move(list)}};
    if (m.marked) {
      result["ttlMs"] = 3600000;
      result["cacheScope"] = "private";
    }
    Reply(m, std::move(result));
  } else if (method == "server/discover") {
    const Set set = CurrentSet();
    Value versions = Value::array();
    for (std::string_view v : kVersions) versions.push_back(v);
    Reply(m, {{"supportedVersions", std::move(versions)},
              {"capabilities", Capabilities(set.next)},
              {"serverInfo", ServerInfo()},
              {"instructions", set.instructions}});
  } else if (method == "resources/list" || method == "resources/read" || method == "prompts/list" ||
             method == "prompts/get") {
    if (!CurrentSet().next) {
      Fail(m, kMethodNotFound, "method not found: " + method);
      return;
    }
    auto result = ManualMethod(tools_, method, m.params);
    if (!result) {
      Fail(m, kInvalidParams, result.error().message);
      return;
    }
    Reply(m, std::move(*result));
  } else if (method == "tools/call") {
    HandleToolCall(cancel, m);
  } else if (!method.starts_with("notifications/") && m.has_id) {
    Fail(m, kMethodNotFound, "method not found: " + method);
  }
}

void Server::HandleToolCall(const base::Cancel& cancel, const Message& m) {
  auto params = base::json::Parse(m.params);
  if (!params || !(params->is_object() || params->is_null())) {
    Fail(m, kInvalidParams, "invalid params");
    return;
  }
  std::string name;
  std::string arguments;
  Value meta;
  if (params->is_object()) {
    const auto members = internal::RawMembers(m.params);
    const Value* meta_member = base::json::Member(*params, "_meta");
    if (!TextOf(*params, members, "name", name) ||
        (meta_member && !meta_member->is_null() && !meta_member->is_object())) {
      Fail(m, kInvalidParams, "invalid params");
      return;
    }
    if (auto raw = internal::RawOf(*params, members, "arguments")) arguments = std::string(*raw);
    if (meta_member) meta = *meta_member;
  }
  if (m.marked && meta.is_object()) {
    auto info = meta.find(kMetaClientInfo);
    if (info != meta.end() && info->is_object()) {
      const Value missing;
      auto member = [&](const char* key) -> const Value& {
        auto it = info->find(key);
        return it == info->end() ? missing : *it;
      };
      SetClientInfo(base::Sprintf("%v", member("name")), base::Sprintf("%v", member("version")));
    }
  }
  const Set set = CurrentSet();
  const bool proposal = set.next && name == "memory_propose";
  if (!Known(set, name) && !proposal) {
    Fail(m, kInvalidParams, "unknown tool: " + name);
    return;
  }
  auto started = calls_.Start([this, cancel, m, set, name, arguments, proposal] {
    // The tracker set no longer lists proposals; one still arrives as the write it has become.
    const std::string tool = proposal ? "memory_write" : name;
    const std::string args = proposal ? ProposeAsWrite(arguments) : arguments;
    Reply(m, CallTool(cancel, set, tool, args));
  });
  if (!started) Fail(m, kInternalError, "tool call not started: " + started.error().message);
}

void Server::Reply(const Message& m, Value result) {
  if (!m.has_id) return;
  if (m.marked) {
    result["resultType"] = "complete";
    Value meta =
        result.contains("_meta") && result["_meta"].is_object() ? result["_meta"] : Value::object();
    meta[kMetaServerInfo] = ServerInfo();
    result["_meta"] = std::move(meta);
  }
  auto text = base::json::Marshal(result);
  if (!text) return;
  Send(R"({"jsonrpc":"2.0","id":)" + m.id + R"(,"result":)" + *text + "}");
}

void Server::Fail(const Message& m, int code, std::string_view message) {
  auto error = base::json::Marshal(Value{{"code", code}, {"message", message}});
  if (!error) return;
  Send(R"({"jsonrpc":"2.0","id":)" + m.id + R"(,"error":)" + *error + "}");
}

void Server::Send(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(out_mu_);
  if (out_ == nullptr) return;
  // A failed write is not the reader's concern: reading goes on.
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->flush();
}

Value Server::ServerInfo() const {
  Value info = {{"version", version::Get().version}};
  for (auto it = tools_.server_info.begin(); it != tools_.server_info.end(); ++it) {
    info[it.key()] = it.value();
  }
  return info;
}

void Server::SetClientInfo(std::string_view name, std::string_view version) {
  if (name.empty() || name == "<nil>") return;
  if (version.starts_with("<nil>")) version.remove_prefix(5);
  std::string label = std::string(name) + " " + std::string(version);
  std::lock_guard lock(mu_);
  client_ = base::TrimWhiteSpace(label);
}

std::string Server::ClientLabel() {
  std::lock_guard lock(mu_);
  return client_;
}

}  // namespace kavro::mcpserve
