/*
 * Turns parsed JSON answers into plain structs. Each public reader first takes the simple members
 * in one ObjectReader chain whose status is checked once, then hands any maps, raw objects and
 * lists to the helpers, with ReadMeOrg, ReadChange and replica::ParseResult reading single list
 * items. The first error ends the reading and is returned in place of the struct, so a caller
 * never sees a half-filled one.
 */
#include "serverapi/wire.h"

#include <nlohmann/json.hpp>

#include "base/jsonread.h"
#include "serverapi/push.h"

namespace kavro::serverapi {

namespace {

using base::json::ObjectReader;
using base::json::Value;

// The JSON has already been parsed by now, yet a wrong type is reported under kSyntax; the message
// names the member, the kind found and the type wanted.
base::Status TypeError(std::string_view name, const Value& got, std::string_view want) {
  return base::Fail(base::json::kSyntax, "json: cannot unmarshal " +
                                             std::string(base::json::KindName(got)) + " into " +
                                             std::string(name) + " of type " + std::string(want));
}

// The member of an object that a lenient reader would take, or nullptr when absent or null.
const Value* Present(const Value& object, std::string_view name) {
  const Value* v = base::json::Member(object, name);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// The map is filled aside and moved into out after its last entry, so a failure leaves out as it
// was.
base::Status TextMap(const Value& object, std::string_view name,
                     std::map<std::string, std::string>& out) {
  const Value* v = Present(object, name);
  if (v == nullptr) return {};
  if (!v->is_object()) return TypeError(name, *v, "map[string]string");
  std::map<std::string, std::string> m;
  for (const auto& [key, item] : v->items()) {
    if (item.is_null()) {
      // A null value keeps its key with empty text: {"a":null,"b":"x"} gives two entries, a empty
      // and b holding x.
      m[key] = "";
      continue;
    }
    if (!item.is_string()) return TypeError(name, item, "string");
    m[key] = item.get<std::string>();
  }
  out = std::move(m);
  return {};
}

base::Status Object(const Value& object, std::string_view name,
                    std::optional<base::json::Value>& out) {
  const Value* v = Present(object, name);
  if (v == nullptr) return {};
  if (!v->is_object()) return TypeError(name, *v, "map[string]any");
  // An empty object sets out too, which keeps {} apart from an absent member.
  out = *v;
  return {};
}

// The list of objects under name, each read with `read`.
template <class T>
base::Status List(const Value& object, std::string_view name, std::vector<T>& out,
                  base::Result<T> (*read)(const Value&)) {
  const Value* v = Present(object, name);
  if (v == nullptr) return {};
  if (!v->is_array()) return TypeError(name, *v, "array");
  std::vector<T> items;
  for (const Value& item : *v) {
    if (item.is_null()) {
      // A null item becomes a default T without a call of read, so positions hold: [null, x] gives
      // two items, the second read from x.
      items.emplace_back();
      continue;
    }
    auto one = read(item);
    // One bad item fails the whole list, and the items read before it are dropped.
    if (!one) return base::Fail(one.error());
    items.push_back(std::move(*one));
  }
  out = std::move(items);
  return {};
}

base::Result<MeOrg> ReadMeOrg(const Value& v) {
  MeOrg o;
  auto st = ObjectReader(v)
                .Text("id", o.id)
                .Text("slug", o.slug)
                .Text("name", o.name)
                .Text("kind", o.kind)
                .Bool("guest", o.guest)
                .Text("role", o.role)
                .status();
  if (!st) return base::Fail(st.error());
  return o;
}

base::Result<Change> ReadChange(const Value& v) {
  Change c;
  auto st = ObjectReader(v)
                .Int("sync_id", c.sync_id)
                .Text("group", c.group)
                .Text("op", c.op)
                .Text("model", c.model)
                .Text("id", c.id)
                .Text("target_group", c.target_group)
                .Bool("purged", c.purged)
                .status();
  if (!st) return base::Fail(st.error());
  // row and proposal are checked only for being objects; their members are kept as raw JSON.
  if (auto s = Object(v, "row", c.row); !s) return base::Fail(s.error());
  if (auto s = Object(v, "proposal", c.proposal); !s) return base::Fail(s.error());
  return c;
}

}  // namespace

base::Result<Me> ReadMe(const Value& v) {
  Me me;
  auto st = ObjectReader(v)
                .Text("org_id", me.org_id)
                .Text("account_id", me.account_id)
                .Text("machine_id", me.machine_id)
                .Text("login", me.login)
                .Text("name", me.name)
                .Texts("features", me.features)
                .Text("timezone", me.timezone)
                .status();
  if (!st) return base::Fail(st.error());
  // An absent or null actor skips this block and leaves its three texts empty.
  if (const Value* actor = Present(v, "actor")) {
    auto a = ObjectReader(*actor)
                 .Text("type", me.actor.type)
                 .Text("id", me.actor.id)
                 .Text("name", me.actor.name)
                 .status();
    if (!a) return base::Fail(a.error());
  }
  // A plain vector cannot tell a missing list from an empty one, so presence is tested apart:
  // "scopes": [] gives an empty list, a missing or null member gives nullopt. features above makes
  // no such difference.
  if (Present(v, "scopes") != nullptr) {
    std::vector<std::string> scopes;
    if (auto s = ObjectReader(v).Texts("scopes", scopes).status(); !s) return base::Fail(s.error());
    me.scopes = std::move(scopes);
  }
  if (auto s = List(v, "orgs", me.orgs, &ReadMeOrg); !s) return base::Fail(s.error());
  return me;
}

base::Result<Delta> ReadDelta(const Value& v) {
  Delta d;
  auto st = ObjectReader(v)
                .Int("protocol", d.protocol)
                .Text("org_id", d.org_id)
                .Int("after", d.after)
                .Int("sync_id", d.sync_id)
                .Bool("has_more", d.has_more)
                .status();
  if (!st) return base::Fail(st.error());
  if (auto s = TextMap(v, "schema_hashes", d.schema_hashes); !s) return base::Fail(s.error());
  // As with scopes in ReadMe, an empty list means the page named no groups, while nullopt means it
  // said nothing about them.
  if (Present(v, "groups") != nullptr) {
    std::vector<std::string> groups;
    if (auto s = ObjectReader(v).Texts("groups", groups).status(); !s) return base::Fail(s.error());
    d.groups = std::move(groups);
  }
  if (auto s = List(v, "changes", d.changes, &ReadChange); !s) return base::Fail(s.error());
  return d;
}

// One struct serves every kind of line: type is stored without being checked, and members a line
// lacks keep their defaults, so {"type":"end","rows":3} gives rows 3 and no row. groups is a plain
// vector here, so absent and empty look alike.
base::Result<BootLine> ReadBootLine(const Value& v) {
  BootLine b;
  auto st = ObjectReader(v)
                .Text("type", b.type)
                .Int("protocol", b.protocol)
                .Text("org_id", b.org_id)
                .Int("sync_id", b.sync_id)
                .Texts("groups", b.groups)
                .Texts("models", b.models)
                .Text("group", b.group)
                .Text("model", b.model)
                .Int("rows", b.rows)
                .status();
  if (!st) return base::Fail(st.error());
  if (auto s = TextMap(v, "schema_hashes", b.schema_hashes); !s) return base::Fail(s.error());
  if (auto s = Object(v, "row", b.row); !s) return base::Fail(s.error());
  return b;
}

base::Result<MutateResponse> ReadMutateResponse(const Value& v) {
  MutateResponse r;
  int64_t sync_id = 0;
  auto st = ObjectReader(v).Int("protocol", r.protocol).Int("sync_id", sync_id).status();
  if (!st) return base::Fail(st.error());
  // The local holds 0 both for a sent 0 and for a missing member, so presence decides: a sent 0 is
  // stored, absence stays nullopt.
  if (Present(v, "sync_id") != nullptr) r.sync_id = sync_id;
  if (auto s = TextMap(v, "schema_hashes", r.schema_hashes); !s) return base::Fail(s.error());
  if (auto s = List(v, "results", r.results, &replica::ParseResult); !s) {
    return base::Fail(s.error());
  }
  return r;
}

base::Result<PushMsg> ReadPushMsg(const Value& v) {
  PushMsg m;
  // A message that is null as a whole gives the default one, with an empty type, and does not go
  // through ObjectReader.
  if (v.is_null()) return m;
  auto st = ObjectReader(v)
                .Text("type", m.type)
                .Int("sync_id", m.sync_id)
                .Int("ping_seconds", m.ping_seconds)
                .Text("reason", m.reason)
                .Int("retry_after_seconds", m.retry_after_seconds)
                .Bool("rights", m.rights)
                .Bool("memberships", m.memberships)
                .status();
  if (!st) return base::Fail(st.error());
  if (auto s = TextMap(v, "schema_hashes", m.schema_hashes); !s) return base::Fail(s.error());
  return m;
}

}  // namespace kavro::serverapi
