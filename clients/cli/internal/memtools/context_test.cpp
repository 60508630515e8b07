/*
 * Tests the signed handles and the key behind them. The ContextClaims tests use fixed keys and
 * pass the time in, so they need neither a store nor a clock; the last test runs ContextKey
 * against a real replica file. Handles that SignClaims would not make are put together by hand.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/sha256.h"
#include "memtools/internal/tools.h"
#include "toolrun/toolrun_testutil.h"
#include "replica/store.h"

namespace kavro::memtools {
namespace {

using toolrun::testutil::ToolTest;

// Every member is filled, so the expected JSON shows all the keys and their order.
const ContextClaims kClaims{.write = "s-write",
                            .read = {"s-write", "s-other"},
                            .why = "ambiguous",
                            .detail = "forge.example/acme/app",
                            .candidates = {"acme/app", "beta/app"},
                            .exp = 1'700'000'000};

// The JSON inside a handle.
std::string ClaimsText(std::string_view handle) {
  // Six characters are the length of "kctx1.".
  handle.remove_prefix(6);
  return base::base64::Decode(handle.substr(0, handle.find('.')), base::base64::Alphabet::kURL,
                              false)
      .value_or("undecodable");
}

TEST(ContextClaims, SignedClaimsReadBackUntilTheirLastSecond) {
  const std::string key(32, 'k');
  const std::string handle = SignClaims(key, kClaims);
  // The search starts at 6 to pass over the dot of the prefix; what follows the next dot is the
  // signature.
  EXPECT_EQ(handle.size() - handle.find('.', 6) - 1, 43u);  // 32 bytes, unpadded
  EXPECT_EQ(handle.find('='), std::string::npos);
  EXPECT_EQ(ClaimsText(handle),
            R"({"w":"s-write","r":["s-write","s-other"],"why":"ambiguous",)"
            R"("d":"forge.example/acme/app","c":["acme/app","beta/app"],"exp":1700000000})");
  // 43200 seconds is twelve hours before the end.
  EXPECT_EQ(VerifyClaims(key, handle, kClaims.exp - 43200), kClaims);
  EXPECT_EQ(VerifyClaims(key, handle, kClaims.exp), kClaims);
  EXPECT_EQ(VerifyClaims(key, handle, kClaims.exp + 1), std::nullopt);

  // Empty members are left out, and read back empty.
  const ContextClaims bare{.why = "default", .exp = 5};
  // Without write, detail and candidates their keys vanish, while the empty read list stays as [].
  const std::string plain = SignClaims(key, bare);
  EXPECT_EQ(ClaimsText(plain), R"({"r":[],"why":"default","exp":5})");
  EXPECT_EQ(VerifyClaims(key, plain, 5), bare);
}

TEST(ContextClaims, AnyChangedCharacterOrAnotherKeyIsRefused) {
  const std::string key(32, 'k');
  const std::string handle = SignClaims(key, kClaims);
  for (size_t i = 0; i < handle.size(); ++i) {
    std::string forged = handle;
    // An 'A' becomes 'B' and anything else 'A', so each round really changes the handle, prefix
    // and dots included.
    forged[i] = forged[i] == 'A' ? 'B' : 'A';
    EXPECT_EQ(VerifyClaims(key, forged, 0), std::nullopt) << "changed at " << i;
  }
  // The time is 0 here and in the loop above, so expiry cannot be the reason for the refusal.
  EXPECT_EQ(VerifyClaims(std::string(32, 'x'), handle, 0), std::nullopt);
  const std::string rest = handle.substr(6);
  for (const std::string& bad :
       {std::string(), std::string("kctx1"), "kctx2." + rest, rest, handle + "=", handle + ".",
        handle.substr(0, handle.find('.', 6)), "kctx1." + rest.substr(rest.find('.'))}) {
    EXPECT_EQ(VerifyClaims(key, bad, 0), std::nullopt) << bad;
  }
}

TEST(ContextClaims, SignedContentOfTheWrongShapeIsRefused) {
  const std::string key = "key";
  // Each text gets a valid signature, so only its shape can have it refused: "r" as a string,
  // "exp" as a string, an array in place of the object, and text that is no JSON.
  for (std::string_view json :
       {R"({"r":"s1","why":"x","exp":9})", R"({"r":[],"exp":"9"})", R"([1])", "not json"}) {
    const std::string handle =
        "kctx1." + base::base64::Encode(json, base::base64::Alphabet::kURL, false) + "." +
        base::base64::Encode(base::HmacSha256(key, json), base::base64::Alphabet::kURL, false);
    EXPECT_EQ(VerifyClaims(key, handle, 0), std::nullopt) << json;
  }
}

TEST_F(ToolTest, TheContextKeyIsMadeOnceAndSharedThroughTheReplica) {
  auto first = ContextKey(c_, env_);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->size(), 32u);
  const std::string stored = *store_->Meta(c_, "context_key");
  EXPECT_EQ(stored, base::HexLower(*first));
  EXPECT_EQ(ContextKey(c_, env_).value_or(""), *first);

  // Another process on the same file signs and verifies with the same key.
  auto other = replica::Open(dir_.Join("cache.db"));
  // Opens the same cache.db a second time, so the key can reach the second store only through the
  // file.
  ASSERT_TRUE(other) << other.error().message;
  Env other_env = env_;
  other_env.store = other->get();
  EXPECT_EQ(ContextKey(c_, other_env).value_or(""), *first);

  // A stored key of another length is used as it is; one that is not hexadecimal is replaced.
  ASSERT_TRUE(store_->SetMeta(c_, "context_key", "00ff"));
  // The length 2 is needed because the first byte is zero and would otherwise end the string.
  EXPECT_EQ(ContextKey(c_, env_).value_or(""), std::string("\x00\xff", 2));
  ASSERT_TRUE(store_->SetMeta(c_, "context_key", "not hex"));
  auto replaced = ContextKey(c_, env_);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size(), 32u);
  EXPECT_NE(*replaced, *first);
  // The new key must also overwrite the unusable text, or the next call would make yet another.
  EXPECT_EQ(*store_->Meta(c_, "context_key"), base::HexLower(*replaced));
}

}  // namespace
}  // namespace kavro::memtools
