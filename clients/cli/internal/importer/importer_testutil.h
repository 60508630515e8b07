// A small memory folder for the importer's tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "testsupport/tempdir.h"

namespace kavro::importer::testutil {

inline constexpr std::string_view kAliceNote =
    "---\nname: Alice\ntype: user\npinned: true\nmodified: 2024-05-01T12:00:00+02:00\n---\n"
    "Alice works on [[proj]] and knows [[nobody]].\n";
inline constexpr std::string_view kProjNote =
    "---\ntype: project\njust some words\n---\n## Goal\nship\n## Risks\nnone\n";
inline constexpr std::string_view kBareNote = "\xEF\xBB\xBFNo header here.\r\nSecond line.\r\n";
inline constexpr std::string_view kIndex =
    "# Memory\n\n## People\n- [Alice](alice.md) — who she is\n- [Ghost](ghost.md) — gone\n"
    "some stray text\n\n## Work\n- [Project](proj.md)\n- [Alice again](alice.md) — twice\n";

// WriteFixture fills dir with three notes (one with a capitalised extension, one without a
// header), an index named in lower case, and entries that are not notes: a hidden note, a text
// file, a sub-folder and a symbolic link.
inline void WriteFixture(const testsupport::TempDir& dir) {
  dir.Write("alice.md", kAliceNote);
  dir.Write("proj.MD", kProjNote);
  dir.Write("bare.md", kBareNote);
  dir.Write("memory.md", kIndex);
  dir.Write(".hidden.md", "hidden\n");
  dir.Write("notes.txt", "text\n");
  dir.Write("old/x.md", "old\n");
  std::filesystem::create_symlink(dir.Join("alice.md"), dir.Join("link.md"));
}

// Sets a file's modification time to the RFC 3339 text `when` plus `nanos`.
inline void SetMTime(const std::string& path, std::string_view when, long nanos = 0) {
  auto t = base::ParseRFC3339(when);
  ASSERT_TRUE(t) << when;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t->instant.time_since_epoch());
  struct timespec times[2] = {{secs.count(), nanos}, {secs.count(), nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace kavro::importer::testutil
