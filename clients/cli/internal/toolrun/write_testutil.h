// The fixture of the write tools' tests: the memory fixture's replica with a scripted writer,
// a session that writes to acme/tools, and readers of answers and queue entries.
#pragma once

#include <nlohmann/json.hpp>

#include "base/sqlite.h"
#include "replica/tx.h"
#include "testsupport/scripted_writer.h"
#include "toolrun/handler.h"
#include "toolrun/toolrun_testutil.h"

namespace kavro::toolrun::testutil {

class WriteToolTest : public MemoryTest {
 protected:
  // Test-side JSON compares without regard to the order of members.
  using Value = nlohmann::json;
  using Answer = testsupport::ScriptedWriter::Answer;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MemoryTest::SetUp());
    writer_ = std::make_unique<testsupport::ScriptedWriter>(*store_);
    env_.writer = writer_.get();
    env_.space_override = "acme/tools";
    env_.client_info = "Claude Code 2.1";
  }

  // A note of acme/tools (sT) as the server holds it.
  void PutNote(const std::string& id, const std::string& slug, int version,
               const std::string& extra = "") {
    Put("memory_note", "oA",
        R"({"id":")" + id + R"(","space_id":"sT","slug":")" + slug +
            R"(","status":"active","name":"N","description":"D","type":"project","body":"B",)" +
            R"("trust":"high","version":)" + std::to_string(version) + extra + "}");
  }

  // Records the agent's access level of a space.
  void SetAccess(const std::string& space, const std::string& level) {
    auto st =
        store_->Update(c_, [&](replica::Tx& tx) { return tx.SetAccess("agent", space, level); });
    ASSERT_TRUE(st) << st.error().message;
  }

  ToolResult Run(std::string_view tool, std::string_view args) {
    return Call(c_, env_, tool, args);
  }

  static Value Plain(const base::json::Value& v) { return Value::parse(v.dump()); }

  // The problem of a failed answer, which has no structured value; null for any other answer.
  static Value ProblemOf(const ToolResult& r) {
    EXPECT_TRUE(r.is_error) << r.text;
    EXPECT_FALSE(r.structured.has_value()) << r.text;
    if (!r.is_error) return nullptr;
    return Value::parse(r.text)["error"];
  }

  // The structured answer of a successful call; its text is the same JSON.
  static Value AnswerOf(const ToolResult& r) {
    EXPECT_FALSE(r.is_error) << r.text;
    if (r.is_error || !r.structured) return nullptr;
    EXPECT_EQ(Value::parse(r.text), Plain(*r.structured));
    return Plain(*r.structured);
  }

  // The answer of a note write before the outcome fills it in.
  static Value NoteAnswer(const std::string& space, const std::string& slug) {
    return {{"status", "queued"},
            {"space", space},
            {"slug", slug},
            {"note_id", nullptr},
            {"version", nullptr},
            {"proposal_id", nullptr},
            {"trust", nullptr},
            {"reason", nullptr},
            {"findings", Value::array()},
            {"duplicates", Value::array()},
            {"warnings", Value::array()}};
  }

  // A column of the queue entry, read through a connection of its own; "NULL" for null.
  std::string QueueColumn(const std::string& cmid, const std::string& column) {
    auto conn = base::sqlite::Conn::Open(dir_.Join("cache.db"), base::sqlite::Mode::kReadWrite,
                                         {"busy_timeout(5000)"});
    EXPECT_TRUE(conn) << conn.error().message;
    if (!conn) return "";
    std::string text;
    auto found =
        (*conn)->QueryRow(c_, "SELECT coalesce(" + column + ", 'NULL') FROM queue WHERE cmid = ?",
                          {cmid}, [&](const base::sqlite::Row& r) { text = r.Text(0); });
    EXPECT_TRUE(found) << (found ? "" : found.error().message);
    return text;
  }

  // The effective row of a model's id; null when there is none.
  Value RowOf(const std::string& model, const std::string& id) {
    auto row = store_->Row(c_, model, id);
    return row ? Plain(row->row) : Value();
  }

  std::unique_ptr<testsupport::ScriptedWriter> writer_;
};

}  // namespace kavro::toolrun::testutil
