/*
 * Runs Load on real files in a fresh temporary folder per case and compares the Config, its JSON
 * form and the error texts. Failures are checked for what they leave behind as well, since callers
 * may still want the path or whether the file exists.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testsupport/tempdir.h"

namespace kavro::config {
namespace {

TEST(Config, MissingFileIsNoError) {
  testsupport::TempDir tmp;
  Config c;
  ASSERT_TRUE(Load(tmp.path(), c));
  EXPECT_FALSE(c.exists);
  EXPECT_EQ(c.path, tmp.Join("config.toml"));
  EXPECT_EQ(c.credential_store, "auto");
  // Compares the whole text, so the order of the members and the absence of the empty ones are
  // both pinned.
  EXPECT_EQ(*base::json::Marshal(c.ToJSON()),
            "{\"credential_store\":\"auto\",\"path\":\"" + c.path + "\",\"exists\":false}");
}

TEST(Config, ReadsEveryKeyAndNormalises) {
  testsupport::TempDir tmp;
  // The padding around both strings and the capital K are there to be normalised away; list items
  // are expected exactly as written.
  tmp.Write("config.toml",
            "server = \"  https://kavro.example  \"\n"
            "credential_store = \" Keyring \"\n"
            "protected_paths = [\"~/secret\", \"/srv\"]\n"
            "protected_remotes = [\"github.com/acme/private\"]\n"
            "mirror = true\n");
  Config c;
  auto st = Load(tmp.path(), c);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(c.exists);
  EXPECT_EQ(c.server, "https://kavro.example");
  EXPECT_EQ(c.credential_store, "keyring");
  EXPECT_EQ(c.protected_paths, (std::vector<std::string>{"~/secret", "/srv"}));
  EXPECT_EQ(c.protected_remotes, std::vector<std::string>{"github.com/acme/private"});
  EXPECT_EQ(c.mirror, true);
  EXPECT_TRUE(c.unknown.empty());
}

TEST(Config, UnknownKeysAreListedDottedAndSorted) {
  testsupport::TempDir tmp;
  tmp.Write("config.toml",
            "foo = 1\n"
            "Server = \"s\"\n"
            "[bar]\n"
            "x = 2\n"
            "[[list]]\n"
            "\"odd key\" = 1\n");
  Config c;
  ASSERT_TRUE(Load(tmp.path(), c));
  EXPECT_EQ(c.server, "s");  // letter case ignored when no exact match
  // Tables are entries themselves, next to the keys inside them, which makes five. The key with a
  // space comes back quoted, and `Server` is absent because the server field took it.
  EXPECT_EQ(c.unknown,
            (std::vector<std::string>{"bar", "bar.x", "foo", "list", "list.\"odd key\""}));
  auto j = c.ToJSON();
  EXPECT_EQ(j["unknown_keys"].size(), 5u);
}

TEST(Config, BadCredentialStoreNamesTheFileAndValue) {
  testsupport::TempDir tmp;
  tmp.Write("config.toml", "credential_store = \"vault\"\nserver = \"x\"\n");
  Config c;
  auto st = Load(tmp.path(), c);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message,
      tmp.Join("config.toml") + ": credential_store must be auto, keyring or file, not \"vault\"");
  // The rejected value comes after a successful read, so both members must be filled in despite
  // the error.
  EXPECT_TRUE(c.exists);
  EXPECT_EQ(c.path, tmp.Join("config.toml"));
}

TEST(Config, DecodeErrorsKeepTheirCause) {
  struct Case {
    const char* text;
  } cases[] = {
      {"server = \n"},                 // bad syntax
      {"server = 5\n"},                // wrong type
      {"protected_paths = \"/x\"\n"},  // a text where a list belongs
      {"protected_paths = [1]\n"},
      {"mirror = \"yes\"\n"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir tmp;
    tmp.Write("config.toml", c.text);
    Config cfg;
    auto st = Load(tmp.path(), cfg);
    ASSERT_FALSE(st) << c.text;
    EXPECT_TRUE(base::Is(st.error(), kDecode)) << c.text;
    // rfind from position 0 tests for a prefix. It stops before the line number because syntax
    // errors go on with a column and type errors do not.
    EXPECT_EQ(st.error().message.rfind(tmp.Join("config.toml") + ": toml: line ", 0), 0u)
        << st.error().message;
    EXPECT_TRUE(cfg.exists);
  }
}

TEST(Config, UnreadableFileIsAnError) {
  testsupport::TempDir tmp;
  // Reading a folder fails in a way that must not pass for a missing file, nor for a decoding
  // error.
  tmp.Write("config.toml/inside", "");  // a folder where the file belongs
  Config c;
  auto st = Load(tmp.path(), c);
  ASSERT_FALSE(st);
  EXPECT_FALSE(base::Is(st.error(), kDecode));
  EXPECT_EQ(c.path, tmp.Join("config.toml"));
}

}  // namespace
}  // namespace kavro::config
