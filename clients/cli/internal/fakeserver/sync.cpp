/*
 * Keeps each organisation's current rows next to a log of changes and serves both: bootstrap
 * streams the rows, delta pages through the log after a sync id, and mutate applies clients'
 * writes. Mutations, AddChange and accepted imports write through AppendChange, which gives out
 * the next sync id and updates rows, groups and log together. A mutation passes ResultOf, for
 * replays and scripted retries, and then ApplyMutation, for checks and merging. State's helpers
 * that work on rows and changes expect `mu` to be held, while the Sync methods take it themselves.
 */
#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "fakeserver/internal/state.h"

namespace kavro::fakeserver {

namespace {

using base::json::Value;

constexpr int64_t kDefaultDeltaLimit = 2000;

bool IsRowOp(std::string_view op) {
  return op == "insert" || op == "update" || op == "archive" || op == "delete";
}

// What the server fills in of a row that an insert makes: a memory note or space without a
// status is active, and a memory note without a trust has medium trust.
void FillInserted(const std::string& model, const std::string& op, Value& row) {
  // Runs after the client's data was merged in, so values the client gave win over these defaults.
  if (op != "insert" || (model != "memory_note" && model != "memory_space")) return;
  if (!row.contains("status")) row["status"] = "active";
  if (model == "memory_note" && !row.contains("trust")) row["trust"] = "medium";
}

// The group of a row that a mutation makes: a row of a memory space is in the space's group,
// any other in the organisation's.
std::string NewRowGroup(const std::string& org_id, const Value& mutation) {
  const Value* data = base::json::Member(mutation, "data");
  const std::string space = data ? BodyText(*data, "space_id") : "";
  // In organisation "o1", data with space_id "s1" gives "memory:s1", and data without one gives
  // "org:o1".
  return space.empty() ? "org:" + org_id : "memory:" + space;
}

// Empty items are dropped, so "a,,b" gives a and b. An absent parameter gives an empty list, which
// the routes read as no filter.
std::vector<std::string> ListParam(const web::Values& query, const char* name) {
  std::vector<std::string> out;
  for (std::string& item : base::Split(query.Get(name), ",")) {
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

// The whole text has to be a number in range: "12x", an empty text and an overflowing value all
// give the fallback, while "-5" is taken as -5.
int64_t IntParam(const web::Values& query, const char* name, int64_t fallback) {
  const std::string text = query.Get(name);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : fallback;
}

// Starts from an explicit array so that no items give [] and not null.
Value TextList(const auto& items) {
  Value list = Value::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

Value TextMap(const std::map<std::string, std::string>& m) {
  Value v = Value::object();
  for (const auto& [k, x] : m) v[k] = x;
  return v;
}

// A member of another type reads like a missing one. nlohmann's find gives end() on a value that
// is no object, so a malformed mutation reads as empty texts and does not throw.
std::string MemberText(const Value& v, const char* name) {
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// The answer to a mutation the server took for an existing row, which stays as it is.
Value ResolvedResult(const Value& mutation, const State::RowKey& to, const Value& row) {
  Value result = {{"client_mutation_id", MemberText(mutation, "client_mutation_id")},
                  {"status", "applied"},
                  {"model", MemberText(mutation, "model")},
                  {"id", MemberText(mutation, "id")},
                  {"resolved", {{"model", to.first}, {"id", to.second}}},
                  {"outcome", "unchanged"}};
  if (auto version = row.find("version"); version != row.end() && version->is_number_integer()) {
    result["version"] = *version;
  }
  return result;
}

// The answer to a mutation the server refused for good with the problem.
Value Rejected(const Value& mutation, Value problem) {
  return {{"client_mutation_id", MemberText(mutation, "client_mutation_id")},
          {"status", "rejected"},
          {"model", MemberText(mutation, "model")},
          {"id", MemberText(mutation, "id")},
          {"error", std::move(problem)}};
}

}  // namespace

// Adds one JSON line per matching row until `out` holds `bytes`, and returns whether rows are left
// to look at. The caller holds `mu` but may release it between calls: `after` remembers the last
// key sent, where an iterator could be invalidated by a delete in between.
bool State::AppendBootstrapRows(const BootstrapAsk& ask, std::optional<RowKey>& after, size_t bytes,
                                std::string& out, int64_t& rows) {
  const SyncOrg& org = sync_orgs[ask.org_id];
  // upper_bound finds the next key even if the row at `after` has been deleted since.
  auto it = after ? org.rows.upper_bound(*after) : org.rows.begin();
  // The size is tested before a line is added, so the output can exceed `bytes` by part of one
  // line; a header already in `out` counts towards it.
  for (; it != org.rows.end() && out.size() < bytes; ++it) {
    const auto& [key, row] = *it;
    // The two filters treat an empty list differently: no kept groups means no rows, no models
    // means every model.
    if (std::find(ask.kept.begin(), ask.kept.end(), row.first) == ask.kept.end()) continue;
    if (!ask.models.empty() &&
        std::find(ask.models.begin(), ask.models.end(), key.first) == ask.models.end()) {
      continue;
    }
    const Value line = {
        {"type", "row"}, {"group", row.first}, {"model", key.first}, {"row", row.second}};
    out += Marshal(line) + "\n";
    ++rows;
    after = key;
  }
  // True can mean that only filtered-out rows remain; the next call then adds nothing and returns
  // false.
  return it != org.rows.end();
}

void State::ServeBootstrap(ResponseWriter& w, const BootstrapAsk& ask, std::string part) {
  // Lines leave in parts of about this size as they are written, as a server that pages through
  // its rows sends them; a change made meanwhile may or may not be among them, and the delta
  // after the header's sync id brings it again.
  constexpr size_t kPart = 256 * 1024;
  w.headers().Set("Content-Type", "application/x-ndjson");
  std::optional<RowKey> after;
  int64_t rows = 0;
  // `part` arrives holding the header, which therefore leaves together with the first rows. The
  // lock is held only while a part is filled, so a slow reader does not block other requests.
  for (bool more = true; more; part.clear()) {
    {
      std::lock_guard<std::mutex> lock(mu);
      more = AppendBootstrapRows(ask, after, kPart, part, rows);
    }
    // The closing line carries the number of rows sent, by which a client can tell a complete
    // stream from one cut short.
    if (!more) part += Marshal(Value{{"type", "end"}, {"rows", rows}}) + "\n";
    if (!w.Write(part)) return;
  }
  // Reached only when each write succeeded, so the time stands for a bootstrap written to its end.
  std::lock_guard<std::mutex> lock(mu);
  sync_orgs[ask.org_id].bootstrap_sent = base::Clock::now();
}

// The caller holds `mu`. Ids count up by one per organisation, so with sync_id 7 the change gets
// 8. That keeps the log sorted by id, which the delta route's binary search depends on.
int64_t State::AppendChange(SyncOrg& org, Value change) {
  const int64_t id = ++org.sync_id;
  change["sync_id"] = id;
  const std::string op = MemberText(change, "op");
  const std::string group = MemberText(change, "group");
  const std::string target = MemberText(change, "target_group");
  const auto key = std::make_pair(MemberText(change, "model"), MemberText(change, "id"));
  // Removes the row but not its group; the change is still logged below, so that clients learn of
  // the delete.
  if (op == "delete") {
    org.rows.erase(key);
  } else if (IsRowOp(op)) {
    // Bootstrap picks rows by the groups listed here, so a row whose group was not entered would
    // never be sent.
    org.groups.insert(group);
    // A change without a row is logged, but leaves any held row as it was.
    if (auto row = change.find("row"); row != change.end()) {
      KeepIssueNumber(org, key.first, *row);
      org.rows[key] = {group, *row};
    }
  } else if (op == "group_added") {
    org.groups.insert(target);
  } else if (op == "group_removed") {
    // Rows of the group stay in the map, but bootstrap no longer sends them while the group is
    // missing from this set.
    org.groups.erase(target);
  }
  // Comes last, because the move empties `change` while the branches above still read from it. An
  // op that matches no branch is only logged.
  org.changes.push_back(std::move(change));
  return id;
}

void State::AddSyncRoutes() {
  router.Handle("GET /v1/sync/delta", [this](Request& req, ResponseWriter& w) {
    const web::Values query = req.Query();
    const int64_t after = IntParam(query, "after", 0);
    int64_t limit = IntParam(query, "limit", kDefaultDeltaLimit);
    // The limit has to be at least 1: with 0 the loop below would call changes.back() on an empty
    // page.
    if (limit <= 0) limit = kDefaultDeltaLimit;
    const std::vector<std::string> only = ListParam(query, "groups");
    const std::string org_id = req.headers().Get("X-Kavro-Org");
    Value page = Value::object();
    {
      std::lock_guard<std::mutex> lock(mu);
      // An organisation not seen before is created empty here, so its client gets an empty page
      // and no error.
      SyncOrg& org = sync_orgs[org_id];
      Value changes = Value::array();
      // Without a full page the cursor moves to the end of the log, past changes the filter left
      // out. A client already ahead is not sent back: after 12 with the log at 9 stays 12.
      int64_t last = std::max(after, org.sync_id);
      bool more = false;
      // The log is in the order of its sync ids (AppendChange): the page starts at the first
      // change after `after`, found without reading those before it.
      const auto first = std::partition_point(
          org.changes.begin(), org.changes.end(),
          [after](const Value& c) { return c["sync_id"].get<int64_t>() <= after; });
      for (auto it = first; it != org.changes.end(); ++it) {
        const Value& change = *it;
        // With limit 2, after 4 and changes 5, 6 and 7, the page holds 5 and 6, says sync_id 6 and
        // has_more; the next request asks after 6 and gets 7. This is tested before the group
        // filter, so has_more can be true although the remaining changes are filtered out.
        if (static_cast<int64_t>(changes.size()) == limit) {
          more = true;
          last = changes.back()["sync_id"].get<int64_t>();
          break;
        }
        const std::string group = MemberText(change, "group");
        // A change without a group passes any filter.
        if (!only.empty() && !group.empty() &&
            std::find(only.begin(), only.end(), group) == only.end()) {
          continue;
        }
        changes.push_back(change);
      }
      page = {{"protocol", 1},      {"org_id", org_id},
              {"after", after},     {"sync_id", last},
              {"has_more", more},   {"groups", TextList(org.groups)},
              {"changes", changes}, {"schema_hashes", TextMap(org.schema_hashes)}};
    }
    Reply(req, w, JSONAnswer(200, Marshal(page)));
  });

  router.Handle("GET /v1/sync/bootstrap", [this](Request& req, ResponseWriter& w) {
    const web::Values query = req.Query();
    BootstrapAsk ask{.org_id = req.headers().Get("X-Kavro-Org"),
                     .models = ListParam(query, "models")};
    const std::vector<std::string> groups = ListParam(query, "groups");
    std::string header;
    bool endless = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      SyncOrg& org = sync_orgs[ask.org_id];
      // Only groups the organisation has are kept, so a request naming none of them gets a header
      // and no rows.
      for (const std::string& g : org.groups) {
        if (groups.empty() || std::find(groups.begin(), groups.end(), g) != groups.end()) {
          ask.kept.push_back(g);
        }
      }
      const Value line = {{"type", "header"},
                          {"protocol", 1},
                          {"org_id", ask.org_id},
                          {"sync_id", org.sync_id},
                          {"groups", TextList(ask.kept)},
                          {"models", TextList(ask.models)},
                          {"schema_hashes", TextMap(org.schema_hashes)}};
      header = Marshal(line) + "\n";
      endless = org.endless_bootstrap;
    }
    if (endless) {
      std::string rows;
      std::optional<RowKey> after;
      int64_t count = 0;
      {
        // SIZE_MAX lifts the size bound, so one call collects every matching row.
        std::lock_guard<std::mutex> lock(mu);
        (void)AppendBootstrapRows(ask, after, SIZE_MAX, rows, count);
      }
      ServeEndlessBootstrap(req, w, header, rows);
      return;
    }
    ServeBootstrap(w, ask, std::move(header));
  });

  router.Handle("GET /v1/memory/spaces", [this](Request& req, ResponseWriter& w) {
    Value items = Value::array();
    {
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& [id, access] : sync_orgs[req.headers().Get("X-Kavro-Org")].spaces) {
        items.push_back({{"id", id}, {"my_access", access}});
      }
    }
    Reply(req, w, JSONAnswer(200, Marshal(Value{{"items", items}})));
  });

  // Answers every mutation (ResultOf), unless the organisation refuses the caller or a proxy's
  // body limit stops the request first.
  router.Handle("POST /v1/sync/mutate", [this](Request& req, ResponseWriter& w) {
    const std::string text = req.ReadBody(kMaxBody).value_or("");
    size_t limit = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      limit = mutate_body_limit;
    }
    // A limit of 0 means no limit.
    if (limit > 0 && text.size() > limit) {
      Answer too_large{.status = 413,
                       .body = "<html><body>413 Request Entity Too Large</body></html>"};
      too_large.headers.Set("Content-Type", "text/html");
      Reply(req, w, too_large);
      return;
    }
    auto body = base::json::Parse(text);
    const Value* list = body ? base::json::Member(*body, "mutations") : nullptr;
    if (list == nullptr || !list->is_array()) {
      Reply(req, w, ProblemAnswer(400, "bad_request"));
      return;
    }
    const std::string org_id = req.headers().Get("X-Kavro-Org");
    Value results = Value::array();
    int64_t last = 0;
    std::optional<std::pair<int, std::string>> refusal;
    PostDrop drop = PostDrop::kNone;
    {
      std::lock_guard<std::mutex> lock(mu);
      SyncOrg& org = sync_orgs[org_id];
      refusal = org.refusal;
      // Looks through the whole batch before applying any of it, so one failing row fails the
      // request with nothing written. A failing row replaces the organisation's own refusal, and
      // the last one in the list decides: status 503 gives the code "http_503".
      for (const Value& m : *list) {
        const std::string id = MemberText(m, "id");
        if (auto failing = failing_rows.find(id); failing != failing_rows.end()) {
          refusal.emplace(failing->second, "http_" + std::to_string(failing->second));
        }
        // A cut before the request is applied goes before one after it.
        if (auto dropping = dropping_rows.find(id);
            dropping != dropping_rows.end() && drop != PostDrop::kUnapplied) {
          drop = dropping->second;
        }
      }
      // Applied in list order under one lock, so a mutation can build on rows made by those before
      // it.
      if (!refusal && drop != PostDrop::kUnapplied) {
        for (const Value& m : *list) results.push_back(ResultOf(org_id, org, m));
      }
      last = org.sync_id;
    }
    // Comes before the drop, so a request that is both refused and to be dropped gets the refusal
    // as its answer.
    if (refusal) {
      Reply(req, w, ProblemAnswer(refusal->first, refusal->second));
      return;
    }
    // For a drop other than kUnapplied the mutations have taken effect and only the answer is
    // lost. A client that sends them again gets the kept results from ResultOf.
    if (drop != PostDrop::kNone) {
      Reset(w);
      return;
    }
    Reply(
        req, w,
        JSONAnswer(200, Marshal(Value{{"protocol", 1}, {"sync_id", last}, {"results", results}})));
  });
}

// The caller holds `mu`. Makes a resend harmless: a client_mutation_id already answered gets its
// first result again, marked as replayed, and nothing is applied twice.
Value State::ResultOf(const std::string& org_id, SyncOrg& org, const Value& m) {
  const std::string cmid = MemberText(m, "client_mutation_id");
  if (auto kept = org.results.find(cmid); kept != org.results.end()) {
    Value again = kept->second;
    again["replayed"] = true;
    return again;
  }
  // This failure is not kept in org.results, so the same mutation is applied normally when sent
  // again after RetryInsertOf was turned off.
  if (MemberText(m, "op") == "insert" && retried_inserts.contains(MemberText(m, "id"))) {
    return {{"client_mutation_id", cmid},
            {"status", "failed"},
            {"model", MemberText(m, "model")},
            {"id", MemberText(m, "id")},
            {"retryable", true},
            {"error",
             {{"type", "about:blank"},
              {"title", "Try again"},
              {"status", 503},
              {"code", "try_again"}}}};
  }
  Value result = ApplyMutation(org_id, org, m);
  // Rejections are kept as well, so a refused mutation stays refused under its id even if the row
  // has changed since. Without an id there is nothing to recognise a resend by, and the result is
  // not kept.
  if (!cmid.empty()) org.results.emplace(cmid, result);
  return result;
}

// Its data becomes the row (with its id and a version equal to the change's sync id), in the
// group of the row it changes, else its new row's (NewRowGroup): members it does not name keep
// their values, which merges it with the row. With the rule "reject" and a base version other
// than the row's, it is refused as a version conflict instead; an edit of a memory note based on
// an older version than the row's, in an organisation that refuses those, as stale. A memory note's
// write creates a version, as the outcome says. A milestone insert that names a live milestone
// again changes nothing and is resolved to that milestone.
Value State::ApplyMutation(const std::string& org_id, SyncOrg& org, const Value& m) {
  const std::string model = MemberText(m, "model");
  const std::string id = MemberText(m, "id");
  const std::string op = MemberText(m, "op");
  // Rows that must exist are checked first, so a missing one is reported ahead of any version
  // conflict.
  if (const std::string missing = MissingRow(org, m); !missing.empty()) {
    return Rejected(
        m, {{"type", "about:blank"}, {"title", "Not found"}, {"status", 404}, {"code", missing}});
  }
  if (std::optional<RowKey> same = SameMilestone(org, m)) {
    return ResolvedResult(m, *same, org.rows.at(*same).second);
  }
  auto held = org.rows.find({model, id});
  if (held != org.rows.end()) {
    const Value& row = held->second.second;
    auto base = m.find("base_version");
    auto version = row.find("version");
    // Without a base version, or with a row that has no version, neither check below applies and
    // the last write wins.
    const bool based = base != m.end() && version != row.end();
    // Any difference is a conflict, older or newer: for a row at version 5, base 3 and base 7 are
    // both refused.
    if (based && MemberText(m, "on_conflict") == "reject" && *base != *version) {
      return Rejected(m, {{"type", "about:blank"},
                          {"title", "Version conflict"},
                          {"status", 409},
                          {"code", "version_conflict"},
                          {"current_version", *version}});
    }
    // Only an older base is stale here. A mutation with the "reject" rule never gets this far with
    // a differing base, so it sees version_conflict and not stale_mutation.
    if (based && org.stale_note_edits && model == "memory_note" &&
        (op == "update" || op == "archive") && base->is_number() && version->is_number() &&
        base->get<int64_t>() < version->get<int64_t>()) {
      return Rejected(m, {{"type", "about:blank"},
                          {"title", "Stale mutation"},
                          {"status", 409},
                          {"code", "stale_mutation"}});
    }
  }
  // An existing row stays in its group, even if the data names another space_id.
  Value change = {{"group", held != org.rows.end() ? held->second.first : NewRowGroup(org_id, m)},
                  {"op", op},
                  {"model", model},
                  {"id", id}};
  if (op != "delete") {
    Value row = held != org.rows.end() ? held->second.second : Value::object();
    // The merge is shallow: {"a":1,"b":2} with data {"b":3} becomes {"a":1,"b":3}, but a nested
    // object is replaced as a whole.
    if (auto data = m.find("data"); data != m.end() && data->is_object()) row.update(*data);
    FillInserted(model, op, row);
    NumberIssue(org, model, op, row);
    // Set after the merge, so that an id or version in the client's data has no effect.
    row["id"] = id;
    // AppendChange will give this same number, as long as nothing else is appended in between:
    // with sync_id 41 the row gets version 42 and the change sync id 42.
    row["version"] = org.sync_id + 1;
    change["row"] = std::move(row);
  }
  const int64_t applied = AppendChange(org, std::move(change));
  Value result = {{"client_mutation_id", MemberText(m, "client_mutation_id")},
                  {"status", "applied"},
                  {"model", model},
                  {"id", id},
                  {"version", applied},
                  {"sync_id", applied}};
  if (model == "memory_note" && op != "delete") result["outcome"] = "version_created";
  return result;
}

// Returns the error code for the first missing row, or an empty text when none is missing or the
// check is off.
std::string State::MissingRow(const SyncOrg& org, const Value& m) const {
  if (!require_named_rows) return "";
  // The members of a mutation's data that name another row, and the row's model.
  static constexpr std::pair<const char*, std::string_view> kNamed[] = {
      {"issue_id", "issue"},           {"parent_id", "issue"},        {"related_issue_id", "issue"},
      {"milestone_id", "milestone"},   {"project_id", "project"},     {"comment_id", "comment"},
      {"from_note_id", "memory_note"}, {"to_note_id", "memory_note"},
  };
  auto code = [](std::string_view model) {
    // A missing memory_note gives "note_not_found", a missing milestone "milestone_not_found".
    return (model == "memory_note" ? std::string("note") : std::string(model)) + "_not_found";
  };
  const std::string model = MemberText(m, "model");
  // An insert may name a row that does not exist yet; each other op needs its row to be there.
  if (MemberText(m, "op") != "insert" && !org.rows.contains({model, MemberText(m, "id")})) {
    return code(model);
  }
  const auto data = m.find("data");
  if (data == m.end() || !data->is_object()) return "";
  for (const auto& [member, named] : kNamed) {
    // A null or other non-string reference reads as empty and is passed over, so an update that
    // clears milestone_id is not refused.
    const std::string id = MemberText(*data, member);
    if (!id.empty() && !org.rows.contains({std::string(named), id})) return code(named);
  }
  return "";
}

void Sync::RequireNamedRows(bool on) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->require_named_rows = on;
}

// Goes straight to AppendChange, past the checks, merging and defaults of a client's mutation: the
// row is stored as given, and its version is up to the caller. Row text that does not parse
// becomes an empty object, while an empty text makes a change without a row. Clients are not told
// until AnnounceSync is called.
int64_t Sync::AddChange(std::string_view org, SyncChange change) {
  Value v = {
      {"group", change.group}, {"op", change.op}, {"model", change.model}, {"id", change.id}};
  if (!change.row.empty()) v["row"] = base::json::Parse(change.row).value_or(Value::object());
  if (!change.target_group.empty()) v["target_group"] = change.target_group;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->AppendChange(state_->sync_orgs[std::string(org)], std::move(v));
}

// Uses find, not operator[], so asking does not create the organisation; an unknown one gives 0,
// the same as one without changes.
int64_t Sync::ID(std::string_view org) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->sync_orgs.find(org);
  return it == state_->sync_orgs.end() ? 0 : it->second.sync_id;
}

