/*
 * Gives the connect tests two independent checks on text: Python decodes it as JSON or TOML
 * through one shared helper, and the editor's own parser and writer reproduce it.
 */
#include "connect/edits_testutil.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connect/edits_internal.h"
#include "jsonedit/jsonedit.h"
#include "testsupport/python.h"

namespace kavro::connect::testutil {

namespace {

// Uses EXPECT because ASSERT's bare return cannot compile in a function that returns a value; the
// test therefore goes on after a refusal.
base::json::Value Peer(std::string_view text, testsupport::PeerFormat format) {
  base::Result<base::json::Value> decoded = testsupport::PythonDecode(text, format);
  EXPECT_TRUE(decoded) << decoded.error().message << "\n" << text;
  return decoded ? *decoded : base::json::Value();
}

}  // namespace

base::json::Value PeerJSON(std::string_view text) {
  return Peer(text, testsupport::PeerFormat::kJSON);
}

base::json::Value PeerTOML(std::string_view text) {
  return Peer(text, testsupport::PeerFormat::kTOML);
}

void ExpectStableJSON(std::string_view text) {
  base::Result<jsonedit::ObjectPtr> root = jsonedit::ParseObject(text);
  ASSERT_TRUE(root) << root.error().message << "\n" << text;
  EXPECT_EQ(MarshalLike(*root, text), text);
}

nlohmann::json Unordered(const base::json::Value& value) { return nlohmann::json(value); }

}  // namespace kavro::connect::testutil
