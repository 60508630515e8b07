// What the `memory` commands share: the owner of an open notes cache, the two ways of opening
// cache.db in the home folder, and the printer of an import report.
//
// These commands resolve the home folder themselves (home::Dir through io.getenv) and apply no
// protected-folder check but the one of `memory context`.
#pragma once

#include <iosfwd>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "bundle/bundle.h"
#include "cache/cache.h"
#include "cli/cli.h"
#include "cli/progress.h"
#include "importer/importer.h"

namespace kavro::cli {

// OpenCache owns an open notes cache and closes it when it dies, on every path of a command.
class OpenCache {
 public:
  OpenCache(cache::DB db, bool recreated) : db_(std::move(db)), recreated_(recreated) {}
  OpenCache(OpenCache&& other) noexcept
      : db_(std::exchange(other.db_, std::nullopt)), recreated_(other.recreated_) {}
  OpenCache& operator=(OpenCache&&) = delete;
  ~OpenCache();

  const cache::DB& db() const { return *db_; }
  // Whether the writer found another schema version and rebuilt the file.
  bool recreated() const { return recreated_; }

 private:
  std::optional<cache::DB> db_;  // none once moved from
  bool recreated_ = false;
};

// OpenCacheWrite resolves the home folder, creates it (mode 0700) when missing and opens its
// cache.db for writing, creating it. A cache rebuilt from another schema version is told on
// notices as the line "cli.cache.recreated". Returns the home-folder, creation or open error.
[[nodiscard]] base::Result<OpenCache> OpenCacheWrite(const IO& io, std::string_view lang,
                                                     std::ostream& notices);

// OpenCacheRead opens the home folder's existing cache.db read-only, creating nothing. A missing
// cache and one of another schema version fail with the plain catalog texts "cli.cache.missing"
// and "cli.cache.schema"; other errors come back unchanged.
[[nodiscard]] base::Result<OpenCache> OpenCacheRead(const IO& io, std::string_view lang);

// ImportFailure is an importer error as the command reports it: the refusals to empty a space with
// a folder that holds no notes and to import into a space the replica keeps synced notes under in
// lang, any other error unchanged.
base::Error ImportFailure(std::string_view lang, base::Error err);

// ImportProgress renders an import's progress line in lang: the files read, the notes whose git
// history was read (with `history`), the notes written (with `writes`) and the time so far.
ProgressLine::Render ImportProgress(std::string_view lang, const importer::Progress& progress,
                                    bool history, bool writes);

// PrintReport writes an import report for a person, in lang: the summary by note type, the index
// counts, each non-empty problem list with its first items and how many more there are, the
// versions, the archived notes and the suspected secrets (never their values).
void PrintReport(std::ostream& out, std::string_view lang, const bundle::ImportReport& report);

}  // namespace kavro::cli
