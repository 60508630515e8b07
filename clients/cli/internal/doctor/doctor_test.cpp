/*
 * Checks the diagnosis steps that need no running daemon, mostly with tables of inputs and
 * expected results. The largest table feeds hand-made service states to ServiceChecks and compares
 * the exact status and English text of the lines it adds. The other tests call small pure helpers
 * for ranking, hook file lists, command matching, text clipping and file markers. A changed
 * English message therefore fails here even when the logic is the same.
 */
#include "doctor/doctor.h"

#include <gtest/gtest.h>

#include "doctor/internal/steps.h"

namespace kavro::doctor {
namespace {

TEST(Worst, RanksStatuses) {
  // The cases cover an empty list, equal ranks and an unknown status. "bogus" ranks 0 like ok, so
  // it neither raises the result nor lowers an earlier fail.
  struct Case {
    std::vector<std::string> statuses;
    std::string want;
  } cases[] = {
      {{}, "ok"},
      {{"info", "ok", "info"}, "ok"},
      {{"ok", "warn", "info"}, "warn"},
      {{"warn", "fail", "warn"}, "fail"},
      {{"bogus", "info"}, "ok"},
      {{"fail", "bogus"}, "fail"},
  };
  for (const Case& c : cases) {
    std::vector<Check> checks;
    for (const std::string& s : c.statuses) checks.push_back({"x", s, ""});
    EXPECT_EQ(Worst(checks), c.want) << testing::PrintToString(c.statuses);
  }
}

// The part of a Check that differs between service cases; the id is verified in Lines and left out
// here.
struct Line {
  std::string status;
  std::string text;
  bool operator==(const Line&) const = default;
};

std::vector<Line> Lines(const std::vector<Check>& checks) {
  std::vector<Line> out;
  for (const Check& c : checks) {
    // EXPECT_EQ does not stop the test, so a wrong id is reported and the remaining lines are
    // still compared.
    EXPECT_EQ(c.id, "service");
    out.push_back({c.status, c.text});
  }
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Line. A
// failed comparison then prints readable text instead of raw bytes.
void PrintTo(const Line& l, std::ostream* os) { *os << l.status << ": " << l.text; }

TEST(ServiceChecks, FromStatus) {
  // Returns a fresh, fully healthy systemd service on each call, so a case states only how it
  // departs from that.
  auto running = [] {
    service::Status st;
    st.platform = "systemd";
    st.supported = true;
    st.name = "kavro.service";
    st.file = "/h/.config/systemd/user/kavro.service";
    st.installed = st.loaded = st.running = true;
    st.pid = 42;
    st.bin = "/usr/bin/kavro";
    st.bin_exists = true;
    st.log_dir = "/k/logs";
    return st;
  };
  struct Case {
    const char* name;
    service::StatusReport got;
    std::vector<Line> want;
    // The text expected in the service section of the report, which is separate from the line
    // shown to the user.
    std::string error;  // of the section
  };
  std::vector<Case> cases;
  {
    // The typed payload, not the message, selects this line. An unsupported platform is not
    // treated as a read error, so the section's error stays empty although r.error is set.
    service::StatusReport r;
    r.status.platform = "plan9";
    r.error = base::WithPayload("background service is not supported on plan9 yet",
                                service::UnsupportedError{"plan9"});
    cases.push_back(
        {"unsupported",
         r,
         {{"info", "Background service: not on plan9 yet (run kavro daemon run by hand)"}},
         ""});
  }
  {
    // The status itself looks healthy here, yet the plain error wins: the result is a single info
    // line and no ok.
    service::StatusReport r{running(), base::Error("systemctl --user show: exit 1: boom")};
    cases.push_back(
        {"unknown",
         r,
         {{"info",
           "Background service: cannot read its state: systemctl --user show: exit 1: boom"}},
         "systemctl --user show: exit 1: boom"});
  }
  {
    // The line quotes the short reason from the payload, while the section keeps the whole message
    // with the command in front.
    service::StatusReport r{
        service::Status{.platform = "systemd", .supported = true},
        base::WithPayload("systemctl --user show: exit 1: Failed to connect to bus",
                          service::NoUserSessionError{"Failed to connect to bus"})};
    cases.push_back({"no user session",
                     r,
                     {{"info",
                       "Background service: no systemd user session (Failed to connect to bus) — "
                       "run the daemon with kavro daemon run, or enable a session (sudo loginctl "
                       "enable-linger $USER)"}},
                     "systemctl --user show: exit 1: Failed to connect to bus"});
  }
  {
    // Three independent findings in one state give three lines in a fixed order: the failed
    // registration, the leftover file, then the approval. There is no ok line, although the
    // service is marked as running.
    service::StatusReport r{running(), std::nullopt};
    r.status.method = "legacy";
    r.status.login_item = service::LoginItem{
        .method = "app", .error = service::LoginItemError{"SMAppServiceErrorDomain", 1, "denied"}};
    r.status.legacy_file = "/h/Library/LaunchAgents/dev.kavro.daemon.plist";
    r.status.requires_approval = true;
    cases.push_back(
        {"app error, leftover file, approval",
         r,
         {{"info",
           "The app could not register the service with SMAppService (SMAppServiceErrorDomain 1: "
           "denied) — the service runs the old way (a LaunchAgent in ~/Library/LaunchAgents)"},
          {"warn",
           "An old service file is left over: /h/Library/LaunchAgents/dev.kavro.daemon.plist (from "
           "before SMAppService): kavro service uninstall removes it"},
          {"warn",
           "The background service is turned off in System Settings → General → Login Items: allow "
           "Kavro there (the app has an «Open Login Items» button), otherwise the daemon will not "
           "start"}},
         ""});
  }
  {
    // Supported but with nothing installed is info, not a warn, so it does not worsen the overall
    // status.
    service::StatusReport r{service::Status{.platform = "systemd", .supported = true},
                            std::nullopt};
    cases.push_back({"none",
                     r,
                     {{"info",
                       "Background service: not installed (kavro service install) — without it "
                       "there is no sync and no local MCP"}},
                     ""});
  }
  {
    // A missing program outranks the running flag, which is still true here, and it is the only
    // case in this table that expects fail.
    service::StatusReport r{running(), std::nullopt};
    r.status.bin_exists = false;
    cases.push_back({"missing program",
                     r,
                     {{"fail",
                       "The background service runs /usr/bin/kavro — the file is gone (was the app "
                       "moved or removed?): kavro service install"}},
                     ""});
  }
  {
    // The same healthy state with method "app" has its own wording, which names the app instead of
    // the unit.
    service::StatusReport r{running(), std::nullopt};
    r.status.method = "app";
    cases.push_back({"app running",
                     r,
                     {{"ok",
                       "Background service: registered by the Kavro app (SMAppService), running, "
                       "pid 42 (/usr/bin/kavro)"}},
                     ""});
    // The case above holds its own copy of r, so changing r here does not affect it.
    r.status.running = false;
    cases.push_back({"app stopped",
                     r,
                     {{"warn",
                       "The background service is registered by the Kavro app (SMAppService) but "
                       "not running — open the app or see the logs in /k/logs"}},
                     ""});
  }
  {
    // The three cases build on each other: healthy, then stopped, then also not loaded.
    service::StatusReport r{running(), std::nullopt};
    cases.push_back(
        {"ok",
         r,
         {{"ok", "Background service: systemd kavro.service, running, pid 42 (/usr/bin/kavro)"}},
         ""});
    r.status.running = false;
    cases.push_back({"stopped",
                     r,
                     {{"warn",
                       "The background service kavro.service is registered but not running — see "
                       "the logs in /k/logs"}},
                     ""});
    // running is still false from the case before, so this also shows that a missing registration
    // is reported ahead of a stopped service.
    r.status.loaded = false;
    cases.push_back({"not loaded",
                     r,
                     {{"warn",
                       "Background service: the file /h/.config/systemd/user/kavro.service exists "
                       "but the service is not registered: kavro service install"}},
                     ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected texts are English, so the language is set explicitly.
    Options opts{.lang = "en"};
    Diagnosis run(opts);
    ServiceChecks(run, c.got);
    EXPECT_EQ(Lines(run.report.checks), c.want);
    // The optional is dereferenced below, so a missing section must end the test here.
    ASSERT_TRUE(run.report.service);
    EXPECT_EQ(run.report.service->error, c.error);
    EXPECT_EQ(run.report.service->status.platform, c.got.status.platform);
  }
}

TEST(HookFiles, EachFileOnce) {
  EXPECT_EQ(HookFiles("/h", "/h/.codex", "/p"),
            (std::vector<std::string>{"/h/.claude/settings.json", "/h/.claude/settings.local.json",
                                      "/p/.claude/settings.json", "/p/.claude/settings.local.json",
                                      "/h/.codex/hooks.json"}));
  // The project equals the home folder, so its two files are not listed again, and the empty Codex
  // folder adds nothing.
  EXPECT_EQ(
      HookFiles("/h", "", "/h"),
      (std::vector<std::string>{"/h/.claude/settings.json", "/h/.claude/settings.local.json"}));
  EXPECT_EQ(HookFiles("", "", ""), std::vector<std::string>{});
}

TEST(MemorySyncHook, NeedsAMemoryWordAndASyncWord) {
  // One matching list is not enough: "git pull" has sync words only and "cp memory.md /tmp" a
  // memory word only. "MEMSYNC" passes alone, because in lower case it contains both "memsync" and
  // "sync".
  struct Case {
    std::string command;
    bool want;
  } cases[] = {
      {"rsync -a ~/.claude/projects/ /backup", true},
      {"git pull", false},
      {"/usr/local/bin/MEMSYNC", true},
      {"cp memory.md /tmp", false},
      {"cd ~/memories && git commit -am x", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MemorySyncHook(c.command), c.want) << c.command;
}

TEST(Clip, CountsCharacters) {
  EXPECT_EQ(Clip("abc", 3), "abc");
  EXPECT_EQ(Clip("abcd", 3), "abc…");
  // Each of these letters takes two bytes in UTF-8, so a limit counted in bytes would cut after
  // one and a half characters. The ellipsis comes on top of the limit.
  EXPECT_EQ(Clip("жжжж", 3), "жжж…");
  EXPECT_EQ(Display("/h", "/h"), "~");
  EXPECT_EQ(Display("/h/a/b", "/h"), "~/a/b");
  EXPECT_EQ(Display("/other", "/h"), "/other");
  // With no home folder known, the path is shown unchanged.
  EXPECT_EQ(Display("/h/a", ""), "/h/a");
}

TEST(HasOurParts, ByKind) {
  const std::string ours = R"({"mcpServers":{"kavro":{"command":"kavro","args":["mcp","serve"]}}})";
  // The Codex config passes on its hooks switch alone, without any command, and an unknown kind
  // passes even with empty bytes.
  struct Case {
    std::string kind, bytes;
    bool want;
  } cases[] = {
      {"agents-md", "x <!-- kavro:memory:start --> y", true},
      {"agents-md", "nothing", false},
      {"claude-mcp", ours, true},
      {"desktop-mcp", "{}", false},
      {"codex-config", "[features]\nhooks = true\n", true},
      {"codex-config", "", false},
      {"claude-settings",
       R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"kavro hook stop x y"}]}]}})",
       true},
      {"codex-hooks", R"({"hooks":{}})", false},
      {"something-else", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(HasOurParts(c.kind, c.bytes), c.want) << c.kind << c.bytes;
}

}  // namespace
}  // namespace kavro::doctor
