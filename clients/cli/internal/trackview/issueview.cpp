// The full issue view of the desktop app, with the attachments (pending uploads included), the
// threaded comments and the issues it mentions or that mention it.
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "replica/identity.h"
#include "trackview/internal/catalog.h"
#include "trackview/trackview.h"

namespace kavro::trackview {
namespace {

// The display_author id in the row of a pending upload, whose author's type comes from the
// upload's principal.
constexpr std::string_view kZeroID = "00000000-0000-0000-0000-000000000000";
// The characters of a server's refusal that views show; the record keeps up to 1 MiB of it.
constexpr size_t kShownUploadError = 1024;

// Built on the first call and shared after that. The \b at both ends refuses a key inside a longer
// word: xABC-1 and ABC-1x do not match, nor does ABC-1234567890, since a tenth digit follows the
// nine allowed. ABC-01 fails on its leading zero. The one group is what MentionedKeys reads the
// key from.
const re2::RE2& KeyPattern() {
  static const re2::RE2 pattern(R"(\b([A-Z]{2,5}-[1-9][0-9]{0,8})\b)");
  return pattern;
}

// A language after the marks is allowed, so "~~~ go" counts. Both kinds of mark give the same
// answer, and the caller does not ask which one opened a block.
bool Fence(std::string_view line) {
  const std::string_view t = base::TrimWhiteSpace(line);
  return t.starts_with("```") || t.starts_with("~~~");
}

// Ascending by key, with equal items left in the order they came in. The key is worked out anew at
// each comparison, so it must give the same answer for the same item throughout the sort.
template <class T, class Key>
void SortStablyBy(std::vector<T>& items, Key key) {
  std::stable_sort(items.begin(), items.end(),
                   [&key](const T& a, const T& b) { return key(a) < key(b); });
}

// Starts from an array, so that no rows give [] and not null. The rows are copied, which leaves
// the snapshot's own as they are.
base::json::Value RowObjects(const std::vector<const replica::RowView*>& rows) {
  base::json::Value out = base::json::Value::array();
  for (const replica::RowView* r : rows) out.push_back(r->row);
  return out;
}

// Why the upload failed for good; empty while it may still go.
std::string UploadError(const replica::Upload& u) {
  // IssueView leaves upload_error out of the entry when this is empty.
  if (u.state != replica::kUploadFailed) return "";
  // A record of an earlier version keeps no text for an empty answer.
  if (u.error.empty()) return "refused by the server";
  // The limit counts characters, not bytes, so that the cut does not split one.
  return std::string(base::TruncateRunes(u.error, kShownUploadError));
}

// The row of an upload that the server does not know yet, written by me.
base::json::Value PendingUploadRow(const replica::Upload& u, const base::json::Value& issue_row,
                                   const base::json::Value& me) {
  // Shaped like an attachment row, so that views can treat both alike. The project_id is taken
  // from the issue's row, the update fields repeat those of creation, and width and height are
  // null. The inner lists are pairs that begin with a string, which is why the JSON library makes
  // an object of the whole and not an array.
  return {{"comment_id", TextOrNull(u.comment_id)},
          {"content_type", u.content_type},
          {"created_at", u.created_at},
          {"created_by", me},
          {"display_author", {{"id", kZeroID}, {"type", u.principal}}},
          {"height", nullptr},
          {"id", u.id},
          {"issue_id", u.issue_id},
          {"name", u.name},
          {"org_id", u.org_id},
          {"project_id", Stored(issue_row, "project_id")},
          {"sha256", u.sha256},
          {"size", u.size},
          {"updated_at", u.created_at},
          {"updated_by", me},
          {"version", 1},
          {"via", u.via},
          {"width", nullptr}};
}

}  // namespace

// Gives the keys in order of first appearance, without repeats. A line is first tested as a fence,
// then cut at its backticks, and the pattern runs over what lies outside code.
std::vector<std::string> MentionedKeys(std::string_view text) {
  std::vector<std::string> keys;
  std::set<std::string, std::less<>> seen;
  bool fenced = false;
  for (const std::string& line : base::Split(text, "\n")) {
    if (Fence(line)) {
      // The fence line itself is skipped whatever it holds. A fence that is not closed hides the
      // rest of the text.
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    // Pieces at even places lie outside backticks: "a `b` c" gives "a ", "b" and " c", of which
    // the first and third are read. After a lone backtick the rest of its line counts as code, and
    // the next line starts afresh.
    const std::vector<std::string> pieces = base::Split(line, "`");
    for (size_t i = 0; i < pieces.size(); i += 2) {
      // A view of the piece, which FindAndConsume moves past each match until none is left. A
      // match ends at a word boundary, so the remainder cannot begin in the middle of a word and
      // pass for a new key.
      re2::StringPiece input(pieces[i].data(), pieces[i].size());
      std::string key;
      while (re2::RE2::FindAndConsume(&input, KeyPattern(), &key)) {
        if (seen.insert(key).second) keys.push_back(key);
      }
    }
  }
  return keys;
}

// Merges the replica's attachment rows with the uploads still on their way. The rows go first,
// because their ids decide which uploads are left out.
std::vector<AttachmentRow> Snapshot::Attachments(const Issue& issue,
                                                 const std::vector<replica::Upload>& uploads,
                                                 const CachedTest& cached) const {
  std::vector<AttachmentRow> rows;
  std::set<std::string, std::less<>> known;
  for (const replica::RowView* a : ViewsOf("attachment", issue.ID())) {
    // An empty cached test is allowed, and then the rows count as remote.
    const bool here = cached && cached(a->id, Str(a->row, "name"));
    rows.push_back({a->row, a->local, here ? "cached" : "remote"});
    known.insert(a->id);
  }
  const base::json::Value person = me.Person();
  for (const replica::Upload& u : uploads) {
    // An upload whose id already has a row would show the same file twice. The uploads passed in
    // may belong to other issues too.
    if (known.contains(u.id) || u.issue_id != issue.ID()) continue;
    rows.push_back({PendingUploadRow(u, Row(issue).row, person),
                    {.state = "pending_insert", .pending = true},
                    "pending_upload",
                    UploadError(u)});
  }
  // The times are compared as text. At equal times the replica's rows stay ahead of the pending
  // uploads, which were added after them.
  SortStablyBy(rows, [](const AttachmentRow& r) { return Str(r.row, "created_at"); });
  return rows;
}

// Puts each top-level comment in time order with its direct replies right after it, then whatever
// found no place. With A at 10:00, C at 10:02, B at 10:05 in reply to A, and D at 10:06 in reply
// to B, the result is A, B, C, D.
std::vector<const replica::RowView*> Snapshot::Comments(const Issue& issue) const {
  std::vector<const replica::RowView*> all = ViewsOf("comment", issue.ID());
  SortStablyBy(all, [](const replica::RowView* c) { return Str(c->row, "created_at"); });
  // Filled from the sorted list, so the replies to one parent are in time order without another
  // sort.
  std::map<std::string, std::vector<const replica::RowView*>, std::less<>> replies;
  for (const replica::RowView* c : all) {
    if (std::string parent = Str(c->row, "parent_id"); !parent.empty()) {
      replies[parent].push_back(c);
    }
  }
  std::vector<const replica::RowView*> threaded;
  std::set<const replica::RowView*> placed;
  for (const replica::RowView* c : all) {
    if (!Str(c->row, "parent_id").empty()) continue;
    threaded.push_back(c);
    placed.insert(c);
    for (const replica::RowView* reply : replies[c->id]) {
      threaded.push_back(reply);
      placed.insert(reply);
    }
  }
  // Replies to a reply, and replies whose parent is not among the issue's comments, come last in
  // time order, so that no comment is dropped.
  for (const replica::RowView* c : all) {
    if (!placed.contains(c)) threaded.push_back(c);
  }
  return threaded;
}

// An issue that names itself is left out. The index promises no order here, so the sort fixes one:
// by number, then by id, since issues of different projects can share a number.
std::vector<const Issue*> Snapshot::MentionedIn(const Issue& issue) const {
  std::vector<const Issue*> found;
  for (const auto& facts : Catalog().Mentioning(issue.ID())) {
    if (facts->id != issue.ID()) found.push_back(&Wrap(facts));
  }
  std::sort(found.begin(), found.end(), [](const Issue* a, const Issue* b) {
    return a->facts->number != b->facts->number ? a->facts->number < b->facts->number
                                                : a->ID() < b->ID();
  });
  return found;
}

// Gathers the parts one by one from the snapshot and joins them at the end. A part that refers to
// something the snapshot lacks becomes null or is left out, and the view is still made.
base::json::Value IssueView(const Snapshot& s, const Issue& issue,
                            const std::vector<replica::Upload>& uploads, const CachedTest& cached) {
  const replica::RowView& whole = s.Row(issue);
  const base::json::Value& row = whole.row;
  const std::string my_id = s.MyID();

  base::json::Value labels = base::json::Value::array();
  // Keeps the order of label_ids and passes over ids that are not text or name no known label. The
  // type test must come first, as get throws on a value that is not a string.
  for (const base::json::Value& id : List(row, "label_ids")) {
    if (const base::json::Value* label =
            id.is_string() ? s.Label(id.get<std::string>()) : nullptr) {
      labels.push_back(*label);
    }
  }
  const base::json::Value* milestone = s.Milestone(Str(row, "milestone_id"));
  const Issue* parent = s.IssueByID(Str(row, "parent_id"));

  base::json::Value children = base::json::Value::array();
  for (const Issue* child : s.Children(issue)) children.push_back(IssueBrief(*child));

  base::json::Value relations = base::json::Value::array();
  // A relation stays in the list even when the related issue cannot be found; "related" is then
  // null and the row still tells its id.
  for (const base::json::Value* rel : s.Relations(issue)) {
    const Issue* related = s.IssueByID(Str(*rel, "related_issue_id"));
    relations.push_back(
        {{"related", related ? IssueBrief(*related) : base::json::Value(nullptr)}, {"row", *rel}});
  }

  base::json::Value attachments = base::json::Value::array();
  for (const AttachmentRow& a : s.Attachments(issue, uploads, cached)) {
    base::json::Value entry = {
        {"file", a.file}, {"local", replica::ToJSON(a.local)}, {"row", a.row}};
    if (!a.upload_error.empty()) entry["upload_error"] = a.upload_error;
    attachments.push_back(std::move(entry));
  }

  // Reactions without a comment_id are on the issue itself; the others are filed by comment, to be
  // picked up as the comments are written out.
  std::vector<const replica::RowView*> issue_reactions;
  std::map<std::string, std::vector<const replica::RowView*>, std::less<>> comment_reactions;
  for (const replica::RowView* r : s.ViewsOf("reaction", issue.ID())) {
    const std::string comment = Str(r->row, "comment_id");
    (comment.empty() ? issue_reactions : comment_reactions[comment]).push_back(r);
  }
  // Used twice: for the comments shown and, below, for the keys their bodies mention.
  const std::vector<const replica::RowView*> threaded = s.Comments(issue);
  base::json::Value comments = base::json::Value::array();
  for (const replica::RowView* c : threaded) {
    comments.push_back({{"local", replica::ToJSON(c->local)},
                        {"reactions", RowObjects(comment_reactions[c->id])},
                        {"row", c->row}});
  }

  std::vector<const replica::RowView*> activity = s.ViewsOf("issue_activity", issue.ID());
  // Oldest first, while the work sessions below run newest first. In both, entries of equal time
  // keep the order in which ViewsOf gave them.
  SortStablyBy(activity, [](const replica::RowView* a) { return Str(a->row, "created_at"); });
  std::vector<const replica::RowView*> sessions = s.ViewsOf("work_session", issue.ID());
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const replica::RowView* a, const replica::RowView* b) {
                     return Str(a->row, "created_at") > Str(b->row, "created_at");
                   });

