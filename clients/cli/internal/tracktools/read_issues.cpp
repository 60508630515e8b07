// The issue tools: one issue whole within the client's budget, and issue lists by filter with
// cursors, as detail lines or whole issues.
#include <charconv>
#include <nlohmann/json.hpp>

#include "attach/attach.h"
#include "tracker/filter.h"
#include "tracktools/internal/read.h"
#include "tracktools/internal/write.h"

namespace kavro::tracktools {
namespace {

// The budget of issue answers.
startctx::Budget IssueBudget(const Env& env) {
  // The limit is counted in kUnitTokens: a client named exactly "codex" gets 8000, and every other
  // value, an empty one included, gets 20000. IssueGet and the full pages of IssueList both
  // measure against it.
  return {std::string(startctx::kUnitTokens), env.client == "codex" ? 8000 : 20000};
}

// The offset a cursor names: "o" and a decimal integer of at least 0, or the bare integer.
std::optional<int64_t> CursorOffset(std::string_view cursor) {
  // The prefix is optional, so "o25" and "25" both give 25.
  if (cursor.starts_with("o")) cursor.remove_prefix(1);
  // std::from_chars accepts a minus sign but no plus sign, so one leading plus is removed by hand.
  if (cursor.starts_with("+")) cursor.remove_prefix(1);
  int64_t n = -1;
  const auto [end, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), n);
  // The whole rest of the cursor has to be a number: "25x" stops early, "o" alone leaves nothing
  // to parse, a value too large for int64_t sets ec, and "-3" parses but is negative. All four
  // give nullopt, which IssueList turns into the invalid_cursor answer.
  if (ec != std::errc() || end != cursor.data() + cursor.size() || n < 0) return std::nullopt;
  return n;
}

// FetchImages downloads the issue's images that have no downloaded copy yet, so that the answer
// shows them, when the sync is online and a server client is at hand. All downloads together get
// one second; an image that fails or does not arrive in time stays without a local path.
void FetchImages(const base::Cancel& c, const Env& env, const trackview::Snapshot& snap,
                 const trackview::Issue& issue) {
  // The order matters: api_client and writer are tested here before either is used, so an Env
  // without them skips the downloads.
  if (!env.api_client || env.writer == nullptr || !env.writer->Online()) return;
  // The shared pointer is held until the function ends because client is a raw pointer obtained
  // from this object and is used throughout the loop.
  const std::shared_ptr<const ServerAPI> api = env.api_client();
  const serverapi::Client* client = api ? api->Client() : nullptr;
  if (client == nullptr) return;
  // One deadline is made before the loop and shared by all downloads. If the first image takes 0.8
  // seconds, the remaining ones have 0.2 seconds between them.
  const base::Cancel deadline = c.WithTimeout(std::chrono::seconds(1));
  for (const replica::RowView* a : snap.ViewsOf("attachment", issue.ID())) {
    const std::string name = trackview::Str(a->row, "name");
    // Files that are not images and images already on disk are passed over, so they take nothing
    // from the shared second.
    if (!trackview::Str(a->row, "content_type").starts_with("image/") ||
        attach::Cached(env.home, a->id, name)) {
      continue;
    }
    // A failure only leaves the image without its local path.
    static_cast<void>(attach::Fetch(deadline, env.home, client, a->org_id, a->id, name));
  }
}

}  // namespace

// Answers with one issue in two forms, JSON and text, both made from the same view. That view is
// built once, fitted to the budget and only then rendered, so the two forms agree on what was
// kept.
ToolResult IssueGet(const base::Cancel& c, const Env& env, std::string_view args) {
  std::string ref;
  std::vector<std::string> include;
  if (auto bad = Decode(args, {{"issue", &ref}, {"include", &include}})) return ErrorResult(*bad);
  if (auto missing = NeedScope(c, env, {"issues:read"})) return ErrorResult(*missing);
  OrProblem<trackview::Snapshot> snap = LoadSnapshot(c, env);
  if (!snap) return ErrorResult(snap.error());
  OrProblem<const trackview::Issue*> issue = ResolveIssue(*snap, ref);
  if (!issue) return ErrorResult(issue.error());
  // Comes after the reference has resolved, so a reference that matches no issue returns before
  // any binding.
  BindWork(c, env, (*issue)->ID());

  // A given include replaces the default sections and does not add to them. Being a set, it drops
  // names sent twice.
  const std::set<std::string, std::less<>> sections =
      include.empty() ? DefaultSections()
                      : std::set<std::string, std::less<>>(include.begin(), include.end());
  // Has to come before IssueView: an image that arrives after the view is built would have no
  // local path in this answer.
  FetchImages(c, env, *snap, **issue);
  base::json::Value view = IssueView(c, env, *snap, **issue, sections);
  // The same lambda goes to FitIssue and makes the final text, so the notice and its blank line
  // are part of what is fitted.
  const auto render = [&env](const base::json::Value& v) {
    return std::string(kDataNotice) + "\n\n" + IssueText(v, env.lang);
  };
  FitIssue(IssueBudget(env), view, render);
  // Rendered after FitIssue, which may have changed the view, and before the view is moved into
  // the structured answer below.
  std::string text = render(view);
  return ToolResult{
      .structured = base::json::Value{{"issue", std::move(view)}, {"notice", kDataNotice}},
      .text = std::move(text)};
}

