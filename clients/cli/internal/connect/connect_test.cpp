/*
 * Pins the display name of each client id and the rules by which Display shortens a path below
 * home to "~/".
 */
#include "connect/connect.h"

#include <gtest/gtest.h>

namespace kavro::connect {
namespace {

TEST(ClientNames, EveryClientHasItsDisplayName) {
  // Equal sizes together with the three lookups show that the map holds no further id.
  ASSERT_EQ(ClientNames().size(), Clients.size());
  EXPECT_EQ(ClientNames().at("claude-code"), "Claude Code");
  EXPECT_EQ(ClientNames().at("claude-desktop"), "Claude Desktop");
  EXPECT_EQ(ClientNames().at("codex"), "Codex");
  EXPECT_EQ(Clients[0], "claude-code");
  EXPECT_EQ(Clients[2], "codex");
}

// Home matches by whole path parts, so /home/user2 is not below /home/u. Shortened paths come out
// cleaned ("//a/./b" gives "a/b"), while unchanged ones keep even a trailing slash.
TEST(DisplayPath, ShowsPathsBelowHomeWithTilde) {
  struct Case {
    std::string path, home, want;
  } cases[] = {
      {"/home/u/.claude.json", "/home/u", "~/.claude.json"},
      {"/home/u/a/b/c.toml", "/home/u/", "~/a/b/c.toml"},
      {"/home/u//a/./b", "/home/u", "~/a/b"},
      {"/home/u", "/home/u", "/home/u"},
      {"/home/u/", "/home/u", "/home/u/"},
      {"/home/user2/x", "/home/u", "/home/user2/x"},
      {"/etc/hosts", "/home/u", "/etc/hosts"},
      {"/home/u/..hidden", "/home/u", "/home/u/..hidden"},
      {"/home/u/.hidden", "/home/u", "~/.hidden"},
      {"relative/file", "/home/u", "relative/file"},
      {"/home/u/x", "", "/home/u/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Display(c.path, c.home), c.want) << c.path << " under " << c.home;
  }
}

}  // namespace
}  // namespace kavro::connect
