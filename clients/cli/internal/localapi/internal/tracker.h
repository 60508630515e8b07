// The tracker screens of the desktop app and the attachments of issues and comments. Every
// tracker route answers from a snapshot of the replica loaded for that one request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "gitinfo/gitinfo.h"
#include "localapi/internal/context.h"
#include "trackview/trackview.h"

namespace kavro::localapi {

// Projects, issues, sessions, views, inbox, people, preferences and search.
class TrackerRoutes {
 public:
  explicit TrackerRoutes(const Context& ctx) : ctx_(ctx) {}
  void Register(httpserver::Router& router);

  void HandleProjects(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleProject(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleProjectForFolder(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleLinkFolder(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleIssues(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleIssue(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleOpenInSession(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleMainSessionPrompt(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleViews(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleInbox(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandlePeople(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandlePreferences(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleSearch(httpserver::Request& r, httpserver::ResponseWriter& w);

 private:
  // The project screen: the project item, its states, labels, milestones with their progress
  // and members.
  base::json::Value ProjectScreen(const trackview::Snapshot& s,
                                  const trackview::Project& project) const;
  // {"project": item or null, "matched_by": "git_remote", "folder" or null} of the folder.
  base::json::Value FolderAnswer(const base::Cancel& c, const gitinfo::KnownFacts& known,
                                 const trackview::Snapshot& s, std::string_view folder) const;

  const Context& ctx_;
};

// An upload staged as the person, and an attachment's file from the cache, the outbox or the
// server.
class AttachmentRoutes {
 public:
  explicit AttachmentRoutes(const Context& ctx) : ctx_(ctx) {}
  void Register(httpserver::Router& router);

  void HandleAttachmentUpload(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleAttachmentFile(httpserver::Request& r, httpserver::ResponseWriter& w);

 private:
  // Answers 403 and returns true when path lies in a protected folder or the home folder.
  bool RefusePlace(httpserver::ResponseWriter& w, std::string_view path) const;
  // Reads the file an upload names for the person; false once it has answered.
  bool ReadUploadFile(httpserver::ResponseWriter& w, std::string_view path,
                      std::string& data) const;

  const Context& ctx_;
};

// A fresh snapshot of the replica; none after answering 500.
std::optional<trackview::Snapshot> TrackerSnapshot(const Context& ctx, httpserver::Request& r,
                                                   httpserver::ResponseWriter& w);
// The project or issue a reference names; none after answering 422 (ambiguous, with the
// candidates) or 404.
const trackview::Project* ProjectOr(httpserver::ResponseWriter& w, const trackview::Snapshot& s,
                                    std::string_view ref);
const trackview::Issue* IssueOr(httpserver::ResponseWriter& w, const trackview::Snapshot& s,
                                std::string_view ref);
// Whether the downloaded file of an attachment is on this machine.
bool Cached(const Context& ctx, std::string_view id, std::string_view name);

}  // namespace kavro::localapi