// Filters and sorts all issues of the snapshot first and then cuts one page out of the result. A
// cursor is a plain position in that sorted list, so pages line up only when the next call repeats
// the same filter, project, order and direction.
ToolResult IssueList(const base::Cancel& c, const Env& env, std::string_view args) {
  std::string filter, project, order_by, direction, detail, cursor;
  int64_t limit = 0;
  if (auto bad = Decode(args, {{"filter", &filter},
                               {"project", &project},
                               {"order_by", &order_by},
                               {"direction", &direction},
                               {"detail", &detail},
                               {"limit", &limit},
                               {"cursor", &cursor}})) {
    return ErrorResult(*bad);
  }
  if (auto missing = NeedScope(c, env, {"issues:read"})) return ErrorResult(*missing);
  base::Result<std::optional<tracker::FilterTree>> tree = tracker::ParseFilter(filter);
  if (!tree) {
    // A parse failure that carries a FilterError reports its position and message; any other error
    // reports position 0 and its general message.
    const tracker::FilterError* fe = base::As<tracker::FilterError>(tree.error());
    return ErrorResult(
        MakeProblem("Invalid filter", 422, "invalid_filter",
                    "Fix the filter at `position` (see the filter language in this description).",
                    {{"position", fe ? fe->position : 0},
                     {"detail", fe ? fe->message : tree.error().message}}));
  }
  OrProblem<trackview::Snapshot> snap = LoadSnapshot(c, env);
  if (!snap) return ErrorResult(snap.error());
  OrProblem<const trackview::Project*> scoped = ScopeProject(c, env, *snap, project);
  if (!scoped) return ErrorResult(scoped.error());
  const trackview::Project* scope = *scoped;
  if (order_by.empty()) order_by = "updated_at";
  if (direction.empty()) direction = "desc";
  // A limit out of range is replaced, not clamped: 500 gives 25, not 100. A call without a limit
  // leaves 0 and gets 25 the same way.
  if (limit < 1 || limit > 100) limit = 25;

  std::vector<const trackview::Issue*> issues = snap->Filter(*tree, scope, false, env.Now());
  trackview::SortIssues(issues, order_by, direction);

  int64_t offset = 0;
  if (!cursor.empty()) {
    std::optional<int64_t> at = CursorOffset(cursor);
    if (!at) {
      return ErrorResult(
          MakeProblem("Invalid cursor", 422, "invalid_cursor", "Start again without `cursor`."));
    }
    // A position past the end is pulled back to the end. With 60 issues, "o80" becomes 60, which
    // leaves an empty page and a null next_cursor instead of an error.
    offset = std::min<int64_t>(*at, static_cast<int64_t>(issues.size()));
  }
  const int64_t remaining = static_cast<int64_t>(issues.size()) - offset;
  const int64_t count = std::min(remaining, limit);
  // With 60 issues, limit 25 and offset 25, 35 remain and the next cursor is "o50"; at offset 50
  // only 10 remain and it is null. The full branch below may replace this with an earlier
  // position.
  base::json::Value next =
      remaining > limit ? base::json::Value("o" + std::to_string(offset + limit)) : nullptr;

  base::json::Value page = base::json::Value::array();
  std::string text;
  if (detail == "full") {
    const startctx::Budget budget = IssueBudget(env);
    const std::set<std::string, std::less<>> sections = DefaultSections();
    int64_t used = 0;
    for (int64_t i = 0; i < count; ++i) {
      base::json::Value view = IssueView(c, env, *snap, *issues[offset + i], sections);
      std::string issue_text = IssueText(view, env.lang);
      int64_t size = AnswerSize(budget, issue_text, view);
      // Closes the page before the issue that would exceed the budget and points the cursor at it:
      // with offset 25 and i at 3, the next page starts at "o28". Testing i > 0 lets the first
      // issue through whatever its size, so each page moves forward by at least one issue.
      if (i > 0 && used + size > budget.limit) {
        next = "o" + std::to_string(offset + i);
        break;
      }
      // A first issue over the budget by itself is reduced instead of left out. FitIssue works on
      // the view, so the text and size taken earlier are stale and are computed again.
      if (i == 0 && size > budget.limit) {
        FitIssue(budget, view,
                 [&env](const base::json::Value& v) { return IssueText(v, env.lang); });
        issue_text = IssueText(view, env.lang);
        size = AnswerSize(budget, issue_text, view);
      }
      used += size;
      page.push_back(std::move(view));
      text += issue_text;
    }
    // The notice stands once in front of the whole page, not before each issue.
    text = std::string(kDataNotice) + "\n\n" + text;
  } else {
    // Brief lines are not measured against the budget; the limit of at most 100 issues bounds the
    // page.
    for (int64_t i = 0; i < count; ++i) {
      base::json::Value brief = BriefOf(*issues[offset + i]);
      // The line is made before brief is moved into the page.
      text += IssueLine(brief) + "\n";
      page.push_back(std::move(brief));
    }
  }
  return ToolResult{.structured = base::json::Value{{"issues", std::move(page)},
                                                    {"next_cursor", std::move(next)},
                                                    {"notice", kDataNotice},
                                                    {"warnings", base::json::Value::array()}},
                    .text = std::move(text)};
}

}  // namespace kavro::tracktools
