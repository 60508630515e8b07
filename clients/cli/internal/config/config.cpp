/*
 * Turns config.toml into a Config, and a Config into JSON. Load reads and parses the file, runs a
 * table of fields whose decoders write straight into the output, and then lists the keys that no
 * field took. Only after that are credential_store and server normalised, so a failure on the way
 * leaves the output with the path and whatever was decoded before it. The decoders' errors carry a
 * line number but no path, which Load puts in front.
 */
#include "config/config.h"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/toml.h"
#include "fsutil/fsutil.h"

namespace kavro::config {

using base::Fail;

namespace {

// A decoding failure before the path is put in front of it.
base::Error DecodeError(const toml::source_region& where, const std::string& what) {
  return base::Error(kDecode, "toml: line " + std::to_string(where.begin.line) + ": " + what);
}

std::string TypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "none";
  }
}

base::Error WrongType(std::string_view key, const toml::node& node, std::string_view want) {
  return DecodeError(node.source(), "(last key \"" + std::string(key) +
                                        "\"): incompatible types: TOML value has type " +
                                        TypeName(node.type()) + "; destination has type " +
                                        std::string(want));
}

base::Status DecodeString(std::string_view key, const toml::node& node, std::string& out) {
  auto v = node.value<std::string>();
  if (!node.is_string() || !v) return Fail(WrongType(key, node, "string"));
  out = *v;
  return {};
}

base::Status DecodeList(std::string_view key, const toml::node& node,
                        std::vector<std::string>& out) {
  const toml::array* arr = node.as_array();
  if (!arr) return Fail(WrongType(key, node, "list of strings"));
  // Items are gathered aside and moved over only at the end, so a bad item leaves out as it was.
  // The error then names the item's type and line, not the array's; an empty array is accepted.
  std::vector<std::string> items;
  for (const toml::node& item : *arr) {
    if (!item.is_string()) return Fail(WrongType(key, item, "string"));
    items.push_back(*item.value<std::string>());
  }
  out = std::move(items);
  return {};
}

base::Status DecodeBool(std::string_view key, const toml::node& node, std::optional<bool>& out) {
  // The type is checked first because value() of toml++ is permissive about conversions; `mirror =
  // 1` is an error, not true.
  if (!node.is_boolean()) return Fail(WrongType(key, node, "bool"));
  out = *node.value<bool>();
  return {};
}

bool IsBareKey(std::string_view k) {
  if (k.empty()) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// A part that is empty or holds a space, a dot or another such character is quoted, so that a dot
// inside a key cannot be taken for a separator.
std::string KeyPart(std::string_view k) { return IsBareKey(k) ? std::string(k) : base::Quote(k); }

// Lists key and every key beneath it (in tables and arrays of tables) in dotted form.
void ListKeys(const std::string& key, const toml::node& node, std::vector<std::string>& out) {
  out.push_back(key);
  auto walk_table = [&](const toml::table& t) {
    for (const auto& [k, v] : t) ListKeys(key + "." + KeyPart(k.str()), v, out);
  };
  if (const toml::table* t = node.as_table()) {
    walk_table(*t);
  } else if (const toml::array* a = node.as_array(); a && a->is_array_of_tables()) {
    // Elements add no index to the name, so two [[list]] entries that both set x give list,
    // list.x, list.x. Any other array, an empty one included, is listed by its own key alone.
    for (const toml::node& item : *a) walk_table(*item.as_table());
  }
}

struct Field {
  std::string_view name;
  std::function<base::Status(std::string_view, const toml::node&)> decode;
};

}  // namespace

std::string Path(std::string_view home) { return base::path::Join(home, "config.toml"); }

base::Status Load(std::string_view home, Config& out) {
  // Clears what an earlier load left in out, and sets the path before anything can fail, so that
  // callers have it after an error too.
  out = Config{};
  out.path = Path(home);
  auto data = fsutil::ReadIfExists(out.path);
  if (!data) return Fail(data.error());
  // Two layers: the outer result is a read error, the inner one is empty when there is no file.
  if (!data->has_value()) {
    out.credential_store = "auto";
    return {};
  }
  // Set before the parse, so a file that is there but does not decode still counts as existing.
  out.exists = true;

  auto doc = ParseTOML(**data, out.path);
  if (!doc) return Fail(base::Wrap(out.path, std::move(doc.error())));

  Field fields[] = {
      {"server", [&](auto k, const auto& n) { return DecodeString(k, n, out.server); }},
      {"credential_store",
       [&](auto k, const auto& n) { return DecodeString(k, n, out.credential_store); }},
      {"protected_paths",
       [&](auto k, const auto& n) { return DecodeList(k, n, out.protected_paths); }},
      {"protected_remotes",
       [&](auto k, const auto& n) { return DecodeList(k, n, out.protected_remotes); }},
      {"mirror", [&](auto k, const auto& n) { return DecodeBool(k, n, out.mirror); }},
  };
  // Each field takes the key named exactly like it, else one that differs only in letter case.
  std::vector<std::string> used;
  for (Field& f : fields) {
    const TOMLKey found = FindKey(*doc, f.name);
    if (!found.node) continue;
    // Keeps the document's spelling, since the look-up below compares exactly. `Server` alone is
    // taken by the server field and is not unknown; beside an exact `server` it is left over and
    // gets listed.
    used.emplace_back(found.key);
    // Stops at the first bad value in the order of the table above, not of the file; later fields
    // keep their defaults.
    if (auto st = f.decode(found.key, *found.node); !st) {
      return Fail(base::Wrap(out.path, st.error()));
    }
  }
  for (const auto& [k, v] : *doc) {
    if (std::find(used.begin(), used.end(), k.str()) == used.end()) {
      ListKeys(KeyPart(k.str()), v, out.unknown);
    }
  }
  // Walking the tables does not give sorted dotted names: a table `a` holding x, next to a key
  // `a-b`, yields a, a.x, a-b, which sorts to a, a-b, a.x because '-' comes before '.'.
  std::sort(out.unknown.begin(), out.unknown.end());

  out.credential_store = base::ToLowerASCII(base::TrimSpace(out.credential_store));
  // A value of only white space counts as unset, like a missing key.
  if (out.credential_store.empty()) out.credential_store = "auto";
  const std::string& cs = out.credential_store;
  if (cs != "auto" && cs != "file" && cs != "keyring") {
    // This error is not of kind kDecode, and it quotes the normalised value: " Vault " is reported
    // as "vault".
    return Fail(out.path + ": credential_store must be auto, keyring or file, not " +
                base::Quote(cs));
  }
  out.server = std::string(base::TrimSpace(out.server));
  return {};
}

base::json::Value Config::ToJSON() const {
  base::json::Value j = base::json::Value::object();
  if (!server.empty()) j["server"] = server;
  if (!credential_store.empty()) j["credential_store"] = credential_store;
  if (!protected_paths.empty()) j["protected_paths"] = protected_paths;
  if (!protected_remotes.empty()) j["protected_remotes"] = protected_remotes;
  j["path"] = path;
  j["exists"] = exists;
  if (!unknown.empty()) j["unknown_keys"] = unknown;
  return j;
}

}  // namespace kavro::config
