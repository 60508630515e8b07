#include "base/keyedhash.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "testsupport/hashflood.h"

namespace kavro::base {
namespace {

// The reference vectors of SipHash-2-4: the key 00 01 ... 0f and the messages 00 01 ... of each
// length.
TEST(KeyedHash, SipHashGivesTheReferenceVectors) {
  constexpr uint64_t k0 = 0x0706050403020100, k1 = 0x0f0e0d0c0b0a0908;
  struct Case {
    size_t length;
    uint64_t want;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31},
      {8, 0x93f5f5799a932462},
      {15, 0xa129ca6149be45e5},
  };
  std::string message;
  for (int i = 0; i < 16; ++i) message.push_back(static_cast<char>(i));
  for (const Case& c : cases) {
    EXPECT_EQ(SipHash24(k0, k1, std::string_view(message).substr(0, c.length)), c.want) << c.length;
  }
}

// Names that all share one value of the standard library's hash, as a peer can make them, land in
// one bucket of a table indexed by it: each lookup walks all of them. Under the keyed hash they
// spread as any names do, and a lookup walks a few.
TEST(KeyedHash, NamesOfOneStandardHashSpreadOverTheBuckets) {
  const std::vector<std::string> names = testsupport::NamesOfOneHash(20000);
  std::unordered_set<size_t> standard;
  for (const std::string& name : names) standard.insert(std::hash<std::string_view>{}(name));
  ASSERT_EQ(standard.size(), 1u) << "the names do not collide: the attack needs other names";

  std::unordered_map<std::string_view, size_t, KeyedHash> table;
  for (size_t i = 0; i < names.size(); ++i) table.emplace(names[i], i);
  ASSERT_EQ(table.size(), names.size());
  size_t longest = 0;
  for (size_t b = 0; b < table.bucket_count(); ++b)
    longest = std::max(longest, table.bucket_size(b));
  EXPECT_LE(longest, 16u);
}

}  // namespace
}  // namespace kavro::base
