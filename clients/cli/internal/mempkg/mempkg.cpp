/*
 * Converts an import bundle into a package and turns packages into JSON for measuring, writing and
 * splitting. FromBundle fills plain structs, passing each version through MakeContent and titles,
 * hooks and names through OneLine, so the encoders below only copy fields. The ToJSON overloads
 * nest: package, index, note, then VersionJson and ContentJson. Two encodings leave from there:
 * the indented one of Marshal and Write, and the one of Compact, by which Split measures.
 */
#include "mempkg/mempkg.h"

#include <map>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "base/utf8.h"
#include "fsutil/fsutil.h"

namespace kavro::mempkg {

using base::json::Value;

namespace {

// These limits count code points, not bytes, because OneLine clips with them.
constexpr size_t kNameLimit = 300;
constexpr size_t kDescriptionLimit = 1000;
constexpr size_t kHookLimit = 500;
constexpr size_t kSectionLimit = 200;
constexpr size_t kAuthorLimit = 200;
constexpr size_t kMessageLimit = 2000;
// Split adds this once per part in place of measuring the fields that Envelope copies.
constexpr int64_t kEnvelopeEstimate = 4096;

// Besides white space this takes the control characters below 0x20 and the range 0x7F to 0x9F, so
// U+0085 parts two words just as a tab does.
bool IsBreak(char32_t c) { return base::IsWhiteSpace(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z][a-z0-9_-]{0,31}$
bool IsPackageType(std::string_view t) {
  // The empty check has to stand before t[0] is read.
  if (t.empty() || t.size() > 32 || t[0] < 'a' || t[0] > 'z') return false;
  for (char c : t) {
    if (!IsLowerAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// ^[0-9a-f]{7,64}$
bool IsCommitId(std::string_view id) {
  if (id.size() < 7 || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Index lines and notes name their file only when it differs from this. The comparison is exact:
// for the slug "bare" both "Bare.MD" and "notes/Bare.md" are kept.
std::string DefaultFileName(const std::string& slug) { return slug + ".md"; }

// Ts rewrites a time in UTC with whole seconds, or gives `now` when it does not parse.
std::string Ts(std::string_view text, base::SysTime now) {
  // An offset is folded into UTC: "2024-01-01T12:00:00+02:00" comes out as "2024-01-01T10:00:00Z".
  auto t = base::ParseRFC3339(text);
  return base::FormatRFC3339(t ? t->instant : now);
}

// Tells where the header keeps its type. A type at the root wins over one inside metadata, and a
// header with no type in either place, or whose metadata is not a map, counts as "root".
std::string HeaderStyle(const memfmt::Note& n) {
  if (!n.has_header) return "none";
  if (!n.fields.contains("type")) {
    auto meta = n.fields.find("metadata");
    if (meta != n.fields.end() && meta->second.map() && meta->second.map()->contains("type")) {
      return "metadata";
    }
  }
  return "root";
}

// Collects the header fields that Content has no member for, so that they are not lost. Inside a
// metadata map only type and pinned are dropped; metadata that is not a map is kept whole.
memfmt::Map ExtraHeader(const memfmt::Map& fields) {
  memfmt::Map extra;
  for (const auto& [key, value] : fields) {
    if (key == "name" || key == "type" || key == "pinned" || key == "description") continue;
    if (key == "metadata" && value.map()) {
      memfmt::Map rest = *value.map();
      rest.erase("type");
      rest.erase("pinned");
      // A metadata map that held only a type, such as {type: feedback}, is empty by now and leaves
      // no key behind.
      if (!rest.empty()) extra[key] = memfmt::Value(std::move(rest));
      continue;
    }
    extra[key] = value;
  }
  return extra;
}

Content MakeContent(const std::string& file_name, const std::string& text) {
  memfmt::Note n = memfmt::ParseNote(file_name, text);
  Content c;
  c.name = OneLine(n.name, kNameLimit);
  c.description = OneLine(n.description, kDescriptionLimit);
  c.type = n.type;
  c.body = n.body;
  c.pinned = n.pinned;
  // Tested after OneLine, so a name made only of white space falls back to the slug too.
  if (c.name.empty()) c.name = n.slug;
  // A type such as "Has Blank" is replaced, not repaired, so the package holds only types that
  // match the pattern.
  if (!IsPackageType(c.type)) c.type = "project";
  c.header_style = HeaderStyle(n);
  c.extra_header = ExtraHeader(n.fields);
  return c;
}

// Without a line break find gives npos, and substr then returns the whole text.
std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// Index lines write an unset value as null, whereas ContentJson leaves the key out.
Value Nullable(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

Value ContentJson(const Content& c) {
  Value out = Value::object();
  out["name"] = c.name;
  out["description"] = c.description;
  out["type"] = c.type;
  out["body"] = c.body;
  // Written only when true; a missing key means not pinned.
  if (c.pinned) out["pinned"] = true;
  if (c.index) {
    Value idx = Value::object();
    idx["title"] = c.index->title;
    if (c.index->hook) idx["hook"] = *c.index->hook;
    if (c.index->section) idx["section"] = *c.index->section;
    out["index"] = std::move(idx);
  }
  out["header_style"] = c.header_style;
  out["extra_header"] = bundle::FieldsJson(c.extra_header);
  return out;
}

Value VersionJson(const Version& v) {
  Value out = Value::object();
  out["content"] = ContentJson(v.content);
  out["authored_at"] = v.authored_at;
  if (v.author) {
    Value a = Value::object();
    a["name"] = v.author->name;
    base::json::PutIfNotEmpty(a, "email", v.author->email);
    out["author"] = std::move(a);
  }
  if (v.commit) {
    Value c = Value::object();
    c["sha"] = v.commit->sha;
    base::json::PutIfNotEmpty(c, "message", v.commit->message);
    out["commit"] = std::move(c);
  }
  return out;
}

// The envelope every part repeats.
Package Envelope(const Package& p) {
  // Index and notes stay empty here: Split gives the index to the first part alone and deals out
  // the notes itself.
  Package part;
  part.format = p.format;
  part.format_version = p.format_version;
  part.created_at = p.created_at;
  part.generator = p.generator;
  part.source = p.source;
  return part;
}

// A value that cannot be encoded counts as 0 bytes, so Split still places its note in a part.
int64_t CompactSize(const Value& v) {
  auto text = Compact(v);
  return text ? static_cast<int64_t>(text->size()) : 0;
}

}  // namespace

std::string OneLine(std::string_view text, size_t limit) {
  std::string out;
  // npos means that no piece is open. A piece is copied only when a break or the end of the text
  // closes it, and the blank goes in before the second and later pieces, so "  a\tb " gives "a b"
  // with none at either end.
  size_t piece_start = std::string_view::npos;
  auto flush = [&](size_t end) {
    if (piece_start == std::string_view::npos) return;
    if (!out.empty()) out += ' ';
    out.append(text.substr(piece_start, end - piece_start));
    piece_start = std::string_view::npos;
  };
  for (size_t i = 0; i < text.size();) {
    base::Rune r = base::DecodeRune(text, i);
    // Bytes that do not decode are never taken for a break; they stay in the piece around them.
    if (r.valid && IsBreak(r.cp)) {
      flush(i);
    } else if (piece_start == std::string_view::npos) {
      piece_start = i;
    }
    i += r.size;
  }
  flush(text.size());
  return std::string(base::TruncateRunes(out, limit));
}

base::Result<std::string> Compact(const Value& v) {
  return base::json::Marshal(v, {.escape_html = true});
}

Package FromBundle(const bundle::Bundle& b, base::SysTime now) {
  Package p;
  p.created_at = base::FormatRFC3339(now);
  // The bundle was written by this same program: its generator is "kavro " and our version.
  p.generator = b.generator;
  p.source.path = b.source.dir;
  p.source.history = b.source.git ? "git" : "none";

  // Points into b.index.entries, which b keeps alive for the whole call. When two entries share a
  // slug, the later one wins.
  std::map<std::string, const bundle::IndexEntry*> by_slug;
  // Sections without entries are enough for an index; with neither, p.index stays unset and ToJSON
  // leaves the key out.
  if (!b.index.entries.empty() || !b.index.sections.empty()) {
    Index index;
    index.sections = b.index.sections;
    for (const bundle::IndexEntry& e : b.index.entries) {
      IndexLine line;
      line.slug = e.slug;
      line.title = OneLine(e.title, kNameLimit);
      std::string hook = OneLine(e.hook, kHookLimit);
      // Tested after cleaning, so a hook of blanks alone becomes null.
      if (!hook.empty()) line.hook = hook;
      // Kept as written, like the names in index.sections, so the two still match; only the copy
      // in a note's ContentIndex is cleaned and clipped.
      if (!e.section.empty()) line.section = e.section;
      if (e.file != DefaultFileName(e.slug)) line.file_name = e.file;
      index.lines.push_back(std::move(line));
      by_slug[e.slug] = &e;
    }
    p.index = std::move(index);
  }

  for (const bundle::Note& bn : b.notes) {
    Note n;
    n.slug = bn.slug;
    n.status = bn.status;
    if (bn.file_name != DefaultFileName(bn.slug)) n.file_name = bn.file_name;
    for (size_t i = 0; i < bn.versions.size(); ++i) {
      const memfmt::NoteVersion& bv = bn.versions[i].version;
      Version v;
      v.content = MakeContent(bn.file_name, bv.content);
      v.authored_at = Ts(bv.created_at, now);
      // An author needs a name: an email on its own is dropped.
      if (!bv.author_name.empty()) {
        v.author = Author{OneLine(bv.author_name, kAuthorLimit), bv.author_email};
      }
      // An id that fails the pattern, such as the upper-case "ABCDEF1", drops the message along
      // with it.
      if (IsCommitId(bv.commit)) {
        // FirstLine has to run before OneLine, which would turn the line breaks into blanks and
        // join the whole message.
        v.commit = Commit{bv.commit, OneLine(FirstLine(bv.message), kMessageLimit)};
      }
      auto entry = by_slug.find(bn.slug);
      // Only the last version gets the index entry, so the order of bn.versions matters: of two
      // versions, the one at i = 1 carries it.
      if (i + 1 == bn.versions.size() && entry != by_slug.end()) {
        ContentIndex ci;
        ci.title = OneLine(entry->second->title, kNameLimit);
        if (!entry->second->hook.empty()) ci.hook = OneLine(entry->second->hook, kHookLimit);
        if (!entry->second->section.empty()) {
          ci.section = OneLine(entry->second->section, kSectionLimit);
        }
        v.content.index = std::move(ci);
      }
      n.versions.push_back(std::move(v));
    }
    // A note without versions is left out, so each note in the package has at least one.
    if (!n.versions.empty()) p.notes.push_back(std::move(n));
  }
  return p;
}

Value ToJSON(const Note& n) {
  Value out = Value::object();
  out["slug"] = n.slug;
  base::json::PutIfNotEmpty(out, "file_name", n.file_name);
  out["status"] = n.status;
  Value versions = Value::array();
  for (const Version& v : n.versions) versions.push_back(VersionJson(v));
  out["versions"] = std::move(versions);
  return out;
}

Value ToJSON(const Index& i) {
  Value out = Value::object();
  Value sections = Value::array();
  for (const std::string& s : i.sections) sections.push_back(s);
  out["sections"] = std::move(sections);
  Value lines = Value::array();
  for (const IndexLine& l : i.lines) {
    Value one = Value::object();
    one["slug"] = l.slug;
    one["title"] = l.title;
    one["hook"] = Nullable(l.hook);
    one["section"] = Nullable(l.section);
    base::json::PutIfNotEmpty(one, "file_name", l.file_name);
    lines.push_back(std::move(one));
  }
  out["lines"] = std::move(lines);
  return out;
}

// Keys come out in the order they are assigned here, and a test compares the whole text, so moving
// a line changes the output.
Value ToJSON(const Package& p) {
  Value out = Value::object();
  out["format"] = p.format;
  out["format_version"] = p.format_version;
  base::json::PutIfNotEmpty(out, "created_at", p.created_at);
  base::json::PutIfNotEmpty(out, "generator", p.generator);
  Value source = Value::object();
  source["kind"] = p.source.kind;
  base::json::PutIfNotEmpty(source, "path", p.source.path);
  source["history"] = p.source.history;
  out["source"] = std::move(source);
  if (p.index) out["index"] = ToJSON(*p.index);
  Value notes = Value::array();
  for (const Note& n : p.notes) notes.push_back(ToJSON(n));
  out["notes"] = std::move(notes);
  return out;
}

base::Result<std::string> Package::Marshal() const {
  return base::json::Encode(ToJSON(*this), {.indent = true});
}

base::Status Package::Write(std::string_view path) const {
  auto data = Marshal();
  if (!data) return base::Fail(data.error());
  return fsutil::WriteFileAtomic(path, *data, 0600);
}

std::vector<Package> Package::Split(int64_t max) const {
  if (max <= 0) max = kMaxBytes;
  // The exact size decides first; the estimate below serves only once the package has to be cut.
  if (auto whole = Compact(ToJSON(*this)); whole && static_cast<int64_t>(whole->size()) <= max) {
    return {*this};
  }
  std::vector<Package> parts;
  Package part = Envelope(*this);
  part.index = index;
  // The index counts towards the first part only, since later parts start again from the estimate
  // alone.
  int64_t size = kEnvelopeEstimate + (index ? CompactSize(ToJSON(*index)) : 0);
  for (const Note& n : notes) {
    int64_t len = CompactSize(ToJSON(n));
    // The check for notes keeps a part from being closed without any, so a large first note
    // travels with the index. With the default of 8388608, notes of 5242880 bytes go one to a
    // part: 4096 plus two of them is already 10489856.
    if (!part.notes.empty() && size + len > max) {
      parts.push_back(std::move(part));
      part = Envelope(*this);
      size = kEnvelopeEstimate;
    }
    part.notes.push_back(n);
    size += len;
  }
  // Reached with a part still open, so the result holds at least one part even for a package
  // without notes.
  parts.push_back(std::move(part));
  return parts;
}

}  // namespace kavro::mempkg
