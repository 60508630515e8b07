/*
 * Checks the shape, order and uniqueness of the ids that NewID hands out. Both tests expect
 * version 7, so they fail where NewID has to fall back to random version 4 ids.
 */
#include "replica/id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>
#include <vector>

namespace kavro::replica {
namespace {

bool WellFormed(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

TEST(NewID, IsLowerCaseVersion7WithTheVariantBits) {
  for (int i = 0; i < 100; ++i) {
    std::string id = NewID();
    EXPECT_TRUE(WellFormed(id)) << id;
    EXPECT_EQ(id[14], '7') << id;
    // The first digit of the fourth group starts with the bits 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST(NewID, IdsOfOneProcessAscendAndNeverRepeatAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(NewID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : made) {
    // Order is checked within each thread's own list only. Equal neighbours still count as sorted,
    // so repeats show up in the size of the set below.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace kavro::replica
