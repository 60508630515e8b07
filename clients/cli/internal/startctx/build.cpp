#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "cache/cache.h"
#include "gitinfo/gitinfo.h"
#include "startctx/internal.h"
#include "startctx/startctx.h"

namespace kavro::startctx {
namespace {

using base::json::Value;

// A chunk is offered only while this many small units of its share remain: less room than that
// would only hold a clipped fragment.
constexpr int64_t kMinRoom = 180;
constexpr int64_t kMandatoryPercent = 25;
constexpr int64_t kIndexPercent = 40;
constexpr int64_t kMatchLimit = 30;

constexpr std::array<std::string_view, 15> kGenericWords{
    "main", "master", "develop", "dev",     "trunk", "head", "feature", "feat",
    "fix",  "bugfix", "hotfix",  "release", "chore", "wip",  "tmp"};

bool DigitsOnly(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    if (!base::IsDigit(r.cp)) return false;
    i += r.size;
  }
  return true;
}

using NoteKey = std::pair<std::string, std::string>;

// Every note block has its tags, "<kavro-note", ">" and a line feed, "</kavro-note>" and a line
// feed: 27 ASCII characters.
constexpr int64_t kNoteFrame = 27;

// VisibleASCII counts the bytes 0x21-0x7E of text, up to one past `cap`. Each of them stays in a
// rendered block (safe text drops only blanks at the ends, controls and invisible characters) and
// costs one unit in either budget, so the count bounds a block's cost from below.
int64_t VisibleASCII(std::string_view text, int64_t cap) {
  // Counted a block at a time, a loop without branches that the compiler vectorises: every
  // profile and feedback note of a large cache passes through here.
  constexpr size_t kBlock = 256;
  int64_t n = 0;
  for (size_t at = 0; at < text.size() && n <= cap; at += kBlock) {
    const size_t end = std::min(text.size(), at + kBlock);
    int64_t block = 0;
    for (size_t i = at; i < end; ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      block += static_cast<int64_t>(byte > 0x20 && byte < 0x7F);
    }
    n += block;
  }
  return std::min(n, cap + 1);
}

struct Chosen {
  std::string space, slug;
  std::string_view reason;
  std::string text;
};

// What one assembly has spent of its budget (in small units) and which notes it has taken.
struct Spend {
  const Renderer& renderer;
  int64_t total;
  int64_t used = 0;
  std::set<NoteKey, std::less<>> taken;

  int64_t Left() const { return total - used; }
  bool Taken(std::string_view space, std::string_view slug) const {
    return taken.contains(NoteKey{space, slug});
  }

  // Whether a note with this body may fit room and what is left of the whole budget. Most notes
  // offered once the room is small cannot fit; this bound tells so without rendering them.
  bool MayFit(std::string_view body, int64_t room) const {
    const int64_t fits = std::min(room, Left());
    return kNoteFrame + 1 + VisibleASCII(body, fits) <= fits;
  }

