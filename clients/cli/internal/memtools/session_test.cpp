/*
 * Checks how a session's spaces are chosen and how that choice survives in a signed handle. The
 * tests build on the shared MemoryTest fixture and steer the code through env_: its clock moves a
 * handle past its expiry, its cwd selects a folder, and its space override beats that folder. An
 * index is a snapshot, so a test that changes spaces takes a new one before it resolves again.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memtools/internal/tools.h"
#include "toolrun/toolrun_testutil.h"

namespace kavro::memtools {
namespace {

using toolrun::testutil::MemoryTest;

// A bad time is recorded as a test failure and the epoch is returned, because the fatal ASSERT
// macros can't be used in a function that returns a value.
base::SysTime At(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? t->instant : base::SysTime{};
}

// Keeps the order, since the tests also check that the read spaces stay in the order they were
// signed in.
std::vector<std::string> Ids(const std::vector<replica::Space>& spaces) {
  std::vector<std::string> ids;
  for (const replica::Space& s : spaces) ids.push_back(s.row.id);
  return ids;
}

TEST_F(MemoryTest, SelectorsFindOneSpaceOrSayWhyNot) {
  const replica::SpaceIndex index = Index();
  // A row id, a bare slug and org/slug each select a space. The match is case-sensitive, so
  // "tools" is found and "Tools" is not, and an empty selector is a plain not-found problem.
  struct Case {
    std::string selector;
    std::string id;       // the space found, or empty
    std::string problem;  // else the problem's JSON
  } cases[] = {
      {"beta/notes", "sB", ""},
      {"sT", "sT", ""},
      {"tools", "sT", ""},
      {"personal", "sP", ""},
      {"notes", "",
       R"({"candidates":["acme/notes","beta/notes"],"code":"space_ambiguous",)"
       R"("hint":"Pass the space as `org/slug`.","status":409,"title":"Ambiguous space",)"
       R"("type":"about:blank"})"},
      {"Tools", "",
       R"({"code":"space_not_found","hint":"Call memory_spaces to see the available spaces.",)"
       R"("space":"Tools","status":404,"title":"Space not found","type":"about:blank"})"},
      {"", "",
       R"({"code":"space_not_found","hint":"Call memory_spaces to see the available spaces.",)"
       R"("space":"","status":404,"title":"Space not found","type":"about:blank"})"},
  };
  for (const Case& tc : cases) {
    OrProblem<replica::Space> got = ResolveSelector(index, tc.selector);
    if (!tc.id.empty()) {
      ASSERT_TRUE(got) << tc.selector << ": " << *Marshal(got.error());
      EXPECT_EQ(got->row.id, tc.id);
    } else {
      ASSERT_FALSE(got) << tc.selector;
      EXPECT_EQ(*Marshal(got.error()), tc.problem);
    }
  }
  EXPECT_EQ(*Marshal(SpaceRef(*index.ByID("sB"))),
            R"({"id":"sB","kind":"team","name":"Beta notes","org":"beta","slug":"notes"})");
}

TEST_F(MemoryTest, AHandleSignedAtNoonHoldsUntilMidnightInclusive) {
  // The 750 milliseconds are there to show that the expiry drops the fraction: twelve hours later
  // is exactly 00:00:00.
  env_.clock = [] { return At("2026-03-01T12:00:00.750Z"); };
  const replica::SpaceIndex index = Index();
  Session signed_session{.write = *index.ByID("sT"),
                         .read = {*index.ByID("sT"), *index.ByID("sP")},
                         .reason = "folder",
                         .detail = "/work/app"};
  auto handle = SignContext(c_, env_, signed_session);
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_EQ(base::FormatRFC3339(handle->expires), "2026-03-02T00:00:00Z");

  // The last moment that still counts: 00:00:00.999 is floored to 00:00:00, which equals the
  // expiry. One second later the handle is refused.
  env_.clock = [] { return At("2026-03-02T00:00:00.999Z"); };
  std::optional<Session> back = VerifyContext(c_, env_, handle->id, index);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->write->row.id, "sT");
  EXPECT_EQ(Ids(back->read), (std::vector<std::string>{"sT", "sP"}));
  EXPECT_EQ(back->reason, "folder");
  EXPECT_EQ(back->detail, "/work/app");

  env_.clock = [] { return At("2026-03-02T00:00:01Z"); };
  EXPECT_EQ(VerifyContext(c_, env_, handle->id, index), std::nullopt);
  // The expired handle is passed over silently: the session folder decides afresh.
  env_.cwd = dir_.Join("unbound");
  ResolvedSession fresh = ResolveSession(c_, env_, index, handle->id);
  EXPECT_EQ(fresh.session.reason, "default");
  EXPECT_EQ(fresh.session.write->row.id, "sP");
}

TEST_F(MemoryTest, AForgedHandleResolvesAfreshAndGoneSpacesDropOut) {
  const replica::SpaceIndex index = Index();
  // The reason "config" differs from the "default" that the unbound folder gives, so the reason
  // alone tells whether the handle or the folder decided.
  Session signed_session{.write = *index.ByID("sA"),
                         .read = {*index.ByID("sA"), *index.ByID("sB"), *index.ByID("sT")},
                         .reason = "config"};
  auto handle = SignContext(c_, env_, signed_session);
  ASSERT_TRUE(handle);
  env_.cwd = dir_.Join("unbound");

  // A changed character in the claims or in the signature: a fresh resolution, no error.
  const size_t dot = handle->id.find('.', 6);
  for (size_t at : {size_t{8}, dot + 3}) {
    std::string forged = handle->id;
    // Makes sure the character really changes: an 'x' becomes 'y' and anything else becomes 'x'.
    forged[at] = forged[at] == 'x' ? 'y' : 'x';
    ResolvedSession s = ResolveSession(c_, env_, index, forged);
    EXPECT_EQ(s.session.reason, "default") << at;
    EXPECT_EQ(s.session.write->row.id, "sP");
  }

  // The write space and one read space deleted since the signing: left out, the rest in order.
  Drop("memory_space", "oA", "sA");
  // Takes a new index, since the one built above still holds sA.
  ResolvedSession s = ResolveSession(c_, env_, Index(), handle->id);
  EXPECT_EQ(s.session.write, std::nullopt);
  EXPECT_EQ(Ids(s.session.read), (std::vector<std::string>{"sB", "sT"}));
  // The reason comes from the claims, which shows that the handle was still accepted although its
  // write space is gone.
  EXPECT_EQ(s.session.reason, "config");
  EXPECT_EQ(s.notices, base::json::Value::array());

  // Another process of the machine accepts the handle: one key per replica.
  auto other = replica::Open(dir_.Join("cache.db"));
  ASSERT_TRUE(other);
  // Only the store differs from env_. The new Env borrows the pointer, so the second replica must
  // outlive it.
  Env other_env = env_;
  other_env.store = other->get();
  EXPECT_TRUE(VerifyContext(c_, other_env, handle->id, Index()).has_value());
}

TEST_F(MemoryTest, TheSessionFolderDecidesWithItsNotices) {
  const std::string bound = dir_.Join("bound"), twice = dir_.Join("twice");
  // One folder is bound once and the other twice, to spaces of different orgs, which makes the
  // second one ambiguous.
  BindFolder("b1", "oA", "sT", bound);
  BindFolder("b2", "oA", "sT", twice);
  BindFolder("b3", "oB", "sB", twice);
  const replica::SpaceIndex index = Index();
  struct Case {
    std::string folder;
    std::string write;  // empty: none
    std::string reason;
    std::vector<std::string> candidates;
    std::string notices;
  } cases[] = {
      {bound, "sT", "folder", {}, "[]"},
      {dir_.Join("elsewhere"),
       "sP",
       "default",
       {},
       R"([{"code":"folder_unbound","message":"This folder is not bound to a space; the personal )"
       R"(space is used. Bind it: kavro memory bind."}])"},
      // The candidates' keys ("beta/notes", "tools") shown as qualified names.
      {twice,
       "",
       "ambiguous",
       {"beta/notes", "acme/tools"},
       R"([{"candidates":["beta/notes","acme/tools"],"code":"space_ambiguous","message":)"
       R"("Several spaces match this folder: beta/notes, acme/tools; writes become proposals )"
       R"(until KAVRO_SPACE or .kavro/config.toml picks one."}])"},
  };
  // The context id is empty here, so each case is decided by the folder alone.
  for (const Case& tc : cases) {
    env_.cwd = tc.folder;
    ResolvedSession s = ResolveSession(c_, env_, index, "");
    // An ambiguous folder has no write space at all; comparing with an empty id covers that
    // without reading an empty optional.
    EXPECT_EQ(s.session.write ? s.session.write->row.id : "", tc.write) << tc.folder;
    EXPECT_EQ(s.session.reason, tc.reason) << tc.folder;
    EXPECT_EQ(s.session.candidates, tc.candidates) << tc.folder;
    EXPECT_EQ(*Marshal(s.notices), tc.notices) << tc.folder;
  }

  // The space override wins over the folder; a key no space has leaves the write space empty.
  env_.cwd = bound;
  env_.space_override = "beta/notes";
  ResolvedSession forced = ResolveSession(c_, env_, index, "");
  // The folder is bound to sT, so the reason "env" and the space sB can come only from the
  // override.
  EXPECT_EQ(forced.session.reason, "env");
  EXPECT_EQ(forced.session.write->row.id, "sB");
}

}  // namespace
}  // namespace kavro::memtools
