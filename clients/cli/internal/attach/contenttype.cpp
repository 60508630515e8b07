/*
 * Labels a block of bytes with a MIME type and, when the bytes say little, falls back on the file
 * name. ContentTypeFor drives it: it asks DetectContentType for a sniffed type, strips the
 * parameters, and consults ExtensionType if the result is one of the two vague types. Detection is
 * a chain in which the first hit returns: HTML tags, XML, a table of signatures, the MP4 check, a
 * second table, then a scan for control bytes. Reordering the steps or table rows can therefore
 * change answers. The tables are constant and nothing is kept between calls.
 */
#include "attach/contenttype.h"

#include <array>
#include <cstdint>
#include <functional>

#include "base/strings.h"

namespace kavro::attach {

namespace {

constexpr size_t kSniffLength = 512;

bool IsSniffSpace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// An HTML tag name: matched ignoring the case of its letters after leading white space, and
// followed by a blank or ">".
std::string HTMLTag(std::string_view data, std::string_view tag) {
  // The extra byte is the one that must follow the tag, so input that ends right after "<html" is
  // no match and the read of data[tag.size()] stays in range.
  if (data.size() < tag.size() + 1) return "";
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = tag[i];
    unsigned char d = data[i];
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done just where the tag has a
    // capital letter, so tags must be written in upper case, while '<', '!' and the '1' of "<H1"
    // are compared exactly.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return "";
  }
  // This keeps short tags from claiming longer ones: "<br>" fails "<B" because 'r' follows, and
  // matches later at "<BR".
  const char next = data[tag.size()];
  return next == ' ' || next == '>' ? "text/html; charset=utf-8" : "";
}

// The mask must be at least as long as the pattern. Where a mask byte is 0x00 the data byte is
// ignored, and the pattern needs 0x00 there too or it can never match; this is how the length
// field after "RIFF" is skipped.
bool Masked(std::string_view data, std::string_view mask, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// An ISO media file whose brands name "mp4".
bool IsMP4(std::string_view data) {
  if (data.size() < 12) return false;
  // Going through uint8_t matters where char is signed: a byte of 0x80 or more would otherwise be
  // sign-extended and spoil the box size.
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
  // The size is big-endian: 00 00 00 18 gives 24, so the loop looks at offsets 8, 16 and 20.
  const uint32_t box = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must lie within the data passed in, which the caller has already cut to
  // kSniffLength. With that and the multiple of 4, each four-byte step below stays in bounds.
  if (data.size() < box || box % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  for (uint32_t at = 8; at < box; at += 4) {
    if (at == 12) continue;  // the minor version
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) pass, and so do bytes from 0x80 up,
// so UTF-8 text counts as text. Empty input passes as well.
bool IsText(std::string_view data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

// The type points to a string literal, so the pointer FirstMatch hands back stays valid.
struct Signature {
  std::string_view mask;  // empty: the pattern is an exact prefix
  std::string_view pattern;
  const char* type;
};

// In the standard's order; the first that matches decides.
constexpr Signature kBinarySignatures[] = {
    {""sv, "%PDF-"sv, "application/pdf"},
    {""sv, "%!PS-Adobe-"sv, "application/postscript"},
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
    {""sv, "\x00\x00\x01\x00"sv, "image/x-icon"},
    {""sv, "\x00\x00\x02\x00"sv, "image/x-icon"},
    {""sv, "BM"sv, "image/bmp"},
    {""sv, "GIF87a"sv, "image/gif"},
    {""sv, "GIF89a"sv, "image/gif"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "image/webp"},
    {""sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {""sv, "\xFF\xD8\xFF"sv, "image/jpeg"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "audio/aiff"},
    {""sv, "ID3"sv, "audio/mpeg"},
    {""sv, "OggS\x00"sv, "application/ogg"},
    {""sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
     "audio/wave"},
};

// The sv suffix keeps the zero bytes inside a pattern, where a plain literal would end at the
// first one. "\x00" and "asm" are separate literals because a hex escape would swallow the 'a' as
// another digit.
constexpr Signature kLaterSignatures[] = {
    {""sv, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "application/vnd.ms-fontobject"},
    {""sv, "\x00\x01\x00\x00"sv, "font/ttf"},
    {""sv, "OTTO"sv, "font/otf"},
    {""sv, "ttcf"sv, "font/collection"},
    {""sv, "wOFF"sv, "font/woff"},
    {""sv, "wOF2"sv, "font/woff2"},
    {""sv, "\x1F\x8B\x08"sv, "application/x-gzip"},
    {""sv, "PK\x03\x04"sv, "application/zip"},
    {""sv, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {""sv, "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {""sv,
     "\x00"
     "asm"sv,
     "application/wasm"},
};

bool Matches(std::string_view data, const Signature& s) {
  return s.mask.empty() ? data.starts_with(s.pattern) : Masked(data, s.mask, s.pattern);
}

const char* FirstMatch(std::string_view data, const Signature* begin, const Signature* end) {
  for (const Signature* s = begin; s != end; ++s) {
    if (Matches(data, *s)) return s->type;
  }
  return nullptr;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLength));
  // White space is skipped for the tag, XML and text checks; the signatures and the MP4 check need
  // their bytes at offset 0 and use the uncut start.
  size_t first = 0;
  while (first < data.size() && IsSniffSpace(data[first])) ++first;
  const std::string_view text = data.substr(first);

  static constexpr std::string_view kTags[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (std::string_view tag : kTags) {
    if (std::string type = HTMLTag(text, tag); !type.empty()) return type;
  }
  // A mask of all 0xFF makes this an exact, case-sensitive prefix test, and no particular byte has
  // to follow.
  if (Masked(text, "\xFF\xFF\xFF\xFF\xFF", "<?xml")) return "text/xml; charset=utf-8";
  if (const char* type =
          FirstMatch(data, std::begin(kBinarySignatures), std::end(kBinarySignatures))) {
    return type;
  }
  if (IsMP4(data)) return "video/mp4";
  if (const char* type =
          FirstMatch(data, std::begin(kLaterSignatures), std::end(kLaterSignatures))) {
    return type;
  }
  if (IsText(text)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string_view ExtensionType(std::string_view name) {
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  // Searching after the folder part is gone keeps "dir.json/blob" from counting as JSON.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  // The dot stays in ext, as the table's keys include it.
  const std::string ext = base::ToLowerASCII(name.substr(dot));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".md", "text/plain"},       {".log", "text/plain"}, {".txt", "text/plain"},
      {".gif", "image/gif"},       {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".pdf", "application/pdf"}, {".png", "image/png"},  {".json", "application/json"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "";
}

std::string ContentTypeFor(std::string_view name, std::string_view data) {
  std::string type = DetectContentType(data);
  // The cut must come before the comparison: "text/plain; charset=utf-16le" has to become
  // "text/plain" for the name to get its say.
  if (size_t semi = type.find(';'); semi != std::string::npos && semi > 0) type.resize(semi);
  // Text named "data.json" becomes application/json and "README" stays text/plain, while PNG bytes
  // named "shot.txt" remain image/png.
  if (type == "application/octet-stream" || type == "text/plain") {
    if (std::string_view by_name = ExtensionType(name); !by_name.empty())
      return std::string(by_name);
  }
  return type;
}

}  // namespace kavro::attach
