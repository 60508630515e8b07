// The message catalog: every text a person reads (command line, diagnostics, the daemon's
// refusals, the session context) in Russian and English, chosen once per process.
//
// The catalog is built from constant tables on the first lookup (a process that prints nothing,
// such as the agent hook, never builds it) and only read afterwards, so any thread may call T. A
// key found twice while building ends the process with "i18n: duplicate key <key>"; the catalog
// test builds the shipped tables, so such a build never passes the tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/format.h"

namespace kavro::i18n {

inline constexpr std::string_view kRussian = "ru";
inline constexpr std::string_view kEnglish = "en";

// Detect chooses the language from KAVRO_LANG, then LC_ALL, LC_MESSAGES and LANG: the first value
// (trimmed, lower-cased) beginning with "ru" gives "ru"; beginning with "en" or "c.", or equal to
// "c" or "posix", gives "en"; other values pass to the next variable. With none deciding, "ru".
// A null getenv reads the process environment.
std::string Detect(const base::Getenv& getenv = nullptr);

// Norm maps "en" to "en" and every other value to "ru".
std::string_view Norm(std::string_view lang);

// TList is the message of key in lang ("en" exactly for English, else Russian) filled with args;
// with no args the text comes back unformatted. A key the catalog lacks comes back as itself.
std::string TList(std::string_view lang, std::string_view key,
                  std::initializer_list<base::FormatArg> args);

template <class... A>
std::string T(std::string_view lang, std::string_view key, const A&... args) {
  return TList(lang, key, {base::FormatArg(args)...});
}

}  // namespace kavro::i18n