std::optional<std::string> Sync::Row(std::string_view org, std::string_view model,
                                     std::string_view id) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->sync_orgs.find(org);
  if (it == state_->sync_orgs.end()) return std::nullopt;
  auto row = it->second.rows.find({std::string(model), std::string(id)});
  if (row == it->second.rows.end()) return std::nullopt;
  return Marshal(row->second.second);
}

// Empty both for an unknown organisation and for one whose bootstrap has not yet been written to
// the end.
std::optional<base::Clock::time_point> Sync::BootstrapSent(std::string_view org) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->sync_orgs.find(org);
  return it == state_->sync_orgs.end() ? std::nullopt : it->second.bootstrap_sent;
}

void Sync::SetSchemaHashes(std::string_view org, std::map<std::string, std::string> hashes) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->sync_orgs[std::string(org)].schema_hashes = std::move(hashes);
}

void Sync::SetEndlessBootstrap(std::string_view org) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->sync_orgs[std::string(org)].endless_bootstrap = true;
}

void Sync::SetSpaces(std::string_view org, std::map<std::string, std::string> access) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->sync_orgs[std::string(org)].spaces = std::move(access);
}

void Sync::SetMutateBodyLimit(size_t bytes) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->mutate_body_limit = bytes;
}

// Status 0 lifts the refusal; another status refuses whole mutate requests for the organisation
// until then.
void Sync::RefuseMutations(std::string_view org, int status, std::string code) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& refusal = state_->sync_orgs[std::string(org)].refusal;
  if (status == 0) {
    refusal.reset();
  } else {
    refusal.emplace(status, std::move(code));
  }
}

