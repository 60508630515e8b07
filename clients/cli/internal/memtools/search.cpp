// memory_search: notes found by words in the notes cache, read from the replica, with archived
// notes matched by plain substrings on request.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "cache/cache.h"
#include "memtools/internal/tools.h"
#include "replica/store.h"

namespace kavro::memtools {
namespace {

struct SearchArgs {
  std::string query;
  std::vector<std::string> spaces;
  std::vector<std::string> types;
  // Decides only whether the answer warns about semantic search; the search itself is full text in
  // every mode.
  std::string mode;
  // Values from 1 to 20 are used; others, including the 0 of an absent argument, become 10.
  int64_t limit = 0;
  bool include_archived = false;
  std::string context_id;
};

// The hits of one search, the answer's objects and the text's blocks in step.
class HitList {
 public:
  // The type list is kept by reference, so the caller's arguments must outlive the list.
  HitList(size_t limit, const std::vector<std::string>& types) : limit_(limit), types_(types) {}

  bool Full() const { return hits_.size() >= limit_; }

  // Appends one note to both outputs or to neither, which keeps the objects and the blocks in the
  // same order. A note is dropped silently when the list is full or its type was not asked for; an
  // empty type list accepts every type.
  void Add(const replica::RowView& note, double score, const replica::Space& space,
           const std::string& snippet) {
    // AddArchived does not test for room itself, so this check is what holds the limit there.
    if (Full()) return;
    const base::json::Value& row = note.row;
    const std::string type = GetText(row, "type");
    if (!types_.empty() && std::find(types_.begin(), types_.end(), type) == types_.end()) return;
    hits_.push_back({{"space", space.qualified},
                     {"space_id", space.row.id},
                     {"slug", GetText(row, "slug")},
                     {"name", GetText(row, "name")},
                     {"description", GetText(row, "description")},
                     {"type", type},
                     {"snippet", snippet},
                     {"score", score},
                     {"trust", TrustOf(row)},
                     {"status", GetText(row, "status")},
                     {"version", NoteVersion(row)},
                     {"updated_at", GetText(row, "updated_at")}});
    blocks_ += HitBlock(note, space, score, snippet);
  }

  // Mutable so that the answer can take the array by move; read anything else needed from it
  // before that.
  base::json::Value& hits() { return hits_; }
  const std::string& blocks() const { return blocks_; }

