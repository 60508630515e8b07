/*
 * Pins down the wire format of the socket's records from three sides. The first test compares
 * encoded lines byte for byte, which fixes member order, omission and escaping. The second sends a
 * request through EncodeLine, the parser and FromJSON and compares the parts. The third feeds
 * hand-written lines to the readers to show which deviations are accepted and which refuse the
 * record.
 */
#include "daemonclient/protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavro::daemonclient {
namespace {

using base::json::Value;

// A parse failure is recorded but does not stop the test; the caller goes on with a null value.
Value ParseLine(std::string_view text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(Protocol, WritesMembersInOrderOmittingEmptyOnesWithHtmlEscaped) {
  Request full;
  full.op = "mcp_call";
  // The file bytes are 00 ff 3c, expected as "AP88"; their length is passed because the leading
  // zero byte would otherwise end the string. The spaces and line break in the arguments must
  // vanish, while "b" stays before "a", which shows that members are not sorted.
  full.mcp = MCPCall{
      .tool = "memory_write",
      .arguments = ParseLine("{ \"b\" : [1, 2.5, \"<x>\"],\n \"a\": {} }"),
      .client = "claude-code",
      .cwd = "/w&w",
      .session = "s1",
      .git = {{"/w", gitinfo::Info{.root = "/w", .branch = "main"}}},
      .files = {{"/w/a.bin", std::string("\0\xff<", 3)}},
  };
  // base_version is set to 0 and must appear in the line, whereas wait_ms is 0 by default and must
  // not.
  full.enqueue = EnqueueRequest{.model = "issue", .op = "update", .base_version = 0, .via = "cli"};
  full.paths = {"/a", "/b"};
  EXPECT_EQ(*EncodeLine(full.ToJSON()),
            "{\"op\":\"mcp_call\",\"mcp\":{\"tool\":\"memory_write\",\"arguments\":{\"b\":[1,2.5,"
            "\"\\u003cx\\u003e\"],\"a\":{}},\"client\":\"claude-code\",\"cwd\":\"/w\\u0026w\","
            "\"session\":\"s1\",\"git\":{\"/w\":{\"root\":\"/w\",\"branch\":\"main\"}},\"files\":"
            "{\"/w/a.bin\":\"AP88\"}},\"enqueue\":{\"model\":\"issue\",\"op\":\"update\","
            "\"base_version\":0,\"via\":\"cli\"},\"paths\":[\"/a\",\"/b\"]}\n");
  EXPECT_EQ(*EncodeLine(Request{.op = "ping"}.ToJSON()), "{\"op\":\"ping\"}\n");

  EXPECT_EQ(*EncodeLine(Response{}.ToJSON()), "{\"ok\":false}\n");
  // The folder path ends in U+2028, given as its three UTF-8 bytes e2 80 a8 and expected back as
  // an escape.
  Response r{.ok = true,
             .version = "1.0",
             .pid = 7,
             .uptime = "2m5s",
             .mem = MemInfo{1, 2, 3},
             .features = {"tracker"},
             .access = {{"/p\xe2\x80\xa8", "ok"}}};
  EXPECT_EQ(*EncodeLine(r.ToJSON()),
            "{\"ok\":true,\"version\":\"1.0\",\"pid\":7,\"uptime\":\"2m5s\",\"mem\":{"
            "\"heap_alloc_bytes\":1,\"sys_bytes\":2,\"goroutines\":3},\"features\":[\"tracker\"],"
            "\"access\":[{\"path\":\"/p\\u2028\",\"access\":\"ok\"}]}\n");
}

TEST(Protocol, ReadsBackWhatItWrote) {
  Request r;
  r.op = "mcp_call";
  // 9007199254740993 is 2^53+1, which a double cannot hold; a detour through one would give
  // 9007199254740992 and fail the comparison below.
  r.mcp = MCPCall{.tool = "t",
                  .arguments = Value{{"n", 9007199254740993}},
                  .git = {{"/w", gitinfo::Info{.root = "/w", .denied = true}}},
                  .files = {{"f", std::string("\0\x01\x02", 3)}}};
  r.enqueue = EnqueueRequest{.model = "m",
                             .op = "o",
                             .base_version = 12,
                             .data = Value{{"x", 1}},
                             .via = "cli",
                             .wait_ms = 500};
  auto back = Request::FromJSON(ParseLine(*EncodeLine(r.ToJSON())));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->mcp->arguments, r.mcp->arguments);
  EXPECT_EQ(back->mcp->git, r.mcp->git);
  EXPECT_EQ(back->mcp->files, r.mcp->files);
  EXPECT_EQ(back->enqueue->base_version, 12);
  EXPECT_EQ(back->enqueue->data, r.enqueue->data);
  EXPECT_EQ(back->enqueue->wait_ms, 500);
  // The enqueue record itself is present here, so only the missing base_version is being tested.
  EXPECT_FALSE(Request::FromJSON(ParseLine("{\"enqueue\":{}}"))->enqueue->base_version);
}

TEST(Protocol, ReadsLeniently) {
  struct Case {
    const char* name;
    std::string line;
    std::string op;  // the op read; "!" when the record is refused
  };
  // In the case with three spellings, "ping" must win although "oP" comes later: the last value
  // counts only among equal names. The invalid byte ff turns into the three bytes of U+FFFD.
  const Case cases[] = {
      {"exact", "{\"op\":\"ping\"}", "ping"},
      {"name in capitals", "{\"OP\":\"ping\"}", "ping"},
      {"an exact name wins over another case", "{\"Op\":\"a\",\"op\":\"ping\",\"oP\":\"b\"}",
       "ping"},
      {"the last duplicate wins", "{\"op\":\"a\",\"op\":\"ping\"}", "ping"},
      {"unknown members", "{\"op\":\"ping\",\"x\":{\"y\":[null]}}", "ping"},
      {"null values are absent", "{\"op\":null,\"paths\":null,\"mcp\":null}", ""},
      {"invalid UTF-8", "{\"op\":\"p\xffg\"}", "p\xef\xbf\xbdg"},
      {"op of another type", "{\"op\":1}", "!"},
      {"paths not a list", "{\"op\":\"access\",\"paths\":\"/\"}", "!"},
      {"a path not a text", "{\"op\":\"access\",\"paths\":[1]}", "!"},
      {"mcp not an object", "{\"op\":\"mcp_call\",\"mcp\":[]}", "!"},
      {"files not base64", "{\"op\":\"mcp_call\",\"mcp\":{\"files\":{\"a\":\"!!\"}}}", "!"},
      {"base_version with a fraction", "{\"enqueue\":{\"base_version\":1.5}}", "!"},
      {"not an object", "[]", "!"},
  };
  for (const Case& c : cases) {
    auto got = Request::FromJSON(ParseLine(c.line));
    // A refusal is shown as "!" and not as an empty text, because the case with null values is
    // accepted and reads an empty op.
    EXPECT_EQ(got ? got->op : "!", c.op) << c.name;
  }
  // Matching without regard to case also holds for answers and for members that are records.
  auto mem = Response::FromJSON(ParseLine("{\"OK\":true,\"Mem\":{\"goroutines\":4}}"));
  ASSERT_TRUE(mem);
  EXPECT_TRUE(mem->ok);
  EXPECT_EQ(mem->mem->goroutines, 4);
  // A number written as text is refused, not converted.
  EXPECT_FALSE(Response::FromJSON(ParseLine("{\"ok\":true,\"pid\":\"7\"}")));
}

}  // namespace
}  // namespace kavro::daemonclient
