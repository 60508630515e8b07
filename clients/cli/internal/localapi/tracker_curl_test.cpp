/*
 * Drives the app's API with the curl program over its socket, to show that the routes work for a
 * plain HTTP client that sends the key as a bearer token. One signed-in rig serves three requests
 * in turn: the filtered list, open-in-session, and the queue, which must hold what the second
 * request wrote.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "localapi/tracker_testutil.h"

namespace kavro::localapi {
namespace {

using base::json::Value;

TEST(AppCurl, TheIssueListAndOpenInSessionAsCurlSeesThem) {
  TrackerRig t;
  t.SignInPerson();
  t.SetMachine("m1");
  const std::string auth = "Authorization: Bearer " + t.rig.key;
  const std::string socket = t.rig.served->Socket();

  // With -G curl puts the encoded pairs into the query of a GET. View v1 keeps i2 and i3, and the
  // filter then drops APP-2, leaving i3.
  base::RunResult listed =
      Curl(socket, {"-G", "-H", auth, "--data-urlencode", "project_id=acme/app", "--data-urlencode",
                    "view_id=v1", "--data-urlencode", "filter=-key:APP-2", "http://app/v1/issues"});
  EXPECT_NE(listed.out.find("HTTP/1.1 200"), std::string::npos) << listed.out;
  const Value list = Value::parse(BodyOf(listed.out));
  EXPECT_EQ(ItemIDs(list), std::vector<std::string>{"i3"});
  EXPECT_TRUE(list["next_cursor"].is_null());

  base::RunResult opened =
      Curl(socket, {"-H", auth, "-H", "Content-Type: application/json", "--data",
                    R"({"client":"claude-code"})", "http://app/v1/issues/i1/open-in-session"});
  EXPECT_NE(opened.out.find("HTTP/1.1 200"), std::string::npos) << opened.out;
  const Value answer = Value::parse(BodyOf(opened.out));
  EXPECT_EQ(answer["state_changed"], true);

  // The handler queues the issue's move before the work session, hence items 0 and 1.
  const Value queue = Value::parse(BodyOf(Curl(socket, {"-H", auth, "http://app/v1/queue"}).out));
  ASSERT_EQ(queue["items"].size(), 2u) << queue.dump();
  EXPECT_EQ(queue["items"][0]["client_mutation_id"], answer["mutation"]["client_mutation_id"]);
  EXPECT_EQ(queue["items"][0]["model"], "issue");
  EXPECT_EQ(queue["items"][1]["model"], "work_session");
  EXPECT_EQ(queue["items"][1]["id"], answer["work_session_id"]);
  EXPECT_EQ(queue["counts"]["human"]["unsent"], 2);
}

}  // namespace
}  // namespace kavro::localapi
