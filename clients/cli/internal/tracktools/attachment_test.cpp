/*
 * Runs ReadAttachment on real files, links and FIFOs in a temporary folder and compares its answer
 * with the full JSON text of the expected problem. The cases follow its steps: the check of the
 * path as named, the lookup of type and size, the opening, the second check of what was opened,
 * and the search for secrets in the bytes. The moment between lookup and opening is reached
 * through the guard's before_open hook. The refusal by the system needs another user, so that test
 * runs itself again as a child process and reads the answer from its output.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/path.h"
#include "testsupport/rerun.h"
#include "testsupport/tempdir.h"
#include "tracktools/tracktools.h"

namespace kavro::tracktools {
namespace {

using testsupport::TempDir;
using toolrun::Marshal;

// A sparse file of exactly `size` bytes.
std::string SizedFile(const TempDir& t, const std::string& name, off_t size) {
  // Growing an empty file with truncate adds a hole that reads as zeros, so files around 25 MB
  // need hardly any disk space or time to write.
  const std::string path = t.Write(name, "");
  EXPECT_EQ(truncate(path.c_str(), size), 0);
  return path;
}

// Gives a success a fixed word, so that a case table can expect it like a problem and a failed
// check does not print the file. Problems come out with their members in alphabetical order, and
// the expected texts have to keep to that.
std::string ProblemText(const OrProblem<std::string>& got) {
  return got ? "(bytes)" : *Marshal(got.error());
}

TEST(ReadAttachment, FilesUpToTheLimitAreReadAndAnythingElseIsAProblem) {
  TempDir t;
  // The two sides of the limit: exactly kMaxAttachmentBytes is still read whole, one byte more is
  // refused from the size that stat tells, before the file is opened.
  const std::string at_limit = SizedFile(t, "at-limit.bin", kMaxAttachmentBytes);
  const std::string above = SizedFile(t, "above.bin", kMaxAttachmentBytes + 1);
  // Nothing ever opens it for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifo(t.Join("fifo").c_str(), 0600), 0);
  const std::string small = t.Write("note.txt", "hello\n");

  auto ok = ReadAttachment(small, "note.txt", t.Join("kavro"));
  ASSERT_TRUE(ok) << ProblemText(ok);
  EXPECT_EQ(*ok, "hello\n");
  auto full = ReadAttachment(at_limit, "at-limit.bin", t.Join("kavro"));
  ASSERT_TRUE(full) << ProblemText(full);
  EXPECT_EQ(static_cast<int64_t>(full->size()), kMaxAttachmentBytes);

  const std::string too_large =
      R"({"code":"attachment_too_large","hint":"A file is at most 25 MB; send a video as a link.",)"
      R"("status":413,"title":"Too large","type":"about:blank"})";
  // A folder and a FIFO share the code file_not_found with a missing file; only the title and the
  // hint tell them apart.
  const auto not_a_file = [](std::string_view given) {
    return R"({"code":"file_not_found","hint":"Pass an absolute path of a file on this machine, )"
           R"(not a folder.","path":")" +
           std::string(given) + R"(","status":404,"title":"Not a file","type":"about:blank"})";
  };
  struct Case {
    std::string path, given, want;
  } cases[] = {
      {above, "above.bin", too_large},
      {t.path(), "./", not_a_file("./")},
      // A FIFO has no size to trust and could block the call: not a file to attach.
      {t.Join("fifo"), "fifo", not_a_file("fifo")},
      {t.Join("missing.txt"), "missing.txt",
       R"({"code":"file_not_found","hint":"Pass an absolute path of a file on this machine.",)"
       R"("path":"missing.txt","status":404,"title":"No such file","type":"about:blank"})"},
      {t.Join("note.txt/x"), "note.txt/x",
       R"({"code":"file_not_found","hint":"Pass an absolute path of a file on this machine.",)"
       R"("path":"note.txt/x","status":404,"title":"No such file","type":"about:blank"})"},
  };
  for (const Case& tc : cases) {
    // The problem has to name the path as the caller gave it, not the absolute one, so the two
    // differ in these cases. The last two fail in stat for different reasons, a missing entry and
    // a file used as a folder, and must read the same.
    EXPECT_EQ(ProblemText(ReadAttachment(tc.path, tc.given, t.Join("kavro"))), tc.want) << tc.path;
  }
}

// What an agent may be talked into attaching: the program's own files (every token of both
// participants), the kernel's views and files holding keys or tokens. None is read or sent.
TEST(ReadAttachment, TheProgramsFilesSystemFoldersAndSecretsAreRefused) {
  TempDir t;
  const std::string kavro = t.Join("kavro");
  t.Write("kavro/credentials", R"({"version":1,"secrets":{}})");
  // Links from outside into the home folder, one to a file and one to the folder itself. Their
  // names look harmless, so these cases hold only if the check of the home folder follows links.
  ASSERT_EQ(symlink(t.Join("kavro/credentials").c_str(), t.Join("innocent.txt").c_str()), 0);
  ASSERT_EQ(symlink(kavro.c_str(), t.Join("kavro-link").c_str()), 0);
  const std::string dash = "-----";
  t.Write("id_rsa", dash + "BEGIN OPENSSH PRIVATE" + " KEY" + dash + "\nb3BlbnNzaC1rZXktdjEA\n");
  t.Write("build.log", "step 1\nexport GITHUB_TOKEN=ghp_" + std::string(36, 'a') + "\n");

  const auto not_allowed = [](std::string_view given) {
    return R"({"code":"file_not_allowed","hint":"Kavro does not attach files of its own home )"
           R"(folder (tokens, settings, the local replica) or anything under /proc, /sys or )"
           R"(/dev. Attach a regular file of the project instead.","path":")" +
           std::string(given) +
           R"(","status":403,"title":"File not allowed","type":"about:blank"})";
  };
  const auto secret = [](std::string_view rule, int line) {
    return R"({"code":"secret_detected","findings":[{"field":"file","kind":"secret","line":)" +
           std::to_string(line) + R"(,"message":"looks like a secret ()" + std::string(rule) +
           ") in line " + std::to_string(line) + R"( of file","rule":")" + std::string(rule) +
           R"(","severity":"block"}],"hint":"The file looks like it holds a secret (a private )"
           R"(key or a token), so Kavro does not attach it. Attach a copy without the )"
           R"(secret.","status":422,"title":"Secret detected","type":"about:blank"})";
  };
  // The first checks go by the path alone, before any lookup: missing.db does not exist and is
  // still "not allowed" rather than "no such file". The path through /proc/self/root leads out of
  // /proc, yet is refused for how it is named.
  struct Case {
    std::string path, want;
  } cases[] = {
      {t.Join("kavro/credentials"), not_allowed(t.Join("kavro/credentials"))},
      {t.Join("kavro/missing.db"), not_allowed(t.Join("kavro/missing.db"))},
      {t.Join("innocent.txt"), not_allowed(t.Join("innocent.txt"))},
      {t.Join("kavro-link/credentials"), not_allowed(t.Join("kavro-link/credentials"))},
      {"/proc/self/environ", not_allowed("/proc/self/environ")},
      {"/proc/self/pagemap", not_allowed("/proc/self/pagemap")},
      {"/proc/self/root/etc/hostname", not_allowed("/proc/self/root/etc/hostname")},
      {"/sys/kernel/notes", not_allowed("/sys/kernel/notes")},
      {"/dev/zero", not_allowed("/dev/zero")},
      {t.Join("id_rsa"), secret("private-key", 1)},
      {t.Join("build.log"), secret("github-token", 2)},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ProblemText(ReadAttachment(tc.path, tc.path, kavro)), tc.want) << tc.path;
  }
}

// The file, or its folder, is swapped for a link between the checks of its name and its opening:
// what was opened is what is judged, as its name would have been, and a refused file is not read.
TEST(ReadAttachment, AFileSwappedForALinkAfterItsCheckIsJudgedByWhatWasOpened) {
  TempDir t;
  // The answer for a protected folder carries the path of the file that was opened, with links
  // resolved. The root has to be resolved too, or the expected texts would differ where the
  // temporary folder itself lies behind a link.
  const std::string root = base::path::EvalSymlinks(t.path()).value_or(t.path());
  const std::string kavro = root + "/kavro";
  t.Write("kavro/config.toml", "protected_paths = [\"~/secret\"]\n");
  t.Write("secret/notes.txt", "protected bytes");
  // With user_home set to root, the rule ~/secret covers the secret folder of this test and not
  // one in the real home.
  const protected_::Set rules = protected_::LoadDir(kavro);
  struct Swap {
    std::string at, to;  // `at` is replaced by a link to `to`; `at` empty: nothing is swapped
  } swap;
  // The hook runs after the name, type and size were found good and just before the open, so a
  // swap here is one that the first checks cannot have seen. It reads swap by reference, so each
  // case has to assign it before the call.
  const AttachmentGuard guard{
      .rules = &rules, .user_home = root, .before_open = [&](std::string_view) {
        if (swap.at.empty()) return;
        std::filesystem::remove_all(swap.at);
        EXPECT_EQ(symlink(swap.to.c_str(), swap.at.c_str()), 0) << swap.at;
      }};
  const std::string shared = root + "/shared";
  const std::string file = shared + "/notes.txt";

  // Holds the path that was opened, not the given name as in the next text: the rules judge the
  // opened place first and report it as they found it.
  const std::string is_protected =
      R"({"code":"folder_protected","hint":"This folder is protected in Kavro (~/secret, )"
      R"(config.toml): memory is neither read nor written here.","path":")" +
      root + R"(/secret/notes.txt","status":403,"title":"Protected folder","type":"about:blank"})";
  const std::string not_allowed =
      R"({"code":"file_not_allowed","hint":"Kavro does not attach files of its own home )"
      R"(folder (tokens, settings, the local replica) or anything under /proc, /sys or )"
      R"(/dev. Attach a regular file of the project instead.","path":"notes.txt",)"
      R"("status":403,"title":"File not allowed","type":"about:blank"})";
  // The links lead to regular files that can be opened, so the refusal has to come from the place
  // of the open file and not from its type. The last case swaps nothing and shows that the same
  // guard lets a plain file through.
  struct Case {
    std::string name;
    Swap swap;
    std::string want;
  } cases[] = {
      {"the file, for a link into a protected folder",
       {file, root + "/secret/notes.txt"},
       is_protected},
      {"its folder, for a link to a protected folder", {shared, root + "/secret"}, is_protected},
      {"the file, for a link into the home folder", {file, kavro + "/config.toml"}, not_allowed},
      {"the file, for a link into /proc", {file, "/proc/version"}, not_allowed},
      {"nothing", {}, "(bytes)"},
  };
  for (const Case& c : cases) {
    // The case before may have left a link here. remove_all removes the link and not what it leads
    // to; without this step the write below would go through the link and overwrite the notes in
    // the secret folder.
    std::filesystem::remove_all(shared);
    t.Write("shared/notes.txt", "plain notes");
    swap = c.swap;
    const OrProblem<std::string> got = ReadAttachment(file, "notes.txt", kavro, guard);
    EXPECT_EQ(ProblemText(got), c.want) << c.name;
    if (got) {
      EXPECT_EQ(*got, "plain notes") << c.name;
    }
  }
}

// The environment variable that tells the child its role and hands it the path to read.
constexpr char kReadAsChild[] = "KAVRO_MEMTOOLS_TEST_READ";

// The parent makes a file only root may read and runs this test as uid 65534, which tries to
// read it and prints the answer.
TEST(ReadAttachment, AFileTheSystemRefusesIsNoAccessWithTheSystemsMessage) {
  // The child's part. The markers set the answer apart from what the test framework prints to the
  // same output. _Exit ends the process without flushing stdio, hence the fflush before it, and
  // keeps the child from going on into the parent's part.
  if (const char* path = std::getenv(kReadAsChild)) {
    std::printf("\n@@%s@@\n", ProblemText(ReadAttachment(path, "secret.txt", "")).c_str());
    std::fflush(stdout);
    std::_Exit(0);
  }
  TempDir t;
  // The other user must be able to pass through the folder, so that stat succeeds and it is the
  // open that is refused. With the folder closed, the detail would begin with "stat" and not
  // "open".
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  const std::string secret = t.Write("secret.txt", "x");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);

  auto ran = testsupport::RerunCurrentTestAsNobody({std::string(kReadAsChild) + "=" + secret});
  ASSERT_TRUE(ran) << ran.error().message;
  // Takes what lies between the first and the last marker. With a single marker both searches find
  // the same place and to > from fails; with from at 10 and to at 50, the answer is the 38
  // characters from 12 on.
  const size_t from = ran->out.find("@@"), to = ran->out.rfind("@@");
  ASSERT_TRUE(from != std::string::npos && to > from) << ran->out << ran->err;
  const std::string answer = ran->out.substr(from + 2, to - from - 2);
  // The detail names the full path, as it is the system's message for the open, while the path
  // member keeps the given name.
  EXPECT_EQ(
      answer,
      R"({"code":"file_access_denied","detail":"open )" + secret +
          R"(: permission denied","hint":"The system did not let Kavro read this file )"
          R"((macOS privacy protection of folders such as Documents, Desktop and Downloads, )"
          R"(or the file's permissions). Allow the AI app access to that folder in System )"
          R"(Settings → Privacy & Security → Files and Folders, or copy the file to a folder )"
          R"(it can read and pass that path.","path":"secret.txt","status":403,)"
          R"("title":"No access to the file","type":"about:blank"})");
}

}  // namespace
}  // namespace kavro::tracktools
