// The fixture of the trackview tests: a replica in a temporary folder with a few organisations,
// and helpers that store tracker and memory rows in it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "replica/store.h"
#include "replica/tx.h"
#include "testsupport/tempdir.h"
#include "trackview/trackview.h"

namespace kavro::trackview::testutil {

// The value as compact JSON, members in their order.
inline std::string Compact(const base::json::Value& v) { return base::json::Marshal(v).value(); }

// A replica with the organisations acme, ACME and beta and a few projects in each.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = replica::Open(dir_.Join("cache.db"));
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
    ASSERT_TRUE(store_->UpdateIdentity(c_, [](replica::Identity& id) {
      id.account_id = "me";
      id.login = "ann";
    }));
    ASSERT_TRUE(store_->SetOrgs(c_, {{"oA", "acme", "Acme", "", "member", false},
                                     {"oC", "ACME", "Capital", "", "admin", false},
                                     {"oB", "beta", "Beta", "", "", true}}));
  }

  void Put(const std::string& model, const std::string& org, const std::string& object) {
    auto parsed = base::json::Parse(object);
    ASSERT_TRUE(parsed) << object;
    auto st = store_->Update(c_, [&](replica::Tx& tx) {
      return tx.PutServerRow("agent", org, "project:p", model, *parsed, 1);
    });
    ASSERT_TRUE(st) << st.error().message;
  }

  void Project(const std::string& org, const std::string& id, const std::string& slug,
               const std::string& key, const std::string& name, const std::string& extra = "") {
    Put("project", org,
        R"({"id":")" + id + R"(","slug":")" + slug + R"(","key":")" + key + R"(","name":")" + name +
            "\"" + extra + "}");
  }

  void Issue(const std::string& org, const std::string& id, const std::string& project,
             const std::string& key, const std::string& extra = "") {
    Put("issue", org,
        R"({"id":")" + id + R"(","project_id":")" + project + R"(","key":")" + key + "\"" + extra +
            "}");
  }

  Snapshot Load() {
    auto s = trackview::Load(c_, *store_);
    EXPECT_TRUE(s) << s.error().message;
    return std::move(*s);
  }

  // The project's qualified name, or the error's text.
  static std::string Named(const base::Result<const trackview::Project*>& r) {
    return r ? (*r)->Qualified() : r.error().message;
  }
  static std::string Named(const base::Result<const trackview::Issue*>& r) {
    return r ? (*r)->ID() : r.error().message;
  }

  testsupport::TempDir dir_;
  base::Cancel c_;
  std::unique_ptr<replica::Store> store_;
};

}  // namespace kavro::trackview::testutil
