// Fixtures shared by the tests of the agent tools: a replica in a temporary folder with an
// environment around it, and a writer whose answers a test sets. Their calls reach every agent
// tool, as the daemon's do.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "memtools/memtools.h"
#include "replica/store.h"
#include "replica/tx.h"
#include "testsupport/tempdir.h"
#include "toolrun/toolrun.h"
#include "tracktools/tracktools.h"

namespace kavro::toolrun::testutil {

// A writer that stores through the replica and reports the online state a test chooses.
class FakeWriter : public Writer {
 public:
  explicit FakeWriter(replica::Store& store) : store_(store) {}
  base::Result<replica::MutationState> Enqueue(const base::Cancel& c,
                                               replica::NewMutation m) override {
    return store_.outbox().Enqueue(c, std::move(m));
  }
  bool Online() override { return online; }
  Outcome Wait(const base::Cancel& c, std::string_view cmid) override { return {}; }

  bool online = false;

 private:
  replica::Store& store_;
};

// A server that answers the tools' direct requests from a table by path and records every
// request as "<path>?<query> org=<org>"; a path without an answer is unreachable (status 0).
class FakeServerAPI : public ServerAPI {
 public:
  tl::expected<base::json::Value, ServerFailure> GetJSON(const base::Cancel&, std::string_view path,
                                                         const web::Values& query,
                                                         std::string_view org) const override {
    requests.push_back(std::string(path) + "?" + query.Encode() + " org=" + std::string(org));
    return AnswerOf(path);
  }
  tl::expected<base::json::Value, ServerFailure> PostJSON(const base::Cancel&,
                                                          std::string_view path,
                                                          const base::json::Value& body,
                                                          std::string_view org) const override {
    requests.push_back("POST " + std::string(path) + " " + body.dump() +
                       " org=" + std::string(org));
    return AnswerOf(path);
  }

  std::map<std::string, tl::expected<base::json::Value, ServerFailure>> answers;
  mutable std::vector<std::string> requests;

 private:
  tl::expected<base::json::Value, ServerFailure> AnswerOf(std::string_view path) const {
    auto it = answers.find(std::string(path));
    if (it == answers.end()) {
      return tl::unexpected(ServerFailure{.message = "connection refused", .offline = true});
    }
    return it->second;
  }
};

// A replica in a temporary folder, the folder as the program's home, and an environment on it.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = replica::Open(dir_.Join("cache.db"), options_);
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
    env_.store = store_.get();
    env_.home = dir_.path();
  }

  // Stores the agent's scopes as the identity's JSON text.
  void SetScopes(const std::string& scopes_json) {
    auto st =
        store_->UpdateIdentity(c_, [&](replica::Identity& id) { id.agent_scopes = scopes_json; });
    ASSERT_TRUE(st) << st.error().message;
  }

  // Runs a tool among the memory and the tracker tools.
  static ToolResult Call(const base::Cancel& c, const Env& env, std::string_view tool,
                         std::string_view args) {
    static const Toolset* const kToolsets[] = {&memtools::Tools(), &tracktools::Tools()};
    return toolrun::Call(c, env, kToolsets, tool, args);
  }

  testsupport::TempDir dir_;
  base::Cancel c_;
  replica::Options options_;  // what the replica is opened with; set before SetUp
  std::unique_ptr<replica::Store> store_;
  Env env_;
};

// A replica of an account with two organisations and memory spaces: the personal space, "notes"
// in both organisations (an ambiguous slug) and "tools" in acme; this machine is "m1".
class MemoryTest : public ToolTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ToolTest::SetUp());
    ASSERT_TRUE(store_->UpdateIdentity(c_, [](replica::Identity& id) {
      id.account_id = "me";
      id.machine_id = "m1";
      id.machine_name = "laptop";
      id.personal_org_id = "oP";
    }));
    ASSERT_TRUE(store_->SetOrgs(c_, {{"oP", "me", "Me", "personal", "owner", false},
                                     {"oA", "acme", "Acme", "", "", false},
                                     {"oB", "beta", "Beta", "", "", false}}));
    Put("memory_space", "oP",
        R"({"id":"sP","slug":"home","name":"Home","kind":"personal","status":"active",)"
        R"("owner_account_id":"me"})");
    Put("memory_space", "oA", SpaceRow("sA", "notes", "Acme notes"));
    Put("memory_space", "oB", SpaceRow("sB", "notes", "Beta notes"));
    Put("memory_space", "oA", SpaceRow("sT", "tools", "Tools"));
  }

  static std::string SpaceRow(const std::string& id, const std::string& slug,
                              const std::string& name) {
    return R"({"id":")" + id + R"(","slug":")" + slug + R"(","name":")" + name +
           R"(","kind":"team","status":"active"})";
  }

  // Stores one server row of the organisation.
  void Put(const std::string& model, const std::string& org, const std::string& object) {
    PutAll(model, org, {object});
  }

  // Stores server rows of the organisation in one transaction.
  void PutAll(const std::string& model, const std::string& org,
              const std::vector<std::string>& objects) {
    auto st = store_->Update(c_, [&](replica::Tx& tx) -> base::Status {
      for (const std::string& object : objects) {
        auto parsed = base::json::Parse(object);
        if (!parsed) return base::Fail(parsed.error());
        if (auto put = tx.PutServerRow("agent", org, "memory:" + org, model, *parsed, 1); !put) {
          return put;
        }
      }
      return {};
    });
    ASSERT_TRUE(st) << st.error().message;
  }

  // Drops a row's server data, as a deletion on the server does.
  void Drop(const std::string& model, const std::string& org, const std::string& id) {
    auto st =
        store_->Update(c_, [&](replica::Tx& tx) { return tx.DeleteServerRow(org, model, id); });
    ASSERT_TRUE(st) << st.error().message;
  }

  // Binds a folder of this machine to a space.
  void BindFolder(const std::string& id, const std::string& org, const std::string& space,
                  const std::string& folder) {
    Put("memory_binding", org,
        R"({"id":")" + id + R"(","space_id":")" + space +
            R"(","kind":"folder","machine_id":"m1","pattern":")" + folder + R"("})");
  }

  replica::SpaceIndex Index() {
    auto index = store_->SpaceIndex(c_, {"agent"});
    EXPECT_TRUE(index) << index.error().message;
    return index ? std::move(*index) : replica::SpaceIndex({});
  }
};

}  // namespace kavro::toolrun::testutil
