/*
 * Runs attachment_add against a test store and compares its JSON answer with the upload records
 * left behind. The fixture starts with the writer offline and no uploader, so a new file is staged
 * and answered as queued. Tests of the later stages switch the writer online and install
 * `kick_uploads`, a callback that plays the uploader by changing those records while the call is
 * still running. Ids come from a key derived from the arguments and the minute, so the fixture
 * also controls the clock.
 */
#include <gtest/gtest.h>

#include "attach/attach.h"
#include "base/base64.h"
#include "replica/uploads.h"
#include "tracktools/write_testutil.h"

namespace kavro::tracktools {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using Value = nlohmann::json;

// The `sv` suffix keeps the full length: the literal holds zero bytes, and a view made from a
// plain C string would end after the first eight bytes.
constexpr std::string_view kPNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv;

// KAV-1 of acme; RO-1 of a project where ann is a viewer.
class AttachmentAddTest : public testutil::TrackerWriteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TrackerWriteTest::SetUp());
    PutProject("pK", "KAV");
    PutOf("issue", "pK", R"("id":"i1","key":"KAV-1")");
    PutProject("pR", "RO");
    PutOf("project_member", "pR", R"("id":"mR","role":"viewer","person":{"account_id":"me"})");
    PutOf("issue", "pR", R"("id":"r1","key":"RO-1")");
    // The tool waits for an upload only with an online writer and a `kick_uploads` callback, so
    // offline calls return at once.
    writer_->SetOnline(false);
    env_.clock = [this] { return Now(); };
    // The session folder is not the program's home folder, whose files are never attached.
    env_.cwd = work_.path();
  }

  static std::string Base64(std::string_view bytes) { return base::base64::Encode(bytes); }

  ToolResult Add(const Value& args) { return Run("attachment_add", args.dump()); }

  // Relative `path` arguments such as big.bin resolve against this folder, through `env_.cwd`.
  testsupport::TempDir work_;

  // A failed read is recorded as a test failure before the empty list is returned, so a check for
  // "nothing staged" cannot pass on a broken store.
  std::vector<replica::Upload> Staged() {
    auto uploads = store_->uploads().List(c_, "", "");
    EXPECT_TRUE(uploads);
    return uploads ? *uploads : std::vector<replica::Upload>{};
  }
};

TEST_F(AttachmentAddTest, QueuedWithMarkdownThatWorksAtOnce) {
  const Value answer =
      AnswerOf(Add({{"issue", "KAV-1"}, {"content_base64", Base64(kPNG)}, {"name", "shot.png"}}));
  EXPECT_EQ(answer["status"], "queued");
  const Value& a = answer["attachment"];
  const std::string id = a["id"];
  // The link needs only the name and the id, and the id is derived on this machine, so the
  // Markdown can be pasted before the server has the file.
  EXPECT_EQ(a["markdown"], "![shot.png](kavro://attachment/" + id + ")");
  EXPECT_EQ(a["content_type"], "image/png");
  const std::vector<replica::Upload> staged = Staged();
  ASSERT_EQ(staged.size(), 1u);
  const replica::Upload& u = staged[0];
  EXPECT_EQ(u.id, id);
  EXPECT_EQ(u.issue_id, "i1");
  EXPECT_EQ(u.project_id, "pK");
  EXPECT_EQ(u.org_id, "oA");
  EXPECT_EQ(u.principal, "agent");
  EXPECT_EQ(u.via, "mcp");

  // A text file: no "!" and no charset; without a name it is "file".
  const Value text = AnswerOf(Add({{"issue", "KAV-1"}, {"content_base64", Base64("hello\n")}}));
  EXPECT_EQ(text["attachment"]["name"], "file");
  EXPECT_EQ(text["attachment"]["content_type"], "text/plain");
  EXPECT_EQ(text["attachment"]["markdown"],
            "[file](kavro://attachment/" + text["attachment"]["id"].get<std::string>() + ")");
}

// Without a given key, the id is derived from the issue, the SHA-256 of the bytes, the name and
// the current minute. The calls at 5 s and 50 s share a minute and so an id; the second finds the
// upload already there and stages nothing.
TEST_F(AttachmentAddTest, TheSameFileWithinAMinuteIsStagedOnce) {
  At(5s);
  const Value args = {{"issue", "KAV-1"}, {"content_base64", Base64("log line")}, {"name", "a"}};
  const Value first = AnswerOf(Add(args));
  At(50s);
  const Value second = AnswerOf(Add(args));
  EXPECT_EQ(second["attachment"]["id"], first["attachment"]["id"]);
  EXPECT_EQ(Staged().size(), 1u);
  At(65s);
  // Clock minutes count, not the time between calls: 65 s is just 15 s after the previous call,
  // yet it falls in the next minute and gets a new id.
  EXPECT_NE(AnswerOf(Add(args))["attachment"]["id"], first["attachment"]["id"]);
  EXPECT_EQ(Staged().size(), 2u);
  // A given key is the key, whatever the minute.
  Value keyed = args;
  keyed["idempotency_key"] = "k";
  const Value k1 = AnswerOf(Add(keyed));
  At(10min);
  EXPECT_EQ(AnswerOf(Add(keyed))["attachment"]["id"], k1["attachment"]["id"]);
  // Two uploads came from the calls without a key, and one from the two calls with key "k",
  // although those are minutes apart.
  EXPECT_EQ(Staged().size(), 3u);
}

