/*
 * Keeps an in-memory index of issues and the rows filed under them, and brings it up to date from
 * the replica's change list. Sync asks for the changes after seq_, then either rereads just the
 * changed rows or has Rebuild read them all; both decode rows through EntryOf and file them with
 * Add. Decoding runs under sync_mu_ alone, and mu_ is held exclusively just while contents_
 * changes, so readers are blocked briefly. Readers take mu_ shared and, apart from the Visit
 * methods, return shared pointers that stay usable after later updates. Repeated ids are interned
 * with Keep, which the string views in the index depend on.
 */
#include "trackview/internal/catalog.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <variant>

#include "base/strings.h"
#include "base/unicode.h"
#include "tracker/text.h"

namespace kavro::trackview::internal {
namespace {

using Value = base::json::Value;

// The models whose rows the index holds besides those of kReadWhole.
constexpr std::string_view kIndexed[] = {"issue",        "issue_relation", "subscription",
                                         "work_session", "comment",        "notification"};

// The model's name as kReadWhole holds it, which outlives the index; empty for another model.
std::string_view ReadWhole(std::string_view model) {
  auto it = std::find(std::begin(kReadWhole), std::end(kReadWhole), model);
  return it == std::end(kReadWhole) ? std::string_view() : *it;
}

bool Indexed(std::string_view model) {
  return std::find(std::begin(kIndexed), std::end(kIndexed), model) != std::end(kIndexed) ||
         !ReadWhole(model).empty();
}

bool IsASCII(std::string_view s) {
  // The cast matters where char is signed, as bytes from 0x80 up would be negative there and pass
  // the test. An empty text counts as ASCII.
  return std::all_of(s.begin(), s.end(),
                     [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// One row read for the index: an issue, or a row filed under an issue.
template <class T>
struct Filed {
  // The key of the list the entry goes into: an issue id, but the model's name for whole rows and
  // "" for notifications. It is a view, so its text has to outlive the entry; EntryOf takes it
  // from Keep or from constants.
  std::string_view issue_id;
  int64_t place = 0;
  std::shared_ptr<const T> entry;
};
using Entry =
    std::variant<std::shared_ptr<const IssueFacts>, Filed<Relation>, Filed<Subscription>,
                 Filed<WorkSession>, Filed<CommentText>, Filed<NotificationFacts>, Filed<WholeRow>>;

// Ids that many issues share are interned through keep, while the issue's own texts are copied
// into the facts. It must run under Sync's lock, since Keep and KeepValue change the catalog.
std::shared_ptr<const IssueFacts> IssueOf(Catalog& keep, const replica::StoredRow& stored,
                                          const Value& v) {
  const auto kept = [&keep, &v](std::string_view name) { return keep.Keep(Str(v, name)); };
  auto f = std::make_shared<IssueFacts>();
  f->place = stored.place;
  f->id = stored.id;
  f->org_id = keep.Keep(stored.org_id);
  f->key = Str(v, "key");
  f->title = Str(v, "title");
  f->project_id = kept("project_id");
  f->state_id = kept("state_id");
  f->parent_id = kept("parent_id");
  f->milestone_id = kept("milestone_id");
  f->assignee_id = kept("assignee_id");
  f->due_date = Str(v, "due_date");
  f->created_at = Str(v, "created_at");
  f->updated_at = Str(v, "updated_at");
  f->completed_at = Str(v, "completed_at");
  f->number = Num(v, "number");
  f->sort_order = Num(v, "sort_order");
  f->priority = Num(v, "priority");
  f->estimate = Num(v, "estimate");
  const Value* estimate = Field(v, "estimate");
  // Records whether the row really holds a number, so an estimate of 0 can be told from a missing
  // one.
  f->has_estimate = estimate && estimate->is_number();
  f->archived = Archived(v);
  for (const Value& id : List(v, "label_ids")) {
    // A label id that is not a text stays as an empty id, whereas such an entry among the mentions
    // below is dropped.
    f->label_ids.push_back(keep.Keep(id.is_string() ? id.get_ref<const std::string&>() : ""));
  }
  for (const Value& id : List(v, "mentioned_issue_ids")) {
    if (id.is_string()) f->mentioned.push_back(keep.Keep(id.get_ref<const std::string&>()));
  }
  if (const Value* assignee = Field(v, "assignee")) {
    // Equal assignees share one stored value; the pointer refers to the catalog's copy, not to v,
    // which goes away after decoding.
    f->assignee = &keep.KeepValue(*assignee);
    f->assignee_is_object = assignee->is_object();
    f->assignee_account = keep.Keep(Str(*assignee, "account_id"));
    f->assignee_login = keep.Keep(Str(*assignee, "login"));
  }
  if (const Value* creator = Field(v, "creator"); creator && creator->is_object()) {
    f->creator_is_object = true;
    f->creator_account = keep.Keep(Str(*creator, "account_id"));
    f->creator_login = keep.Keep(Str(*creator, "login"));
  }
  // The fold of a text joined at a line break is the folds joined: no character composes or
  // moves across it.
  const std::string folded_title = tracker::Fold(f->title);
  // Marks where the title ends in folded_text. If the title folds to 3 bytes, they are bytes 0 to
  // 2, the line break is byte 3 and the description starts at byte 4.
  f->folded_title_size = folded_title.size();
  f->folded_text = folded_title + "\n" + tracker::Fold(Str(v, "description"));
  f->folded_key_title = tracker::Fold(f->key + " " + f->title);
  // Cut from the facts' own text and not from the local folded_title, so a view into it would live
  // as long as the facts. folded_text must therefore not change after this.
  f->title_words = TitleWords(std::string_view(f->folded_text).substr(0, f->folded_title_size));
  return f;
}

base::Result<NotificationFacts> NotificationOf(const replica::StoredRow& stored, const Value& v) {
  base::Result<std::string> text = base::json::Marshal(v);
  if (!text) return base::Fail(std::move(text.error()));
  const auto set = [&v](std::string_view name) {
    const Value* m = Field(v, name);
    // A field that is present but null counts as not set, so a null "read_at" leaves the
    // notification unread.
    return m != nullptr && !m->is_null();
  };
  return NotificationFacts{.org_id = stored.org_id,
                           .id = stored.id,
                           .created_at = Str(v, "created_at"),
                           .snoozed_until = Str(v, "snoozed_until"),
                           .issue_id = Str(v, "issue_id"),
                           .project_id = Str(v, "project_id"),
                           .read = set("read_at"),
                           .archived = set("archived_at"),
                           .text = std::move(*text)};
}

template <class T>
Filed<T> FiledOf(const replica::StoredRow& stored, std::string_view issue_id, T entry) {
  return {issue_id, stored.place, std::make_shared<const T>(std::move(entry))};
}

// Turns a stored row into the entry for its model. A row that is not a JSON object is an error
// that names the model and id, and it makes the whole Sync fail rather than leaving a gap in the
// index. Add and Remove must agree with the models chosen here.
base::Result<Entry> EntryOf(Catalog& keep, std::string_view model, replica::StoredRow& stored) {
  base::Result<Value> v = base::json::Parse(stored.eff);
  if (!v || !v->is_object()) {
    base::Error cause = v ? base::Error("not a JSON object") : std::move(v.error());
    return base::Fail(
        base::Wrap("decode row " + std::string(model) + " " + stored.id, std::move(cause)));
  }
  if (model == "issue") return IssueOf(keep, stored, *v);
  if (const std::string_view whole = ReadWhole(model); !whole.empty()) {
    // The filing key is the model's name as held in kReadWhole, not the model argument, because
    // the index keeps a view of it.
    return FiledOf(stored, whole, WholeRow{stored.org_id, stored.id, stored.group, std::move(*v)});
  }
  if (model == "notification") {
    base::Result<NotificationFacts> facts = NotificationOf(stored, *v);
    if (!facts) {
      return base::Fail(base::Wrap("write notification " + stored.id, std::move(facts.error())));
    }
    // Notifications go into one list under the empty id; Catalog::Notifications reads them back by
    // the same key.
    return FiledOf(stored, "", std::move(*facts));
  }
  // Interned because both the entry and the index hold views of it, while the parsed row ends with
  // this call.
  const std::string_view issue_id = keep.Keep(Str(*v, "issue_id"));
  if (model == "issue_relation") {
    Relation r{Str(*v, "related_issue_id"), Str(*v, "type"), Value()};
    // Moved only after the two texts above were read from it; a moved-from row would give them
    // empty.
    r.row = std::move(*v);
    return FiledOf(stored, issue_id, std::move(r));
  }
  if (model == "subscription") {
    return FiledOf(stored, issue_id,
                   Subscription{keep.Keep(Str(*v, "account_id")), Flag(*v, "subscribed")});
  }
  if (model == "work_session") {
    return FiledOf(stored, issue_id,
                   WorkSession{Str(*v, "created_at"), keep.Keep(Str(*v, "state"))});
  }
  // What remains of the indexed models is "comment". A model added to kIndexed needs its own
  // branch above, or its rows would be filed as comments.
  return FiledOf(stored, issue_id, CommentText{issue_id, tracker::Fold(Str(*v, "body"))});
}

// The contents' lists of the kind of T.
template <class T>
Catalog::PerIssue<T>& ListOf(Catalog::Contents& c);
// The template above has no body, so an entry kind without a specialisation fails to build instead
// of landing in a wrong list.
template <>
Catalog::PerIssue<Relation>& ListOf(Catalog::Contents& c) {
  return c.relations;
}
template <>
Catalog::PerIssue<Subscription>& ListOf(Catalog::Contents& c) {
  return c.subscriptions;
}
template <>
Catalog::PerIssue<WorkSession>& ListOf(Catalog::Contents& c) {
  return c.work;
}
template <>
Catalog::PerIssue<CommentText>& ListOf(Catalog::Contents& c) {
  return c.comments;
}
template <>
Catalog::PerIssue<NotificationFacts>& ListOf(Catalog::Contents& c) {
  return c.notifications;
}
template <>
Catalog::PerIssue<WholeRow>& ListOf(Catalog::Contents& c) {
  return c.whole;
}

// The key a per-issue row is filed by.
std::string Filing(std::string_view org, std::string_view model, std::string_view id) {
  std::string key(org);
  // The line breaks keep the parts apart: without them, "a" with "bc" and "ab" with "c" would give
  // the same key.
  key.append(1, '\n').append(model).append(1, '\n').append(id);
  return key;
}

template <class Map>
void Unfile(Map& map, const auto& key, std::string_view id) {
  auto it = map.find(key);
  // A missing key is normal: Unindex also passes empty parents and keys, which AddIssue does not
  // file.
  if (it == map.end()) return;
  it->second.erase(id);
  if (it->second.empty()) map.erase(it);
}

// Takes the issue out of every index; `it` is its entry.
void Unindex(Catalog::Contents& c,
             std::unordered_map<std::string_view, std::shared_ptr<const IssueFacts>>::iterator it) {
  // The copy is needed because c.issues is keyed by a view of the id inside the facts, and the
  // steps below drop the index's references one by one.
  const std::shared_ptr<const IssueFacts> f = it->second;  // holds the texts of the keys
  if (auto p = c.by_project.find(f->project_id); p != c.by_project.end()) {
    p->second.erase(f->place);
    if (p->second.empty()) c.by_project.erase(p);
  }
  Unfile(c.children, f->parent_id, f->id);
  for (std::string_view named : f->mentioned) Unfile(c.mentions, named, f->id);
  // Has to choose the same index as AddIssue did, from the same key, or the facts would stay
  // findable by key after removal.
  if (IsASCII(f->key)) {
    Unfile(c.ascii_keys, base::ToLowerASCII(f->key), f->id);
  } else {
    c.other_keys.erase(f->id);
  }
  // Comes last, since it invalidates the iterator the caller passed in.
  c.issues.erase(it);
}

void RemoveIssue(Catalog::Contents& c, const replica::RowKey& key) {
  auto it = c.issues.find(key.id);
  // Issues are indexed by id alone, so the organisation is checked: removing one organisation's
  // row must not take out another's issue with the same id.
  if (it == c.issues.end() || it->second->org_id != key.org_id) return;
  Unindex(c, it);
}

void AddIssue(Catalog::Contents& c, const std::shared_ptr<const IssueFacts>& f) {
  // Another organisation's issue of the same id gives way to the later one.
  if (auto it = c.issues.find(f->id); it != c.issues.end()) Unindex(c, it);
  c.issues.emplace(f->id, f);
  // Also files issues without a project, under the empty id, so that walking by_project reaches
  // all of them.
  c.by_project[f->project_id][f->place] = f;
  if (!f->parent_id.empty()) c.children[f->parent_id].emplace(f->id, f);
  for (std::string_view named : f->mentioned) c.mentions[named].emplace(f->id, f);
  // An issue without a key is in neither key index, so WithKey cannot return it.
  if (f->key.empty()) return;
  if (IsASCII(f->key)) {
    // The lower-cased key may belong to several issues, hence a group by id and not a single
    // entry.
    c.ascii_keys[base::ToLowerASCII(f->key)].emplace(f->id, f);
  } else {
    c.other_keys.emplace(f->id, f);
  }
}

template <class T>
void RemoveFiled(Catalog::Contents& c, const replica::RowKey& key) {
  // The row may already be deleted or refer to another issue by now, so c.filed supplies the list
  // and place it was filed under. A key that was not filed is ignored.
  auto it = c.filed.find(Filing(key.org_id, key.model, key.id));
  if (it == c.filed.end()) return;
  auto& lists = ListOf<T>(c);
  if (auto list = lists.find(it->second.first); list != lists.end()) {
    list->second.erase(it->second.second);
    if (list->second.empty()) lists.erase(list);
  }
  // Erased after the list, because the lookups above still read the issue id and place through the
  // iterator.
  c.filed.erase(it);
}

void Remove(Catalog::Contents& c, const replica::RowKey& key) {
  if (key.model == "issue") return RemoveIssue(c, key);
  if (key.model == "issue_relation") return RemoveFiled<Relation>(c, key);
  if (key.model == "subscription") return RemoveFiled<Subscription>(c, key);
  if (key.model == "work_session") return RemoveFiled<WorkSession>(c, key);
  if (key.model == "notification") return RemoveFiled<NotificationFacts>(c, key);
  if (!ReadWhole(key.model).empty()) return RemoveFiled<WholeRow>(c, key);
  // Handles "comment"; ReadChanged has already left out the keys of models that are not indexed.
  RemoveFiled<CommentText>(c, key);
}

// Does not look for an earlier place of the same row. Sync removes the old entry first; otherwise
// a comment moved from issue i1 to i2 would stay in i1's list, as c.filed would now point to i2.
void Add(Catalog::Contents& c, const replica::RowKey& key, Entry entry) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, std::shared_ptr<const IssueFacts>>) {
          AddIssue(c, e);
        } else {
          c.filed[Filing(key.org_id, key.model, key.id)] = {e.issue_id, e.place};
          using T = typename decltype(e.entry)::element_type;
          // The entry points to a const T, and the const is removed to pick the ListOf
          // specialisation for the kind.
          ListOf<std::remove_const_t<T>>(c)[e.issue_id][e.place] = e.entry;
        }
      },
      entry);
}

// The rows of the keys read again, and the keys whose rows are gone.
struct Reread {
  std::vector<std::pair<replica::RowKey, Entry>> present;
  // Holds all the indexed keys that were asked for, including those whose rows still exist, so
  // Sync can remove the old entry before adding the new one.
  std::vector<replica::RowKey> changed;
};

// Makes one query per model for the changed rows. It fills only its result and leaves contents_
// alone, so readers can go on meanwhile and a failure leaves the index as it was.
base::Result<Reread> ReadChanged(const base::Cancel& c, replica::Store& store, Catalog& keep,
                                 const std::vector<replica::RowKey>& keys) {
  Reread out;
  std::map<std::string, std::vector<const replica::RowKey*>> by_model;
  for (const replica::RowKey& k : keys) {
    if (Indexed(k.model)) by_model[k.model].push_back(&k);
  }
  for (const auto& [model, wanted] : by_model) {
    Value pairs = Value::array();
    for (const replica::RowKey* k : wanted) {
      // The pairs travel as one JSON parameter, such as [["oA","p1"],["oB","p2"]], which json_each
      // splits back into rows. One bound text thus serves however many keys there are.
      pairs.push_back(Value::array({k->org_id, k->id}));
      out.changed.push_back(*k);
    }
    auto text = base::json::Marshal(pairs);
    if (!text) return base::Fail(std::move(text.error()));
    auto st = store.EachStored(
        c, model, "(org_id, id) IN (SELECT value ->> 0, value ->> 1 FROM json_each(?))", {*text},
        [&](replica::StoredRow& row) -> base::Status {
          auto entry = EntryOf(keep, model, row);
          if (!entry) return base::Fail(std::move(entry.error()));
          // The callback runs for rows that exist; a deleted one appears in out.changed alone and
          // so ends up removed.
          out.present.emplace_back(replica::RowKey{row.org_id, model, row.id}, std::move(*entry));
          return {};
        });
    if (!st) return base::Fail(std::move(st.error()));
  }
  return out;
}

// The caller must hold mu_. The shared pointers are copied out, so the entries survive a Sync that
// replaces them after the lock is released. An unknown id gives an empty list.
template <class T>
std::vector<std::shared_ptr<const T>> ListAt(const Catalog::PerIssue<T>& lists,
                                             std::string_view issue_id) {
  std::vector<std::shared_ptr<const T>> out;
  auto it = lists.find(issue_id);
  if (it == lists.end()) return out;
  for (const auto& [place, entry] : it->second) out.push_back(entry);
  return out;
}

}  // namespace

