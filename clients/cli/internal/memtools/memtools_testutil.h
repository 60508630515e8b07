// Fixtures shared by the memtools tests: a replica in a temporary folder with an environment
// around it, and a writer whose answers a test sets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "memtools/memtools.h"
#include "replica/store.h"
#include "testsupport/tempdir.h"

namespace kavro::memtools::testutil {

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

// A replica in a temporary folder, the folder as the program's home, and an environment on it.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = replica::Open(dir_.Join("cache.db"));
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

  testsupport::TempDir dir_;
  base::Cancel c_;
  std::unique_ptr<replica::Store> store_;
  Env env_;
};

}  // namespace kavro::memtools::testutil
