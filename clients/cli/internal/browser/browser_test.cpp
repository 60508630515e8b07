/*
 * Checks Open mostly with launchers that start nothing: Recorder notes each call, so a case can
 * compare the exact argument list or show that a refused address reached no launcher. The last
 * test runs SystemLauncher itself.
 */
#include "browser/browser.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/process.h"

namespace kavro::browser {
namespace {

struct Recorder {
  std::vector<std::vector<std::string>> calls;
  // The returned function keeps a pointer to this Recorder, so the Recorder must outlive it.
  Launcher launcher() {
    return [this](const std::string& program, const std::vector<std::string>& args) {
      std::vector<std::string> call{program};
      call.insert(call.end(), args.begin(), args.end());
      calls.push_back(call);
      return base::Status();
    };
  }
};

// Only the scheme changes case: HTTPS becomes https, while the host Kavro.Example and the path /A
// stay as written.
TEST(Browser, OpensWebAddressesWithTheSystemOpener) {
  struct Case {
    const char* address;
    const char* opened;
  } cases[] = {
      {"https://kavro.example/device?user_code=ABCD-EFGH",
       "https://kavro.example/device?user_code=ABCD-EFGH"},
      {"HTTPS://Kavro.Example/A", "https://Kavro.Example/A"},
      {"Http://localhost:8080", "http://localhost:8080"},
      {"http://user@[::1]:9/x#frag", "http://user@[::1]:9/x#frag"},
  };
  for (const Case& c : cases) {
    Recorder r;
    auto st = Open(c.address, r.launcher());
    ASSERT_TRUE(st) << c.address << ": " << st.error().message;
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0], (std::vector<std::string>{OpenerProgram(), c.opened}));
  }
#if defined(__APPLE__)
  EXPECT_EQ(OpenerProgram(), "open");
#else
  EXPECT_EQ(OpenerProgram(), "xdg-open");
#endif
}

// The cases fail at different checks: no colon, another scheme, an empty host, a port that is not
// digits, a space in the host, and a trailing newline.
TEST(Browser, RefusesEverythingButHttpWithAHost) {
  const char* refused[] = {
      "file:///etc/passwd",
      "mailto:a@b.c",
      "javascript:alert(1)",
      "https://",
      "https:///path",
      "https://user@/x",
      "//host/path",
      "kavro.example",
      "",
      "http://host:port/",
      "http://bad host/",
      "https://x/\n",
      "ftp://kavro.example",
      "-https://kavro.example",
  };
  for (const char* address : refused) {
    Recorder r;
    auto st = Open(address, r.launcher());
    ASSERT_FALSE(st) << address;
    EXPECT_EQ(st.error().message,
              "refusing to open " + base::Quote(address) + ": only http(s) URLs")
        << address;
    EXPECT_TRUE(r.calls.empty()) << address;
  }
}

TEST(Browser, LauncherFailureIsReturned) {
  // The launcher's error must come back unchanged, with no text added by Open.
  auto st = Open("https://kavro.example", [](const std::string&, const std::vector<std::string>&) {
    return base::Status(base::Fail("xdg-open: no such program on PATH"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "xdg-open: no such program on PATH");
}

TEST(Browser, SystemLauncherStartsWithoutWaiting) {
  // Real programs other than an opener: the launch path without opening a browser.
  EXPECT_TRUE(SystemLauncher("true", {"https://kavro.example"}));
  // A program that cannot be started must be reported by the call itself, as kStartFailed, and not
  // later by the background reaping.
  auto missing = SystemLauncher("kavro-no-such-opener", {"https://kavro.example"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::kStartFailed));
}

}  // namespace
}  // namespace kavro::browser