// The store holds the catalog, so callers with the same store can share one index. The factory
// makes an empty one, which needs a Sync before it answers anything.
std::shared_ptr<Catalog> Catalog::Of(replica::Store& store) {
  return store.Keep<Catalog>([] { return std::make_shared<Catalog>(); });
}

// Brings the index up to the store's latest change. sync_mu_ is held throughout, so two callers
// cannot apply changes out of order, and it also guards seq_ and the interned texts.
base::Status Catalog::Sync(const base::Cancel& c, replica::Store& store) {
  std::lock_guard sync(sync_mu_);
  base::Result<replica::TrackerChanges> changes = store.TrackerChangesAfter(c, seq_);
  if (!changes) return base::Fail(std::move(changes.error()));
  if (changes->whole) return Rebuild(c, store, changes->last);
  if (!changes->rows.empty()) {
    base::Result<Reread> reread = ReadChanged(c, store, *this, changes->rows);
    // Returns with seq_ not advanced and contents_ untouched, so the next Sync asks for the same
    // changes again.
    if (!reread) return base::Fail(std::move(reread.error()));
    // Taken after the rows are read and decoded, and held over removals and additions together, so
    // a reader sees the index before or after the update but not between.
    std::unique_lock lock(mu_);
    for (const replica::RowKey& key : reread->changed) Remove(contents_, key);
    for (auto& [key, entry] : reread->present) Add(contents_, key, std::move(entry));
  }
  seq_ = changes->last;
  return {};
}

