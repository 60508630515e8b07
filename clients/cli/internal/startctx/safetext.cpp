#include <string>
#include <string_view>

#include "base/escape.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "startctx/internal.h"
#include "startctx/startctx.h"

namespace kavro::startctx {
namespace {

// Controls: C0 but tab and line feed (carriage return included), DEL and C1.
bool IsControl(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
}

bool IsInvisibleOrControl(char32_t c) { return Invisible(c) || IsControl(c); }

template <class Pred>
bool AnyRune(std::string_view s, Pred pred) {
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    if (pred(r.cp)) return true;
    i += r.size;
  }
  return false;
}

// Rebuilds s with every character mapped by fn (which returns a negative value to drop it). A
// text with no character in the class comes back as it is, invalid bytes included; a rebuilt
// text carries U+FFFD for each invalid byte.
template <class Pred, class Map>
std::string MapRunes(std::string_view s, Pred in_class, Map fn) {
  if (!AnyRune(s, in_class)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    i += r.size;
    if (!in_class(r.cp)) {
      base::AppendRune(out, r.cp);
      continue;
    }
    if (const int32_t m = fn(r.cp); m >= 0) base::AppendRune(out, static_cast<char32_t>(m));
  }
  return out;
}

template <class Pred>
std::string DropRunes(std::string_view s, Pred in_class) {
  return MapRunes(s, in_class, [](char32_t) { return -1; });
}

std::string MapControls(std::string_view s) {
  return MapRunes(s, IsControl, [](char32_t) { return int32_t{' '}; });
}

// Splits at runs of white space and joins the words with single blanks.
std::string Collapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t start = std::string_view::npos;  // start of the current word
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    if (base::IsSpace(r.cp)) {
      if (start != std::string_view::npos) {
        if (!out.empty()) out += ' ';
        out.append(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) {
    if (!out.empty()) out += ' ';
    out.append(s.substr(start));
  }
  return out;
}

// Only the bracket that would open or close a memory tag changes; the rest of the would-be tag
// stays, which is enough to keep a reader from seeing an element.
std::string EscapeTags(std::string s) {
  if (s.find('<') == std::string::npos) return s;
  constexpr std::string_view kTag = "kavro-";
  std::string out;
  out.reserve(s.size() + 8);
  const std::string_view v(s);
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '<') {
      std::string_view rest = v.substr(i + 1);
      if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      if (base::HasPrefixFold(rest, kTag)) {
        out += "&lt;";
        continue;
      }
    }
    out += v[i];
  }
  return out;
}

}  // namespace

bool Invisible(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

std::string Clean(std::string_view text) {
  return EscapeTags(DropRunes(text, IsInvisibleOrControl));
}

std::string Line(std::string_view text) { return Clean(Collapse(MapControls(text))); }

std::string Attr(std::string_view text) {
  return base::EscapeXml(Collapse(MapControls(DropRunes(text, Invisible))),
                         base::XmlEscape::kNamed);
}

std::string RenderNote(const NoteView& note) {
  std::string out = "<kavro-note";
  const auto attr = [&out](std::string_view name, std::string_view value) {
    if (value.empty()) return;
    out += ' ';
    out += name;
    out += "=\"";
    out += Attr(value);
    out += '"';
  };
  attr("space", note.space);
  attr("slug", note.slug);
  attr("type", note.type);
  attr("trust", note.trust);
  attr("author_type", note.author_type);
  attr("updated", note.updated);
  attr("reason", note.reason);
  if (note.version != 0) attr("version", std::to_string(note.version));
  out += ">\n";

  const std::string body = Clean(base::TrimSpaceRunes(note.body));
  std::vector<std::string> heading;
  const std::string name = Line(note.name);
  if (!name.empty() && name != note.slug && body.find(name) == std::string::npos) {
    heading.push_back(name);
  }
  const std::string description = Line(note.description);
  if (!description.empty() && body.find(description) == std::string::npos) {
    heading.push_back(description);
  }
  if (!heading.empty()) {
    out += base::JoinStrings(heading, " — ");
    out += '\n';
    if (!body.empty()) out += '\n';
  }
  if (!body.empty()) {
    out += body;
    out += '\n';
  }
  out += "</kavro-note>\n";
  return out;
}

}  // namespace kavro::startctx
