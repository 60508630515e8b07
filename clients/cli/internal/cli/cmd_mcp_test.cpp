// `kavro mcp serve` as the AI client starts it, run by a user that may make no more threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "testsupport/otheruser.h"
#include "testsupport/program.h"
#include "testsupport/tempdir.h"

namespace kavro::cli {
namespace {

// A tool call that finds no thread is answered with an error of its own, and the server reads
// on: the process's limit on tasks is lowered to the one task its user already has before the
// program starts, so no thread of it can be made (the signal catcher's included).
TEST(MCPServeTest, ACallWithoutAThreadIsAnsweredAnErrorAndServingGoesOn) {
  const std::string program = testsupport::KavroProgram();
  ASSERT_FALSE(program.empty()) << "the built kavro was not found: set KAVRO_BINARY";
  testsupport::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  // A user of its own, so that this program is its only task.
  const testsupport::OtherUser user(40000 + static_cast<uid_t>(::getpid() % 20000));
  const std::string home = tmp.Join("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::chown(home.c_str(), user.uid(), user.uid()), 0);

  // The leak check at the end needs a thread of its own.
  const base::Command cmd = user.Wrap(
      {{"/bin/sh", "-c", "/usr/bin/prlimit --pid $$ --nproc=1: && exec \"$0\" mcp serve", program},
       {"KAVRO_HOME=" + home, "HOME=" + tmp.path(), "KAVRO_LANG=en", "PATH=/usr/bin:/bin",
        "ASAN_OPTIONS=detect_leaks=0"},
       ""});
  base::RunOptions options;
  options.input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"memory_search",)"
      R"("arguments":{"query":"x"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
      "\n";
  auto ran = base::RunCommand(cmd, options);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 0) << ran->err;
  EXPECT_NE(ran->out.find(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"tool call )"
                          R"(not started: start thread mcp-call: resource temporarily )"
                          R"(unavailable"}})"),
            std::string::npos)
      << ran->out << ran->err;
  EXPECT_NE(ran->out.find(R"({"jsonrpc":"2.0","id":3,"result":{}})"), std::string::npos)
      << ran->out;
}

}  // namespace
}  // namespace kavro::cli