// Called by Sync with sync_mu_ held. It builds new contents beside the old ones, which go on
// serving readers until the swap.
base::Status Catalog::Rebuild(const base::Cancel& c, replica::Store& store, int64_t last) {
  Contents fresh;
  std::vector<std::string_view> models(std::begin(kIndexed), std::end(kIndexed));
  models.insert(models.end(), std::begin(kReadWhole), std::end(kReadWhole));
  for (std::string_view model : models) {
    auto st = store.EachStored(c, model, "", {}, [&](replica::StoredRow& row) -> base::Status {
      auto entry = EntryOf(*this, model, row);
      if (!entry) return base::Fail(std::move(entry.error()));
      Add(fresh, {row.org_id, std::string(model), row.id}, std::move(*entry));
      return {};
    });
    // The partly filled contents are dropped, and the index and seq_ stay as they were.
    if (!st) return st;
  }
  {
    std::unique_lock lock(mu_);
    std::swap(contents_, fresh);
  }
  seq_ = last;
  return {};  // the old entries go here, outside the lock
}

// Interns a text and returns a view of the stored copy. Rebuild does not clear these texts, so
// facts that a reader still holds from before keep valid views. It takes no lock itself and relies
// on sync_mu_, which Sync holds while rows are decoded.
std::string_view Catalog::Keep(std::string_view text) {
  if (text.empty()) return {};
  return *kept_.emplace(text).first;
}