  // Renders a note not taken yet and takes it when its block and separator fit both room and
  // what is left of the whole budget; returns the block's cost, or 0 when it was not taken.
  int64_t Take(const cache::NoteRow& n, std::string_view reason, int64_t room,
               std::vector<Chosen>& into) {
    if (!MayFit(n.body, room)) return 0;
    if (Taken(n.space, n.slug)) return 0;
    std::string text = renderer.Note(n, reason);
    const int64_t cost = renderer.budget.Cost(text) + 1;
    if (cost > room || cost > Left()) return 0;
    taken.insert(NoteKey{n.space, n.slug});
    used += cost;
    into.push_back(Chosen{n.space, n.slug, reason, std::move(text)});
    return cost;
  }
};

base::Result<std::vector<Chosen>> TakeMandatory(Spend& spend, NoteSource& source) {
  std::vector<Chosen> taken;
  const int64_t share = kMandatoryPercent * spend.total / 100;
  int64_t used = 0;
  const auto ends = [&] { return share - used < kMinRoom; };
  base::Status st = source.Mandatory(
      [&](const cache::NoteRow& n, std::string_view reason) {
        if (ends()) return false;
        used += spend.Take(n, reason, share - used, taken);
        return true;
      },
      // A note that cannot fit changes nothing unless it is the one that ends the loop.
      [&](std::string_view body) { return ends() || spend.MayFit(body, share - used); });
  if (!st) return base::Fail(std::move(st.error()));
  return taken;
}

// The notes the branch's words find, else (when the search finds nothing at all) the write
// space's newest notes.
base::Result<std::vector<Chosen>> TakeRelevant(Spend& spend, const base::Cancel& c,
                                               const cache::DB& db, const Request& req,
                                               const Resolution& res, NoteSource& source) {
  std::vector<Chosen> taken;
  const size_t max = static_cast<size_t>(NoteCount(req.client));
  const auto room = [&] { return taken.size() < max && spend.Left() >= kMinRoom; };
  const std::string query = cache::BuildQuery(SignalTerms(req.branch), "OR");
  auto matches = db.Match(c, query, res.read, kMatchLimit);
  if (!matches) return base::Fail(std::move(matches.error()));
  if (matches->empty()) {
    base::Status st = source.Recent(
        [&](const cache::NoteRow& n) {
          if (!room()) return false;
          spend.Take(n, "recent", spend.Left(), taken);
          return true;
        },
        [&](std::string_view body) { return !room() || spend.MayFit(body, spend.Left()); });
    if (!st) return base::Fail(std::move(st.error()));
    return taken;
  }
  for (const cache::Match& m : *matches) {
    if (!room() || spend.Taken(m.space, m.slug)) continue;
    auto note = source.Visible(m.space, m.slug);
    if (!note) return base::Fail(std::move(note.error()));
    if (*note) spend.Take(**note, "search", spend.Left(), taken);
  }
  return taken;
}

// The index laid out within max units, its lines read from the source only as far as the layout
// goes; `lines` keeps what was read, for a second layout.
base::Result<IndexLayout> LayoutFrom(const Renderer& renderer, NoteSource& source, size_t total,
                                     int64_t max, std::vector<IndexLine>& lines) {
  constexpr size_t kFirstRead = 64;
  size_t want = std::max(lines.size(), kFirstRead);
  for (;;) {
    if (lines.size() < std::min(want, total)) {
      auto read = source.IndexLines(want);
      if (!read) return base::Fail(std::move(read.error()));
      lines = std::move(*read);
    }
    IndexLayout layout = renderer.LayoutIndex(lines, total, max);
    if (static_cast<size_t>(layout.shown) < lines.size() || lines.size() >= total) return layout;
    want = lines.size() * 4;
  }
}

base::Result<SessionContext> Assemble(const base::Cancel& c, const cache::DB& db,
                                      const Request& req, const SourceMaker& make) {
  SessionContext out;
  out.budget = BudgetWithLimit(req.client, req.limit);
  const Budget& budget = out.budget;

  auto bindings = db.Bindings(c);
  if (!bindings) return base::Fail(std::move(bindings.error()));
  out.resolution = Resolve(req, *bindings);
  // The spaces read are those resolved but the hidden ones, whose notes still move in: until
  // then they read as empty.
  auto hidden = db.HiddenSpaces(c);
  if (!hidden) return base::Fail(std::move(hidden.error()));
  Resolution res = out.resolution;
  std::erase_if(res.read, [&](const std::string& space) { return hidden->contains(space); });

  auto orgs = db.SpaceOrgs(c);
  if (!orgs) return base::Fail(std::move(orgs.error()));
  const Renderer renderer{req.lang, budget, std::move(*orgs)};
  const std::unique_ptr<NoteSource> source = make(c, db, res, renderer);
  auto has_write_notes = source->HasNotes(res.write);
  if (!has_write_notes) return base::Fail(std::move(has_write_notes.error()));
  Spend spend{renderer, budget.Max(), 0, {}};

  const std::string header = renderer.Header(req, out.resolution, *has_write_notes);
  spend.used = budget.Cost(header) + 1;
  auto mandatory = TakeMandatory(spend, *source);
  if (!mandatory) return base::Fail(std::move(mandatory.error()));

  auto total = source->IndexTotal();
  if (!total) return base::Fail(std::move(total.error()));
  std::vector<IndexLine> lines;
  auto index = LayoutFrom(renderer, *source, *total,
                          std::min(kIndexPercent * spend.total / 100, spend.Left()), lines);
  if (!index) return base::Fail(std::move(index.error()));
  const int64_t first_index_cost = budget.Cost(index->text);
  spend.used += first_index_cost + 1;

  auto relevant = TakeRelevant(spend, c, db, req, res, *source);
  if (!relevant) return base::Fail(std::move(relevant.error()));

  // The index was laid out before the relevant notes were known; what they left over may show
  // more of it.
  if (static_cast<size_t>(index->shown) < *total) {
    auto second = LayoutFrom(renderer, *source, *total, spend.Left() + first_index_cost, lines);
    if (!second) return base::Fail(std::move(second.error()));
    if (second->shown > index->shown) {
      spend.used += budget.Cost(second->text) - first_index_cost;
      index = std::move(second);
    }
  }

  std::string text = header;
  if (!index->text.empty()) text += "\n" + index->text;
  for (const std::vector<Chosen>* group : {&std::as_const(*mandatory), &std::as_const(*relevant)}) {
    for (const Chosen& ch : *group) {
      text += "\n" + ch.text;
      out.notes.push_back(ch.space + "/" + ch.slug + ": " + std::string(ch.reason));
    }
  }
  while (text.ends_with('\n')) text.pop_back();
  out.text = budget.Clip(text);

  out.used = budget.Measure(out.text);
  out.chars = Size(out.text);
  out.tokens = EstimateTokens(out.text);
  out.index_shown = index->shown;
  out.index_total = static_cast<int64_t>(*total);
  return out;
}

}  // namespace

