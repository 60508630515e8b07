/*
 * Checks the bus through its public calls, then the exact text EventJSON writes. The bus tests
 * publish bare status events, since only the numbers and the channel sizes matter there. The JSON
 * tests build events by hand and set seq themselves, because no bus stamps them.
 */
#include "replica/bus.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace kavro::replica {
namespace {

// Everything but the type keeps its default, so seq is 0 until Publish or the test sets it.
Event Typed(std::string_view type) {
  Event e;
  e.type = type;
  return e;
}

void PublishMany(Bus& bus, int n) {
  for (int i = 0; i < n; ++i) bus.Publish(Typed(kEventStatus));
}

TEST(Bus, PublishStampsSuccessiveNumbers) {
  Bus bus(41);
  EXPECT_EQ(bus.Publish(Typed(kEventStatus)).seq, 42);
  EXPECT_EQ(bus.Publish(Typed(kEventStatus)).seq, 43);
  EXPECT_EQ(bus.Seq(), 43);
}

// Covers both sides of each limit Subscribe tests. Five events after 1000 are 1001 to 1005, so
// since 1005 is up to date and 1006 was never issued. After 3000 events the last is 4000 and the
// ring holds 1953 to 4000; a reader at 1010 gets those 2048 but has lost 1011 to 1952.
TEST(Bus, SubscribeBacklogAndCompleteness) {
  struct Case {
    const char* name;
    int published;
    int64_t since;
    size_t backlog;
    int64_t first;  // number of the first backlog event, when there is one
    bool complete;
  };
  // The bus starts at 1000, as a store whose stored sequence was 0 does.
  const Case cases[] = {
      {"none asked", 5, 0, 0, 0, true},
      {"negative means none", 5, -3, 0, 0, true},
      {"up to date", 5, 1005, 0, 0, true},
      {"a gap within the ring", 5, 1002, 3, 1003, true},
      {"from before the first retained", 5, 1000, 5, 1001, true},
      {"from an earlier process", 5, 900, 5, 1001, false},
      {"never issued", 5, 1006, 0, 0, false},
      {"ring overflowed", 3000, 1010, 2048, 1000 + 3000 - 2048 + 1, false},
      {"empty ring below the number", 0, 999, 0, 0, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh bus for each case, so that numbers and ring contents don't carry over.
    Bus bus(1000);
    PublishMany(bus, tc.published);
    Subscription sub = bus.Subscribe(tc.since);
    EXPECT_EQ(sub.complete, tc.complete);
    // Stops here on a wrong size; the checks below then look only at the ends, the oldest event
    // first and the last issued number at the back.
    ASSERT_EQ(sub.backlog.size(), tc.backlog);
    if (!sub.backlog.empty()) {
      EXPECT_EQ(sub.backlog.front().seq, tc.first);
      EXPECT_EQ(sub.backlog.back().seq, bus.Seq());
    }
  }
}

// Of 300 events the channel holds the first 256. Those numbered 257 to 300 are dropped, so the
// oldest survive, not the newest.
TEST(Bus, FullSubscriberLosesWhatDoesNotFit) {
  Bus bus(0);
  Subscription slow = bus.Subscribe(0);
  PublishMany(bus, 300);
  ASSERT_EQ(slow.ch->Size(), kSubscriberPlaces);
  for (int64_t want = 1; want <= 256; ++want) {
    auto e = slow.ch->TryRecv();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->seq, want);
  }
  // The channel is now empty, so the next event received can only be one published later.
  EXPECT_FALSE(slow.ch->TryRecv());
  // The place it freed takes the next event; the lost ones stay lost.
  bus.Publish(Typed(kEventStatus));
  auto next = slow.ch->TryRecv();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, 301);
}

// Unsubscribing leaves what is already queued: the first channel keeps the one event sent before
// it, and the second gets both.
TEST(Bus, UnsubscribedChannelReceivesNothingMore) {
  Bus bus(0);
  Subscription a = bus.Subscribe(0);
  Subscription b = bus.Subscribe(0);
  bus.Publish(Typed(kEventStatus));
  bus.Unsubscribe(a.ch);
  bus.Publish(Typed(kEventStatus));
  EXPECT_EQ(a.ch->Size(), 1u);
  EXPECT_EQ(b.ch->Size(), 2u);
}