const base::json::Value& Catalog::KeepValue(const base::json::Value& value) {
  // Told apart by their text: values that read the same are the same.
  const std::string text = base::json::Marshal(value).value_or("null");
  // The value is copied just when its text is new; equal ones get a reference to the first copy.
  return kept_values_.try_emplace(text, value).first->second;
}

std::shared_ptr<const IssueFacts> Catalog::Issue(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = contents_.issues.find(id);
  return it == contents_.issues.end() ? nullptr : it->second;
}

// Returns issues project by project, which Snapshot::FillFlat uses to refill project names less
// often. Issues without a project are included, as they are filed under the empty id.
std::vector<std::shared_ptr<const IssueFacts>> Catalog::Issues() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const IssueFacts>> out;
  out.reserve(contents_.issues.size());
  for (const auto& [project, issues] : contents_.by_project) {
    for (const auto& [place, facts] : issues) out.push_back(facts);
  }
  return out;
}

std::vector<std::shared_ptr<const IssueFacts>> Catalog::IssuesOf(
    std::string_view project_id) const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const IssueFacts>> out;
  auto it = contents_.by_project.find(project_id);
  if (it == contents_.by_project.end()) return out;
  out.reserve(it->second.size());
  for (const auto& [place, facts] : it->second) out.push_back(facts);
  return out;
}

