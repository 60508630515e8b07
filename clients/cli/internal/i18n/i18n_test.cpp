/*
 * Checks language detection, message lookup and the shipped catalog as a whole. The detection and
 * lookup tests compare fixed inputs with exact results. The catalog tests build the real tables
 * and hold them against two things the compiler cannot check: that both languages of a message
 * take the same arguments, and that the keys found by scanning the program's sources exist. A
 * small hand-made pair of tables covers the duplicate-key error.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "i18n/catalog.h"

namespace kavro::i18n {
namespace {

// Each case lists only the variables that are set. With LC_ALL "de_DE.UTF-8" and LANG
// "ru_RU.UTF-8", the German value decides nothing and the search goes on to LANG, which gives
// "ru".
TEST(LanguageDetect, FirstDecidingVariableChoosesTheLanguage) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{}, "ru"},
      {{{"LANG", "en_US.UTF-8"}}, "en"},
      {{{"LC_ALL", "de_DE.UTF-8"}, {"LANG", "ru_RU.UTF-8"}}, "ru"},
      {{{"LC_ALL", "de_DE.UTF-8"}, {"LANG", "en_GB.UTF-8"}}, "en"},
      {{{"KAVRO_LANG", "  "}, {"LANG", "en_US.UTF-8"}}, "en"},
      {{{"KAVRO_LANG", " EN "}, {"LANG", "ru_RU.UTF-8"}}, "en"},
      {{{"KAVRO_LANG", "ru"}, {"LC_ALL", "en_US.UTF-8"}}, "ru"},
      {{{"LC_ALL", "C"}, {"LANG", "ru_RU.UTF-8"}}, "en"},
      {{{"LC_ALL", "POSIX"}, {"LANG", "ru_RU.UTF-8"}}, "en"},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "ru_RU.UTF-8"}}, "en"},
      {{{"LC_ALL", "cy_GB.UTF-8"}, {"LANG", "en_US"}}, "en"},  // "c" only as the whole or "c."
      {{{"LC_MESSAGES", "fr_FR"}}, "ru"},
      {{{"LC_MESSAGES", "ru_RU"}, {"LANG", "en_US"}}, "ru"},
  };
  for (const auto& c : cases) {
    // An absent variable reads as an empty string, so unset and empty look the same to Detect. The
    // lookup uses the case's map alone, which keeps the machine's own locale out of the result.
    const auto getenv = [&](const std::string& name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    EXPECT_EQ(Detect(getenv), c.want) << label;
  }
}

TEST(LanguageDetect, ReadsTheProcessEnvironmentByDefault) {
  // This changes the environment of the test process itself, so all four names are removed first;
  // one left over could decide before LC_MESSAGES is reached.
  for (const char* name : {"KAVRO_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
  EXPECT_EQ(Detect(), "ru");
  setenv("LC_MESSAGES", "en_US.UTF-8", 1);
  EXPECT_EQ(Detect(), "en");
  unsetenv("LC_MESSAGES");
}

TEST(MessageLookup, FillsTheChosenLanguage) {
  EXPECT_EQ(T("en", "daemon.running", "/x/kavrod.sock"),
            "the daemon is already running (socket /x/kavrod.sock)");
  EXPECT_EQ(T("ru", "daemon.running", "/x/kavrod.sock"),
            "демон уже запущен (сокет /x/kavrod.sock)");
  EXPECT_EQ(T("en", "doctor.socket.long", 120, 104),
            "The socket path is 120 bytes, over the 104 limit: shorten KAVRO_HOME");
  // The argument's inner quotes come back escaped and the whole path is wrapped in quotes.
  EXPECT_EQ(T("ru", "doctor.protected.invalid", "rel/\"x\""),
            "protected_paths: \"rel/\\\"x\\\"\" — не абсолютный путь, пропущен");
  EXPECT_EQ(T("en", "cli.config.error", base::Error("line 3: bad key")),
            "cannot read config.toml: line 3: bad key");
  EXPECT_EQ(T("en", "ctx.branch.task", "abc-1-x", "ABC-1"), "Branch: abc-1-x (issue ABC-1).");
}

TEST(MessageLookup, OnlyExactEnglishChoosesEnglish) {
  const std::string ru = T("ru", "ctx.index.other");
  EXPECT_EQ(ru, "Прочее");
  EXPECT_EQ(T("en", "ctx.index.other"), "Other");
  // "EN" and "en_US" would be English to Detect, which lower-cases and looks at the beginning.
  // Norm and T compare exactly, so they expect the value Detect returns and not a raw locale.
  for (std::string_view lang : {"EN", "en_US", "", "de"}) {
    EXPECT_EQ(T(lang, "ctx.index.other"), ru) << lang;
    EXPECT_EQ(Norm(lang), "ru") << lang;
  }
  EXPECT_EQ(Norm("en"), "en");
}

TEST(MessageLookup, WithoutArgumentsTheTextIsUnformatted) {
  EXPECT_EQ(T("en", "daemon.running"), "the daemon is already running (socket %s)");
}

TEST(MessageLookup, MissingKeyYieldsTheKey) {
  // The key comes back before any formatting, so the two arguments are dropped.
  EXPECT_EQ(T("en", "cli.no.such.key", "arg", 3), "cli.no.such.key");
  EXPECT_EQ(T("ru", "cli.no.such.key"), "cli.no.such.key");
}

// The placeholders of a text, in order ("%%" is no placeholder).
std::vector<std::string> Placeholders(std::string_view text) {
  std::vector<std::string> out;
  // In "%.1f of 5%%" the first "%" skips over ".1" and stops at "f", giving "%.1f". At "%%" the
  // scan stops on the second "%", records nothing and resumes after it, so that second sign cannot
  // start a placeholder of its own.
  for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i)) {
    size_t j = i + 1;
    while (j < text.size() &&
           std::string_view("-+ #0123456789.").find(text[j]) != std::string_view::npos) {
      ++j;
    }
    if (j < text.size() && text[j] != '%') out.emplace_back(text.substr(i, j + 1 - i));
    i = j + 1;
  }
  return out;
}

TEST(MessageCatalog, EveryKeyHasBothTextsWithTheSamePlaceholders) {
  auto catalog = Build(Tables());
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
  const std::set<std::string> allowed = {"%s", "%d", "%v", "%q", "%.1f"};
  for (const auto& [key, m] : *catalog) {
    EXPECT_FALSE(m->ru.empty()) << key;
    EXPECT_FALSE(m->en.empty()) << key;
    const auto ru = Placeholders(m->ru);
    // Order matters as well as number: the arguments are passed once for either language, so "%s
    // %d" against "%d %s" would put them in the wrong places.
    EXPECT_EQ(ru, Placeholders(m->en)) << key;
    for (const auto& p : ru) EXPECT_TRUE(allowed.count(p)) << key << ": " << p;
    for (char c : key) {
      // These are the characters the pattern in KeysInSources accepts; a key with any other
      // character would escape that scan.
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_')
          << key;
    }
  }
}

// The keys the program's sources look up: a literal right after the language argument, or the
// only argument of a T that knows its language. Test files and the catalog itself are left out.
std::map<std::string, std::string> KeysInSources() {
  // The key must contain a dot, so in T("en", "cli.a") the language literal is not taken for a
  // key. T(lang, "cli.a") is found through the "lang," branch and T("cli.a") through the call
  // itself. Keys put together at run time are not found.
  static const RE2 kLookup(
      R"re((?:\bT(?:List)?\(\s*|\blang\s*,\s*)"([a-z0-9_-]+(?:\.[a-z0-9_-]+)+)")re");
  std::map<std::string, std::string> keys;  // key -> the first file that looks it up
  const std::filesystem::path root = std::filesystem::path(KAVRO_SOURCE_DIR) / "clients";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    const bool source = name.ends_with(".cpp") || name.ends_with(".h");
    // Tests look up keys that are absent by intent, such as "cli.no.such.key", and would make the
    // existence check fail.
    if (!entry.is_regular_file() || !source || name.ends_with("_test.cpp") ||
        name == "catalog.cpp") {
      continue;
    }
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    // rest is a view into content and moves past each match, which is what ends the loop below.
    re2::StringPiece rest(content);
    std::string key;
    while (RE2::FindAndConsume(&rest, kLookup, &key)) keys.emplace(key, entry.path().string());
  }
  return keys;
}

TEST(MessageCatalog, EveryKeyTheSourcesLookUpExists) {
  auto catalog = Build(Tables());
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
  const auto keys = KeysInSources();
  // The scan itself must work: the root command's own texts are always looked up.
  ASSERT_TRUE(keys.count("cli.root.short")) << "no lookups found below " << KAVRO_SOURCE_DIR;
  for (const auto& [key, file] : keys) {
    EXPECT_TRUE(catalog->count(key)) << key << " (looked up in " << file << ")";
  }
}

TEST(MessageCatalog, DuplicateKeyIsRefused) {
  const Message first[] = {{"cli.a", "а", "a"}, {"cli.b", "б", "b"}};
  // The repeated "cli.b" sits in a different table and has other texts, so the check must span
  // tables and go by key alone.
  const Message second[] = {{"cli.c", "в", "c"}, {"cli.b", "б2", "b2"}};
  const Table tables[] = {{"first", first}, {"second", second}};
  auto built = Build(tables);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message, "i18n: duplicate key cli.b");
  // The first table alone builds with both its keys, which shows that the failure came from
  // merging the second.
  EXPECT_EQ(Build(std::span(tables, 1))->size(), 2u);
}

}  // namespace
}  // namespace kavro::i18n