void Sync::RefuseStaleNoteEdits(std::string_view org, bool refuse) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->sync_orgs[std::string(org)].stale_note_edits = refuse;
}

// Matches on the row id alone, in whichever organisation or model it appears, and fails the entire
// request that contains it. Status 0 ends it.
void Sync::FailMutationsOf(std::string_view id, int status) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (status == 0) {
    state_->failing_rows.erase(std::string(id));
  } else {
    state_->failing_rows[std::string(id)] = status;
  }
}

// Like FailMutationsOf, one matching row decides for the whole request; kNone ends it.
void Sync::DropPostsOf(std::string_view id, PostDrop drop) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (drop == PostDrop::kNone) {
    state_->dropping_rows.erase(std::string(id));
  } else {
    state_->dropping_rows.insert_or_assign(std::string(id), drop);
  }
}

void Sync::RetryInsertOf(std::string_view id, bool on) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (on) {
    state_->retried_inserts.emplace(id);
  } else {
    state_->retried_inserts.erase(std::string(id));
  }
}

// The caller must not hold `mu`, which Sync::ID locks. Both channels carry the same JSON; on the
// event stream it must stay on one line, since a line break would end the data field, and the
// blank line completes the event.
void Push::AnnounceSync(std::string_view org) {
  const std::string message =
      Marshal(Value{{"type", "sync"}, {"org_id", org}, {"sync_id", Sync(*state_).ID(org)}});
  WebSocket(message);
  Events("event: sync\ndata: " + message + "\n\n");
}

}  // namespace kavro::fakeserver