  base::json::Value mentioned_in = base::json::Value::array();
  for (const Issue* other : s.MentionedIn(issue)) mentioned_in.push_back(IssueBrief(*other));

  base::json::Value reminder = nullptr;
  for (const replica::RowView* r : s.ViewsOf("reminder", issue.ID())) {
    // The first reminder of my account wins. When my id is not known, the first one of the issue
    // is taken, whoever it belongs to.
    if (my_id.empty() || Str(r->row, "account_id") == my_id) {
      reminder = r->row;
      break;
    }
  }

  // The description and the comments are each free of repeats, but one key may stand in several of
  // them.
  std::map<std::string, base::json::Value> chip_of;
  std::vector<std::string> keys = MentionedKeys(Str(row, "description"));
  for (const replica::RowView* c : threaded) {
    for (std::string& key : MentionedKeys(Str(c->row, "body"))) keys.push_back(std::move(key));
  }
  for (const std::string& key : keys) {
    if (chip_of.contains(key)) continue;
    // A key that does not resolve gets no chip. The first * opens the result, the second follows
    // the pointer in it.
    if (base::Result<const Issue*> found = s.ResolveIssue(key)) chip_of[key] = IssueBrief(**found);
  }
  // An object from the start, so that no chips give {} and not null. The map hands the keys over
  // sorted, whatever order the texts named them in.
  base::json::Value chips = base::json::Value::object();
  for (auto& [key, brief] : chip_of) chips[key] = std::move(brief);