bool Newer(const cache::NoteRow* a, const cache::NoteRow* b) {
  if (a->updated != b->updated) return a->updated > b->updated;
  return a->slug < b->slug;
}

std::vector<Candidate> MandatoryCandidates(const std::vector<cache::NoteRow>& notes,
                                           std::string_view write) {
  std::array<std::vector<const cache::NoteRow*>, 5> groups;
  for (const cache::NoteRow& n : notes) {
    if (n.pinned) {
      groups[0].push_back(&n);
    } else if (n.space == kPersonal && n.type == kTypeUser) {
      groups[1].push_back(&n);
    } else if (n.space == kPersonal && n.type == kTypeFeedback) {
      groups[2].push_back(&n);
    } else if (n.space == write && n.type == kTypeUser) {
      groups[3].push_back(&n);
    } else if (n.space == write && n.type == kTypeFeedback) {
      groups[4].push_back(&n);
    }
  }
  std::stable_sort(groups[0].begin(), groups[0].end(),
                   [write](const cache::NoteRow* a, const cache::NoteRow* b) {
                     const bool aw = a->space == write;
                     const bool bw = b->space == write;
                     if (aw != bw) return aw;
                     return Newer(a, b);
                   });
  for (size_t g = 1; g < groups.size(); ++g) {
    std::stable_sort(groups[g].begin(), groups[g].end(), Newer);
  }
  constexpr std::array<std::string_view, 5> kReasons{"pinned", kTypeUser, kTypeFeedback, kTypeUser,
                                                     kTypeFeedback};
  std::vector<Candidate> out;
  for (size_t g = 0; g < groups.size(); ++g) {
    for (const cache::NoteRow* n : groups[g]) out.push_back(Candidate{n, kReasons[g]});
  }
  return out;
}

std::vector<const cache::NoteRow*> Recent(const std::vector<cache::NoteRow>& notes,
                                          std::string_view write) {
  std::vector<const cache::NoteRow*> out;
  for (const cache::NoteRow& n : notes) {
    if (n.space == write) out.push_back(&n);
  }
  std::stable_sort(out.begin(), out.end(), Newer);
  return out;
}

std::vector<std::string> SignalTerms(std::string_view branch) {
  std::vector<std::string> terms;
  std::string project;
  if (const std::string key = gitinfo::TaskKey(branch); !key.empty()) {
    const std::string lower = base::ToLowerText(key);
    const size_t dash = lower.find('-');
    project = lower.substr(0, dash);
    terms.push_back(project + " " + lower.substr(dash + 1));
  }
  for (std::string& word : cache::Terms(branch)) {
    const bool generic =
        std::find(kGenericWords.begin(), kGenericWords.end(), word) != kGenericWords.end();
    if (generic || word == project || base::RuneCount(word) < 3 || DigitsOnly(word)) continue;
    terms.push_back(std::move(word));
  }
  return terms;
}

Request NewRequestCtx(const gitinfo::KnownFacts& known, std::string_view client,
                      std::string_view folder) {
  const std::optional<gitinfo::Info> attached = gitinfo::Known(known, folder);
  std::string dir(folder);
  if (auto abs = base::path::Abs(folder)) {
    dir = *abs;
    if (auto real = base::path::EvalSymlinks(dir)) dir = *real;
  }
  const gitinfo::Info info = attached ? *attached : gitinfo::Detect(dir);
  Request req;
  req.client = std::string(client);
  req.dir = std::move(dir);
  req.root = info.root;
  req.branch = info.branch;
  req.remotes = info.NormalizedRemotes();
  return req;
}

Request NewRequest(std::string_view client, std::string_view folder) {
  return NewRequestCtx(nullptr, client, folder);
}

base::Result<SessionContext> Build(const base::Cancel& c, const cache::DB& db, const Request& req) {
  return BuildFrom(c, db, req, SelectiveSource);
}

base::Result<SessionContext> BuildFrom(const base::Cancel& c, const cache::DB& db,
                                       const Request& req, const SourceMaker& make) {
  SessionContext out;
  base::Status st = db.Snapshot(c, [&](const cache::DB& view) -> base::Status {
    auto built = Assemble(c, view, req, make);
    if (!built) return base::Fail(std::move(built.error()));
    out = std::move(*built);
    return {};
  });
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

Value ToJSON(const Budget& b) {
  Value v = Value::object();
  v["unit"] = b.unit;
  v["limit"] = b.limit;
  return v;
}

Value ToJSON(const SessionContext& r) {
  Value v = Value::object();
  v["text"] = r.text;
  v["budget"] = ToJSON(r.budget);
  v["used"] = r.used;
  v["chars"] = r.chars;
  v["tokens"] = r.tokens;
  v["resolution"] = ToJSON(r.resolution);
  v["notes"] = r.notes;
  v["index_shown"] = r.index_shown;
  v["index_total"] = r.index_total;
  return v;
}

}  // namespace kavro::startctx