// A file named by `path` is read and measured in the `check` step of OpenWrite, before the issue
// is resolved. Inline bytes pass that step without a size check and are measured by attach::Stage,
// after the issue is known, but the caller gets the same code.
TEST_F(AttachmentAddTest, TheSizeLimitIsCheckedBeforeTheIssue) {
  work_.Write("big.bin", std::string(kMaxAttachmentBytes + 1, 'x'));
  work_.Write("max.bin", std::string(kMaxAttachmentBytes, 'x'));
  // Refused before the (unknown) issue is looked up.
  EXPECT_EQ(ProblemOf(Add({{"issue", "NOPE-1"}, {"path", "big.bin"}}))["code"],
            "attachment_too_large");
  const Value max = AnswerOf(Add({{"issue", "KAV-1"}, {"path", "max.bin"}}));
  EXPECT_EQ(max["attachment"]["size"], kMaxAttachmentBytes);
  EXPECT_EQ(max["attachment"]["name"], "max.bin");
  // Bytes given inline meet the staging limit.
  EXPECT_EQ(ProblemOf(Add(
                {{"issue", "KAV-1"},
                 {"content_base64", Base64(std::string(kMaxAttachmentBytes + 1, 'y'))}}))["code"],
            "attachment_too_large");
  // Only max.bin, exactly at the limit, was staged; neither refused file left a record.
  EXPECT_EQ(Staged().size(), 1u);
}

TEST_F(AttachmentAddTest, BytesTheSessionSideReadAreUsed) {
  const std::string path = work_.Join("only-the-client-may-read.txt");
  // Nothing is written to disk here, so the 18 bytes can come only from this map. It is keyed by
  // absolute path, because the tool resolves `path` before looking it up.
  env_.files[path] = "read by the client";
  const Value answer = AnswerOf(Add({{"issue", "KAV-1"}, {"path", path}}));
  EXPECT_EQ(answer["attachment"]["size"], 18);
  EXPECT_EQ(answer["attachment"]["name"], "only-the-client-may-read.txt");
}

// The session's side may have read a file this process would refuse; its bytes are checked
// again here, and bytes given inline meet the secret scanner as a file does.
TEST_F(AttachmentAddTest, TheProgramsFilesAndSecretsAreRefusedHoweverTheBytesCame) {
  // The marker is joined at run time, so it never stands whole in this source.
  const std::string dash = "-----";
  const std::string key = dash + "BEGIN RSA PRIVATE" + " KEY" + dash + "\nMIIEowIBAAKCAQEA\n";
  // This entry is refused for its place in the home folder: the path is judged before the bytes
  // are scanned.
  env_.files[dir_.Join("credentials")] = R"({"version":1,"secrets":{}})";
  env_.files[work_.Join("id_rsa")] = key;
  const struct {
    Value args;
    std::string code;
  } cases[] = {
      {{{"issue", "KAV-1"}, {"path", dir_.Join("credentials")}}, "file_not_allowed"},
      {{{"issue", "KAV-1"}, {"path", "id_rsa"}}, "secret_detected"},
      {{{"issue", "KAV-1"}, {"content_base64", Base64(key)}}, "secret_detected"},
      {{{"issue", "KAV-1"}, {"path", "/proc/self/environ"}}, "file_not_allowed"},
  };
  // The relative "id_rsa" resolves to the entry in `env_.files`, and its content is what gets it
  // refused. /proc/self/environ has no entry there, so it takes the other branch, through
  // ReadAttachment.
  for (const auto& tc : cases) {
    EXPECT_EQ(ProblemOf(Add(tc.args))["code"], tc.code) << tc.args;
  }
  EXPECT_TRUE(Staged().empty());
}

TEST_F(AttachmentAddTest, Refusals) {
  // The first two rows pass neither source and both, which one comparison in FileOf catches.
  // "-_8=" uses the URL alphabet and "YQ" lacks the padding of "YQ==". The last two rows carry
  // valid bytes, so the refusal comes from the issue itself.
  const struct {
    Value args;
    std::string code, hint;
  } cases[] = {
      {{{"issue", "KAV-1"}},
       "validation_failed",
       "Pass exactly one of `path` (this machine) or `content_base64`."},
      {{{"issue", "KAV-1"}, {"path", "a"}, {"content_base64", "YQ=="}},
       "validation_failed",
       "Pass exactly one of `path` (this machine) or `content_base64`."},
      {{{"issue", "KAV-1"}, {"content_base64", "-_8="}},
       "validation_failed",
       "content_base64 is not base64."},
      {{{"issue", "KAV-1"}, {"content_base64", "YQ"}},
       "validation_failed",
       "content_base64 is not base64."},
      {{{"issue", "KAV-1"}, {"path", "missing.txt"}}, "file_not_found", ""},
      {{{"issue", "RO-1"}, {"content_base64", "YQ=="}}, "project_access_denied", ""},
      {{{"issue", "KAV-9"}, {"content_base64", "YQ=="}}, "issue_not_found", ""},
  };
  for (const auto& tc : cases) {
    const Value problem = ProblemOf(Add(tc.args));
    EXPECT_EQ(problem["code"], tc.code) << tc.args;
    // An empty hint in the table means the hint is not compared.
    if (!tc.hint.empty()) {
      EXPECT_EQ(problem["hint"], tc.hint) << tc.args;
    }
  }
  EXPECT_TRUE(Staged().empty());
}

