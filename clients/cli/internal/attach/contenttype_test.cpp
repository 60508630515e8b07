#include "attach/contenttype.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::attach {
namespace {

using namespace std::string_literals;

const std::string kPNGBytes = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;

TEST(ContentType, SniffedTypeThenTheNamesExtension) {
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      // Text sniffs as text/plain; a known extension decides then.
      {"data.json", R"({"a": [1, 2]})", "application/json"},
      {"notes.MD", "# Title\n", "text/plain"},
      {"README", "plain words\n", "text/plain"},
      {"utf16.log", "\xFF\xFE\x41\x00"s, "text/plain"},
      {"report.pdf", "\x01\x02\x03 binary"s, "application/pdf"},
      {"blob.bin", "\x00\x01\x02\x03"s, "application/octet-stream"},
      {"empty.txt", "", "text/plain"},
      // The extension is the last path element's; a folder's dot does not count.
      {"dir.json/blob", "\x01\x02"s, "application/octet-stream"},
      // A sniffed type that is neither of the two stays, whatever the name says.
      {"shot.txt", kPNGBytes, "image/png"},
      {"page.txt", "  <HTML><body>", "text/html"},
      {"x.json", "<?xml version=\"1.0\"?>", "text/xml"},
      {"a.png", "GIF89a\x01\x00"s, "image/gif"},
      {"photo", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"doc", "%PDF-1.7\n", "application/pdf"},
      {"clip",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp41isom"s,
       "video/mp4"},
      {"pic", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"sound", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"pack.txt", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"font", "wOF2\x00\x01"s, "font/woff2"},
      {"mod",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContentTypeFor(c.name, c.data), c.want) << c.name;
  }
}

TEST(ContentType, DetectionKeepsParametersAndReadsOnly512Bytes) {
  EXPECT_EQ(DetectContentType("hello"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("\n<!-- x -->"), "text/html; charset=utf-8");
  // A tag must end with a blank or ">".
  EXPECT_EQ(DetectContentType("<Bold"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("\xFE\xFF\x00\x41"s), "text/plain; charset=utf-16be");
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
  EXPECT_EQ(DetectContentType(""), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace kavro::attach
