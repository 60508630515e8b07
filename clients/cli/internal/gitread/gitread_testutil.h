// Test repositories built in a temporary folder with a fixed author, committer and dates, a
// private HOME and no system or global git configuration, so every run gives the same commits.
// Header-only so that the tests of other packages can build repositories too.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "testsupport/tempdir.h"

namespace kavro::gitread::testutil {

class TestRepo {
 public:
  // Creates an empty repository "repo" on branch main inside a new temporary folder.
  TestRepo() {
    std::filesystem::create_directories(dir());
    std::filesystem::create_directories(tmp_.Join("home"));
    Git({"init", "-q", "-b", "main"});
  }

  const std::string& root() const { return tmp_.path(); }
  std::string dir() const { return tmp_.Join("repo"); }
  std::string Path(std::string_view rel) const { return dir() + "/" + std::string(rel); }

  // Writes a file of the work tree, creating its folders.
  void Write(std::string_view rel, std::string_view content) const {
    tmp_.Write("repo/" + std::string(rel), content);
  }
  void Remove(std::string_view rel) const { std::filesystem::remove(Path(rel)); }

  // Runs git in the repository with the fixed environment; a failure fails the test. Returns the
  // trimmed standard output.
  std::string Git(const std::vector<std::string>& args) const {
    base::Command cmd;
    cmd.argv = {"git", "-C", dir()};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = Env();
    auto res = base::RunCommand(cmd);
    if (!res) {
      ADD_FAILURE() << "git " << base::JoinStrings(args, " ") << ": " << res.error().message;
      return "";
    }
    if (res->exit_code != 0) {
      ADD_FAILURE() << "git " << base::JoinStrings(args, " ") << ": " << res->err;
    }
    return std::string(base::TrimSpace(res->out));
  }

  // Stages everything and commits with the next fixed date (one hour after the previous
  // commit's, at offset +02:00). Returns the new commit id.
  std::string Commit(std::string_view message) {
    Git({"add", "-A"});
    ++commits_;
    Git({"commit", "-q", "--allow-empty", "-m", std::string(message)});
    return Git({"rev-parse", "HEAD"});
  }

  // The author date of the n-th commit (from 1) as git writes it with %aI.
  static std::string DateOf(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "2024-03-%02dT%02d:00:00+02:00", 1 + (n / 24), n % 24);
    return buf;
  }
  // The same instant in UTC, whole seconds, with "Z".
  static std::string UtcDateOf(int n) {
    int day = 1 + (n / 24), hour = n % 24 - 2;
    if (hour < 0) hour += 24, --day;
    char buf[40];
    std::snprintf(buf, sizeof buf, "2024-%02d-%02dT%02d:00:00Z", day == 0 ? 2 : 3,
                  day == 0 ? 29 : day, hour);
    return buf;
  }

 private:
  std::vector<std::string> Env() const {
    std::string date = DateOf(commits_);
    return base::BuildEnvironment(base::CurrentEnvironment(), std::vector<std::string>{"PATH"},
                                  {{"HOME", tmp_.Join("home")},
                                   {"GIT_CONFIG_NOSYSTEM", "1"},
                                   {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                   {"GIT_AUTHOR_NAME", "Ada Author"},
                                   {"GIT_AUTHOR_EMAIL", "ada@example.com"},
                                   {"GIT_AUTHOR_DATE", date},
                                   {"GIT_COMMITTER_NAME", "Cy Committer"},
                                   {"GIT_COMMITTER_EMAIL", "cy@example.com"},
                                   {"GIT_COMMITTER_DATE", date},
                                   {"LC_ALL", "C"}});
  }

  testsupport::TempDir tmp_;
  int commits_ = 0;
};

}  // namespace kavro::gitread::testutil
