/*
 * Builds random filler text for tracker items: titles, Markdown descriptions, comments and
 * timestamps. The text grows in layers, from single words picked out of a fixed list to word runs,
 * then to sentences, paragraphs and checklists. The random choices come from the caller's Dice,
 * passed by reference down through each layer, so the order of calls decides which text gets which
 * rolls. The time helpers roll nothing and depend only on their arguments and kEpoch.
 */
#include "trackgen/internal/text.h"

#include <cctype>
#include <chrono>
#include <iterator>

#include "base/timefmt.h"

namespace kavro::trackgen::internal {

namespace {

// The common words first.
constexpr const char* kWords[] = {
    "the",         "login",      "page",        "error",        "user",       "sync",
    "issue",       "button",     "api",         "crash",        "update",     "list",
    "search",      "fails",      "when",        "after",        "settings",   "slow",
    "token",       "request",    "timeout",     "server",       "client",     "daemon",
    "memory",      "project",    "build",       "test",         "release",    "deploy",
    "database",    "migration",  "index",       "query",        "cache",      "session",
    "upload",      "download",   "attachment",  "comment",      "label",      "milestone",
    "filter",      "sort",       "view",        "board",        "roadmap",    "export",
    "import",      "report",     "dashboard",   "notification", "email",      "webhook",
    "permission",  "role",       "team",        "invite",       "password",   "reset",
    "mobile",      "desktop",    "window",      "scroll",       "layout",     "dark",
    "theme",       "font",       "icon",        "tooltip",      "modal",      "dialog",
    "keyboard",    "shortcut",   "focus",       "drag",         "drop",       "resize",
    "render",      "flicker",    "blank",       "screen",       "startup",    "shutdown",
    "retry",       "backoff",    "queue",       "batch",        "conflict",   "merge",
    "version",     "schema",     "payload",     "header",       "cursor",     "pagination",
    "locale",      "timezone",   "calendar",    "date",         "format",     "parser",
    "encoding",    "unicode",    "emoji",       "markdown",     "preview",    "editor",
    "draft",       "autosave",   "undo",        "redo",         "history",    "audit",
    "metrics",     "logging",    "tracing",     "alert",        "incident",   "outage",
    "latency",     "throughput", "memory-leak", "deadlock",     "race",       "flaky",
    "regression",  "refactor",   "cleanup",     "docs",         "onboarding", "billing",
    "invoice",     "quota",      "limit",       "rate",         "throttle",   "proxy",
    "certificate", "renewal",    "ошибка",      "поиск",        "задача",     "синхронизация",
    "вход",        "страница",   "медленно",    "отчёт",        "проект",     "сервер",
};
constexpr int kWordCount = static_cast<int>(std::size(kWords));

// Multiplying before dividing keeps the integer result spread over the list. With 150 words, rolls
// of 30 and 60 give 1800 / 150 = 12, and a 0 on either roll gives "the".
std::string Word(Dice& dice) {
  // Two rolls multiplied: the first words of the list come up far more often than the last.
  const int skewed = dice.Below(kWordCount) * dice.Below(kWordCount) / kWordCount;
  return kWords[skewed];
}

// Spaces go only between words, so an n of 0 or less gives an empty string.
std::string Words(Dice& dice, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += Word(dice);
  }
  return out;
}

// At least six words are requested, so s[0] exists. The cast to unsigned char matters because
// Cyrillic words start with a UTF-8 byte above 127, which may be negative as a plain char and is
// then invalid for toupper.
std::string Sentence(Dice& dice) {
  std::string s = Words(dice, 6 + dice.Below(12));
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s + ".";
}

}  // namespace

std::string Title(Dice& dice) {
  std::string t = Words(dice, 3 + dice.Below(5));
  t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  return t;
}

std::string Description(Dice& dice, std::string_view mention) {
  std::string d;
  const int paragraphs = 1 + dice.Below(3);
  for (int p = 0; p < paragraphs; ++p) {
    const int sentences = 1 + dice.Below(4);
    // The last sentence ends its paragraph with a blank line, so whatever follows starts on a new
    // line, as the "## Steps" heading needs.
    for (int s = 0; s < sentences; ++s) d += Sentence(dice) + (s + 1 < sentences ? " " : "\n\n");
  }
  if (!mention.empty()) d += "Follows " + std::string(mention) + ".\n\n";
  if (dice.Percent(30)) {
    d += "## Steps\n";
    // n is rolled once in the initializer; a roll in the condition would change the bound on each
    // pass.
    for (int i = 0, n = 2 + dice.Below(4); i < n; ++i) {
      d += std::string(dice.Percent(40) ? "- [x] " : "- [ ] ") + Words(dice, 3 + dice.Below(4)) +
           "\n";
    }
    d += "\n";
  }
  // A key in a code block, which mentions nothing.
  if (dice.Percent(10)) d += "```\n" + Words(dice, 5) + " ABC-1\n```\n";
  return d;
}

std::string CommentBody(Dice& dice) {
  std::string body = Sentence(dice);
  if (dice.Percent(50)) body += " " + Sentence(dice);
  return body;
}

// seconds is an offset from kEpoch, not a Unix time, so 0 means kEpoch itself.
std::string TimeText(int64_t seconds, int micros) {
  return base::FormatRFC3339Micro(*base::FromUnixSeconds(kEpoch + seconds) +
                                  std::chrono::microseconds(micros));
}

// The first ten characters of an RFC 3339 time are the date, as in 2024-01-31.
std::string DateText(int64_t seconds) { return TimeText(seconds).substr(0, 10); }

}  // namespace kavro::trackgen::internal
