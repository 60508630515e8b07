/*
 * Picks a language from the environment and turns message keys into text in it. Texts come from a
 * catalog that Shipped builds from Tables on the first TList call; Detect and Norm never touch it,
 * so choosing a language cannot end the process on a broken catalog.
 */
#include "i18n/i18n.h"

#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "i18n/catalog.h"

namespace kavro::i18n {
namespace {

const Catalog& Shipped() {
  // Initialising a function-local static is thread-safe: concurrent first lookups wait for one
  // build, and later ones only read the result.
  static const Catalog catalog = [] {
    auto built = Build(Tables());
    if (!built) {
      // A broken build of the program itself: nothing may run on a catalog that lost texts.
      std::fprintf(stderr, "%s\n", built.error().message.c_str());
      std::exit(2);
    }
    return std::move(*built);
  }();
  return catalog;
}

}  // namespace

std::string Detect(const base::Getenv& getenv) {
  for (const char* name : {"KAVRO_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string value = base::ToLowerASCII(base::TrimSpace(base::Env(getenv, name)));
    if (value.starts_with("ru")) return std::string(kRussian);
    if (value.starts_with("en") || value.starts_with("c.") || value == "c" || value == "posix") {
      return std::string(kEnglish);
    }
  }
  return std::string(kRussian);
}

std::string_view Norm(std::string_view lang) { return lang == kEnglish ? kEnglish : kRussian; }

std::string TList(std::string_view lang, std::string_view key,
                  std::initializer_list<base::FormatArg> args) {
  const Catalog& catalog = Shipped();
  const auto it = catalog.find(key);
  if (it == catalog.end()) return std::string(key);
  const Message& m = *it->second;
  return base::Format(Norm(lang) == kEnglish ? m.en : m.ru, args);
}

}  // namespace kavro::i18n
