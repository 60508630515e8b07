/*
 * Takes uploaded memory packages and, once imports are accepted, turns their notes into
 * memory_note rows of one active space. The route hands the parsed package to ApplyImport, which
 * checks every note before it takes the lock, then lets NoteChange choose between insert, update
 * and no change, and writes through AppendChange so that rows and sync log stay in step. The route
 * announces the change only after ApplyImport has returned, because announcing takes the same
 * mutex again. Until imports are accepted, a part gets just an id and a pending or preset answer.
 */
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "fakeserver/internal/state.h"

namespace kavro::fakeserver {

namespace {

using base::json::Value;

// What applying a part did to its notes.
struct Applied {
  int created = 0, updated = 0, unchanged = 0, skipped = 0;

  Value Report() const {
    return {{"notes_created", created},
            {"notes_updated", updated},
            {"notes_unchanged", unchanged},
            {"notes_skipped", skipped}};
  }
};

// The members of a note row that a package note's last version sets; none when the note has no
// slug or no version with content.
std::optional<Value> NoteFields(const Value& note) {
  const Value* versions = base::json::Member(note, "versions");
  // The emptiness test must come before versions->back(), which is undefined on an empty array.
  if (BodyText(note, "slug").empty() || !versions || !versions->is_array() || versions->empty()) {
    return std::nullopt;
  }
  const Value* content = base::json::Member(versions->back(), "content");
  if (!content || !content->is_object()) return std::nullopt;
  const Value* pinned = base::json::Member(*content, "pinned");
  const Value* index = base::json::Member(*content, "index");
  const Value* extra = base::json::Member(*content, "extra_header");
  const std::string status = BodyText(note, "status");
  // All ten members are set for every note, with null for a missing index and an empty object for
  // a missing extra_header, so that Holds compares like with like. A pinned that is not a JSON
  // boolean counts as false.
  return Value{{"slug", BodyText(note, "slug")},
               {"status", status.empty() ? "active" : status},
               {"name", BodyText(*content, "name")},
               {"description", BodyText(*content, "description")},
               {"type", BodyText(*content, "type")},
               {"body", BodyText(*content, "body")},
               {"pinned", pinned && pinned->is_boolean() && pinned->get<bool>()},
               {"index", index ? *index : Value()},
               {"header_style", BodyText(*content, "header_style")},
               {"extra_header", extra ? *extra : Value::object()}};
}

// Compares only the members in `fields`: what the row has beyond them, such as id, trust or
// version, does not make it differ.
bool Holds(const Value& row, const Value& fields) {
  for (const auto& [name, value] : fields.items()) {
    const Value* held = base::json::Member(row, name);
    if (!held || *held != value) return false;
  }
  return true;
}

// The change that brings one note (its row members `f`) into the space, counted in `applied`;
// none when the note stays as it is.
std::optional<Value> NoteChange(const State::SyncOrg& org, const State::SpaceRef& space,
                                const Value& f, bool skip_existing, Applied& applied) {
  // Rows are keyed by model and id, so finding one by its slug within the space takes a walk over
  // all rows.
  auto held = std::find_if(org.rows.begin(), org.rows.end(), [&](const auto& entry) {
    const Value& row = entry.second.second;
    return entry.first.first == "memory_note" && BodyText(row, "space_id") == space.id &&
           BodyText(row, "slug") == BodyText(f, "slug");
  });
  Value change = {{"group", "memory:" + space.id}, {"model", "memory_note"}};
  if (held == org.rows.end()) {
    ++applied.created;
    Value row = f;
    row["id"] = "note-" + base::uuid::NewV4().value_or(BodyText(f, "slug"));
    row["space_id"] = space.id;
    row["trust"] = "medium";
    row["version"] = 1;
    change["op"] = "insert";
    change["id"] = row["id"];
    change["row"] = std::move(row);
    return change;
  }
  // Tested before the comparison, so an existing note counts as skipped here even when it is
  // identical.
  if (skip_existing) {
    ++applied.skipped;
    return std::nullopt;
  }
  if (Holds(held->second.second, f)) {
    ++applied.unchanged;
    return std::nullopt;
  }
  ++applied.updated;
  // Works on a copy: members the package does not set, such as trust and space_id, survive the
  // merge, and a dry run leaves the held row untouched.
  Value row = held->second.second;
  const Value* version = base::json::Member(row, "version");
  // A missing or non-integer version counts as 0, so the note gets version 1; one at version 3
  // goes to 4.
  const int64_t was = version && version->is_number_integer() ? version->get<int64_t>() : 0;
  row.update(f);
  row["version"] = was + 1;
  change["op"] = "update";
  change["id"] = held->first.second;
  change["row"] = std::move(row);
  return change;
}

}  // namespace

// The caller holds `mu`. An empty org_id searches every organisation and the first match wins,
// which is why the result names the organisation too; an empty id in it means no match.
State::SpaceRef State::FindSpace(const std::string& org_id, const std::string& slug) {
  for (auto& [id, org] : sync_orgs) {
    if (!org_id.empty() && id != org_id) continue;
    for (const auto& [key, row] : org.rows) {
      if (key.first == "memory_space" && BodyText(row.second, "slug") == slug &&
          BodyText(row.second, "status") == "active") {
        return {id, key.second};
      }
    }
  }
  return {};
}

Answer State::ApplyImport(const ImportAsk& ask, const Value& package, std::string& announce) {
  const Value* notes = base::json::Member(package, "notes");
  if (!notes || !notes->is_array()) return ProblemAnswer(422, "invalid_package");
  // The whole package is converted first, so one bad note refuses it before anything is written.
  std::vector<Value> fields;
  for (const Value& note : *notes) {
    std::optional<Value> f = NoteFields(note);
    if (!f) return ProblemAnswer(422, "invalid_package");
    fields.push_back(std::move(*f));
  }

  std::lock_guard<std::mutex> lock(mu);
  const SpaceRef space = FindSpace(ask.org_id, ask.space);
  if (space.id.empty()) return ProblemAnswer(404, "space_not_found");
  SyncOrg& org = sync_orgs[space.org_id];
  Applied applied;
  for (const Value& f : fields) {
    std::optional<Value> change = NoteChange(org, space, f, ask.skip_existing, applied);
    if (change && !ask.dry_run) AppendChange(org, std::move(*change));
  }
  // Stays empty when each note was skipped or unchanged, as there is then nothing new to fetch.
  if (!ask.dry_run && applied.created + applied.updated > 0) announce = space.org_id;
  const Value answer = {{"id", "import-" + std::to_string(++import_count)},
                        {"status", ask.dry_run ? "checked" : "applied"},
                        {"report", applied.Report()}};
  return JSONAnswer(200, Marshal(answer));
}

void State::AddMemoryImportRoutes() {
  // Every package part is taken for review: 202 with an id of its own, "pending" and an empty
  // report; once a report is set, parts are applied at once with that report (200); once imports
  // are accepted, parts are applied to the space's notes. Tests script refusals and other
  // answers; the request log keeps the query, headers and body.
  router.Handle("POST " + std::string(kMemoryImportPath), [this](Request& req, ResponseWriter& w) {
    bool accept = false;
    {
      // The flag is copied and the lock released, since ApplyImport locks the same non-recursive
      // mutex.
      std::lock_guard<std::mutex> lock(mu);
      accept = accept_imports;
    }
    if (accept) {
      const web::Values query = req.Query();
      const ImportAsk ask{.org_id = req.headers().Get("X-Kavro-Org"),
                          .space = query.Get("space"),
                          .skip_existing = query.Get("existing") == "skip",
                          .dry_run = query.Get("dry_run") == "true"};
      auto package = base::json::Parse(req.ReadBody(kMaxBody).value_or(""));
      std::string announce;
      const Answer answer =
          package ? ApplyImport(ask, *package, announce) : ProblemAnswer(400, "bad_request");
      if (!announce.empty()) Push(*this).AnnounceSync(announce);
      Reply(req, w, answer);
      return;
    }
    int n = 0;
    std::optional<base::json::Value> report;
    {
      std::lock_guard<std::mutex> lock(mu);
      n = ++import_count;
      report = import_report;
    }
    base::json::Value answer = base::json::Value::object();
    answer["id"] = "import-" + std::to_string(n);
    answer["status"] = report ? "applied" : "pending";
    answer["report"] = report ? *report : base::json::Value::object();
    Reply(req, w, JSONAnswer(report ? 200 : 202, Marshal(answer)));
  });
}

void Store::SetMemoryImportReport(std::string report) {
  // Text that does not parse becomes an empty report, which still switches the route from
  // "pending" to "applied".
  auto parsed = base::json::Parse(report);
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->import_report = parsed ? *parsed : base::json::Value::object();
}

// The route looks at this flag first, so it takes precedence over a report that was set.
void Store::AcceptMemoryImports() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->accept_imports = true;
}

}  // namespace kavro::fakeserver