// Runs the callback under the shared lock, which saves copying the pointers. The callback must not
// call Sync, which may wait for this very lock, nor the catalog's other readers, as taking a
// std::shared_mutex twice on one thread is undefined. Facts needed later can be kept by copying
// the shared pointer.
void Catalog::VisitIssues(
    const std::function<void(const std::shared_ptr<const IssueFacts>&)>& visit) const {
  std::shared_lock lock(mu_);
  for (const auto& [project, issues] : contents_.by_project) {
    for (const auto& [place, facts] : issues) visit(facts);
  }
}

void Catalog::VisitIssuesOf(
    std::string_view project_id,
    const std::function<void(const std::shared_ptr<const IssueFacts>&)>& visit) const {
  std::shared_lock lock(mu_);
  // A project without issues has no entry, since Unindex erases empty groups, so the callback is
  // not run.
  auto it = contents_.by_project.find(project_id);
  if (it == contents_.by_project.end()) return;
  for (const auto& [place, facts] : it->second) visit(facts);
}

namespace {

// The caller must hold mu_, as this reads the map directly; it returns copies of the pointers.
template <class Map, class Key>
std::vector<std::shared_ptr<const IssueFacts>> Named(const Map& map, const Key& key) {
  std::vector<std::shared_ptr<const IssueFacts>> out;
  auto it = map.find(key);
  if (it == map.end()) return out;
  for (const auto& [id, facts] : it->second) out.push_back(facts);
  return out;
}

}  // namespace

