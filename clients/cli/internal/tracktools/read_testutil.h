// The fixture of the tracker tool tests: an account with projects in two organisations, their
// workflow states, labels, milestones and members, and a helper that calls a tool.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "toolrun/toolrun_testutil.h"
#include "tracktools/tracktools.h"

namespace kavro::tracktools::testutil {

// Projects "app" of acme (key ABC, memory space "tools") and of beta (key SITE), the archived
// project "old" of acme, with the workflow, labels, milestones and members of acme/app.
class TrackerTest : public toolrun::testutil::MemoryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(toolrun::testutil::MemoryTest::SetUp());
    ASSERT_TRUE(store_->UpdateIdentity(c_, [](replica::Identity& id) { id.login = "ann"; }));
    Put("project", "oA",
        R"({"id":"pa","slug":"app","key":"ABC","name":"App","memory_space_id":"sT",)"
        R"("owner":{"login":"ann","name":"Ann"},"description":"The app.","target_date":"2026-06-01"})");
    Put("project", "oB", R"({"id":"pb","slug":"app","key":"SITE","name":"Site","state":"paused"})");
    Put("project", "oA",
        R"({"id":"px","slug":"old","key":"OLD","name":"Old things","archived_at":"2025-01-01"})");
    PutAll("workflow_state", "oA",
           {R"({"id":"s1","project_id":"pa","name":"Todo","category":"unstarted","position":1})",
            R"({"id":"s2","project_id":"pa","name":"Doing","category":"started","position":1})",
            R"({"id":"s3","project_id":"pa","name":"Done","category":"completed","position":1})",
            R"({"id":"s4","project_id":"pa","name":"Gone","category":"started","position":2,)"
            R"("archived_at":"2025-01-01"})"});
    PutAll("label", "oA",
           {R"({"id":"g1","project_id":"pa","name":"Area","is_group":true})",
            R"({"id":"l1","project_id":"pa","name":"ui","color":"red","parent_id":"g1"})",
            R"({"id":"l2","project_id":"pa","name":"api","color":"blue","archived_at":"x"})",
            R"({"id":"l3","project_id":"pa","name":"bug","color":"green"})"});
    PutAll(
        "milestone", "oA",
        {R"({"id":"m1","project_id":"pa","name":"v1","sort_order":1,"target_date":"2026-03-01"})",
         R"({"id":"m2","project_id":"pa","name":"v0","sort_order":0,"archived_at":"x"})"});
    PutAll("project_member", "oA",
           {R"({"id":"pm1","project_id":"pa","role":"member",)"
            R"("person":{"account_id":"u2","login":"bob","name":"Bob"}})",
            R"({"id":"pm2","project_id":"pa","role":"viewer","guest":true,)"
            R"("person":{"account_id":"u3","login":"eve","name":"Eve"}})"});
  }

  // Stores an issue of a project; extra members follow the fixed ones.
  void Issue(const std::string& org, const std::string& id, const std::string& project,
             const std::string& key, const std::string& extra = "") {
    Put("issue", org,
        R"({"id":")" + id + R"(","project_id":")" + project + R"(","key":")" + key + "\"" + extra +
            "}");
  }

  // The structured answer of a tool, or its error document.
  base::json::Value Answer(std::string_view tool, std::string_view args) {
    const ToolResult r = Call(c_, env_, tool, args);
    if (r.structured) return *r.structured;
    auto parsed = base::json::Parse(r.text);
    EXPECT_TRUE(parsed) << r.text;
    return parsed ? *parsed : base::json::Value();
  }
};

}  // namespace kavro::tracktools::testutil
