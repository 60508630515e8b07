// `memory bind` end to end through Execute, in a private home folder whose working folder is a git
// repository: the refusals, the cache-only binding, and the queued one, directly in the replica
// or through a peer on the daemon's socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fd.h"
#include "base/json.h"
#include "base/process.h"
#include "cache/cache.h"
#include "cli/execute_testutil.h"
#include "replica/store.h"
#include "replica/tx.h"
#include "testsupport/program.h"
#include "testsupport/tempdir.h"

namespace kavro::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

using testutil::Ran;

// A peer on the daemon's socket for one connection: it records the request line and answers it
// with `answer`, or, when `answer` is empty, closes the connection without answering, as a daemon
// that took the request and never answered it looks once the caller's wait is over.
class SocketPeer {
 public:
  SocketPeer(const std::string& path, std::string answer) : answer_(std::move(answer)) {
    listener_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    serving_ = std::thread([this] { Serve(); });
  }
  ~SocketPeer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    serving_.join();
  }
  // The request line read, without its newline; waits for it up to a minute.
  std::string Request() {
    auto got = request_.get_future();
    if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "";
    return got.get();
  }

 private:
  void Serve() {
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    std::string line;
    char c;
    while (::read(conn.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    request_.set_value(line);
    if (answer_.empty()) return;
    std::string out = answer_ + "\n";
    EXPECT_EQ(::write(conn.get(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
  }

  std::string answer_;
  base::UniqueFd listener_;
  std::promise<std::string> request_;
  std::thread serving_;
};

class MemoryBind : public ::testing::Test {
 protected:
  MemoryBind() {
    fs::create_directories(tmp_.Join("home"));
    fs::create_directories(Home());
    GitRepo(Work(), "git@github.com:me/proj.git");
    GitRepo(tmp_.Join("home/secret"), "https://github.com/acme/secret.git");
  }

  static void GitRepo(const std::string& dir, const std::string& remote) {
    fs::create_directories(dir);
    for (std::vector<std::string> argv : {std::vector<std::string>{"git", "init", "-q", dir},
                                          {"git", "-C", dir, "remote", "add", "origin", remote}}) {
      base::Command cmd;
      cmd.argv = argv;
      auto res = base::RunCommand(cmd);
      ASSERT_TRUE(res && res->exit_code == 0) << argv[1];
    }
  }

  Ran Run(const std::vector<std::string>& args, const std::string& wd = "") {
    std::vector<std::string> all = {"memory", "bind"};
    all.insert(all.end(), args.begin(), args.end());
    return testutil::Execute(all,
                             {{"HOME", tmp_.Join("home")},
                              {"KAVRO_HOME", Home()},
                              {"KAVRO_LANG", "en"},
                              {"PATH", testutil::ProcessPath()}},
                             wd.empty() ? Work() : wd);
  }

  // The built program as a child process in the working repository: gitinfo reads relative
  // folders from the process's own working folder.
  Ran RunChild(const std::vector<std::string>& args) {
    base::Command cmd;
    cmd.argv = {testsupport::KavroProgram(), "memory", "bind"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = {"HOME=" + tmp_.Join("home"), "KAVRO_HOME=" + Home(), "KAVRO_LANG=en",
               "PATH=" + testutil::ProcessPath()};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      cmd.env.push_back(std::string("ASAN_OPTIONS=") + asan);
    }
    cmd.dir = Work();
    auto res = base::RunCommand(cmd);
    if (!res) return {-1, "", res.error().message};
    return {res->exit_code, res->out, res->err};
  }

  std::string Home() const { return tmp_.Join("kavro"); }
  std::string Work() const { return tmp_.Join("work"); }
  std::string Db() const { return Home() + "/cache.db"; }

  // A replica with the spaces acme/notes, beta/notes and acme/proj, on a machine with an id
  // unless `machine` is false.
  void Replica(bool machine = true) {
    auto opened = replica::Open(Db());
    ASSERT_TRUE(opened) << opened.error().message;
    replica::Store& store = **opened;
    const base::Cancel c;
    ASSERT_TRUE(store.UpdateIdentity(c, [&](replica::Identity& id) {
      id.account_id = "me";
      if (machine) id.machine_id = "m1";
    }));
    ASSERT_TRUE(store.SetOrgs(
        c, {{"oA", "acme", "Acme", "", "", false}, {"oB", "beta", "Beta", "", "", false}}));
    auto st = store.Update(c, [](replica::Tx& tx) -> base::Status {
      for (const auto& [org, id, slug] :
           {std::tuple{"oA", "sA", "notes"}, std::tuple{"oB", "sB", "notes"},
            std::tuple{"oA", "sP", "proj"}}) {
        auto row = base::json::Value::object();
        row["id"] = id;
        row["slug"] = slug;
        row["kind"] = "team";
        row["status"] = "active";
        if (auto s = tx.PutServerRow("agent", org, "memory:x", "memory_space", row, 1); !s) {
          return s;
        }
      }
      return base::Status{};
    });
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_TRUE(store.Close());
  }

  // The queued mutations as "org model op data state", in order.
  std::vector<std::string> Queue() {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(Db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT principal || ' ' || org_id || ' ' || model || ' ' || op "
                                 "|| ' ' || via || ' ' || data || ' ' || state FROM queue "
                                 "ORDER BY seq",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  // The bindings of the notes cache as "kind key space".
  std::vector<std::string> CacheBindings() {
    std::vector<std::string> out;
    auto db = cache::OpenRead(Db());
    if (!db) return {"no cache: " + db.error().message};
    auto bindings = db->Bindings(base::Cancel());
    EXPECT_TRUE(bindings);
    for (const cache::Binding& b : *bindings) out.push_back(b.kind + " " + b.key + " " + b.space);
    (void)db->Close();
    return out;
  }

  testsupport::TempDir tmp_;
};

// Refusals before anything is written: each names what it refuses, and no cache comes into being.
TEST_F(MemoryBind, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::string config;  // config.toml; empty for none
    std::vector<std::string> args;
    std::string wd;  // relative to the temporary folder; empty: the working repository
    std::string err;
  };
  const std::string local = tmp_.Join("elsewhere");
  const std::vector<Case> cases = {
      {"both flags",
       "",
       {"s", "--remote", "nonsense", "--folder", "/tmp"},
       "",
       "use --remote or --folder, not both"},
      {"a local path as a remote",
       "",
       {"s", "--remote", local},
       "",
       "not a git remote address: " + local},
      {"a remote rule, named by its label",
       "protected_remotes = [\"github.com/me/proj\"]\n",
       {"s", "--remote", "https://github.com/me/proj"},
       "home",
       "refused: remote github.com/me/proj is the repository of the protected folder "
       "github.com/me/proj"},
      {"a repository in a protected folder, named as configured",
       "protected_paths = [\"~/secret\"]\n",
       {"s", "--remote", "git@github.com:acme/secret.git"},
       "",
       "refused: remote github.com/acme/secret is the repository of the protected folder "
       "~/secret"},
      {"a protected working folder, even with --remote",
       "protected_paths = [\"~/secret\"]\n",
       {"s", "--remote", "git@github.com:other/x.git"},
       "home/secret",
       "protected folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Home() + "/config.toml");
    if (!c.config.empty()) tmp_.Write("kavro/config.toml", c.config);
    Ran r = Run(c.args, c.wd.empty() ? "" : tmp_.Join(c.wd));
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(Db()));
  }
}

// Without a replica the binding is kept in the cache, which the command creates; the working
// repository's own remote is accepted while a remote rule names another repository.
TEST_F(MemoryBind, WithoutReplicaTheBindingStaysInTheCache) {
  ASSERT_FALSE(testsupport::KavroProgram().empty()) << "the built kavro was not found";
  tmp_.Write("kavro/config.toml", "protected_remotes = [\"github.com/acme/secret\"]\n");
  Ran remote = RunChild({"team", "--remote", "git@github.com:Me/Proj.git"});
  EXPECT_EQ(remote.code, 0) << remote.err;
  EXPECT_EQ(remote.out,
            "Bound: remote github.com/me/proj → team\nThe space is not in the replica (not signed "
            "in or not synced yet): the binding is only in this machine's cache.\n");

  fs::create_directories(tmp_.Join("link-target/sub"));
  fs::create_directory_symlink(tmp_.Join("link-target"), tmp_.Join("link"));
  Ran folder = Run({"team", "--folder", tmp_.Join("link") + "/sub/"});
  EXPECT_EQ(folder.code, 0) << folder.err;
  EXPECT_THAT(folder.out, HasSubstr("Bound: folder " + tmp_.Join("link-target/sub") + " → team\n"));
  EXPECT_THAT(CacheBindings(), ElementsAre("folder " + tmp_.Join("link-target/sub") + " team",
                                           "remote github.com/me/proj team"));
}

// A known space queues a mutation; the cases where the replica cannot take it fall back to the
// cache, and an ambiguous space fails.
TEST_F(MemoryBind, KnownSpacesAreQueuedDirectlyWithoutADaemon) {
  ASSERT_NO_FATAL_FAILURE(Replica());
  Ran remote = Run({"acme/notes", "--remote", "git@github.com:me/proj.git"});
  EXPECT_EQ(remote.code, 0) << remote.err;
  EXPECT_EQ(remote.out,
            "Bound: remote github.com/me/proj → acme/notes\nThe binding goes to the server "
            "through the daemon queue (now: pending); every machine of the space gets a git "
            "remote binding.\n");
  Ran folder = Run({"proj"});
  EXPECT_EQ(folder.code, 0) << folder.err;
  EXPECT_THAT(
      Queue(),
      ElementsAre(
          R"(agent oA memory_binding insert cli {"space_id":"sA","pattern":"github.com/me/proj","kind":"git_remote"} pending)",
          R"(agent oA memory_binding insert cli {"space_id":"sP","pattern":")" + Work() +
              R"(","kind":"folder","machine_id":"m1"} pending)"));

  // The replica's projection carries the queued bindings into the cache.
  EXPECT_THAT(CacheBindings(),
              ElementsAre("folder " + Work() + " proj", "remote github.com/me/proj acme/notes"));
  Ran ambiguous = Run({"notes", "--remote", "git@github.com:me/proj.git"});
  EXPECT_EQ(ambiguous.code, 1);
  EXPECT_THAT(ambiguous.err, HasSubstr("ambiguous space: acme/notes, beta/notes"));
  Ran unknown = Run({"nowhere", "--remote", "git@github.com:me/proj.git"});
  EXPECT_EQ(unknown.code, 0) << unknown.err;
  EXPECT_THAT(unknown.out, EndsWith("the binding is only in this machine's cache.\n"));
  EXPECT_EQ(Queue().size(), 2u);
  EXPECT_THAT(CacheBindings(),
              ElementsAre("folder " + Work() + " proj", "remote github.com/me/proj nowhere"));
}

TEST_F(MemoryBind, AFolderWithoutMachineIdStaysInTheCache) {
  ASSERT_NO_FATAL_FAILURE(Replica(false));
  Ran r = Run({"proj"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, EndsWith("the binding is only in this machine's cache.\n"));
  EXPECT_THAT(Queue(), IsEmpty());
}

// The daemon's socket: an answer with a mutation is the queued state and nothing is queued
// directly; a refusal falls back to the direct queue, except the one of a daemon whose replica
// waits for the copy of a new sign-in, which fails and queues nothing; a request taken but never
// answered fails and queues nothing.
TEST_F(MemoryBind, TheDaemonQueuesOrTheBindingIsNotQueuedTwice) {
  ASSERT_NO_FATAL_FAILURE(Replica());
  const std::string socket = Home() + "/kavrod.sock";
  {
    SocketPeer daemon(socket, R"({"ok":true,"mutation":{"state":"applied"}})");
    Ran r = Run({"acme/notes", "--remote", "git@github.com:me/proj.git"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("(now: applied)"));
    auto request = base::json::Value::parse(daemon.Request());
    EXPECT_EQ(request["op"], "enqueue");
    EXPECT_EQ(request["enqueue"].dump(),
              R"({"org_id":"oA","model":"memory_binding","op":"insert",)"
              R"("data":{"space_id":"sA","pattern":"github.com/me/proj","kind":"git_remote"},)"
              R"("via":"cli","wait_ms":3000})");
    EXPECT_THAT(Queue(), IsEmpty());
  }
  fs::remove(socket);
  {
    SocketPeer daemon(socket, R"({"ok":false,"code":"no_sync","error":"no sync"})");
    Ran r = Run({"acme/notes", "--remote", "git@github.com:me/proj.git"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("(now: pending)"));
    EXPECT_EQ(Queue().size(), 1u);
  }
  fs::remove(socket);
  {
    SocketPeer daemon(socket, R"({"ok":false,"code":"sign_in_pending","error":"not yet"})");
    Ran r = Run({"acme/notes", "--remote", "git@github.com:me/proj.git"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("nothing was bound: the copy of the account just signed in is "
                                 "not on this machine yet"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Queue().size(), 1u);
  }
  fs::remove(socket);
  {
    SocketPeer daemon(socket, "");
    Ran r = Run({"acme/notes", "--remote", "git@github.com:me/proj.git"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("the daemon took the binding but did not confirm it"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Queue().size(), 1u);
  }
}

}  // namespace
}  // namespace kavro::cli
