// The tracker tools that AI sessions call through the MCP server: the projects, milestones,
// labels and issues of the account's tracker to read and write, and the files attached to issues.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/timefmt.h"
#include "protected/protected.h"
#include "toolrun/toolrun.h"

namespace kavro::tracktools {

using toolrun::OrProblem;
using toolrun::Problem;

// Tools are the tracker tools; before every call they keep the session's work sessions alive.
const toolrun::Toolset& Tools();

// The largest attachment: 25 MiB.
inline constexpr int64_t kMaxAttachmentBytes = 26'214'400;

// AttachmentPathRefused refuses a file an agent must never attach, however it was talked into
// it: anything inside the program's home folder `kavro_home` (the credentials, the replica) and
// anything under /proc, /sys or /dev, checked where the path is named and where its links lead:
// the "File not allowed" problem (403, "file_not_allowed") with the path as `given`.
std::optional<Problem> AttachmentPathRefused(std::string_view abs_path, std::string_view kavro_home,
                                             std::string_view given);
// AttachmentSecretsRefused refuses bytes in which the secret scanner finds a private key or a
// token: the "Secret detected" problem (422, "secret_detected") with the findings of "file".
std::optional<Problem> AttachmentSecretsRefused(std::string_view bytes);

// What ReadAttachment judges the file it opened by, besides its own refusals.
struct AttachmentGuard {
  // The protected folders, with the user's home folder for their "~": the file is refused where
  // it was opened as toolrun::GuardFile refuses it. Null: no protected folders.
  const protected_::Set* rules = nullptr;
  std::string user_home;
  // Called with the path after its checks by name and before it is opened; tests put a link in
  // its place there. Absent: nothing happens between.
  std::function<void(std::string_view path)> before_open;
};

// ReadAttachment reads the file at abs_path (given by the agent as `given`) for attachment_add,
// reading at most one byte more than the limit whatever its size looked like. The file is opened
// once and read from that opening. Its name, checked before, may lead elsewhere by then, so the
// place it was opened at (base::OpenedPath) is judged too: against the protected folders of
// `guard`, then as AttachmentPathRefused judges a path. Problems: those of AttachmentPathRefused
// (by name before anything is opened), "Not a file" (a folder or anything else that is not a
// regular file), "Too large", "No access to the file" (the system refused), "No such file", those
// of the place it was opened at ("Protected folder" of toolrun::GuardFile, then "File not
// allowed"), and that of AttachmentSecretsRefused for what was read.
OrProblem<std::string> ReadAttachment(std::string_view abs_path, std::string_view given,
                                      std::string_view kavro_home,
                                      const AttachmentGuard& guard = {});

// CallKey is the idempotency key that the MCP server gives a write call that brings none, so that
// a repeat of the call can name it should the answer be lost. comment_add and attachment_add take
// the same call within one clock minute as one write: theirs is made of the call (the arguments
// but the key, the bytes of the files it attaches) and the minute of `at`, so that they still do.
// Any other tool gets a new one.
std::string CallKey(std::string_view tool, const base::json::Value& arguments,
                    const std::map<std::string, std::string>& files, base::SysTime at);

}  // namespace kavro::tracktools
