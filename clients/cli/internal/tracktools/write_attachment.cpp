// attachment_add: a file staged for the uploader as an attachment of an issue or comment, with
// the Markdown that shows it.
#include <nlohmann/json.hpp>

#include "attach/attach.h"
#include "base/base64.h"
#include "base/path.h"
#include "base/sha256.h"
#include "replica/outbox.h"
#include "tracktools/internal/read.h"
#include "tracktools/internal/write.h"
#include "tracktools/internal/write_update.h"

namespace kavro::tracktools {
namespace {

using Value = base::json::Value;

struct AttachmentArgs {
  std::string issue, path, content_base64, name, comment_id, idempotency_key;
};

// The file's bytes and the name it is shown with.
struct File {
  std::string bytes;
  std::string name;
};

OrProblem<File> FileOf(const Env& env, const AttachmentArgs& a, std::string_view args) {
  if (a.path.empty() == a.content_base64.empty()) {
    return tl::unexpected(
        MakeProblem("Invalid arguments", 422, "validation_failed",
                    "Pass exactly one of `path` (this machine) or `content_base64`."));
  }
  File file{.name = a.name};
  if (!a.content_base64.empty()) {
    base::Result<std::string> decoded = base::base64::Decode(a.content_base64);
    if (!decoded) {
      return tl::unexpected(MakeProblem("Invalid arguments", 422, "validation_failed",
                                        "content_base64 is not base64."));
    }
    file.bytes = std::move(*decoded);
    // Bytes an agent read itself are held to the same rule as a file read here.
    if (auto secret = AttachmentSecretsRefused(file.bytes)) return tl::unexpected(*secret);
    if (file.name.empty()) file.name = "file";
    return file;
  }
  const std::string abs = ArgPaths("attachment_add", args, env.cwd).path;
  if (auto known = env.files.find(abs); known != env.files.end()) {
    // Read by the session's side, whose checks this process does not take on trust.
    if (auto refused = AttachmentPathRefused(abs, env.home, a.path))
      return tl::unexpected(*refused);
    if (auto secret = AttachmentSecretsRefused(known->second)) return tl::unexpected(*secret);
    file.bytes = known->second;
  } else {
    // The rules the call's guard judged the name by, loaded again for the place it leads to.
    std::optional<protected_::Set> rules;
    if (!env.home.empty()) rules = protected_::LoadDir(env.home);
    OrProblem<std::string> read = ReadAttachment(
        abs, a.path, env.home, {.rules = rules ? &*rules : nullptr, .user_home = env.user_home});
    if (!read) {
      if (Str(read.error()["code"]) == "file_access_denied" && env.log) {
        env.log("attachment_add: " + abs + ": access denied (" + Str(read.error()["detail"]) + ")");
      }
      return tl::unexpected(std::move(read.error()));
    }
    file.bytes = std::move(*read);
  }
  if (static_cast<int64_t>(file.bytes.size()) > kMaxAttachmentBytes) {
    return tl::unexpected(AttachmentTooLarge());
  }
  if (file.name.empty()) file.name = base::path::Base(abs);
  return file;
}

// The attachment's id: the same for the same key on every machine.
std::string AttachmentID(std::string_view key) {
  const std::string cmid = replica::CMIDFor("attachment", key);
  return cmid.substr(cmid.rfind(':') + 1);
}

bool AlreadyThere(const base::Cancel& c, const Env& env, const std::string& id) {
  return env.store->uploads().Get(c, id).has_value() ||
         env.store->Row(c, "attachment", id).has_value();
}

// Where the upload ended: "attached" once its record is gone (the uploader drops it when the
// server has the file), "failed" once the server refused it for good; none while it may still go
// or its record cannot be read.
std::optional<std::string> UploadOutcome(const base::Cancel& c, const Env& env,
                                         const std::string& id) {
  base::Result<replica::Upload> upload = env.store->uploads().Get(c, id);
  if (upload) {
    if (upload->state == replica::kUploadFailed) return std::string(replica::kUploadFailed);
    return std::nullopt;
  }
  if (base::Is(upload.error(), replica::kNotFound)) return "attached";
  return std::nullopt;
}

// The view of an attachment that is not listed for the issue (any more).
Value BuiltView(const Env& env, const std::string& id, const File& file) {
  const std::string detected = attach::DetectContentType(file.bytes);
  const std::string type = detected.substr(0, detected.find(';'));
  Value local_path = nullptr;
  if (attach::Cached(env.home, id, file.name)) {
    if (base::Result<std::string> cached = replica::CachedPath(env.home, id, file.name)) {
      local_path = *cached;
    }
  }
  return {{"id", id},
          {"name", file.name},
          {"content_type", type},
          {"size", static_cast<int64_t>(file.bytes.size())},
          {"markdown", std::string(type.starts_with("image/") ? "!" : "") + "[" + file.name +
                           "](kavro://attachment/" + id + ")"},
          {"local_path", std::move(local_path)},
          {"width", nullptr},
          {"height", nullptr},
          {"view_url", nullptr}};
}

}  // namespace

ToolResult AttachmentAdd(const base::Cancel& c, const Env& env, std::string_view args) {
  AttachmentArgs a;
  std::optional<File> file;
  OrProblem<OpenedWrite> opened =
      OpenWrite(c, env,
                {.decoded = Decode(args, {{"issue", &a.issue},
                                          {"path", &a.path},
                                          {"content_base64", &a.content_base64},
                                          {"name", &a.name},
                                          {"comment_id", &a.comment_id},
                                          {"idempotency_key", &a.idempotency_key}}),
                 .check = [&]() -> std::optional<Problem> {
                   OrProblem<File> read = FileOf(env, a, CallArgs(args));
                   if (!read) return std::move(read.error());
                   file = std::move(*read);
                   return std::nullopt;
                 },
                 .names = WriteNames::kIssue,
                 .ref = a.issue});
  if (!opened) return ErrorResult(opened.error());
  const trackview::Issue& issue = *opened->issue;
  TouchWork(c, env, "");

  std::string key = a.idempotency_key;
  if (key.empty()) {
    key =
        ArgKey("attachment_add", env.Now(), {issue.ID(), base::Sha256Hex(file->bytes), file->name});
  }
  const std::string id = AttachmentID(key);
  const bool there = AlreadyThere(c, env, id);
  if (!there) {
    base::Result<replica::Upload> staged =
        attach::Stage(c, *env.store, env.home, file->bytes,
                      {.id = id,
                       .org_id = issue.OrgID(),
                       .project_id = std::string(issue.facts->project_id),
                       .issue_id = issue.ID(),
                       .comment_id = a.comment_id,
                       .name = file->name,
                       .principal = std::string(replica::kAgent),
                       .via = "mcp"});
    if (!staged) {
      if (base::Is(staged.error(), attach::kTooLarge)) return ErrorResult(AttachmentTooLarge());
      return ErrorResult(MakeProblem("Local error", 500, "internal_error", staged.error().message));
    }
    if (env.kick_uploads) env.kick_uploads();
  }

  std::optional<std::string> outcome;
  if (env.writer && env.writer->Online() && env.kick_uploads) {
    WaitUntil(c, env, [&] { return (outcome = UploadOutcome(c, env, id)).has_value(); });
  } else if (there) {
    outcome = UploadOutcome(c, env, id);
  }
  Value view;
  for (Value& listed : Attachments(c, env, opened->snap, issue)) {
    if (trackview::Str(listed, "id") == id) view = std::move(listed);
  }
  if (view.is_null()) view = BuiltView(env, id, *file);
  return JSONResult({{"status", outcome.value_or("queued")}, {"attachment", std::move(view)}});
}

}  // namespace kavro::tracktools