TEST_F(AttachmentAddTest, AttachedOnceTheUploaderIsDone) {
  writer_->SetOnline(true);
  env_.write_wait = 5s;
  // Captured by reference, so setting it later changes what the same uploader does on the next
  // call.
  bool cache = false;
  // The uploader: sends what is staged and, when asked, keeps a downloaded copy.
  env_.kick_uploads = [&] {
    // Staged() returns a copy, so records can be dropped during the loop. The callback runs inside
    // Add, right after staging; the record is therefore gone when the tool asks for the outcome,
    // and a missing record reads as "attached".
    for (const replica::Upload& u : Staged()) {
      ASSERT_TRUE(store_->uploads().Done(c_, u.id));
      if (cache) {
        dir_.Write("files/" + u.id + "/" + u.name, "x");
      }
    }
  };
  const Value done = AnswerOf(Add({{"issue", "KAV-1"}, {"content_base64", Base64("a")}}));
  EXPECT_EQ(done["status"], "attached");
  EXPECT_EQ(done["attachment"]["local_path"], nullptr);
  EXPECT_EQ(done["attachment"]["size"], 1);

  cache = true;
  const Value cached = AnswerOf(Add({{"issue", "KAV-1"}, {"content_base64", Base64("b")}}));
  EXPECT_EQ(cached["status"], "attached");
  EXPECT_EQ(
      cached["attachment"]["local_path"],
      *replica::CachedPath(dir_.path(), cached["attachment"]["id"].get<std::string>(), "file"));

  // Without an uploader to wait for, a staged file is queued.
  env_.kick_uploads = nullptr;
  // The writer is still online; the missing callback alone makes the tool skip the wait and answer
  // "queued".
  EXPECT_EQ(AnswerOf(Add({{"issue", "KAV-1"}, {"content_base64", Base64("c")}}))["status"],
            "queued");
}

// The uploader marks the upload failed for good: the wait ends there, and the answer, a repeated
// call and issue_get all give the server's reason, online or not, beside the staged file, which
// is all there is of the attachment on this machine.
TEST_F(AttachmentAddTest, AnUploadRefusedForGoodIsAnsweredFailedWithTheServersReason) {
  writer_->SetOnline(true);
  env_.write_wait = 5s;
  const std::string reason = R"({"status":413,"code":"attachment_too_large"})";
  env_.kick_uploads = [&] {
    for (const replica::Upload& u : Staged()) {
      ASSERT_TRUE(store_->uploads().Failed(c_, u.id, reason, true));
    }
  };
  // The fixed key gives the repeated calls the same id, so they find the failed upload instead of
  // staging a new one.
  const Value args = {
      {"issue", "KAV-1"}, {"content_base64", Base64("a")}, {"idempotency_key", "k"}};
  const Value first = AnswerOf(Add(args));
  EXPECT_EQ(first["status"], "failed");
  EXPECT_EQ(first["attachment"].value("upload_error", Value()), reason);
  // Online, the outcome is read through the wait; offline, it is read once because the upload was
  // already there. Both must report the same failure.
  for (bool online : {true, false}) {
    writer_->SetOnline(online);
    const Value again = AnswerOf(Add(args));
    EXPECT_EQ(again["status"], "failed") << online;
    EXPECT_EQ(again["attachment"].value("upload_error", Value()), reason) << online;
  }
  const ToolResult got = Run("issue_get", R"({"issue":"KAV-1"})");
  ASSERT_FALSE(got.is_error) << got.text;
  const Value issue = Plain(*got.structured);
  ASSERT_EQ(issue["issue"]["attachments"].size(), 1u) << issue;
  EXPECT_EQ(issue["issue"]["attachments"][0].value("upload_error", Value()), reason);
  // The local path points at the staged copy in the outbox, which must outlive the refusal.
  const std::string staged =
      *replica::OutboxPath(dir_.path(), first["attachment"]["id"].get<std::string>());
  EXPECT_EQ(first["attachment"]["local_path"], staged);
  EXPECT_EQ(issue["issue"]["attachments"][0]["local_path"], staged);
  EXPECT_NE(got.text.find(staged + " ("), std::string::npos) << got.text;
  EXPECT_NE(got.text.find(": " + reason + ")\n"), std::string::npos) << got.text;
  // The failed record is kept, and the repeats added no second one.
  EXPECT_EQ(Staged().size(), 1u);
}

}  // namespace
}  // namespace kavro::tracktools
