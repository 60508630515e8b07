#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/path.h"
#include "tracktools/internal/read.h"

namespace kavro::tracktools {
namespace {

Problem NotAFile(std::string_view given) {
  return MakeProblem("Not a file", 404, "file_not_found",
                     "Pass an absolute path of a file on this machine, not a folder.",
                     {{"path", given}});
}

Problem Unreadable(const base::Error& err, std::string_view given) {
  const int code = base::ErrnoOf(err);
  if (code == EACCES || code == EPERM) {
    return MakeProblem(
        "No access to the file", 403, "file_access_denied",
        "The system did not let Kavro read this file (macOS privacy protection of folders such "
        "as Documents, Desktop and Downloads, or the file's permissions). Allow the AI app access "
        "to that folder in System Settings → Privacy & Security → Files and Folders, or copy the "
        "file to a folder it can read and pass that path.",
        {{"path", given}, {"detail", err.message}});
  }
  return MakeProblem("No such file", 404, "file_not_found",
                     "Pass an absolute path of a file on this machine.", {{"path", given}});
}

// Folders of the kernel's views of processes and devices: their files are not documents, and
// /proc/self/environ alone would hand over every variable of the process.
constexpr std::string_view kSystemFolders[] = {"/proc", "/sys", "/dev"};

// Under a system folder as the path reads, links not followed: /proc/self/root leads anywhere.
bool NamedUnderSystemFolder(std::string_view path) {
  for (std::string_view folder : kSystemFolders) {
    if (base::path::RelInside(folder, path)) return true;
  }
  return false;
}

// The place of the file open at fd, judged as its name was: the name may lead elsewhere by now
// than when it was checked, and what was opened is what is read.
std::optional<Problem> OpenedPlaceRefused(int fd, std::string_view kavro_home,
                                          std::string_view given, const AttachmentGuard& guard) {
  base::Result<std::string> opened = base::OpenedPath(fd);
  // A file whose place cannot be told cannot be judged, so it is not read.
  if (!opened) return Unreadable(opened.error(), given);
  if (guard.rules != nullptr) {
    if (auto refused = toolrun::GuardFile(guard.user_home, *opened, *guard.rules)) return refused;
  }
  return AttachmentPathRefused(*opened, kavro_home, given);
}

}  // namespace

std::optional<Problem> AttachmentPathRefused(std::string_view abs_path, std::string_view kavro_home,
                                             std::string_view given) {
  // Checked as named and where its links lead: a link elsewhere may lead into the home folder or
  // a system folder, and a path under /proc may lead out of it.
  const std::string clean = base::path::Clean(abs_path);
  const std::string resolved = base::path::ResolveExisting(clean);
  const bool refused = (!kavro_home.empty() && base::path::Inside(clean, kavro_home)) ||
                       NamedUnderSystemFolder(clean) || NamedUnderSystemFolder(resolved);
  if (!refused) return std::nullopt;
  return MakeProblem("File not allowed", 403, "file_not_allowed",
                     "Kavro does not attach files of its own home folder (tokens, settings, the "
                     "local replica) or anything under /proc, /sys or /dev. Attach a regular file "
                     "of the project instead.",
                     {{"path", given}});
}

std::optional<Problem> AttachmentSecretsRefused(std::string_view bytes) {
  base::json::Value findings = base::json::Value::array();
  AddSecretFindings("file", bytes, findings);
  if (findings.empty()) return std::nullopt;
  return MakeProblem("Secret detected", 422, "secret_detected",
                     "The file looks like it holds a secret (a private key or a token), so Kavro "
                     "does not attach it. Attach a copy without the secret.",
                     {{"findings", std::move(findings)}});
}

Problem AttachmentTooLarge() {
  return MakeProblem("Too large", 413, "attachment_too_large",
                     "A file is at most 25 MB; send a video as a link.");
}

OrProblem<std::string> ReadAttachment(std::string_view abs_path, std::string_view given,
                                      std::string_view kavro_home, const AttachmentGuard& guard) {
  if (auto refused = AttachmentPathRefused(abs_path, kavro_home, given)) {
    return tl::unexpected(std::move(*refused));
  }
  const std::string path(abs_path);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return tl::unexpected(Unreadable(base::Errno("stat", path, errno), given));
  }
  // Only a regular file has an end that its size tells: a FIFO could block the call for good.
  if (!S_ISREG(st.st_mode)) return tl::unexpected(NotAFile(given));
  if (st.st_size > kMaxAttachmentBytes) return tl::unexpected(AttachmentTooLarge());

  if (guard.before_open) guard.before_open(path);
  // O_NONBLOCK: a FIFO put in the file's place since the lookup must not block the open.
  base::Result<base::UniqueFd> fd = base::OpenFd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return tl::unexpected(Unreadable(fd.error(), given));
  if (fstat(fd->get(), &st) != 0) {
    return tl::unexpected(Unreadable(base::Errno("stat", path, errno), given));
  }
  if (!S_ISREG(st.st_mode)) return tl::unexpected(NotAFile(given));
  if (auto refused = OpenedPlaceRefused(fd->get(), kavro_home, given, guard)) {
    return tl::unexpected(std::move(*refused));
  }
  // The size looked up is only a hint: the file may grow while it is read.
  base::Result<std::string> bytes = base::ReadAtMost(fd->get(), kMaxAttachmentBytes + 1, path);
  if (!bytes) return tl::unexpected(Unreadable(bytes.error(), given));
  if (static_cast<int64_t>(bytes->size()) > kMaxAttachmentBytes) {
    return tl::unexpected(AttachmentTooLarge());
  }
  if (auto secret = AttachmentSecretsRefused(*bytes)) return tl::unexpected(std::move(*secret));
  return std::move(*bytes);
}

}  // namespace kavro::tracktools