  const Project* project = issue.project;
  base::json::Value org;
  if (project) {
    org = OrgView(project->org);
  } else {
    auto listed = s.orgs.find(issue.OrgID());
    // For an organization that is not listed, a record with just the id stands in, so "org" is
    // still an object with its id.
    org = OrgView(listed != s.orgs.end() ? listed->second : replica::Org{.id = issue.OrgID()});
  }
  // Both arms have the same four keys, so readers need no special case. Without a project the id
  // still comes from the issue's row and the other three are empty.
  base::json::Value project_ref =
      project ? base::json::Value{{"id", project->row.id},
                                  {"key", project->Key()},
                                  {"name", project->Name()},
                                  {"slug", project->Slug()}}
              : base::json::Value{
                    {"id", Str(row, "project_id")}, {"key", ""}, {"name", ""}, {"slug", ""}};

  // The gathered parts are moved in and must not be read after this; the issue's row is copied, as
  // it belongs to the snapshot.
  return {{"activity", RowObjects(activity)},
          {"attachments", std::move(attachments)},
          {"chips", std::move(chips)},
          {"children", std::move(children)},
          {"comments", std::move(comments)},
          {"labels", std::move(labels)},
          {"link", "kavro://issue/" + issue.DisplayKey()},
          {"links", RowObjects(s.ViewsOf("issue_link", issue.ID()))},
          {"local", replica::ToJSON(whole.local)},
          {"mentioned_in", std::move(mentioned_in)},
          {"milestone", milestone ? *milestone : base::json::Value(nullptr)},
          {"org", std::move(org)},
          {"parent", parent ? IssueBrief(*parent) : base::json::Value(nullptr)},
          {"project", std::move(project_ref)},
          {"reactions", RowObjects(issue_reactions)},
          {"relations", std::move(relations)},
          {"reminder", std::move(reminder)},
          {"row", row},
          {"state", StateBrief(issue.State())},
          {"subscribed", s.Subscribed(issue)},
          {"work_sessions", RowObjects(sessions)}};
}

}  // namespace kavro::trackview
