/*
 * Checks the issue view from the text scan up to the finished JSON. A table of texts pins down
 * which keys MentionedKeys finds. A fixture then fills a replica with one richly connected issue,
 * loads a snapshot and compares the whole view with a golden text, so a change in any field, order
 * or default shows up there. The last test uses the bare base fixture for issues that lack a key,
 * a project or a listed organization. Rows have to be put before Load, since the view is built
 * from the snapshot it returns.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "trackview/trackview.h"
#include "trackview/trackview_testutil.h"

namespace kavro::trackview {
namespace {

using testutil::Compact;
using testutil::SnapshotTest;

// The cases take code first: inline code, a fence of backticks, an indented fence of tildes with a
// language, and a lone backtick that hides ABC-1 but not the next line. Then come near misses: a
// number that is zero or starts with zero, one letter, six letters, lower case, ten digits, and a
// letter touching either end. Last are nine digits, the longest number allowed, with punctuation
// around the keys, and an empty text.
TEST(MentionedKeys, OnlyKeysOutsideCodeCountOnceInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"See ABC-12, then `ABC-13` and\n```\nABC-14\n```\nafter ABC-15 and ABC-12",
       {"ABC-12", "ABC-15"}},
      {"  ~~~ go\nABC-1\n ~~~\nWEB-2", {"WEB-2"}},
      {"`open code ABC-1\nnext line ABC-2 `ABC-3` ABC-4", {"ABC-2", "ABC-4"}},
      {"ABC-0 A-1 ABCDEF-1 abc-1 ABC-01 ABC-1234567890 xABC-1 ABC-1x", {}},
      {"(ABC-123456789) WEB-7.", {"ABC-123456789", "WEB-7"}},
      {"", {}},
  };
  // The text is printed on a failure, as the cases have no names.
  for (const Case& tc : cases) EXPECT_EQ(MentionedKeys(tc.text), tc.want) << tc.text;
}

// An issue with everything the view shows: a pending upload beside its attachment rows,
// threaded comments with reactions, keys mentioned in its description and comments, relations,
// activity, work sessions and reminders.
class IssueViewTest : public SnapshotTest {
 protected:
  // The rows are put in an order that differs from the expected one wherever the view sorts by
  // time, so that a sort left out would show.
  void SetUp() override {
    SnapshotTest::SetUp();
    Project("oA", "pa", "app", "ABC", "App");
    // The same key as the project above, in another organization, which lets two issues share the
    // key ABC-5.
    Project("oB", "pb", "other", "ABC", "Other");
    Put("workflow_state", "oA",
        R"({"id":"s1","project_id":"pa","name":"Doing","category":"started","color":"#00f"})");
    // Has no color, unlike s1, so the golden text shows the default, #8a8f98, for it.
    Put("workflow_state", "oA",
        R"({"id":"s2","project_id":"pa","name":"Done","category":"completed"})");
    Put("label", "oA", R"({"id":"l1","project_id":"pa","name":"bug"})");
    Put("milestone", "oA", R"({"id":"m1","project_id":"pa","name":"M1"})");
    // The label "gone" does not exist and must vanish from the labels. Of the keys in the
    // description just ABC-2 earns a chip: ABC-3 is in inline code, ABC-4 in a fence, and XYZ-9
    // names no issue.
    Issue("oA", "i1", "pa", "ABC-1",
          R"(,"number":1,"title":"Fix login","state_id":"s1","label_ids":["gone","l1"],)"
          R"("milestone_id":"m1","parent_id":"i9",)"
          R"("description":"Needs ABC-2 and `ABC-3`.\n```\nABC-4\n```\nNot XYZ-9.")");
    // Meets i1 in four ways: as its child, as an issue that mentions it, as the target of a
    // relation and as a key in its text.
    Issue("oA", "i2", "pa", "ABC-2",
          R"(,"number":2,"title":"Sub","state_id":"s2","parent_id":"i1",)"
          R"("mentioned_issue_ids":["i1"])");
    // Archived, yet still expected under mentioned_in. It has no state_id, so its brief shows the
    // default state: category unstarted, with empty id and name.
    Issue("oA", "i3", "pa", "ABC-3",
          R"(,"number":3,"title":"Old","archived_at":"2026-01-01",)"
          R"("mentioned_issue_ids":["i1"])");
    // This issue and the next have the same key in different organizations, so ABC-5 in a comment
    // is ambiguous and gets no chip.
    Issue("oA", "i5", "pa", "ABC-5", R"(,"number":5,"title":"Twin")");
    Issue("oB", "i6", "pb", "ABC-5", R"(,"number":5,"title":"Twin elsewhere")");
    Issue("oA", "i9", "pa", "ABC-9", R"(,"number":9,"title":"Epic","state_id":"s1")");
    Put("issue_relation", "oA",
        R"({"id":"r1","issue_id":"i1","type":"blocks","related_issue_id":"i2","inverse_id":"r2"})");
    // No issue has the id "hidden", so this relation is expected with a null "related" and its row
    // intact.
    Put("issue_relation", "oA",
        R"({"id":"r3","issue_id":"i1","type":"relates","related_issue_id":"hidden"})");
    Put("issue_link", "oA", R"({"id":"k1","issue_id":"i1","url":"https://x.test","kind":"web"})");
    // Put before a2 but two hours later by its time, so it has to come after it. The upload at
    // 09:00 falls between the two.
    Put("attachment", "oA",
        R"({"id":"a1","issue_id":"i1","name":"shot.png","created_at":"2026-01-01T10:00:00Z"})");
    Put("attachment", "oA",
        R"({"id":"a2","issue_id":"i1","name":"log.txt","created_at":"2026-01-01T08:00:00Z"})");
    // The comments are put latest first. This one answers cB, itself a reply to cA, so it has no
    // place under a top-level comment and is expected at the end.
    Put("comment", "oA",
        R"({"id":"cD","issue_id":"i1","parent_id":"cB","body":"D",)"
        R"("created_at":"2026-01-01T10:06:00Z"})");
    Put("comment", "oA",
        R"({"id":"cB","issue_id":"i1","parent_id":"cA","body":"B",)"
        R"("created_at":"2026-01-01T10:05:00Z"})");
    // Names three keys: ABC-5 is ambiguous, ABC-9 is new, and ABC-2 was already in the
    // description, which must not give a second chip. Although earlier than cB, it comes after it,
    // because cB stays with its parent.
    Put("comment", "oA",
        R"({"id":"cC","issue_id":"i1","body":"C names ABC-5 and ABC-9 and ABC-2",)"
        R"("created_at":"2026-01-01T10:02:00Z"})");
    Put("comment", "oA",
        R"({"id":"cA","issue_id":"i1","body":"A","created_at":"2026-01-01T10:00:00Z"})");
    // One reaction on a comment and one on the issue, to see that each lands in its own list.
    Put("reaction", "oA", R"({"id":"x1","issue_id":"i1","comment_id":"cA","emoji":"+1"})");
    Put("reaction", "oA", R"({"id":"x2","issue_id":"i1","emoji":"eyes"})");
    // v2 and v1 have the same time and are put in this order, so v2 must stay ahead of v1, with
    // the earlier v3 before both.
    Put("issue_activity", "oA", R"({"id":"v2","issue_id":"i1","created_at":"2026-01-02"})");
    Put("issue_activity", "oA", R"({"id":"v3","issue_id":"i1","created_at":"2026-01-01"})");
    Put("issue_activity", "oA", R"({"id":"v1","issue_id":"i1","created_at":"2026-01-02"})");
    // Put oldest first and expected newest first: w2, then w1.
    Put("work_session", "oA", R"({"id":"w1","issue_id":"i1","created_at":"2026-01-01"})");
    Put("work_session", "oA", R"({"id":"w2","issue_id":"i1","created_at":"2026-01-03"})");
    // Another account's reminder comes first, so taking the first one found without looking at its
    // account would fail.
    Put("reminder", "oA", R"({"id":"m-other","issue_id":"i1","account_id":"other"})");
    Put("reminder", "oA", R"({"id":"m-mine","issue_id":"i1","account_id":"me"})");
    Put("subscription", "oA",
        R"({"id":"sub","issue_id":"i1","account_id":"me","subscribed":true})");
  }

  // The upload of a1 (already a row), one of i1 waiting, one of another issue.
  std::vector<replica::Upload> Uploads() const {
    // Sets no state, and the golden text has no upload_error for it. The agent principal shows up
    // as the type of display_author, while created_by is the person signed in.
    replica::Upload waiting{.id = "u1",
                            .org_id = "oA",
                            .issue_id = "i1",
                            .name = "draft.pdf",
                            .sha256 = "abc123",
                            .content_type = "application/pdf",
                            .size = 42,
                            .principal = "agent",
                            .via = "mcp",
                            .created_at = "2026-01-01T09:00:00.000000Z"};
    replica::Upload sent = waiting, elsewhere = waiting;
    // The id of an attachment row that exists, so this upload must not add a second entry for a1.
    sent.id = "a1";
    elsewhere.id = "u2";
    // Belongs to i2 and must stay out of the view of i1.
    elsewhere.issue_id = "i2";
    return {sent, waiting, elsewhere};
  }
};

TEST_F(IssueViewTest, Golden) {
  const Snapshot s = Load();
  // Answers yes for a1 under its own name alone, so a1 is expected as "cached" and a2 as "remote".
  // It also shows that both the id and the name reach the test.
  const CachedTest cached = [](std::string_view id, std::string_view name) {
    return id == "a1" && name == "shot.png";
  };
  const base::json::Value view = IssueView(s, *s.IssueByID("i1"), Uploads(), cached);
  // Compared as text, so the order of keys counts as well as their values: "local", for one,
  // prints state, pending and mutations in that order. A field added to the view, or to one of the
  // briefs inside it, has to be added here too.
  EXPECT_EQ(base::json::Marshal(view, {.indent = true}).value(), R"json({
  "activity": [
    {
      "created_at": "2026-01-01",
      "id": "v3",
      "issue_id": "i1"
    },
    {
      "created_at": "2026-01-02",
      "id": "v2",
      "issue_id": "i1"
    },
    {
      "created_at": "2026-01-02",
      "id": "v1",
      "issue_id": "i1"
    }
  ],
  "attachments": [
    {
      "file": "remote",
      "local": {
        "state": "synced",
        "pending": false,
        "mutations": []
      },
      "row": {
        "created_at": "2026-01-01T08:00:00Z",
        "id": "a2",
        "issue_id": "i1",
        "name": "log.txt"
      }
    },
    {
      "file": "pending_upload",
      "local": {
        "state": "pending_insert",
        "pending": true,
        "mutations": []
      },
      "row": {
        "comment_id": null,
        "content_type": "application/pdf",
        "created_at": "2026-01-01T09:00:00.000000Z",
        "created_by": {
          "account_id": "me",
          "login": "ann",
          "name": ""
        },
        "display_author": {
          "id": "00000000-0000-0000-0000-000000000000",
          "type": "agent"
        },
        "height": null,
        "id": "u1",
        "issue_id": "i1",
        "name": "draft.pdf",
        "org_id": "oA",
        "project_id": "pa",
        "sha256": "abc123",
        "size": 42,
        "updated_at": "2026-01-01T09:00:00.000000Z",
        "updated_by": {
          "account_id": "me",
          "login": "ann",
          "name": ""
        },
        "version": 1,
        "via": "mcp",
        "width": null
      }
    },
    {
      "file": "cached",
      "local": {
        "state": "synced",
        "pending": false,
        "mutations": []
      },
      "row": {
        "created_at": "2026-01-01T10:00:00Z",
        "id": "a1",
        "issue_id": "i1",
        "name": "shot.png"
      }
    }
  ],
  "chips": {
    "ABC-2": {
      "assignee": null,
      "id": "i2",
      "key": "ABC-2",
      "priority": 0,
      "state": {
        "category": "completed",
        "color": "#8a8f98",
        "id": "s2",
        "name": "Done"
      },
      "title": "Sub"
    },
    "ABC-9": {
      "assignee": null,
      "id": "i9",
      "key": "ABC-9",
      "priority": 0,
      "state": {
        "category": "started",
        "color": "#00f",
        "id": "s1",
        "name": "Doing"
      },
      "title": "Epic"
    }
  },
  "children": [
    {
      "assignee": null,
      "id": "i2",
      "key": "ABC-2",
      "priority": 0,
      "state": {
        "category": "completed",
        "color": "#8a8f98",
        "id": "s2",
        "name": "Done"
      },
      "title": "Sub"
    }
  ],
  "comments": [
    {
      "local": {
        "state": "synced",
        "pending": false,
        "mutations": []
      },
      "reactions": [
        {
          "comment_id": "cA",
          "emoji": "+1",
          "id": "x1",
          "issue_id": "i1"
        }
      ],
      "row": {
        "body": "A",
        "created_at": "2026-01-01T10:00:00Z",
        "id": "cA",
        "issue_id": "i1"
      }
    },
    {
      "local": {
        "state": "synced",
        "pending": false,
        "mutations": []
      },
      "reactions": [],
      "row": {
        "body": "B",
        "created_at": "2026-01-01T10:05:00Z",
        "id": "cB",
        "issue_id": "i1",
        "parent_id": "cA"
      }
    },
    {
      "local": {
        "state": "synced",
        "pending": false,
        "mutations": []
      },
      "reactions": [],
      "row": {
        "body": "C names ABC-5 and ABC-9 and ABC-2",
        "created_at": "2026-01-01T10:02:00Z",
        "id": "cC",
        "issue_id": "i1"
      }
    },
    {
      "local": {
        "state": "synced",
        "pending": false,
        "mutations": []
      },
      "reactions": [],
      "row": {
        "body": "D",
        "created_at": "2026-01-01T10:06:00Z",
        "id": "cD",
        "issue_id": "i1",
        "parent_id": "cB"
      }
    }
  ],
  "labels": [
    {
      "id": "l1",
      "name": "bug",
      "project_id": "pa"
    }
  ],
  "link": "kavro://issue/ABC-1",
  "links": [
    {
      "id": "k1",
      "issue_id": "i1",
      "kind": "web",
      "url": "https://x.test"
    }
  ],
  "local": {
    "state": "synced",
    "pending": false,
    "mutations": []
  },
  "mentioned_in": [
    {
      "assignee": null,
      "id": "i2",
      "key": "ABC-2",
      "priority": 0,
      "state": {
        "category": "completed",
        "color": "#8a8f98",
        "id": "s2",
        "name": "Done"
      },
      "title": "Sub"
    },
    {
      "assignee": null,
      "id": "i3",
      "key": "ABC-3",
      "priority": 0,
      "state": {
        "category": "unstarted",
        "color": "#8a8f98",
        "id": "",
        "name": ""
      },
      "title": "Old"
    }
  ],
  "milestone": {
    "id": "m1",
    "name": "M1",
    "project_id": "pa"
  },
  "org": {
    "guest": false,
    "id": "oA",
    "kind": null,
    "name": "Acme",
    "role": "member",
    "slug": "acme"
  },
  "parent": {
    "assignee": null,
    "id": "i9",
    "key": "ABC-9",
    "priority": 0,
    "state": {
      "category": "started",
      "color": "#00f",
      "id": "s1",
      "name": "Doing"
    },
    "title": "Epic"
  },
  "project": {
    "id": "pa",
    "key": "ABC",
    "name": "App",
    "slug": "app"
  },
  "reactions": [
    {
      "emoji": "eyes",
      "id": "x2",
      "issue_id": "i1"
    }
  ],
  "relations": [
    {
      "related": {
        "assignee": null,
        "id": "i2",
        "key": "ABC-2",
        "priority": 0,
        "state": {
          "category": "completed",
          "color": "#8a8f98",
          "id": "s2",
          "name": "Done"
        },
        "title": "Sub"
      },
      "row": {
        "id": "r1",
        "inverse_id": "r2",
        "issue_id": "i1",
        "related_issue_id": "i2",
        "type": "blocks"
      }
    },
    {
      "related": null,
      "row": {
        "id": "r3",
        "issue_id": "i1",
        "related_issue_id": "hidden",
        "type": "relates"
      }
    }
  ],
  "reminder": {
    "account_id": "me",
    "id": "m-mine",
    "issue_id": "i1"
  },
  "row": {
    "description": "Needs ABC-2 and `ABC-3`.\n```\nABC-4\n```\nNot XYZ-9.",
    "id": "i1",
    "key": "ABC-1",
    "label_ids": [
      "gone",
      "l1"
    ],
    "milestone_id": "m1",
    "number": 1,
    "parent_id": "i9",
    "project_id": "pa",
    "state_id": "s1",
    "title": "Fix login"
  },
  "state": {
    "category": "started",
    "color": "#00f",
    "id": "s1",
    "name": "Doing"
  },
  "subscribed": true,
  "work_sessions": [
    {
      "created_at": "2026-01-03",
      "id": "w2",
      "issue_id": "i1"
    },
    {
      "created_at": "2026-01-01",
      "id": "w1",
      "issue_id": "i1"
    }
  ]
})json");
}

// Takes the fallbacks one by one: i1 has a project but no key, i2 has neither, and i3 names a
// project and an organization that the snapshot does not know.
TEST_F(SnapshotTest, IssueViewsOfIssuesWithoutKeyOrProject) {
  Project("oA", "pw", "web", "WEB", "Web");
  // Both ids lead nowhere, so milestone and parent must be null in the view.
  Issue("oA", "i1", "pw", "", R"(,"milestone_id":"gone","parent_id":"nobody")");
  Issue("oB", "i2", "", "");
  Issue("unlisted", "i3", "lost", "");
  const Snapshot s = Load();
  // No uploads and no cached test, which also covers a null test being passed in. The snapshot is
  // held by reference and outlives the calls.
  const auto view = [&s](const char* id) { return IssueView(s, *s.IssueByID(id), {}, nullptr); };

  const base::json::Value keyless = view("i1");
  // Without a key of its own the issue is shown by its project's key and an ellipsis; without a
  // project, as for i2 below, the ellipsis stands alone.
  EXPECT_EQ(keyless["link"], "kavro://issue/WEB-…");
  EXPECT_EQ(keyless["milestone"], nullptr);
  EXPECT_EQ(keyless["parent"], nullptr);
  // With no description and no comments there are no chips, and the view must still hold an empty
  // object.
  EXPECT_EQ(Compact(keyless["chips"]), "{}");
  const base::json::Value orphan = view("i2");
  EXPECT_EQ(orphan["link"], "kavro://issue/…");
  EXPECT_EQ(Compact(orphan["project"]), R"({"id":"","key":"","name":"","slug":""})");
  // The issue has no project to lead to its organization, so this one is found by the issue's own
  // organization id, oB.
  EXPECT_EQ(orphan["org"]["slug"], "beta");
  // The organization is not listed, so just its id is known: name and slug are empty, and kind and
  // role are null.
  EXPECT_EQ(Compact(view("i3")["org"]),
            R"({"guest":false,"id":"unlisted","kind":null,"name":"","role":null,"slug":""})");
  // The project is unknown, but the id in the issue's row is kept.
  EXPECT_EQ(view("i3")["project"]["id"], "lost");
}

}  // namespace
}  // namespace kavro::trackview