std::vector<std::shared_ptr<const IssueFacts>> Catalog::Children(std::string_view issue_id) const {
  std::shared_lock lock(mu_);
  return Named(contents_.children, issue_id);
}

std::vector<std::shared_ptr<const IssueFacts>> Catalog::Mentioning(
    std::string_view issue_id) const {
  std::shared_lock lock(mu_);
  return Named(contents_.mentions, issue_id);
}

// Compares keys without regard to case and may return several issues, for instance when two
// organisations use the same key.
std::vector<std::shared_ptr<const IssueFacts>> Catalog::WithKey(std::string_view key) const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const IssueFacts>> out;
  if (!IsASCII(key)) {
    // A character beyond ASCII may fold to an ASCII one: every key is compared.
    for (const auto& [id, facts] : contents_.issues) {
      if (!facts->key.empty() && base::EqualFoldText(facts->key, key)) out.push_back(facts);
    }
    return out;
  }
  out = Named(contents_.ascii_keys, base::ToLowerASCII(key));
  // An ASCII query can still equal a stored key beyond ASCII: the Kelvin sign folds to "k". Such
  // keys are kept apart, so just these few need a full comparison after the direct look-up.
  for (const auto& [id, facts] : contents_.other_keys) {
    if (base::EqualFoldText(facts->key, key)) out.push_back(facts);
  }
  return out;
}

std::vector<std::shared_ptr<const Relation>> Catalog::RelationsOf(std::string_view issue_id) const {
  std::shared_lock lock(mu_);
  return ListAt(contents_.relations, issue_id);
}

std::vector<std::shared_ptr<const Subscription>> Catalog::SubscriptionsOf(
    std::string_view issue_id) const {
  std::shared_lock lock(mu_);
  return ListAt(contents_.subscriptions, issue_id);
}

std::vector<std::shared_ptr<const WorkSession>> Catalog::WorkOf(std::string_view issue_id) const {
  std::shared_lock lock(mu_);
  return ListAt(contents_.work, issue_id);
}

// The callback gets a reference that is sure to be valid only during the call, and it runs under
// the shared lock with the same limits as in VisitIssues.
void Catalog::VisitComments(const std::function<void(const CommentText&)>& visit) const {
  std::shared_lock lock(mu_);
  for (const auto& [issue, list] : contents_.comments) {
    for (const auto& [place, entry] : list) visit(*entry);
  }
}

std::vector<std::shared_ptr<const NotificationFacts>> Catalog::Notifications() const {
  std::shared_lock lock(mu_);
  return ListAt(contents_.notifications, "");
}

std::vector<std::shared_ptr<const WholeRow>> Catalog::Rows(std::string_view model) const {
  std::shared_lock lock(mu_);
  // Works because EntryOf files whole rows under their model's name; a model outside kReadWhole
  // gives an empty list, not an error.
  return ListAt(contents_.whole, model);
}

}  // namespace kavro::trackview::internal
