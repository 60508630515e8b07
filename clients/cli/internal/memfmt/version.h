// A note's past, as the git history finds it, an import bundle carries it and the notes cache
// keeps it: the versions of a note file and the commit that deleted an archived note. Records only.
#pragma once

#include <string>

namespace kavro::memfmt {

// One distinct content a note file had.
struct NoteVersion {
  int seq = 0;             // 1 for the oldest version of the note
  std::string created_at;  // author date (git) or file time, RFC 3339 in UTC
  std::string source;      // "git", "worktree" (uncommitted changes) or "import" (no history)
  std::string commit;      // the rest is empty but for git
  std::string author_name;
  std::string author_email;
  std::string committed_at;  // the notes cache does not keep it
  std::string message;
  std::string path;  // git: path from the repository root; otherwise the file name
  std::string content_sha256;
  std::string content;
};

// The commit that deleted an archived note.
struct Archive {
  std::string at;
  std::string commit;
  std::string author_name;
  std::string author_email;
  std::string message;
};

}  // namespace kavro::memfmt
