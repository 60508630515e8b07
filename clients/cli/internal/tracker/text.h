// The tracker's small text rules: blanks, folding for name comparison, ASCII slugs, git branch
// names of issues, one-line summaries of Markdown descriptions and the prompts that open a coding
// session. Everything here is pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavro::tracker {

// The blanks of the filter language and the description operations are base::IsSpace: Unicode
// white space and U+001C to U+001F.

// Strip returns s without blanks at both ends.
std::string_view Strip(std::string_view s);

// Fields returns the maximal runs of non-blank characters of s, in order.
std::vector<std::string_view> Fields(std::string_view s);

// Fold is the comparison key of a name: NFC, then simple lower case character by character.
// Invalid bytes become U+FFFD.
std::string Fold(std::string_view s);

// Norm is Fold with the blanks trimmed and every run of blanks reduced to one space.
std::string Norm(std::string_view s);

// Slug turns a text into lower-case ASCII letters, digits and single inner dashes; Cyrillic is
// transliterated and Latin accents dropped. May be empty.
std::string Slug(std::string_view s);

// BranchName is the git branch of an issue: "<login slug>/<key>-<title words>", at most 60 bytes
// of title words; an empty key reads "issue".
std::string BranchName(std::string_view login, std::string_view key, std::string_view title);

struct Summary {
  std::string text;
  bool shortened = false;  // something of the text was left out
};

// Shorten squeezes a Markdown text into one line of at most `words` words, dropping code blocks,
// tables, rules and images; a shortened non-empty summary ends with "…".
Summary Shorten(std::string_view markdown, int words);

struct PromptInput {
  std::string_view key;  // empty for an issue that has no key yet
  std::string_view project_key;
  std::string_view title;
  std::string_view description;
  std::string_view branch;
  std::string_view lang;  // "en" for English, anything else for Russian
  std::string_view tmpl;  // empty for the built-in prompt
};

// SessionPrompt is the text that opens a coding session on an issue; it always ends with "\n".
// A template's {key}, {title}, {branch}, {summary} and {link} are replaced in one pass.
std::string SessionPrompt(const PromptInput& in);

// MainSessionPrompt is the text that opens a project's main session.
std::string MainSessionPrompt(std::string_view project_key, std::string_view lang);

}  // namespace kavro::tracker