 private:
  size_t limit_;
  const std::vector<std::string>& types_;
  base::json::Value hits_ = base::json::Value::array();
  std::string blocks_;
};

// The cache's snippet without its match marks, its white space runs made one blank.
std::string PlainSnippet(std::string_view snippet) {
  std::string unmarked;
  for (size_t i = 0; i < snippet.size();) {
    // Each mark takes two bytes in UTF-8, hence the step of 2. Its first byte is a lead byte, so
    // the test cannot match in the middle of another character. "a «b» c" becomes "a b c".
    if (snippet.substr(i).starts_with("«") || snippet.substr(i).starts_with("»")) {
      i += 2;
      continue;
    }
    unmarked += snippet[i++];
  }
  return JoinFields(unmarked);
}

// The note of a cache hit. The cache keeps the slug as the note has it, so the exact match, which
// the replica's index answers, comes first; the lookup that ignores letter case, which reads every
// note of the space, is the fallback.
base::Result<replica::RowView> HitNote(const base::Cancel& c, const Env& env,
                                       const std::string& space_id, const std::string& slug) {
  base::Result<std::vector<replica::RowView>> exact =
      env.store->Rows(c, "memory_note", "space_id = ? AND slug = ?", {space_id, slug});
  // A failed query and an empty result both go on to the slower lookup.
  if (exact && !exact->empty()) return std::move(exact->front());
  return env.store->NoteBySlug(c, space_id, slug);
}

// The spaces a search looks in: those named, else the handle's read spaces, else every space.
OrProblem<std::vector<replica::Space>> SearchSpaces(const base::Cancel& c, const Env& env,
                                                    const replica::SpaceIndex& index,
                                                    const SearchArgs& args) {
  std::vector<replica::Space> chosen;
  for (const std::string& selector : args.spaces) {
    OrProblem<replica::Space> space = ResolveSelector(index, selector);
    // One selector that does not resolve refuses the whole search, so the agent does not mistake a
    // partial result for a full one.
    if (!space) return tl::unexpected(std::move(space.error()));
    chosen.push_back(std::move(*space));
  }
  // Named spaces win, and the handle is then not looked at. A handle that gives no session leaves
  // the choice empty, which leads to every space of the index.
  if (args.spaces.empty() && !args.context_id.empty()) {
    if (std::optional<Session> s = VerifyContext(c, env, args.context_id, index)) {
      chosen = std::move(s->read);
    }
  }
  if (chosen.empty()) chosen = index.List();
  return chosen;
}

// Adds the archived notes of the spaces in which every word of the query occurs.
void AddArchived(const base::Cancel& c, const Env& env, const std::vector<replica::Space>& spaces,
                 std::string_view query, HitList& hits) {
  // The terms are views into this string, so it must live as long as they do. With no terms every
  // note would match; MemorySearch refuses a blank query before it gets here.
  const std::string lowered = base::ToLowerText(query);
  const std::vector<std::string_view> terms = base::FieldsFunc(lowered, base::IsWhiteSpace);
  for (const replica::Space& space : spaces) {
    auto rows =
        env.store->Rows(c, "memory_note", "space_id = ? AND status != 'active'", {space.row.id});
    // A space whose rows cannot be read is skipped, and the others still contribute.
    if (!rows) continue;
    for (const replica::RowView& note : *rows) {
      // The blanks between the fields keep a term from matching across a border, as the terms hold
      // no white space.
      const std::string text =
          base::ToLowerText(GetText(note.row, "name") + " " + GetText(note.row, "description") +
                            " " + GetText(note.row, "body"));
      bool all = true;
      // The words may sit in different fields and may be parts of longer words: "ploy ship"
      // matches a note named "Deploy" whose body says "shipping".
      for (std::string_view t : terms) all = all && text.find(t) != std::string::npos;
      // Substring matches have no rank, so the score is 0 and the body's first line serves as the
      // snippet.
      if (all) hits.Add(note, 0, space, FirstLine(GetText(note.row, "body")));
    }
  }
}

}  // namespace

std::string FirstLine(std::string_view text) {
  // Trimming comes first; otherwise a body that starts with a line break would give an empty line.
  std::string_view line = base::TrimWhiteSpace(text);
  line = line.substr(0, line.find('\n'));
  // The limit counts characters, not bytes, so a cut never splits one. A line of 201 becomes its
  // first 200 and an ellipsis.
  if (base::RuneCount(line) <= 200) return std::string(line);
  return std::string(base::TruncateRunes(line, 200)) + "…";
}

std::string HitBlock(const replica::RowView& note, const replica::Space& space, double score,
                     std::string_view snippet) {
  const base::json::Value& row = note.row;
  std::string out = "<kavro-hit";
  // Leaves out an attribute without a value, so a note with no type gets no type="" in its tag.
  const auto attr = [&out](std::string_view name, std::string_view value) {
    if (value.empty()) return;
    out += " " + std::string(name) + "=\"" + startctx::Attr(value) + "\"";
  };
  attr("space", space.qualified);
  attr("slug", GetText(row, "slug"));
  attr("type", GetText(row, "type"));
  attr("trust", TrustOf(row));
  attr("author_type", AuthorType(row));
  attr("updated", GetText(row, "updated_at").substr(0, 10));
  // Three decimals, so an archived match shows as 0.000.
  attr("score", base::Sprintf("%.3f", score));
  out += ">" + startctx::Line(GetText(row, "name"));
  if (std::string d = startctx::Line(GetText(row, "description")); !d.empty()) out += " — " + d;
  return out + "\n" + startctx::Clean(snippet) + "\n</kavro-hit>\n";
}

// Arguments and scope are checked before the spaces are resolved. Ranked hits from the cache fill
// the list first, and archived notes take only the places left. The result carries the same hits
// twice, as JSON and as text.
ToolResult MemorySearch(const base::Cancel& c, const Env& env, std::string_view raw) {
  SearchArgs args;
  if (auto p = Decode(raw, {{"query", &args.query},
                            {"spaces", &args.spaces},
                            {"types", &args.types},
                            {"mode", &args.mode},
                            {"limit", &args.limit},
                            {"include_archived", &args.include_archived},
                            {"context_id", &args.context_id}})) {
    return ErrorResult(*p);
  }
  if (base::TrimWhiteSpace(args.query).empty()) {
    return ErrorResult(
        MakeProblem("Invalid arguments", 422, "validation_failed", "Pass a non-empty query."));
  }
  if (auto p = NeedScope(c, env, {"memory:read"})) return ErrorResult(*p);
  base::Result<replica::SpaceIndex> index = SpaceIndexOf(c, env);
  if (!index) return Internal(index.error());
  // A limit out of range is not clamped but replaced: 20 stays 20, while 50 becomes 10.
  const int64_t limit = args.limit >= 1 && args.limit <= 20 ? args.limit : 10;

  OrProblem<std::vector<replica::Space>> spaces = SearchSpaces(c, env, *index, args);
  if (!spaces) return ErrorResult(spaces.error());
  std::vector<std::string> keys;
  // Points into *spaces, so that vector must not change while the map is in use.
  std::map<std::string, const replica::Space*> by_key;
  for (const replica::Space& s : *spaces) {
    // emplace reports false for a key already present, so a space named twice is searched once. A
    // space without a key cannot be searched in the cache.
    if (!s.key.empty() && by_key.emplace(s.key, &s).second) keys.push_back(s.key);
  }

  HitList hits(static_cast<size_t>(limit), args.types);
  if (!keys.empty()) {
    // Asks for three times the limit, 30 for a limit of 10, because the type filter and notes that
    // cannot be read thin out the hits afterwards.
    base::Result<std::vector<cache::Hit>> found =
        env.store->cache().Search(c, args.query, keys, 3 * limit);
    if (!found) return Internal(found.error());
    for (const cache::Hit& hit : *found) {
      if (hits.Full()) break;  // the notes of the hits left over are not read
      auto space = by_key.find(hit.space);
      if (space == by_key.end()) continue;
      base::Result<replica::RowView> note = HitNote(c, env, space->second->row.id, hit.slug);
      // The cache can name a note the replica does not give; that hit is passed over and the next
      // one takes its place.
      if (!note) continue;
      // The sign is turned: a rank of -2.5 becomes a score of 2.5.
      hits.Add(*note, -hit.rank, *space->second, PlainSnippet(hit.snippet));
    }
  }
  if (args.include_archived && !hits.Full()) AddArchived(c, env, *spaces, args.query, hits);

  base::json::Value warnings = base::json::Value::array();
  // An absent mode is treated like "hybrid", so the agent learns that semantic matches are
  // lacking. "fulltext" asks for just what is done and gets no warning.
  if (args.mode.empty() || args.mode == "hybrid" || args.mode == "semantic") {
    warnings.push_back({{"code", "semantic_unavailable"},
                        {"message",
                         "The local server searches full text only; the server adds semantic "
                         "search when online."}});
  }
  for (base::json::Value& w : OfflineWarning(env)) warnings.push_back(std::move(w));

  // The text is built before the hits are moved into the result below, since its test for hits
  // reads that array. Without hits only the header remains, and trailing line breaks are removed.
  std::string text = HeaderLine(env);
  if (!hits.hits().empty()) text += "\n\n" + hits.blocks();
  while (text.ends_with('\n')) text.pop_back();
  ToolResult r = JSONResult({{"notice", kMemoryNotice},
                             {"mode", "fulltext"},
                             {"hits", std::move(hits.hits())},
                             {"warnings", std::move(warnings)}});
  // Replaces the result's text with the readable blocks; the structured hits stay beside it.
  r.text = std::move(text);
  return r;
}

}  // namespace kavro::memtools
