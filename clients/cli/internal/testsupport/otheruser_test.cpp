// Children under another user wherever this process keeps its temporary files: each test runs
// itself again as root with TMPDIR a folder only root may write, as some machines set it.
#include "testsupport/otheruser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/path.h"
#include "testsupport/rerun.h"

namespace kavro::testsupport {
namespace {

// Which part of a test this process plays; unset in the test as CTest starts it.
constexpr char kOtherUserStep[] = "KAVRO_OTHERUSER_TEST_STEP";

std::string Step() {
  const char* step = std::getenv(kOtherUserStep);
  return step ? step : "";
}

// Runs the current test again as root, with TMPDIR a folder that only root may write and the
// step given; expects it to pass.
void RerunUnderARootOnlyTmpdir(const std::string& step) {
  const TempDir root_only;
  ASSERT_EQ(::chmod(root_only.path().c_str(), 0755), 0);
  auto child =
      RerunCurrentTest({std::string(kOtherUserStep) + "=" + step, "TMPDIR=" + root_only.path()});
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(child->exit_code, 0) << child->out << child->err;
  EXPECT_NE(child->out.find("[  PASSED  ] 1 test"), std::string::npos) << child->out;
}

TEST(OtherUser, AChildMakesItsTemporaryFilesWhereTheUserMayWrite) {
  const std::string step = Step();
  if (step.empty()) {
    RerunUnderARootOnlyTmpdir("root");
  } else if (step == "root") {
    auto child = RerunCurrentTestAsNobody({std::string(kOtherUserStep) + "=nobody"});
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(child->exit_code, 0) << child->out << child->err;
    EXPECT_NE(child->out.find("[  PASSED  ] 1 test"), std::string::npos) << child->out;
  } else {
    EXPECT_EQ(::getuid(), kNobody);
    const TempDir t;
    t.Write("note.txt", "kept");
    EXPECT_EQ(t.Read("note.txt"), "kept");
  }
}

// A child left with a TMPDIR it may not write is told which folder refused it.
TEST(OtherUser, ATemporaryFolderThatCannotBeMadeIsNamed) {
  const std::string step = Step();
  if (step.empty()) {
    RerunUnderARootOnlyTmpdir("root");
    return;
  }
  if (step == "nobody") {
    try {
      const TempDir t;
      ADD_FAILURE() << "made " << t.path();
    } catch (const std::runtime_error& e) {
      std::printf("\n@@%s@@\n", e.what());
    }
    return;
  }
  const std::string root_only = std::getenv("TMPDIR");
  const OtherUser nobody;
  auto self = base::path::EvalSymlinks("/proc/self/exe");
  ASSERT_TRUE(self) << self.error().message;
  base::Command cmd =
      nobody.Wrap({{*self, "--gtest_filter=OtherUser.ATemporaryFolderThatCannotBeMadeIsNamed"},
                   base::BuildEnvironment(base::CurrentEnvironment(), std::nullopt,
                                          {{kOtherUserStep, "nobody"}}),
                   ""});
  // What a child run without a folder of its user's own had.
  std::erase_if(cmd.env, [](const std::string& entry) { return entry.starts_with("TMPDIR="); });
  cmd.env.push_back("TMPDIR=" + root_only);
  auto ran = base::RunCommand(cmd);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_NE(ran->out.find("@@make a temporary folder in " + root_only + ": permission denied@@"),
            std::string::npos)
      << ran->out << ran->err;
}

}  // namespace
}  // namespace kavro::testsupport
