/*
 * Decides which space a session writes to and which spaces it reads. Resolve takes the space named
 * in the request, else the one in the repository's config file, else what the bindings say, with
 * the personal space as the last resort. The steps before it leave the read list empty; Resolve
 * fills it at the end, from the outcome and the config. The config is read by a small line parser
 * that knows two top-level keys and ignores the others.
 */
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/path.h"
#include "base/unicode.h"
#include "base/unquote.h"
#include "base/utf8.h"
#include "cache/cache.h"
#include "startctx/internal.h"
#include "startctx/startctx.h"

namespace kavro::startctx {
namespace {

using base::json::Value;

constexpr std::string_view kConfigFile = ".kavro/config.toml";
constexpr std::string_view kDetailEnv = "KAVRO_SPACE";
constexpr std::string_view kKindRemote = "remote";
constexpr std::string_view kKindFolder = "folder";

// A line that does not fit into 64 KiB ends the reading, like the other line readers of the
// program.
constexpr size_t kMaxLine = 64 * 1024;

// One value: a double-quoted string with escapes (kept as written when it does not unquote), a
// single-quoted literal, or a bare word; a trailing comment after a blank is dropped.
std::string TomlString(std::string_view value) {
  // The blank before the # is required: "app # main" gives app, while "a#b" stays whole. A
  // double-quoted value is not cut here, because the mark may be part of the string.
  if (!value.starts_with('"')) {
    if (const size_t cut = value.find(" #"); cut != std::string_view::npos) {
      value = value.substr(0, cut);
    }
  }
  value = base::TrimWhiteSpace(value);
  if (value.starts_with('"')) {
    // Cutting at the last quote also drops a comment after the string. A lone quote has no partner
    // and is returned as written.
    if (const size_t last = value.rfind('"'); last > 0) {
      if (auto text = base::Unquote(value.substr(0, last + 1))) return *text;
      return std::string(value);
    }
  } else if (value.starts_with('\'')) {
    if (const size_t last = value.rfind('\''); last > 0) {
      return std::string(value.substr(1, last - 1));
    }
  }
  return std::string(value);
}

// An array written on one line; elements are split at every comma, also inside quotes.
std::optional<std::vector<std::string>> TomlStrings(std::string_view value) {
  const size_t open = value.find('[');
  const size_t close = value.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return std::nullopt;
  }
  std::vector<std::string> list;
  std::string_view inner = value.substr(open + 1, close - open - 1);
  for (;;) {
    const size_t comma = inner.find(',');
    // At the last element comma is npos, so substr takes all that is left.
    std::string item = TomlString(base::TrimWhiteSpace(inner.substr(0, comma)));
    // Empty elements are dropped, so "[]" gives an empty list and "[a, ]" gives just a.
    if (!item.empty()) list.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return list;
}

// Applies one line; returns false at the first table header, which ends the top-level keys.
bool ApplyLine(std::string_view line, RepoConfig& cfg) {
  line = base::TrimWhiteSpace(line);
  if (line.empty() || line.front() == '#') return true;
  if (line.front() == '[') return false;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return true;
  const std::string_view key = base::TrimWhiteSpace(line.substr(0, eq));
  const std::string_view value = base::TrimWhiteSpace(line.substr(eq + 1));
  if (key == "space") {
    // A key that occurs again replaces the earlier value.
    cfg.space = TomlString(value);
  } else if (key == "read") {
    // A value that is not a one-line array clears the list, even one set by an earlier line.
    cfg.read = TomlStrings(value).value_or(std::vector<std::string>{});
  }
  return true;
}

// Reads the file line by line (LF or CR LF). A FIFO or device planted at the path would block or
// never end, so only a regular file is read; a read error keeps what was gathered.
void ReadConfigFile(const std::string& file, RepoConfig& cfg) {
  // Without O_NONBLOCK the open itself would wait on a FIFO that has no writer, before the type
  // could be checked.
  auto fd = base::OpenFd(file, O_RDONLY | O_NONBLOCK);
  if (!fd) return;
  struct stat st;
  // The check uses the open descriptor, so it is about the very file that is read, even if the
  // path is replaced meanwhile.
  if (fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::string pending;
  char chunk[8192];
  for (;;) {
    const ssize_t n = base::RetryEintr([&] { return ::read(fd->get(), chunk, sizeof chunk); });
    // End of file and a read error leave the loop alike, and the unfinished line is still applied
    // below.
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.size() >= kMaxLine) return;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!ApplyLine(line, cfg)) return;
    }
    // Only the start of an unfinished line is kept for the next chunk. The limit after it bounds
    // the memory used for a file without line feeds.
    pending.erase(0, start);
    if (pending.size() >= kMaxLine) return;
  }
  std::string_view last(pending);
  if (last.ends_with('\r')) last.remove_suffix(1);
  if (!last.empty()) ApplyLine(last, cfg);
}

// Whether key names folder or one of its subfolders, ignoring letter case.
bool SamePathPrefix(std::string_view folder, std::string_view key) {
  const std::string f = base::ToLowerText(folder);
  std::string k = base::ToLowerText(key);
  if (f == k) return true;
  while (k.ends_with('/')) k.pop_back();
  // The closing slash makes the match end at a whole folder name: "/src/app" covers "/src/app/lib"
  // but not "/src/application".
  k += '/';
  return f.starts_with(k);
}

