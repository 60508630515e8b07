#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "memtools/internal.h"

namespace kavro::memtools {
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

}  // namespace

Problem AttachmentTooLarge() {
  return MakeProblem("Too large", 413, "attachment_too_large",
                     "A file is at most 25 MB; send a video as a link.");
}

OrProblem<std::string> ReadAttachment(std::string_view abs_path, std::string_view given) {
  const std::string path(abs_path);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return tl::unexpected(Unreadable(base::Errno("stat", path, errno), given));
  }
  // Only a regular file has an end that its size tells: a FIFO could block the call for good.
  if (!S_ISREG(st.st_mode)) return tl::unexpected(NotAFile(given));
  if (st.st_size > kMaxAttachmentBytes) return tl::unexpected(AttachmentTooLarge());

  // O_NONBLOCK: a FIFO put in the file's place since the lookup must not block the open.
  base::Result<base::UniqueFd> fd = base::OpenFd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return tl::unexpected(Unreadable(fd.error(), given));
  if (fstat(fd->get(), &st) != 0) {
    return tl::unexpected(Unreadable(base::Errno("stat", path, errno), given));
  }
  if (!S_ISREG(st.st_mode)) return tl::unexpected(NotAFile(given));
  // The size looked up is only a hint: the file may grow while it is read.
  base::Result<std::string> bytes = base::ReadAtMost(fd->get(), kMaxAttachmentBytes + 1, path);
  if (!bytes) return tl::unexpected(Unreadable(bytes.error(), given));
  if (static_cast<int64_t>(bytes->size()) > kMaxAttachmentBytes) {
    return tl::unexpected(AttachmentTooLarge());
  }
  return std::move(*bytes);
}

}  // namespace kavro::memtools
