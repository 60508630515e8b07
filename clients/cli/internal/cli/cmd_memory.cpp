// The `memory` group: a person's direct access to the notes cache in cache.db of the home folder,
// without the daemon. `import-dir` loads a memory folder, `search` runs the full-text search,
// `context` shows what a starting session would receive, and `history` lists a note's versions.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/escape.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "cli/commands.h"
#include "cli/memory.h"
#include "guard/guard.h"
#include "home/home.h"
#include "i18n/i18n.h"
#include "importer/cache_import.h"
#include "importer/importer.h"
#include "protected/protected.h"
#include "startctx/startctx.h"

namespace kavro::cli {

// An OpenCache can hold no handle, hence the test before the close. The status of Close is dropped
// on purpose, as a destructor has no way to return it.
OpenCache::~OpenCache() {
  // Every write has committed or rolled back by now, so a failing close loses nothing.
  if (db_) (void)db_->Close();
}

// Makes the home folder if needed, opens the cache in it for writing and keeps whether the cache
// was made anew, which the import report repeats. The notice goes to a stream the caller picks:
// the import passes standard error, so that a JSON report on standard output stays parseable.
base::Result<OpenCache> OpenCacheWrite(const IO& io, std::string_view lang, std::ostream& notices) {
  auto dir = home::Dir(io.getenv);
  if (!dir) return base::Fail(dir.error());
  if (auto st = home::Ensure(dir->dir); !st) return base::Fail(st.error());
  auto opened = cache::OpenWrite(home::CachePath(dir->dir));
  if (!opened) return base::Fail(opened.error());
  // Flushed at once, so that the notice is seen before a long import starts.
  if (opened->recreated) notices << i18n::T(lang, "cli.cache.recreated") << "\n" << std::flush;
  return OpenCache(opened->db, opened->recreated);
}

// Unlike OpenCacheWrite this does not call home::Ensure, so a reading command does not set up a
// home folder just to find it empty. A missing cache and a schema mismatch get a message in the
// user's language; other errors pass through unchanged.
base::Result<OpenCache> OpenCacheRead(const IO& io, std::string_view lang) {
  auto dir = home::Dir(io.getenv);
  if (!dir) return base::Fail(dir.error());
  auto db = cache::OpenRead(home::CachePath(dir->dir));
  if (!db) {
    if (base::Is(db.error(), cache::kNoCache)) {
      return base::Fail(i18n::T(lang, "cli.cache.missing"));
    }
    if (base::Is(db.error(), cache::kSchemaMismatch)) {
      return base::Fail(i18n::T(lang, "cli.cache.schema"));
    }
    return base::Fail(db.error());
  }
  // A cache opened for reading is never reported as recreated.
  return OpenCache(*db, false);
}

namespace {

// Summary is the note types of the report line: the four usual types in their fixed order when
// present, then every other type by bytes, whatever its count.
std::string Summary(const std::map<std::string, int>& by_type) {
  // The order of this table is the order of the output. For {"project": 3, "user": 2, "zeta": 1}
  // the line reads "user 2, project 3, zeta 1".
  static const std::string_view kUsual[] = {"user", "feedback", "project", "reference"};
  std::vector<std::string> parts;
  for (std::string_view type : kUsual) {
    auto it = by_type.find(std::string(type));
    // A usual type with a count of zero is left out, while the loop below prints its types without
    // looking at the count.
    if (it != by_type.end() && it->second > 0)
      parts.push_back(base::Sprintf("%s %d", type, it->second));
  }
  // The map iterates in byte order of its keys, so the remaining types need no sort of their own.
  for (const auto& [type, count] : by_type) {
    if (std::find(std::begin(kUsual), std::end(kUsual), type) != std::end(kUsual)) continue;
    parts.push_back(base::Sprintf("%s %d", type, count));
  }
  return base::JoinStrings(parts, ", ");
}

// The items of a report list that are printed; a folder of thousands of notes would otherwise
// bury the report under one of its lists. The JSON report keeps every item.
constexpr size_t kListedItems = 10;

// ListSection prints nothing for an empty list, else the heading with the list's length, one
// "  - item" line for each of the first items and a line with the count of the others.
void ListSection(std::ostream& out, std::string_view lang, std::string_view key,
                 const std::vector<std::string>& items) {
  if (items.empty()) return;
  out << i18n::T(lang, key, items.size()) << "\n";
  // With 13 items, ten lines are printed and the last line counts the other 3; with exactly ten,
  // shown equals the size and that last line is left out.
  const size_t shown = std::min(items.size(), kListedItems);
  for (size_t i = 0; i < shown; ++i) out << "  - " << items[i] << "\n";
  if (shown < items.size())
    out << "  " << i18n::T(lang, "cli.report.more", items.size() - shown) << "\n";
}

// A hit in the current text is reported as such even if older versions hold it too. Otherwise the
// version numbers are listed, so {2, 5} becomes "2, 5".
std::string SecretPlace(std::string_view lang, const bundle::SecretHit& hit) {
  if (hit.current) return i18n::T(lang, "cli.report.secret.current");
  std::vector<std::string> seqs;
  for (int v : hit.versions) seqs.push_back(std::to_string(v));
  return i18n::T(lang, "cli.report.secret.history", base::JoinStrings(seqs, ", "));
}

// CollapseSpace turns every run of white space, line breaks included, into one blank and drops
// the blanks at both ends.
std::string CollapseSpace(std::string_view text) {
  std::string out;
  // Set while white space has been read but not yet written. The blank is written only when more
  // text follows, which is what drops it at the end: "  a \n b " becomes "a b".
  bool blank = false;
  for (size_t i = 0; i < text.size();) {
    base::Rune r = base::DecodeRune(text, i);
    // Bytes that do not decode to a valid rune are not treated as white space; they are copied as
    // they stand.
    if (r.valid && base::IsWhiteSpace(r.cp)) {
      // Nothing has been written yet at the start of the text, so leading white space leaves no
      // blank behind.
      blank = !out.empty();
    } else {
      if (blank) out.push_back(' ');
      blank = false;
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

// Loads the folder into the cache and prints the report as JSON or text. The argument is checked
// before the cache is opened, so a refused one neither creates the home folder nor touches the
// cache.
base::Status RunImportDir(const IO& io, std::string_view lang, const Call& call) {
  // An empty argument (an unset "$VAR") would name the working folder, and importing a folder
  // without notes empties the space.
  if (call.Args()[0].empty()) return base::Fail(i18n::T(lang, "cli.import.nodir"));
  auto dir = base::path::Abs(call.Args()[0]);
  if (!dir) return base::Fail(dir.error());
  auto cache = OpenCacheWrite(io, lang, *io.err);
  if (!cache) return base::Fail(cache.error());

  importer::Options opts;
  opts.dir = *dir;
  opts.space = call.String("space");
  opts.trust = call.String("trust");
  opts.author_type = call.String("author");
  // Shared by the importer, through the pointer in opts, and by the progress line, which reads it
  // by reference. It is declared before the line so that it outlives it.
  importer::Progress progress;
  opts.progress = &progress;
  ProgressLine line(*io.err, io.err_terminal,
                    ImportProgress(lang, progress, /*history=*/false, /*writes=*/true));
  auto report = importer::Load(base::Cancel(), cache->db(), opts);
  // The line is finished before either outcome is written, so that the error or the report comes
  // after the progress output.
  line.Finish();
  if (!report) return base::Fail(ImportFailure(lang, std::move(report.error())));
  // Known from opening the cache, not from the load, so it is copied in before the report is
  // printed. The text form does not show it; there the notice on standard error has told the user.
  report->recreated = cache->recreated();

  if (call.Bool("json")) return WriteJSON(*io.out, bundle::ToJSON(*report));
  PrintReport(*io.out, lang, *report);
  return {};
}

// Searches the cache and prints the hits. The arguments are joined with blanks, so `search foo
// bar` and `search "foo bar"` give the same query.
base::Status RunSearch(const IO& io, std::string_view lang, const Call& call) {
  auto cache = OpenCacheRead(io, lang);
  if (!cache) return base::Fail(cache.error());
  std::optional<std::vector<std::string>> spaces;  // none searches every space
  if (!call.List("space").empty()) spaces = call.List("space");
  auto hits = cache->db().Search(base::Cancel(), base::JoinStrings(call.Args(), " "), spaces,
                                 call.Int("limit"));
  if (!hits) return base::Fail(hits.error());

  // Comes before the test for no hits, so that a script gets an empty array instead of a sentence.
  if (call.Bool("json")) {
    base::json::Value doc = base::json::Value::array();
    for (const cache::Hit& h : *hits) doc.push_back(cache::ToJSON(h));
    return WriteJSON(*io.out, doc);
  }
  if (hits->empty()) {
    *io.out << i18n::T(lang, "cli.search.none") << "\n";
    // Finding nothing is a success here, whereas the text form of `history` exits with 1 when a
    // note has no versions.
    return {};
  }
  std::string text;
  for (const cache::Hit& h : *hits) {
    // A hit without a type shows a dash in its place, as in "personal/build  [-, trust=medium]".
    text += base::Sprintf("%s/%s  [%s, trust=%s]", h.space, h.slug, h.type.empty() ? "-" : h.type,
                          h.trust) +
            "\n";
    if (!h.description.empty()) text += "  " + h.description + "\n";
    // Collapsing keeps a snippet with line breaks on one indented line. A snippet of nothing but
    // white space gets no line at all.
    if (std::string snippet = CollapseSpace(h.snippet); !snippet.empty()) {
      text += "  " + snippet + "\n";
    }
  }
  // Note texts are outside input: they must not drive the terminal.
  *io.out << base::EscapeControls(text);
  return {};
}

// Prints the context a starting session would get for a folder. The protected check comes before
// the cache is opened, so a protected folder gets its notice and exits as a success even when
// there is no cache.
base::Status RunContext(const IO& io, std::string_view lang, const Call& call) {
  std::string dir = call.String("dir");
  if (dir.empty()) {
    auto wd = io.getwd();
    if (!wd) return base::Fail(wd.error());
    dir = *wd;
  }

  // A session in a protected folder gets no memory, so neither does its preview; the notice
  // goes to standard error so that a script reading standard output sees nothing at all. The
  // context reads the git facts of where the folder really is, which a link may put in another
  // repository, so that folder is judged too.
  std::vector<std::string> judged = {dir};
  // If the absolute path cannot be formed, the folder is judged just as it was given. The resolved
  // path is added only when it differs, so a folder without links is judged once.
  if (auto abs = base::path::Abs(dir)) {
    if (std::string real = guard::Resolve(*abs); real != *abs) judged.push_back(std::move(real));
  }
  protected_::Verdict prot = protected_::CheckEnv(io.getenv, judged);
  if (prot.is_protected) {
    // A verdict can be protected with an error set instead of a rule to name; the notice then
    // carries the text of that error.
    if (prot.err) {
      *io.err << base::EscapeControls(i18n::T(lang, "cli.context.protected.config", *prot.err))
              << "\n";
    } else {
      *io.err << base::EscapeControls(
                     i18n::T(lang, "cli.context.protected", dir, protected_::RefusedBy(prot)))
              << "\n";
    }
    return {};
  }

  auto cache = OpenCacheRead(io, lang);
  if (!cache) return base::Fail(cache.error());
  // The request takes the folder as given or as the working folder was reported; the resolved path
  // above serves the protected check alone.
  startctx::Request req = startctx::NewRequest(call.String("client"), dir);
  req.space = io.getenv("KAVRO_SPACE");
  req.lang = std::string(lang);
  auto result = startctx::Build(base::Cancel(), cache->db(), req);
  if (!result) return base::Fail(result.error());

  if (call.Bool("json")) return WriteJSON(*io.out, startctx::ToJSON(*result));
  *io.out << result->text << "\n";
  // Flushed before the statistics go to standard error, so that on a terminal showing both streams
  // they appear below the text.
  io.out->flush();
  *io.err << i18n::T(lang, "cli.context.stats", result->chars, result->tokens, result->used,
                     result->budget.limit, result->budget.unit, result->notes.size(),
                     result->index_shown, result->index_total)
          << "\n";
  return {};
}

// Lists the versions of one note in one space, and its archive entry if it has one. Both are read
// before anything is printed, so a failing read leaves no half output.
base::Status RunHistory(const IO& io, std::string_view lang, const Call& call) {
  auto cache = OpenCacheRead(io, lang);
  if (!cache) return base::Fail(cache.error());
  const std::string& slug = call.Args()[0];
  const std::string& space = call.String("space");
  auto versions = cache->db().Versions(base::Cancel(), space, slug);
  if (!versions) return base::Fail(versions.error());
  auto archived = cache->db().Archived(base::Cancel(), space, slug);
  if (!archived) return base::Fail(archived.error());

  if (call.Bool("json")) {
    base::json::Value doc = base::json::Value::object();
    // The result wraps an optional: the outer layer was checked for failure above, the inner one
    // says whether the note is archived. The key is present in either case, with null for a note
    // that is not.
    doc["archived"] = *archived ? cache::ToJSON(**archived) : base::json::Value(nullptr);
    doc["slug"] = slug;
    doc["space"] = space;
    doc["versions"] = base::json::Value::array();
    for (const memfmt::NoteVersion& v : *versions) doc["versions"].push_back(cache::ToJSON(v));
    return WriteJSON(*io.out, doc);
  }
  // Reached in the text form only: JSON for an unknown note is an empty versions array and a
  // success, while here the exit code is 1.
  if (versions->empty()) {
    *io.out << base::EscapeControls(i18n::T(lang, "cli.history.none", space, slug)) << "\n";
    return base::Fail(ExitCode(1));
  }
  std::string text;
  for (const memfmt::NoteVersion& v : *versions) {
    std::string_view message = v.message;
    // Keeps the first line of the message so that a version takes one row. Without a line break
    // find returns npos, and substr then keeps the whole text.
    message = message.substr(0, message.find('\n'));
    // The commit is cut to 7 characters, and a shorter or empty one is taken whole, since substr
    // clamps the length. A version without an author name shows its source in that column again.
    text += base::Sprintf("%3d  %s  %-8s %-7s %s  %s", v.seq, v.created_at, v.source,
                          std::string_view(v.commit).substr(0, 7),
                          v.author_name.empty() ? v.source : v.author_name, message) +
            "\n";
  }
  if (const auto& a = *archived) {
    text += i18n::T(lang, "cli.history.archived", a->archived_at, a->commit) + "\n";
  }
  *io.out << base::EscapeControls(text);
  return {};
}

// Writes the text unescaped, so it must be reached through PrintReport. Empty lists print nothing,
// so an import with nothing to complain about gives three lines: summary, index and versions.
void PrintReportText(std::ostream& out, std::string_view lang, const bundle::ImportReport& r) {
  out << i18n::T(lang, "cli.report.summary", r.notes, r.space, Summary(r.by_type)) << "\n";
  out << i18n::T(lang, "cli.report.index", r.index_entries, r.sections, r.links, r.pinned) << "\n";
  std::vector<std::string> dangling;
  for (const bundle::LinkRef& l : r.dangling_links) {
    dangling.push_back(l.from + " \u2192 [[" + l.to + "]]");
  }
  ListSection(out, lang, "cli.report.dangling", dangling);
  ListSection(out, lang, "cli.report.indexmissing", r.index_missing);
  ListSection(out, lang, "cli.report.notindexed", r.not_indexed);
  ListSection(out, lang, "cli.report.noheader", r.no_header);
  ListSection(out, lang, "cli.report.notype", r.no_type);
  ListSection(out, lang, "cli.report.multifact", r.multi_fact);
  ListSection(out, lang, "cli.report.warnings", r.header_warnings);
  ListSection(out, lang, "cli.report.dupes", r.index_dupes);
  ListSection(out, lang, "cli.report.skipped", r.skipped);
  if (r.index_unparsed > 0) out << i18n::T(lang, "cli.report.unparsed", r.index_unparsed) << "\n";
  out << i18n::T(lang, "cli.report.versions", r.versions, r.archived) << "\n";
  ListSection(out, lang, "cli.report.archived", r.archived_notes);
  if (r.secrets.empty()) return;
  out << i18n::T(lang, "cli.report.secrets", r.secrets.size()) << "\n";
  // Unlike the lists above, these are not cut at kListedItems: a secret left out of the text could
  // go unnoticed.
  for (const bundle::SecretHit& hit : r.secrets) {
    out << "  - "
        << i18n::T(lang, "cli.report.secret", hit.file, hit.line,
                   i18n::T(lang, "secret." + hit.kind), SecretPlace(lang, hit))
        << "\n";
  }
}

}  // namespace

// Turns the two importer errors a user can act on into messages in their language, and hands back
// any other error as it came.
base::Error ImportFailure(std::string_view lang, base::Error err) {
  if (const auto* empty = base::As<importer::NoNotesError>(err)) {
    return base::Error(i18n::T(lang, "cli.import.nonotes", empty->dir, empty->space, empty->kept));
  }
  if (const auto* projected = base::As<importer::ProjectedSpaceError>(err)) {
    return base::Error(i18n::T(lang, "cli.import.projected", projected->space));
  }
  return err;
}

ProgressLine::Render ImportProgress(std::string_view lang, const importer::Progress& progress,
                                    bool history, bool writes) {
  // The language is copied because the view may not live as long as the returned function. The
  // progress is captured by reference, so the caller must keep it alive while the function can
  // still be called.
  return [l = std::string(lang), &progress, history,
          writes](std::chrono::steady_clock::duration elapsed) {
    // Relaxed loads are enough because the numbers are only displayed; counts in one line may stem
    // from slightly different moments.
    std::vector<std::string> parts{
        i18n::T(l, "cli.progress.files", progress.files.load(std::memory_order_relaxed))};
    if (history) {
      parts.push_back(
          i18n::T(l, "cli.progress.history", progress.followed.load(std::memory_order_relaxed)));
    }
    if (writes) {
      parts.push_back(
          i18n::T(l, "cli.progress.written", progress.written.load(std::memory_order_relaxed)));
    }
    // Converted to fractional seconds, so 1500 ms is passed on as 1.5.
    parts.push_back(
        i18n::T(l, "cli.progress.elapsed", std::chrono::duration<double>(elapsed).count()));
    return base::JoinStrings(parts, ", ");
  };
}

void PrintReport(std::ostream& to, std::string_view lang, const bundle::ImportReport& r) {
  // File names, types and warnings come from the imported folder: they must not drive the
  // terminal.
  std::ostringstream out;
  // Rendered into memory first, so that the escaping covers the whole report, whichever field a
  // text came from.
  PrintReportText(out, lang, r);
  to << base::EscapeControls(out.str());
}

Command NewMemoryCommand(const IO& io, std::string_view lang) {
  // The handlers run after this function has returned, so they capture this copy of the language
  // and a copy of io, not the parameters.
  std::string l(lang);
  std::string json_help = i18n::T(lang, "cli.flag.json");
  Command group("memory", i18n::T(lang, "cli.memory.short"));
  group.Add(Command("import-dir <folder>", i18n::T(lang, "cli.import.short"))
                .Long(i18n::T(lang, "cli.import.long"))
                .Args(ArgCount::Exactly(1))
                .AddFlag(Flag::String("space", i18n::T(lang, "cli.import.flag.space"), "personal"))
                .AddFlag(Flag::String("trust", i18n::T(lang, "cli.import.flag.trust"), "medium"))
                .AddFlag(Flag::String("author", i18n::T(lang, "cli.import.flag.author"), "agent"))
                .AddFlag(Flag::Bool("json", json_help))
                .Run([io, l](const Call& call) { return RunImportDir(io, l, call); }));
  // The space flag is a list without a default, which RunSearch takes as every space; the import
  // and the history default to "personal". The limit is held to at least 1 here, and RunSearch
  // does not check it again.
  group.Add(Command("search <query>", i18n::T(lang, "cli.search.short"))
                .Args(ArgCount::AtLeast(1))
                .AddFlag(Flag::List("space", i18n::T(lang, "cli.search.flag.space")))
                .AddFlag(Flag::Int("limit", i18n::T(lang, "cli.search.flag.limit"), 10).AtLeast(1))
                .AddFlag(Flag::Bool("json", json_help))
                .Run([io, l](const Call& call) { return RunSearch(io, l, call); }));
  group.Add(NewMemoryBindCommand(io, lang));
  // The dir flag has no default, and RunContext puts the working folder in place of the empty
  // text.
  group.Add(
      Command("context", i18n::T(lang, "cli.context.short"))
          .Args(ArgCount::None())
          .AddFlag(Flag::String("client", i18n::T(lang, "cli.context.flag.client"), "claude-code"))
          .AddFlag(Flag::String("dir", i18n::T(lang, "cli.context.flag.dir")))
          .AddFlag(Flag::Bool("json", json_help))
          .Run([io, l](const Call& call) { return RunContext(io, l, call); }));
  group.Add(NewMemoryImportCommand(io, lang));
  group.Add(Command("history <slug>", i18n::T(lang, "cli.history.short"))
                .Args(ArgCount::Exactly(1))
                .AddFlag(Flag::String("space", i18n::T(lang, "cli.import.flag.space"), "personal"))
                .AddFlag(Flag::Bool("json", json_help))
                .Run([io, l](const Call& call) { return RunHistory(io, l, call); }));
  return group;
}

}  // namespace kavro::cli
