/*
 * Turns the JSON tool contract into a Toolset and derives from it the tool set, the manual text
 * and the argument form that requests need. LoadToolset parses the document and has the Read
 * helpers check and copy its members, stopping with an error at a wrong type. Current then builds
 * a Set of pointers into that Toolset, which must therefore outlive it. HasTracker separately
 * answers, from the daemon or else the replica, whether the account gets the tracker set.
 */
#include "mcpserve/toolset.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <unordered_map>

#include "base/cancel.h"
#include "home/home.h"
#include "mcpserve/internal.h"
#include "replica/store.h"

namespace kavro::mcpserve {
namespace internal {
// toolset_data.cpp, which the build generates from toolset.json.
extern const unsigned char kToolsetJson[];
// The array is declared without a bound, so sizeof cannot give its length here.
extern const std::size_t kToolsetJsonSize;
}  // namespace internal

namespace {

constexpr std::string_view kManualURI = "kavro://manual";

// For "tools" and "a list of texts" the message reads: toolset: "tools" is not a list of texts.
base::Error TypeError(std::string_view member, std::string_view want) {
  return base::Error("toolset: \"" + std::string(member) + "\" is not " + std::string(want));
}

// The member `name` of obj read as a decoder of records reads it: found by exact name, else
// ignoring letter case; absent or null leaves out unchanged.
base::Status ReadText(const Value& obj, std::string_view name, std::string& out) {
  const Value* v = base::json::Member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return base::Fail(TypeError(name, "a text"));
  out = v->get<std::string>();
  return {};
}

base::Status ReadObject(const Value& obj, std::string_view name, Value& out) {
  const Value* v = base::json::Member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return base::Fail(TypeError(name, "an object"));
  out = *v;
  return {};
}

base::Status ReadTexts(const Value& obj, std::string_view name, std::vector<std::string>& out) {
  const Value* v = base::json::Member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return base::Fail(TypeError(name, "a list of texts"));
  for (const Value& item : *v) {
    // Items read before a bad one stay in out; LoadToolset drops the whole Toolset on an error, so
    // no partial list gets through.
    if (!item.is_string()) return base::Fail(TypeError(name, "a list of texts"));
    out.push_back(item.get<std::string>());
  }
  return {};
}

base::Status ReadObjects(const Value& obj, std::string_view name, std::vector<Value>& out) {
  const Value* v = base::json::Member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return base::Fail(TypeError(name, "a list of objects"));
  for (const Value& item : *v) {
    if (!item.is_object()) return base::Fail(TypeError(name, "a list of objects"));
    out.push_back(item);
  }
  return {};
}

// Tool objects are found by their "name", so each must have one.
base::Status ReadTools(const Value& obj, std::string_view name, std::vector<Value>& out) {
  if (auto st = ReadObjects(obj, name, out); !st) return st;
  for (const Value& tool : out) {
    // Unlike the Read helpers' lookup, find matches the exact spelling, so a tool with only "Name"
    // is rejected.
    auto n = tool.find("name");
    if (n == tool.end() || !n->is_string()) {
      return base::Fail(
          base::Error("toolset: a tool of \"" + std::string(name) + "\" has no text \"name\""));
    }
  }
  return {};
}

// Requires a tool that passed ReadTools, since a const lookup of a missing key is undefined. The
// reference points into the tool itself, which lets Current use it as a map key without copying.
const std::string& ToolName(const Value& tool) {
  return tool["name"].get_ref<const std::string&>();
}

}  // namespace

namespace internal {

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Tests only that the path exists, not that a daemon listens there; a leftover file still leads
// HasTracker to ask, and a failed request then falls back to the replica.
bool DaemonSocketExists(std::string_view home) {
  return home::CheckSocketPath(home) && FileExists(home::SocketPath(home));
}

}  // namespace internal

std::string_view ToolsetDocument() {
  // The length is passed explicitly, so the bytes need no terminating zero.
  return {reinterpret_cast<const char*>(internal::kToolsetJson), internal::kToolsetJsonSize};
}

Result<Toolset> LoadToolset() { return LoadToolset(ToolsetDocument()); }

Result<Toolset> LoadToolset(std::string_view document) {
  auto doc = base::json::Parse(document);
  if (!doc) return base::Fail(base::Wrap("toolset", doc.error()));
  if (!doc->is_object()) return base::Fail(base::Error("toolset: the document is not an object"));
  Toolset t;
  // Starting as an empty object lets a document without "next" load with an empty tracker set.
  Value next = Value::object();
  // The braced list runs all four reads, in order, before the loop looks at any result; the first
  // failure listed is the one reported.
  for (auto st : {ReadObject(*doc, "serverInfo", t.server_info),
                  ReadText(*doc, "instructions", t.instructions), ReadTools(*doc, "tools", t.tools),
                  ReadObject(*doc, "next", next)}) {
    if (!st) return base::Fail(st.error());
  }
  // A second pass, because these reads take their members from the object that the first pass put
  // into next.
  for (auto st :
       {ReadText(next, "instructions", t.next.instructions), ReadTexts(next, "tools", t.next.tools),
        ReadTools(next, "new_tools", t.next.new_tools),
        ReadObjects(next, "resources", t.next.resources),
        ReadObjects(next, "prompts", t.next.prompts)}) {
    if (!st) return base::Fail(st.error());
  }
  return t;
}

Set Toolset::Current(bool use_next) const {
  Set set{.next = use_next};
  if (!use_next) {
    set.instructions = instructions;
    // Points at the vector's own elements, so growing or replacing tools would invalidate a Set
    // already handed out.
    for (const Value& tool : tools) set.tools.push_back(&tool);
    return set;
  }
  std::unordered_map<std::string_view, const Value*> by_name;
  for (const Value& tool : tools) by_name[ToolName(tool)] = &tool;
  // Must run after the loop over tools, as the later assignment wins. With tools A and B,
  // new_tools B and C, and the names C, B, the set is the new C and then the new B.
  for (const Value& tool : next.new_tools) by_name[ToolName(tool)] = &tool;
  set.instructions = next.instructions;
  for (const std::string& name : next.tools) {
    if (auto it = by_name.find(name); it != by_name.end()) set.tools.push_back(it->second);
  }
  return set;
}

std::string Toolset::Manual() const {
  auto manual = std::find_if(next.resources.begin(), next.resources.end(), [](const Value& r) {
    auto uri = r.find("uri");
    return uri != r.end() && uri->is_string() && uri->get_ref<const std::string&>() == kManualURI;
  });
  if (manual == next.resources.end()) return "";
  auto text = manual->find("text");
  return text != manual->end() && text->is_string() ? text->get<std::string>() : "";
}

std::string ProposeAsWrite(std::string_view arguments) {
  auto args = base::json::Parse(arguments);
  if (!args || !args->is_object()) return std::string(arguments);
  // Erasing an absent key does nothing, so {"text":"a","evidence":[]} and {"text":"a"} both give
  // {"text":"a"}.
  args->erase("rationale");
  args->erase("evidence");
  auto text = base::json::Marshal(*args, {.sort_keys = true});
  return text ? *text : std::string(arguments);
}

bool HasTracker(const FeatureSources& sources) {
  if (!sources.no_daemon && sources.daemon_features && internal::DaemonSocketExists(sources.home)) {
    // The condition tests whether the request succeeded, not what it returned: an empty list
    // enters the branch and yields false, while an error goes on to the replica.
    if (auto features = sources.daemon_features(home::SocketPath(sources.home), kFeaturesTimeout)) {
      return std::find(features->begin(), features->end(), "tracker") != features->end();
    }
  }
  // The file check comes before direct_store is called, so without a cache file the store is not
  // opened for this question.
  if (!sources.direct_store || !internal::FileExists(home::CachePath(sources.home))) return false;
  auto store = sources.direct_store();
  // A successful result may still hold a null pointer, so both are tested before the identity is
  // read.
  return store && *store != nullptr && (*store)->Identity(base::Cancel()).HasFeature("tracker");
}

}  // namespace kavro::mcpserve
