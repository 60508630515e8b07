// A small memory folder for the importer's tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string_view>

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

}  // namespace kavro::importer::testutil
