// The fixture of tests that run the built `kavro daemon run` as a child against a fake server:
// a temporary HOME and KAVRO_HOME, the program, the fake server, and the daemon stopped with
// SIGTERM (and expected to exit 0) after each test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "daemon/daemon_testutil.h"
#include "fakeserver/fakeserver_testutil.h"
#include "testsupport/program.h"
#include "testsupport/tempdir.h"

namespace kavro::daemon::testutil {

class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = testsupport::KavroProgram();
    ASSERT_FALSE(program_.empty()) << "the built kavro was not found: set KAVRO_BINARY";
    fake_ = fakeserver::StartForTest();
    ASSERT_TRUE(fake_);
  }

  void TearDown() override {
    if (daemon_ && !daemon_->Exited()) {
      daemon_->Signal(SIGTERM);
      EXPECT_EQ(daemon_->Wait(), 0) << tmp_.Read("daemon.log");
    }
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"KAVRO_HOME=" + home_, "HOME=" + tmp_.path(), "KAVRO_LANG=en",
                                    "PATH=/usr/bin:/bin"};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      env.push_back(std::string("ASAN_OPTIONS=") + asan);
    }
    return env;
  }

  // Starts `kavro daemon run`, its output in daemon.log of the temporary folder.
  void StartDaemon() {
    daemon_ = std::make_unique<Child>(std::vector<std::string>{program_, "daemon", "run"}, Env(),
                                      tmp_.Join("daemon.log"));
  }

  testsupport::TempDir tmp_;
  const std::string home_ = tmp_.Join("home");
  std::string program_;
  std::unique_ptr<fakeserver::Server> fake_;
  std::unique_ptr<Child> daemon_;
};

}  // namespace kavro::daemon::testutil
