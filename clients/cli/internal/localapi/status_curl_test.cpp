/*
 * Drives the app API over its Unix socket with the real curl program and checks what an ordinary
 * HTTP client gets to see. FollowEvents runs curl on the event stream, cuts its output into whole
 * frames and stops it once enough have come; FramesOf turns that text into event names, numbers
 * and JSON. The test follows the stream on a second thread while the main thread posts a note,
 * then reconnects with the hello's number and compares the replay with the live frames. The queue
 * is read last and must hold the same mutation.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "localapi/localapi_testutil.h"
#include "localapi/status_testutil.h"

namespace kavro::localapi {
namespace {

using base::json::Value;

// The frames of curl's output: "event id" of each, pings left out.
struct Frames {
  // The two lists run in step: heads[i] and data[i] come from the same frame.
  std::vector<std::string> heads;
  std::vector<Value> data;
};

// With -i curl prints the response head too, so only the body is split. The block "event: hello",
// "id: 7", "data: {}" gives the head "hello 7" and an empty object.
Frames FramesOf(const std::string& out) {
  Frames frames;
  for (const std::string& block : base::Split(BodyOf(out), "\n\n")) {
    std::string event, id, data;
    for (const std::string& line : base::Split(block, "\n")) {
      if (line.starts_with("event: ")) event = line.substr(7);
      if (line.starts_with("id: ")) id = line.substr(4);
      if (line.starts_with("data: ")) data = line.substr(6);
    }
    // Skips blocks without an event line: pings, and the empty piece after the last blank line.
    if (event.empty()) continue;
    frames.heads.push_back(event + " " + id);
    frames.data.push_back(Value::parse(data));
  }
  return frames;
}

// Follows the event stream with curl -N, which prints each frame as it arrives, until n whole
// frames came, then ends curl; those frames, and curl's output up to their end.
struct Followed {
  Frames frames;
  std::string out;
};
Followed FollowEvents(const std::string& socket, const std::vector<std::string>& args, size_t n) {
  std::vector<std::string> argv = {"curl", "-sS", "-i", "-N", "--unix-socket", socket};
  argv.insert(argv.end(), args.begin(), args.end());
  Followed got;
  std::string out;
  const auto until_n_frames = [&](std::string_view chunk) {
    out.append(chunk);
    // A chunk can end in the middle of a frame, so only the text up to the last blank line is
    // parsed and the rest waits for the next chunk. The +2 keeps that blank line in the output.
    if (const size_t whole = out.rfind("\n\n"); whole != std::string::npos) {
      got.out = out.substr(0, whole + 2);
      got.frames = FramesOf(got.out);
    }
    // Returning false ends curl, which would otherwise follow the stream without end.
    return got.frames.heads.size() < n;
  };
  // The timeout keeps a frame that never comes from hanging the test; callers check how many
  // frames they got.
  auto run = base::RunCommand({.argv = argv, .env = base::CurrentEnvironment()},
                              {.on_stdout = until_n_frames, .timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(run) << run.error().message;
  return got;
}

TEST(AppCurl, StatusEventsAndTheQueueAsCurlSeesThem) {
  AppRig rig;
  rig.SignIn(true, {.subject = "h"});
  const std::string auth = "Authorization: Bearer " + rig.key;
  const std::string socket = rig.served->Socket();

  base::RunResult status = Curl(socket, {"-H", auth, "http://app/v1/status"});
  EXPECT_NE(status.out.find("HTTP/1.1 200"), std::string::npos) << status.out;
  EXPECT_TRUE(Value::parse(BodyOf(status.out)).contains("daemon"));

  // curl -N follows the stream until the hello and the note's two events came; the note is
  // posted once it listens.
  auto following = std::async(std::launch::async, [&] {
    return FollowEvents(socket, {"-H", auth, "http://app/v1/events"}, 3);
  });
  // The stream is opened without a Last-Event-ID, so nothing older is replayed. A note posted
  // before the subscription exists would never show up in it.
  ASSERT_TRUE(WaitUntil([&] { return rig.store->bus().Subscribers() == 1; }));
  base::RunResult posted =
      Curl(socket, {"-H", auth, "-H", "Content-Type: application/json", "--data",
                    R"({"org_id":"o1","model":"memory_note","op":"insert",)"
                    R"("data":{"space_id":"s1","name":"Deploy","description":"d","body":"b"}})",
                    "http://app/v1/mutations"});
  EXPECT_NE(posted.out.find("HTTP/1.1 202"), std::string::npos) << posted.out;
  const Value state = Value::parse(BodyOf(posted.out));
  const std::string cmid = state["client_mutation_id"];
  const std::string note = state["id"];

  const Followed followed = following.get();
  const Frames& live = followed.frames;
  // At least three, not exactly: the last chunk may have carried more than one frame.
  ASSERT_GE(live.heads.size(), 3u) << followed.out;
  EXPECT_TRUE(live.heads[0].starts_with("hello "));
  // Skips the six characters of "hello " to leave the number.
  const std::string hello_id = live.heads[0].substr(6);
  std::vector<std::string> types;
  for (size_t i = 1; i < live.heads.size(); ++i) {
    types.push_back(live.heads[i].substr(0, live.heads[i].find(' ')));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"changes", "mutation"}));
  EXPECT_EQ(live.data[1]["items"], Value::parse(R"([{"org_id":"o1","model":"memory_note","id":")" +
                                                note + R"(","op":"upsert"}])"));
  EXPECT_EQ(live.data[2]["mutation"]["client_mutation_id"], cmid);

  // Reconnecting after the hello replays what followed it.
  const Frames replay =
      FollowEvents(socket, {"-H", auth, "-H", "Last-Event-ID: " + hello_id, "http://app/v1/events"},
                   3)
          .frames;
  ASSERT_EQ(replay.heads.size(), 3u);
  // The hello is left out of the comparison, as its number is the bus's current one and has moved
  // on since the first connection.
  EXPECT_EQ(std::vector<std::string>(replay.heads.begin() + 1, replay.heads.end()),
            std::vector<std::string>(live.heads.begin() + 1, live.heads.end()));

  const Value queue = Value::parse(BodyOf(Curl(socket, {"-H", auth, "http://app/v1/queue"}).out));
  ASSERT_EQ(queue["items"].size(), 1u);
  EXPECT_EQ(queue["items"][0]["client_mutation_id"], cmid);
  // The note was posted for the human and has not been sent, so it counts as the human's one
  // unsent mutation.
  EXPECT_EQ(queue["counts"]["human"]["unsent"], 1);
}

}  // namespace
}  // namespace kavro::localapi