TEST(EventJSON, MembersByType) {
  Event reset_all = Typed(kEventReset);
  reset_all.seq = 7;
  reset_all.reason = "machine_revoked";

  Event reset_org = Typed(kEventReset);
  reset_org.seq = 8;
  reset_org.org_id = "o1";
  reset_org.reason = "not_a_member";

  Event changes = Typed(kEventChanges);
  changes.seq = 9;
  changes.items = {{"o1", "issue", "i1", "upsert"}, {"o1", "memory_note", "n<1>", "delete"}};

  // The status members stand out of alphabetical order on purpose: only the event's own keys are
  // sorted, and the status keeps z, a, x. The ampersand inside it must still come out escaped.
  Event status = Typed(kEventStatus);
  status.seq = 11;
  status.status = std::make_shared<base::json::Value>(
      base::json::Value::parse(R"({"z":1,"a":[true,null],"x":"a&b"})"));

  MutationState m;
  m.client_mutation_id = "dev:1";
  m.principal = "agent";
  m.org_id = "o1";
  m.model = "issue";
  m.op = "update";
  m.id = "i1";
  m.via = "mcp";
  m.state = "rejected";
  m.attempts = 2;
  m.created_at = "2026-01-02T03:04:05.000000Z";
  // Raw JSON text with spaces and a line break; it is expected in the output as a nested object in
  // compact form, not as a quoted string.
  m.error = "{ \"code\": \"not_a_member\",\n \"status\": 403 }";
  Event mutation = Typed(kEventMutation);
  mutation.seq = 12;
  mutation.mutation = m;

  // A type EventJSON has no branch for gets only seq and type, so the reason set here must not
  // appear.
  Event custom = Typed("other");
  custom.seq = 14;
  custom.reason = "ignored";

  const std::pair<Event, std::string> cases[] = {
      {reset_all, R"({"org_id":null,"reason":"machine_revoked","seq":7,"type":"reset"})"},
      {reset_org, R"({"org_id":"o1","reason":"not_a_member","seq":8,"type":"reset"})"},
      {changes, R"({"items":[{"org_id":"o1","model":"issue","id":"i1","op":"upsert"},)"
                R"({"org_id":"o1","model":"memory_note","id":"n\u003c1\u003e","op":"delete"}],)"
                R"("seq":9,"type":"changes"})"},
      {[] {
         // A changes event without items still writes the key, with an empty list.
         Event e = Typed(kEventChanges);
         e.seq = 10;
         return e;
       }(),
       R"({"items":[],"seq":10,"type":"changes"})"},
      {status, R"({"seq":11,"status":{"z":1,"a":[true,null],"x":"a\u0026b"},"type":"status"})"},
      {mutation,
       R"({"mutation":{"client_mutation_id":"dev:1","principal":"agent","org_id":"o1",)"
       R"("model":"issue","op":"update","id":"i1","via":"mcp","state":"rejected","attempts":2,)"
       R"("created_at":"2026-01-02T03:04:05.000000Z","next_attempt_at":null,"folded_into":null,)"
       R"("result":null,"error":{"code":"not_a_member","status":403}},"seq":12,"type":"mutation"})"},
      {[] {
         // No mutation set: the key stays, with null as its value.
         Event e = Typed(kEventMutation);
         e.seq = 13;
         return e;
       }(),
       R"({"mutation":null,"seq":13,"type":"mutation"})"},
      {[] {
         // Hello takes the same path as status, here with a null pointer.
         Event e = Typed(kEventHello);
         e.seq = 3;
         return e;
       }(),
       R"({"seq":3,"status":null,"type":"hello"})"},
      {custom, R"({"seq":14,"type":"other"})"},
  };
  for (const auto& [event, want] : cases) {
    SCOPED_TRACE(event.type);
    auto got = EventJSON(event);
    // Stops before the result is dereferenced, and shows the error's message.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, want);
  }
}

// The result member is spliced in as JSON, so text that does not parse must fail the whole event
// rather than yield a broken object.
TEST(EventJSON, MutationWithBrokenRawMemberFails) {
  Event e = Typed(kEventMutation);
  e.mutation = MutationState{};
  e.mutation->result = "{not json";
  EXPECT_FALSE(EventJSON(e));
}

}  // namespace
}  // namespace kavro::replica
