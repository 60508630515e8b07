/*
 * Accepts attachment uploads, names a download path for each and serves the bytes back. An upload
 * goes into a map keyed by its id; the lookup route answers with a /files/ path, and that route
 * returns the stored data. The Store methods work on the same map, so they see uploads and can
 * plant attachments that the routes then serve. The map is guarded by mu, which the helpers take
 * themselves, so they must not be called with it held.
 */
#include <nlohmann/json.hpp>

#include "fakeserver/internal/state.h"

namespace kavro::fakeserver {

void State::AddAttachmentRoutes() {
  router.Handle("POST /v1/attachments", [this](Request& req, ResponseWriter& w) {
    const web::Values q = req.Query();
    Attachment a{.id = q.Get("id"),
                 .org = req.headers().Get("X-Kavro-Org"),
                 .issue = q.Get("issue"),
                 .comment_id = q.Get("comment_id"),
                 .name = q.Get("name"),
                 .content_type = req.headers().Get("Content-Type"),
                 .via = req.headers().Get("X-Kavro-Via")};
    if (a.id.empty()) return Reply(req, w, ProblemAnswer(400, "validation_failed"));
    // Checked before the body is read, so a refused upload stores nothing.
    if (const std::string missing = MissingAttached(a); !missing.empty()) {
      return Reply(req, w, ProblemAnswer(404, missing));
    }
    auto body = req.ReadBody(std::string::npos);
    if (body) a.data = std::move(*body);
    // The answer is built before the attachment is moved into the map, since its id and name may
    // be gone afterwards.
    base::json::Value answer = base::json::Value::object();
    answer["id"] = a.id;
    answer["name"] = a.name;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The cast moves nothing by itself; a.id is read as the key before the assignment takes the
      // members. A repeated id replaces the earlier attachment.
      attachments[a.id] = std::move(a);
    }
    Reply(req, w, JSONAnswer(201, Marshal(answer)));
  });
  router.Handle("GET /v1/attachments/{id}", [this](Request& req, ResponseWriter& w) {
    std::optional<Attachment> a = FindAttachment(req.PathValue("id"));
    if (!a) return Reply(req, w, ProblemAnswer(404, "not_found"));
    base::json::Value answer = base::json::Value::object();
    answer["url"] = "/files/" + a->id;
    answer["name"] = a->name;
    Reply(req, w, JSONAnswer(200, Marshal(answer)));
  });
  router.Handle("GET /files/{id}", [this](Request& req, ResponseWriter& w) {
    std::optional<Attachment> a = FindAttachment(req.PathValue("id"));
    if (!a) return httpserver::PlainError(w, 404, "404 page not found");
    Answer file;
    // The type is fixed, whatever content type the upload named.
    file.headers.Set("Content-Type", "application/octet-stream");
    // The lookup returned a copy, so taking its data leaves the stored attachment whole for the
    // next download.
    file.body = std::move(a->data);
    Reply(req, w, file);
  });
}

std::string State::MissingAttached(const Attachment& a) {
  std::lock_guard<std::mutex> lock(mu);
  if (!require_named_rows) return "";
  // Indexing creates an empty entry for an unknown organisation, so its rows are simply not found.
  const SyncOrg& org = sync_orgs[a.org];
  if (!org.rows.contains({"issue", a.issue})) return "issue_not_found";
  // The comment is optional and is looked up only when the upload names one.
  if (!a.comment_id.empty() && !org.rows.contains({"comment", a.comment_id})) {
    return "comment_not_found";
  }
  return "";
}

std::optional<Attachment> State::FindAttachment(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = attachments.find(id);
  if (it == attachments.end()) return std::nullopt;
  return it->second;
}

std::optional<Attachment> Store::GetAttachment(std::string_view id) const {
  return state_->FindAttachment(std::string(id));
}

void Store::AddAttachment(Attachment attachment) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->attachments[attachment.id] = std::move(attachment);
}

}  // namespace kavro::fakeserver
