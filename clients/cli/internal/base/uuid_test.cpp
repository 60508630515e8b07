/*
 * Checks the text form, the fixed results of version 5 and the properties of the generated ids,
 * whose values cannot be known in advance. For those the tests look at the version and variant
 * bits, the order, the uniqueness and the embedded time. VersionOf relies on Parse and Format,
 * which the first test checks on their own.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavro::base::uuid {
namespace {

// The version digit and the variant bits of a well-formed lower-case id, or 0 when malformed.
char VersionOf(const std::string& id) {
  auto parsed = Parse(id);
  // Parse accepts upper case, so formatting again and comparing is what proves the id is lower
  // case.
  if (!parsed || Format(*parsed) != id) return 0;
  if (((*parsed)[8] & 0xc0) != 0x80) return 0;
  // Index 14 follows eight digits, a dash, four digits and another dash, which makes it the first
  // digit of the third group.
  return id[14];
}

TEST(UUID, FormatAndParseRoundTripAndRefuseOtherForms) {
  const std::string text = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";
  EXPECT_EQ(Format(kNamespaceOID), text);
  auto upper = Parse("6BA7B812-9DAD-11D1-80B4-00C04FD430C8");
  ASSERT_TRUE(upper) << upper.error().message;
  EXPECT_EQ(*upper, kNamespaceOID);
  // The rows fail for different reasons: wrong length, an underscore where a dash belongs, and a
  // last character that is no hexadecimal digit.
  for (const char* bad :
       {"", "6ba7b8129dad11d180b400c04fd430c8", "6ba7b812-9dad-11d1-80b4-00c04fd430c",
        "6ba7b812-9dad-11d1-80b4_00c04fd430c8", "6ba7b812-9dad-11d1-80b4-00c04fd430cg",
        "{6ba7b812-9dad-11d1-80b4-00c04fd430c}"}) {
    EXPECT_FALSE(Parse(bad)) << bad;
  }
}

TEST(UUID, Version5MatchesKnownVectors) {
  auto dns = Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(dns);
  EXPECT_EQ(NewV5(*dns, "www.example.com"), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  EXPECT_EQ(NewV5(kNamespaceOID, "test"), "b428b5d9-df19-5bb9-a1dc-115e071b836c");
  // Names are bytes: a NUL inside one counts.
  EXPECT_NE(NewV5(kNamespaceOID, std::string("a\0b", 3)), NewV5(kNamespaceOID, "a"));
}

TEST(UUID, RandomAndTimeOrderedIdsCarryTheirVersion) {
  for (int i = 0; i < 50; ++i) {
    auto v4 = NewV4();
    auto v7 = NewV7();
    ASSERT_TRUE(v4 && v7);
    EXPECT_EQ(VersionOf(*v4), '4') << *v4;
    EXPECT_EQ(VersionOf(*v7), '7') << *v7;
  }
}

TEST(UUID, Version7IdsAscendPerThreadAndNeverRepeat) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The outer vector is sized beforehand and each thread appends only to its own element, so the
    // threads need no lock here. t is captured by value because the loop changes it.
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(*NewV7());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : made) {
    // Order is checked per thread only, since the lists say nothing about how the threads
    // interleaved. Sorting alone would accept equal neighbours; the set size below rules out
    // repeats, also across threads.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(UUID, Version7StartsWithTheCurrentMillisecond) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto id = NewV7();
  ASSERT_TRUE(id);
  auto bytes = Parse(*id);
  ASSERT_TRUE(bytes);
  int64_t ms = 0;
  // Rebuilds the 48-bit time from the first six bytes, most significant first, reversing the
  // shifts in NewV7.
  for (int i = 0; i < 6; ++i) ms = ms << 8 | (*bytes)[i];
  EXPECT_GE(ms, before);
  // The margin leaves room for a slow run and for ids that earlier calls in the process pushed
  // ahead of the clock.
  EXPECT_LT(ms, before + 5000);
}

}  // namespace
}  // namespace kavro::base::uuid
