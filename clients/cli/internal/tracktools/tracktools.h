// The tracker tools that AI sessions call through the MCP server: the projects, milestones,
// labels and issues of the account's tracker to read and write, and the files attached to issues.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// ReadAttachment reads the file at abs_path (given by the agent as `given`) for attachment_add,
// reading at most one byte more than the limit whatever its size looked like. Problems: those of
// AttachmentPathRefused (before anything is opened), "Not a file" (a folder or anything else that
// is not a regular file), "Too large", "No access to the file" (the system refused), "No such
// file", and that of AttachmentSecretsRefused for what was read.
OrProblem<std::string> ReadAttachment(std::string_view abs_path, std::string_view given,
                                      std::string_view kavro_home);

}  // namespace kavro::tracktools
