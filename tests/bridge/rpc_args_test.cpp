/*
 * Checks the bridge's request helpers: RpcArgs reading typed fields from a body with fallbacks,
 * the cap on how much body it reads, exact-name lookup in the default route table, and QueryValue
 * pulling one value from a raw query string. The literal cases act as the spec for malformed
 * input.
 */
#include "bridge/rpc.h"

#include <gtest/gtest.h>

#include "bridge/http_types.h"

namespace lodestel::bridge {
namespace {

// Every getter falls back to its empty value when the body is unparseable, truncated, not an
// object, or the field has the wrong type. A list with one non-string element gives an empty list,
// not the strings. Keys are case-sensitive, and neither 1 nor "true" counts as a bool.
TEST(RpcArgsTest, LenientDecoding) {
  struct Case {
    std::string body;
    std::string url;
    bool compact;
    std::vector<std::string> apps;
    std::optional<bool> autostart;
  };
  const Case cases[] = {
      {R"({"url":"https://x","compact":true,"apps":["a","b"],"autostart":false})",
       "https://x",
       true,
       {"a", "b"},
       false},
      {"", "", false, {}, std::nullopt},
      {"not json", "", false, {}, std::nullopt},
      {"[1,2]", "", false, {}, std::nullopt},
      {"\"text\"", "", false, {}, std::nullopt},
      {"null", "", false, {}, std::nullopt},
      {R"({"url":5,"compact":"true","apps":"a","autostart":null})", "", false, {}, std::nullopt},
      {R"({"compact":1,"apps":["a",2]})", "", false, {}, std::nullopt},
      {R"({"URL":"https://x","Compact":true,"extra":{"deep":[1]}})", "", false, {}, std::nullopt},
      {R"({"compact":true,"compact":false})", "", false, {}, std::nullopt},
      {R"({"compact":true)", "", false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RpcArgs a(c.body);
    EXPECT_EQ(a.String("url"), c.url);
    EXPECT_EQ(a.Bool("compact"), c.compact);
    EXPECT_EQ(a.StringList("apps"), c.apps);
    EXPECT_EQ(a.OptionalBool("autostart"), c.autostart);
    // Object() still yields a JSON object for bodies such as "[1,2]" or "null".
    EXPECT_TRUE(a.Object().is_object());
  }
}

TEST(RpcArgsTest, ReadsOnlyTheFirst128KiB) {
  // Valid JSON that fits exactly is decoded; one byte more and the cut text is not JSON.
  std::string fits = R"({"compact":true,"pad":")";
  // The prefix is 23 bytes, so the padding is the limit minus 25, leaving room for the closing
  // quote and brace.
  fits += std::string(kMaxRequestBodyBytes - fits.size() - 2, 'x');
  fits += "\"}";
  ASSERT_EQ(fits.size(), kMaxRequestBodyBytes);
  EXPECT_TRUE(RpcArgs(fits).Bool("compact"));

  std::string over = R"({"compact":true,"pad":")";
  over += std::string(kMaxRequestBodyBytes - over.size() - 1, 'x');
  over += "\"}";
  ASSERT_EQ(over.size(), kMaxRequestBodyBytes + 1);
  // Cutting this body at the limit drops only the final brace, so parsing fails and Bool falls
  // back to false.
  EXPECT_FALSE(RpcArgs(over).Bool("compact"));
}

TEST(RouteTableTest, DefaultTableHasTheWindowAndStateRoutes) {
  RouteTable t = DefaultRouteTable();
  // Only presence is checked; the table may hold other routes.
  for (const char* name : {"vpn/GetState", "win/CloseToTray", "win/MinimizeToTray",
                           "win/MinimizeWindow", "win/OpenExternal", "win/ReportFirstPaint",
                           "win/SetCompactMode", "win/ToggleMaximize", "window/visibility"}) {
    EXPECT_NE(t.Find(name), nullptr) << name;
  }
  // Matched exactly: no case folding, no prefix matches.
  EXPECT_EQ(t.Find("VPN/GetState"), nullptr);
  EXPECT_EQ(t.Find("vpn/GetState/"), nullptr);
  EXPECT_EQ(t.Find("vpn/"), nullptr);
}

TEST(QueryValueTest, DecodesTheFirstValue) {
  // The first since wins, and %20 and + both decode to a space. A bare key or a longer key gives
  // an empty string, and broken escapes are kept verbatim.
  EXPECT_EQ(QueryValue("since=12&since=13", "since"), "12");
  EXPECT_EQ(QueryValue("a=1&since=%2012+", "since"), " 12 ");
  EXPECT_EQ(QueryValue("since", "since"), "");
  EXPECT_EQ(QueryValue("sinceX=1", "since"), "");
  EXPECT_EQ(QueryValue("", "since"), "");
  EXPECT_EQ(QueryValue("s=%zz%4", "s"), "%zz%4");
}

}  // namespace
}  // namespace lodestel::bridge