// Drops empty strings and repeats, keeping the first of each, so the order of the list survives.
std::vector<std::string> Unique(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& s : list) {
    if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(s);
  }
  return out;
}

Resolution Ambiguous(std::string detail, std::vector<std::string> candidates) {
  // Sorting makes the list the same whatever order the remotes or bindings came in.
  std::sort(candidates.begin(), candidates.end());
  return Resolution{std::string(kPersonal),
                    {},
                    std::string(kReasonAmbiguous),
                    std::move(detail),
                    std::move(candidates)};
}

Resolution ResolveBindings(const Request& req, const std::vector<cache::Binding>& bindings) {
  // The keys are views into bindings, which must outlive the map. If two bindings share a remote,
  // the later one is used.
  std::map<std::string_view, const cache::Binding*> remotes;
  std::vector<const cache::Binding*> folders;
  for (const cache::Binding& b : bindings) {
    if (b.kind == kKindRemote) {
      remotes[b.key] = &b;
    } else if (b.kind == kKindFolder) {
      folders.push_back(&b);
    }
  }

  // The first remote decides alone; the later ones only together.
  std::vector<std::string> contributions;
  std::string matched;
  for (size_t i = 0; i < req.remotes.size(); ++i) {
    const auto it = remotes.find(req.remotes[i]);
    // A first remote without a binding decides nothing, and the later ones get their turn.
    if (it == remotes.end()) continue;
    const cache::Binding& b = *it->second;
    const bool several = b.candidates.size() >= 2;
    if (i == 0) {
      if (several) return Ambiguous(b.key, b.candidates);
      return Resolution{b.space, {}, std::string(kReasonRemote), req.remotes[i], {}};
    }
    if (several) {
      contributions.insert(contributions.end(), b.candidates.begin(), b.candidates.end());
    } else {
      contributions.push_back(b.space);
    }
    if (matched.empty()) matched = req.remotes[i];
  }
  // Two later remotes bound to the same space count once, so they still give a clear answer; the
  // detail then names the first of them that matched. Two different spaces make the result
  // ambiguous, with no single remote to name.
  contributions = Unique(contributions);
  if (contributions.size() == 1) {
    return Resolution{contributions.front(), {}, std::string(kReasonRemote), matched, {}};
  }
  if (contributions.size() >= 2) return Ambiguous("", contributions);

  const cache::Binding* best = nullptr;
  for (const cache::Binding* b : folders) {
    if (!SamePathPrefix(req.dir, b->key)) continue;
    // The longest key is the closest parent: for "/src/app/lib", "/src/app" wins over "/src". On
    // equal length the earlier binding stays.
    if (best == nullptr || b->key.size() > best->key.size()) best = b;
  }
  if (best == nullptr)
    return Resolution{std::string(kPersonal), {}, std::string(kReasonDefault), {}, {}};
  if (best->candidates.size() >= 2) return Ambiguous(best->key, best->candidates);
  return Resolution{best->space, {}, std::string(kReasonFolder), best->key, {}};
}

}  // namespace

RepoConfig ReadRepoConfig(std::string_view root) {
  RepoConfig cfg;
  if (root.empty()) return cfg;
  ReadConfigFile(base::path::Join(root, kConfigFile), cfg);
  // Found means that a key gave a value, not that the file exists.
  cfg.found = !cfg.space.empty() || !cfg.read.empty();
  return cfg;
}

Resolution Resolve(const Request& req, const std::vector<cache::Binding>& bindings) {
  const RepoConfig cfg = ReadRepoConfig(req.root.empty() ? req.dir : req.root);
  Resolution r;
  if (!req.space.empty()) {
    r = Resolution{req.space, {}, std::string(kReasonEnv), std::string(kDetailEnv), {}};
  } else if (cfg.found && !cfg.space.empty()) {
    r = Resolution{cfg.space, {}, std::string(kReasonConfig), std::string(kConfigFile), {}};
  } else {
    r = ResolveBindings(req, bindings);
  }

  std::vector<std::string> read = r.candidates;
  // In the ambiguous case the write space is the personal one; adding it here would put it ahead
  // of the config's read spaces instead of last.
  if (r.reason != kReasonAmbiguous) read.push_back(r.write);
  // The config's read list counts even when the space came from the request or a binding.
  if (cfg.found) read.insert(read.end(), cfg.read.begin(), cfg.read.end());
  read.emplace_back(kPersonal);
  // With write space app and a config that reads docs and app, the list becomes app, docs,
  // personal.
  r.read = Unique(read);
  return r;
}

Value ToJSON(const Resolution& r) {
  Value v = Value::object();
  v["write"] = r.write;
  v["read"] = r.read;
  v["reason"] = r.reason;
  // Detail and candidates appear only when they hold something, so a reader must expect the keys
  // to be absent.
  if (!r.detail.empty()) v["detail"] = r.detail;
  if (!r.candidates.empty()) v["candidates"] = r.candidates;
  return v;
}

}  // namespace kavro::startctx
